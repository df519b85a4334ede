/*
 * Rewrites a value for the place in a page where it will stand, in one of two ways. The escaping
 * routines hand Transform a set of bytes to replace and the functions that write each replacement.
 * The filtering routines judge the whole value first, then either copy it unchanged or write a
 * marker instead. No state is kept between calls.
 */
#include "template/escapers.hpp"

#include <string>

#include "template/context_escapes.hpp"
#include "template/transform.hpp"
#include "util/ascii.hpp"

namespace tmpl {
namespace {

using namespace detail;
using util::ascii::ContainsIgnoreCase;

}  // namespace

template <class Out>
void EscapeHtml(std::string_view in, Out& out) {
  Transform<HtmlEntity, CopyMultibyte, kHtmlSet>(in, out);
}

template <class Out>
void EscapeHtmlUnquoted(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append(kUnsafeMarker);
    return;
  }
  Transform<HtmlEntity, CopyMultibyte, kHtmlUnquotedSet>(in, out);
}

bool UrlSchemeAllowed(std::string_view url) {
  // Browsers skip leading spaces and control characters and drop tabs and line breaks
  // anywhere, so "\x01java\tscript:" is a javascript: URL. Look at what they see.
  std::string scheme;
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  for (; i < url.size(); ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '/' || c == '?' || c == '#') return true;  // no scheme: a relative URL
    // Whatever precedes the first colon counts as a scheme, so "localhost:80" is refused, as is a
    // leading ":", while "/a:b" was already accepted at its slash.
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    scheme.push_back(util::ascii::ToLower(c));
  }
  return true;
}

template <class Out>
void FilterUrl(std::string_view in, Out& out) {
  if (UrlSchemeAllowed(in)) {
    // Copied byte for byte, so quotes and spaces are left for a later step such as NormalizeUrl.
    out.append(in);
  } else {
    out.append(kUnsafeUrlMarker);
  }
}

template <class Out>
void NormalizeUrl(std::string_view in, Out& out) {
  // "%" is not in the set, so "a%20b c" gives "a%20b%20c" and a second pass changes nothing.
  Transform<PercentEncode, nullptr, kUrlEncodeSet>(in, out);
}

template <class Out>
void EscapeUrlQuery(std::string_view in, Out& out, bool plus_for_space) {
  if (plus_for_space) {
    Transform<PercentEncodeOrPlus, nullptr, kQueryEncodeTable>(in, out);
  } else {
    // Unlike NormalizeUrl this encodes "%" too, so "50%" gives "50%25" and a second pass would
    // encode it again.
    Transform<PercentEncode, nullptr, kQueryEncodeTable>(in, out);
  }
}

template <class Out>
void EscapeJsString(std::string_view in, Out& out) {
  Transform<JsEscapeChar, JsMultibyte, kJsSet>(in, out);
}

template <class Out>
void EscapeJsRegexp(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append("(?:)");  // so that "/{{.}}/" never becomes a "//" comment
    return;
  }
  Transform<JsRegexpEscapeChar, JsMultibyte, kJsRegexpSet>(in, out);
}

template <class Out>
void FilterCss(std::string_view in, Out& out) {
  for (char ch : in) {
    // Refusing backslashes here matters to the word search below: no CSS escape can hide a word
    // from it.
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::string_view(" #%+,.-_!").find(ch) != std::string_view::npos;
    if (!plain) {
      out.append(kUnsafeMarker);
      return;
    }
  }
  for (std::string_view word : {"expression", "javascript", "mozbinding", "behavior", "url"}) {
    // Matches inside longer words as well, so "curly" is refused for its "url".
    if (ContainsIgnoreCase(in, word)) {
      out.append(kUnsafeMarker);
      return;
    }
  }
  out.append(in);
}

template <class Out>
void EscapeCssString(std::string_view in, Out& out) {
  // ")" becomes "\29 "; without the final space, a following "a" would be read as another hex
  // digit.
  Transform<CssHexEscape, CopyMultibyte, kCssTable>(in, out);
}

// The routines write into a std::string for the template functions and into the
// executor's Output.
#define QN_INSTANTIATE_ESCAPERS(Out)                                \
  template void EscapeHtml(std::string_view, Out&);                 \
  template void EscapeHtmlUnquoted(std::string_view, Out&);         \
  template void FilterUrl(std::string_view, Out&);                  \
  template void NormalizeUrl(std::string_view, Out&);               \
  template void EscapeUrlQuery(std::string_view, Out&, bool);       \
  template void EscapeJsString(std::string_view, Out&);             \
  template void EscapeJsRegexp(std::string_view, Out&);             \
  template void FilterCss(std::string_view, Out&);                  \
  template void EscapeCssString(std::string_view, Out&);
// The template bodies are visible only here, so another output type needs its own line or its
// callers will not link.
QN_INSTANTIATE_ESCAPERS(std::string)
QN_INSTANTIATE_ESCAPERS(Output)
#undef QN_INSTANTIATE_ESCAPERS

}  // namespace tmpl
