#pragma once
// The escaping routines: each appends its input, made safe for one place in a page, to
// `out`, a std::string or an Output. Input that is not well-formed UTF-8 comes out with
// U+FFFD in place of the bad bytes.
#include <string>
#include <string_view>

#include "template/output.hpp"
#include "template/value.hpp"

namespace tmpl {

// What replaces a value that no escaping could make harmless.
inline constexpr std::string_view kUnsafeMarker = "qnUnsafe";
inline constexpr std::string_view kUnsafeUrlMarker = "#qnUnsafe";

// & < > " ' and NUL as entities (NUL as U+FFFD): element text, RCDATA, quoted attributes.
template <class Out>
void EscapeHtml(std::string_view in, Out& out);
// Also white space, =, +, ` so that an unquoted attribute value cannot end early; an
// empty value becomes the marker, so that the next attribute is not taken as the value.
template <class Out>
void EscapeHtmlUnquoted(std::string_view in, Out& out);

// True when a URL has no scheme, or http, https or mailto (ignoring case).
bool UrlSchemeAllowed(std::string_view url);
// The URL itself when its scheme is allowed, else the URL marker.
template <class Out>
void FilterUrl(std::string_view in, Out& out);
// Percent-encodes every byte that may not appear in a URL, keeping reserved characters
// and existing %-escapes.
template <class Out>
void NormalizeUrl(std::string_view in, Out& out);
// Percent-encodes all but unreserved characters; with `plus_for_space`, a space gives "+".
template <class Out>
void EscapeUrlQuery(std::string_view in, Out& out, bool plus_for_space = false);

// The inside of a JavaScript string: quotes, backslash, markup characters, line breaks
// and U+2028/U+2029 as escapes, so that the string can neither end nor close a script.
template <class Out>
void EscapeJsString(std::string_view in, Out& out);
// The same, with regular expression operators escaped; empty gives "(?:)".
template <class Out>
void EscapeJsRegexp(std::string_view in, Out& out);
// A JavaScript literal for the value: texts quoted, numbers and booleans as such, null
// for null, lists and records as JSON arrays and objects.
template <class Out>
void AppendJsValue(const Value& v, Out& out);

// A CSS value made of harmless characters passes; anything else becomes the marker.
template <class Out>
void FilterCss(std::string_view in, Out& out);
// The inside of a CSS string or url(): all but plain characters as CSS hex escapes.
template <class Out>
void EscapeCssString(std::string_view in, Out& out);

}  // namespace tmpl
