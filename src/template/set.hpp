#pragma once
// A named set of templates that can invoke one another by name. Templates come from
// sources parsed one after another; the first run of any template escapes the whole set
// and builds the form that runs from it once, under the set's own lock, and from then on
// runs only read that.
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape.hpp"
#include "template/program.hpp"
#include "template/sink.hpp"
#include "template/value.hpp"
#include "util/error.hpp"

namespace tmpl {

class Set {
 public:
  explicit Set(std::string name) : name_(std::move(name)) {}
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  const std::string& Name() const { return name_; }

  // Parses one source as a unit: its whole text becomes the template `template_name`, and
  // its definitions join the set. A definition replaces one of the same name from an
  // earlier source unless it holds only white space. On failure the set is unchanged.
  // `label` names the source in messages (the template name when empty).
  util::Status Parse(std::string_view template_name, std::string_view text, std::string_view label = {});

  // Reads the file whole and parses it under the last element of its path.
  util::Status ParseFile(const std::string& path);

  bool Has(std::string_view name) const { return parsed_.find(name) != parsed_.end(); }
  std::vector<std::string> Names() const;

  // Runs the template `name` with `data`, writing into `out`. Safe to call from many
  // threads at once.
  util::Status Execute(Sink& out, std::string_view name, const Value& data) const;

 private:
  // Escapes the set and builds its program on the first call.
  void Prepare() const;

  std::string name_;
  TreeMap parsed_;
  mutable std::once_flag prepare_once_;
  mutable std::atomic<bool> prepared_{false};
  mutable std::map<std::string, util::Status, std::less<>> status_;  // per template: can it run on its own
  mutable Program program_;
};

}  // namespace tmpl
