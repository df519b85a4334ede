#pragma once
// What the escaping analysis decides for one action: the steps that make its value safe
// for where it lands.
#include <array>
#include <cstdint>

namespace tmpl {

// How an action's value is made safe for where it lands, applied left to right.
enum class Step : std::uint8_t {
  Html,          // element text, RCDATA, quoted attribute values
  HtmlUnquoted,  // unquoted attribute values
  UrlFilter,     // replaces URLs with schemes other than http, https and mailto
  UrlNormalize,  // percent-encodes what may not appear in a URL
  UrlQuery,      // percent-encodes everything but unreserved characters
  JsValue,       // a JavaScript literal (string, number, boolean, null, array, object)
  JsString,      // the inside of a JavaScript string literal
  JsRegexp,      // the inside of a JavaScript regular expression literal
  CssValue,      // a harmless CSS token, or a marker
  CssString,     // the inside of a CSS string or url()
  Elide,         // inside a comment: nothing is written
};

struct Escaping {
  std::array<Step, 4> steps{};
  std::uint8_t count = 0;
  // In element text, and only there, trusted HTML (Value::TrustedHTML) goes out as it
  // stands; elsewhere it takes the steps as a text does.
  bool passes_trusted_html = false;
  void Add(Step s) { steps[count++] = s; }
};

}  // namespace tmpl
