#pragma once
// Where an executing template writes its output.
#include <string>
#include <string_view>

namespace tmpl {

class Sink {
 public:
  virtual ~Sink() = default;
  // Returns false when the output is gone; execution then stops with an error.
  virtual bool Write(std::string_view data) = 0;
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
