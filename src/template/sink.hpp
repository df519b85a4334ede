#pragma once
// Where an executing template writes its output.
#include <string>
#include <string_view>

#include "template/output.hpp"

namespace tmpl {

class Sink {
 public:
  virtual ~Sink() = default;
  // Returns false when the output is gone; execution then stops with an error.
  virtual bool Write(std::string_view data) = 0;
  // The same for the executor's buffer, which it leaves empty; a sink may take the
  // buffer's storage rather than copy its bytes.
  virtual bool WriteBuffer(Output& data) {
    const bool ok = Write(data.view());
    data.clear();
    return ok;
  }
};

// Collects the output in memory.
class StringSink : public Sink {
 public:
  bool Write(std::string_view data) override {
    text.append(data);
    return true;
  }
  std::string text;
};

}  // namespace tmpl
