#pragma once
// The functions that templates can call, and the text form of values.
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "template/value.hpp"

namespace tmpl {

struct Function {
  using Call = util::Result<Value> (*)(std::span<const Value> args);
  std::string_view name;
  int min_args;
  int max_args;       // -1: any number
  Call call;         // null for the lazy ones below
  bool lazy = false; // "and" and "or" evaluate their arguments one at a time
};

// The function of that name, or nullptr.
const Function* FindFunction(std::string_view name);

// The text form of a value as print and element text show it: null gives "", lists
// "[a b]", records "{Name:a Size:2}".
void AppendText(const Value& v, std::string& out);
std::string ToText(const Value& v);

// The kind's name for messages ("text", "list", ...).
std::string_view KindName(Value::Kind kind);

}  // namespace tmpl
