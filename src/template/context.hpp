#pragma once
// Where in an HTML document the output stands: the state of a small HTML tokenizer that
// follows the template text, extended into the JavaScript and CSS that elements and
// attributes hold. The escaper uses it to choose how each action's value is escaped.
#include <cstdint>
#include <string>
#include <string_view>

#include "template/escaping.hpp"
#include "util/error.hpp"

namespace tmpl {

enum class State : std::uint8_t {
  Text,         // element content
  Rcdata,       // content of title or textarea: only the end tag ends it
  Tag,          // inside a tag, between attributes
  AttrName,     // an attribute name ended where template text ended
  AfterName,    // after an attribute name and white space, before any "="
  BeforeValue,  // after "=", before the value
  Attr,         // an ordinary attribute value
  Url,          // a URL attribute value
  Js,           // JavaScript code: a script element or an on* attribute
  JsDqStr,      // "..." in JavaScript
  JsSqStr,      // '...' in JavaScript
  JsTemplate,   // `...` in JavaScript
  JsRegexp,     // /.../ in JavaScript
  JsLineComment,
  JsBlockComment,
  Css,          // a style element or style attribute
  CssDqStr,
  CssSqStr,
  CssUrl,       // inside url( ... ) without quotes
  CssDqUrl,     // url("...")
  CssSqUrl,     // url('...')
  CssComment,
  HtmlComment,  // <!-- ... --> in template text, which is dropped
};

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, Space };
// Where in a URL: at its start (the scheme is checked), before "?" or "#", after them.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// Whether a "/" in JavaScript would start a regular expression or be a division.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class AttrKind : std::uint8_t { None, Normal, Url, Script, Style };
// Elements whose content is not HTML.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart url_part = UrlPart::None;
  JsCtx js_ctx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;

  friend bool operator==(const Context&, const Context&) = default;
  // A short stable text, used in the names of context-specific template copies.
  std::string Key() const;
  std::string Describe() const;
};

// Follows template text from `c`. When `out` is given, the text as it should be written
// (HTML comments removed) is appended to it.
util::Result<Context> AdvanceText(Context c, std::string_view text, std::string* out);

// The escaping for an action in `c`, or why none is safe; `c` becomes the context after
// the action's output.
util::Result<Escaping> EscapingFor(Context& c);

// The context after two branches, or an error when they cannot be reconciled.
util::Result<Context> Join(const Context& a, const Context& b);

}  // namespace tmpl
