// The JavaScript literal that an action writes for a value in script: JSON, with texts
// escaped as inside a JavaScript string.
#include <charconv>
#include <cmath>
#include <string>

#include "template/escapers.hpp"
#include "template/transform.hpp"

namespace tmpl {
namespace {

template <class Out>
void AppendNumber(double f, Out& out) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  constexpr std::size_t kLongest = 32;  // the shortest form of a double takes at most 24
  char* const to = detail::Reserve(out, kLongest);
  detail::Commit(out, std::to_chars(to, to + kLongest, f).ptr);
}

template <class Out>
void AppendJsLiteral(const Value& v, Out& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return;
    case Value::Kind::Int: out.append(std::to_string(v.AsInt())); return;
    case Value::Kind::Float: AppendNumber(v.AsFloat(), out); return;
    case Value::Kind::Text:
    case Value::Kind::TrustedHTML:
      out.push_back('"');
      EscapeJsString(v.AsText(), out);
      out.push_back('"');
      return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsLiteral(item, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : v.AsRecord()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        EscapeJsString(name, out);
        out.append("\":");
        AppendJsLiteral(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}
}  // namespace

template <class Out>
void AppendJsValue(const Value& v, Out& out) {
  // Spaces keep the literal from running into the code around it ("x-{{.}}" with -1).
  out.push_back(' ');
  AppendJsLiteral(v, out);
  out.push_back(' ');
}

template void AppendJsValue(const Value&, std::string&);
template void AppendJsValue(const Value&, Output&);

}  // namespace tmpl
