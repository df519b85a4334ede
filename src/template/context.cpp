/*
 * Follows literal template text through HTML, JavaScript, CSS and URLs, and chooses how a value
 * printed at the point reached must be escaped. AdvanceText reads the markup between two template
 * actions and passes attribute values and the content of script, style, textarea and title
 * elements to AdvanceCode. EscapingFor turns the resulting Context into a list of steps, and Join
 * reconciles the contexts in which two branches end. The functions here keep no state between
 * calls, so a caller must hand each returned Context to the next call, including the changes
 * EscapingFor makes to its argument.
 */
#include "template/context.hpp"

#include <array>

#include "util/ascii.hpp"

namespace tmpl {
namespace {

using util::Error;
using util::Result;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Every byte >= 0x80 counts as part of a name, so a non-ASCII identifier in UTF-8 needs no
// decoding.
bool IsJsIdentChar(char c) {
  return IsAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Characters that may not appear in an attribute name.
bool EndsAttrName(char c) { return IsSpace(c) || c == '=' || c == '>' || c == '/'; }
// Unlike in an attribute name, '=' does not end a tag name.
bool EndsTagName(char c) { return IsSpace(c) || c == '>' || c == '/'; }

using util::ascii::StartsWithIgnoreCase;

// Strips prefixes first, then tests from the strictest kind to the loosest. For example,
// "data-xlink:href" becomes "xlink:href", then "href", and so is a Url. The result is never
// AttrKind::None, which here marks a tag position with no attribute pending.
AttrKind AttrKindOf(std::string_view raw_name) {
  std::string name = util::ascii::Lowered(raw_name);
  // data-href and xlink:href carry what their last part says.
  if (name.starts_with("data-")) name.erase(0, 5);
  if (auto colon = name.find(':'); colon != std::string::npos) {
    // Tested before the prefix is cut off: in "xmlns:online" the part after the colon is a freely
    // chosen name and would otherwise be taken for a script attribute.
    if (name.substr(0, colon) == "xmlns") return AttrKind::Url;
    name.erase(0, colon + 1);
  }
  if (name.starts_with("on")) return AttrKind::Script;
  if (name == "style") return AttrKind::Style;
  static constexpr std::array<std::string_view, 20> kUrlAttrs = {
      "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction", "href",
      "icon", "longdesc", "manifest", "ping", "poster", "profile", "src", "srcset", "usemap", "xmlns",
      "itemtype"};
  for (std::string_view u : kUrlAttrs) {
    if (name == u) return AttrKind::Url;
  }
  // A guess for names outside the list, made on the strict side: "data-img-src" is cut to
  // "img-src", contains "src" and is treated as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::Url;
  }
  return AttrKind::Normal;
}

// Only these four elements have content that is not read as markup; any other tag name gives None.
Element ElementOf(std::string_view tag) {
  std::string name = util::ascii::Lowered(tag);
  if (name == "script") return Element::Script;
  if (name == "style") return Element::Style;
  if (name == "textarea") return Element::Textarea;
  if (name == "title") return Element::Title;
  return Element::None;
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::None: break;
  }
  return "";
}

// The context in which an attribute value of this kind starts.
Context ValueStart(Context c, Delim delim) {
  // Nothing of the value has been read yet, so its URL part is None and a leading '/' in a script
  // would start a regular expression. The kind in c.attr must already be set by the Tag state.
  c.delim = delim;
  c.url_part = UrlPart::None;
  c.js_ctx = JsCtx::Regexp;
  switch (c.attr) {
    case AttrKind::Url: c.state = State::Url; break;
    case AttrKind::Script: c.state = State::Js; break;
    case AttrKind::Style: c.state = State::Css; break;
    default: c.state = State::Attr; break;
  }
  return c;
}

// Keeps the element while its start tag is read, since the closing '>' needs it to choose the
// state of the content. The other fields go back to their defaults.
Context TagContext(Element element) {
  Context c;
  c.state = State::Tag;
  c.element = element;
  return c;
}

// Tells AdvanceText whether only RegionEnd can end the present stretch. The delimiter is tested
// first because an attribute value inside a <script> start tag is a region, while the rest of that
// tag is still markup.
bool InRegion(const Context& c) {
  if (c.delim != Delim::None) return true;
  if (c.element == Element::None) return false;
  switch (c.state) {
    case State::Text: case State::Tag: case State::AttrName: case State::AfterName:
    case State::BeforeValue: case State::HtmlComment:
      return false;
    default:
      return true;
  }
}

// Where the attribute value or the element's raw content ends in `s`, or npos.
std::size_t RegionEnd(const Context& c, std::string_view s) {
  switch (c.delim) {
    case Delim::DoubleQuote: return s.find('"');
    case Delim::SingleQuote: return s.find('\'');
    case Delim::Space: return s.find_first_of(" \t\n\r\f>");
    case Delim::None: break;
  }
  // The search ignores strings and comments of the script, as a browser does. The name must be
  // complete: "</SCRIPT >" ends a script, "</scripts>" does not.
  std::string_view name = ElementName(c.element);
  for (std::size_t at = s.find("</"); at != std::string_view::npos; at = s.find("</", at + 1)) {
    std::string_view rest = s.substr(at + 2);
    if (StartsWithIgnoreCase(rest, name) && (rest.size() == name.size() || EndsTagName(rest[name.size()]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Decodes the character references that matter for following JavaScript and CSS
// written inside attribute values.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    // A reference of more than nine characters between '&' and ';' is taken as plain text.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back('&');
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    long cp = -1;
    if (ref == "quot") cp = '"';
    else if (ref == "apos") cp = '\'';
    else if (ref == "amp") cp = '&';
    else if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref.size() > 1 && ref[0] == '#') {
      // For "&#x27;" the reference is "#x27", its digits "27" are read in base 16, and the result
      // is 39, a single quote.
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      if (!digits.empty()) cp = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
    }
    // Only references to ASCII characters other than NUL are replaced. For any other one the '&'
    // is kept and the loop copies the rest unchanged, which is enough because the result is only
    // scanned and never written out.
    if (cp > 0 && cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      i = semi;
    } else {
      out.push_back('&');
    }
  }
  return out;
}

// These words end in identifier characters like a variable does, yet an expression follows them,
// so a '/' right after one starts a regular expression.
bool IsRegexpKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do", "else",
      "yield", "await"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Follows JavaScript and CSS inside a region (a script or style element, or an attribute
// value, already decoded).
Result<Context> AdvanceCode(Context c, std::string_view s) {
  bool in_class = false;  // inside [...] of a regular expression
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (c.state) {
      // Nothing inside a plain attribute or RCDATA changes the context, so the rest need not be
      // read.
      case State::Attr:
      case State::Rcdata:
        return c;
      case State::Url:
        // Once in the query or fragment, the part stays there. Leading white space leaves it at
        // None, so an action after it is still treated as the start of the URL. In "/a?b=" the '/'
        // gives PreQuery and the '?' gives QueryOrFrag.
        if (ch == '?' || ch == '#') {
          c.url_part = UrlPart::QueryOrFrag;
        } else if (c.url_part == UrlPart::None && !IsSpace(ch)) {
          c.url_part = UrlPart::PreQuery;
        }
        break;
      case State::Js:
        if (ch == '"') {
          c.state = State::JsDqStr;
        } else if (ch == '\'') {
          c.state = State::JsSqStr;
        } else if (ch == '`') {
          c.state = State::JsTemplate;
        } else if (ch == '/' && next == '/') {
          c.state = State::JsLineComment;
          ++i;
        } else if (ch == '/' && next == '*') {
          c.state = State::JsBlockComment;
          ++i;
        } else if (ch == '/') {
          JsCtx ctx = c.js_ctx;
          // DivOp only says that the last character could end a value. The word touching the slash
          // decides: "typeof/x/" holds a regular expression, "total/2" a division.
          if (ctx == JsCtx::DivOp) {
            std::size_t start = i;
            while (start > 0 && IsJsIdentChar(s[start - 1])) --start;
            if (IsRegexpKeyword(s.substr(start, i - start))) ctx = JsCtx::Regexp;
          }
          // Unknown comes from Join when two branches disagree. It is an error only if a lone
          // slash is met before another token settles the matter.
          if (ctx == JsCtx::Unknown) return Error{"'/' could start a division or a regular expression"};
          if (ctx == JsCtx::Regexp) {
            c.state = State::JsRegexp;
            in_class = false;
          } else {
            // A division needs an operand next, so another '/' would start a regular expression.
            c.js_ctx = JsCtx::Regexp;
          }
        } else if (!IsSpace(ch)) {
          // White space leaves js_ctx as it was. A name, a number, ')' or ']' can end a value;
          // after anything else, '}' included, a slash is read as the start of a regular
          // expression.
          c.js_ctx = IsJsIdentChar(ch) || ch == ')' || ch == ']' ? JsCtx::DivOp : JsCtx::Regexp;
        }
        break;
      case State::JsDqStr:
      case State::JsSqStr:
      case State::JsTemplate: {
        char quote = c.state == State::JsDqStr ? '"' : c.state == State::JsSqStr ? '\'' : '`';
        // Steps over the escaped character, so that \" does not end the string.
        if (ch == '\\') {
          ++i;
        } else if (ch == quote) {
          c.state = State::Js;
          c.js_ctx = JsCtx::DivOp;
        }
        break;
      }
      case State::JsRegexp:
        if (ch == '\\') {
          ++i;
        } else if (ch == '[') {
          in_class = true;
        } else if (ch == ']') {
          in_class = false;
        } else if (ch == '/' && !in_class) {
          // A slash inside brackets is literal: in /[/]/ only the last one ends the expression.
          c.state = State::Js;
          c.js_ctx = JsCtx::DivOp;
        }
        break;
      case State::JsLineComment:
        if (ch == '\n' || ch == '\r') c.state = State::Js;
        break;
      case State::JsBlockComment:
        if (ch == '*' && next == '/') {
          c.state = State::Js;
          ++i;
        }
        break;
      case State::Css:
        if (ch == '"') {
          c.state = State::CssDqStr;
        } else if (ch == '\'') {
          c.state = State::CssSqStr;
        } else if (ch == '/' && next == '*') {
          c.state = State::CssComment;
          // The test i >= 3 keeps i - 3 from wrapping below zero; "url" is matched in any letter
          // case.
          ++i;
        } else if (ch == '(' && i >= 3 && StartsWithIgnoreCase(s.substr(i - 3), "url")) {
          c.state = State::CssUrl;
          c.url_part = UrlPart::None;
        }
        break;
      case State::CssDqStr:
      case State::CssSqStr:
        if (ch == '\\') {
          // An escaped line break continues the string, while a bare one ends it even without the
          // closing quote, as in CSS itself.
          ++i;
        } else if (ch == (c.state == State::CssDqStr ? '"' : '\'') || ch == '\n') {
          c.state = State::Css;
        }
        break;
      case State::CssUrl:
        if (c.url_part == UrlPart::None && IsSpace(ch)) break;
        // A quote opens a quoted URL only as the first character after optional white space.
        // Within the quoted form ')' is part of the URL, and the one after the closing quote is
        // read as plain CSS.
        if (c.url_part == UrlPart::None && (ch == '"' || ch == '\'')) {
          c.state = ch == '"' ? State::CssDqUrl : State::CssSqUrl;
        } else if (ch == ')') {
          c.state = State::Css;
          c.url_part = UrlPart::None;
        } else if (ch == '?' || ch == '#') {
          c.url_part = UrlPart::QueryOrFrag;
        } else if (c.url_part == UrlPart::None) {
          c.url_part = UrlPart::PreQuery;
        }
        break;
      case State::CssDqUrl:
      case State::CssSqUrl:
        if (ch == '\\') {
          ++i;
        } else if (ch == (c.state == State::CssDqUrl ? '"' : '\'')) {
          c.state = State::Css;
          c.url_part = UrlPart::None;
        } else if (ch == '?' || ch == '#') {
          c.url_part = UrlPart::QueryOrFrag;
        } else if (c.url_part == UrlPart::None) {
          c.url_part = UrlPart::PreQuery;
        }
        break;
      case State::CssComment:
        if (ch == '*' && next == '/') {
          c.state = State::Css;
          ++i;
        }
        break;
      default:
        return c;
    }
  }
  return c;
}

// `out` may be null, for a caller that wants only the resulting context.
void Append(std::string* out, std::string_view s) {
  if (out != nullptr) out->append(s);
}

}  // namespace

// The dots keep neighbouring numbers apart: without them, fields 1 and 11 would read the same as
// 11 and 1.
std::string Context::Key() const {
  std::string key;
  for (int v : {static_cast<int>(state), static_cast<int>(delim), static_cast<int>(url_part),
                static_cast<int>(js_ctx), static_cast<int>(attr), static_cast<int>(element)}) {
    key += std::to_string(v);
    key.push_back('.');
  }
  key.pop_back();
  return key;
}

std::string Context::Describe() const {
  // Indexed by the numeric value of State, so the order must match that enumeration; a state added
  // in the middle shifts every name after it.
  static constexpr std::array<std::string_view, 25> kStates = {
      "element text", "RCDATA", "tag", "attribute name", "after attribute name", "before attribute value",
      "attribute value", "URL", "JavaScript", "JavaScript string", "JavaScript string",
      "JavaScript template literal", "JavaScript regular expression", "JavaScript comment",
      "JavaScript comment", "CSS", "CSS string", "CSS string", "CSS url()", "CSS url()", "CSS url()",
      "CSS comment", "HTML comment", "", ""};
  std::string text(kStates[static_cast<int>(state)]);
  if (delim != Delim::None) text += delim == Delim::Space ? " (unquoted attribute)" : " (quoted attribute)";
  if (element != Element::None) text += " in <" + std::string(ElementName(element)) + ">";
  return text;
}

// `c` must be the context in which the previous piece ended. On an error, `out` may already hold
// part of the text. Each turn of the loop consumes text or moves to a state that will.
Result<Context> AdvanceText(Context c, std::string_view s, std::string* out) {
  // The previous piece ended within or right after a tag or attribute name. If this one goes on
  // with a name character, the kind already chosen from the first half could be wrong.
  if (c.state == State::AttrName) {
    if (!s.empty() && !EndsAttrName(s[0])) {
      return Error{"a tag or attribute name continues after a template action"};
    }
    c.state = State::AfterName;
  }
  while (!s.empty()) {
    if (InRegion(c)) {
      std::size_t end = RegionEnd(c, s);
      std::string_view content = s.substr(0, end);
      // The output of the action could complete an end tag begun here, so the piece is refused.
      if (c.state == State::Rcdata && end == std::string_view::npos &&
          (content.ends_with("<") || content.ends_with("</"))) {
        return Error{"'<' before a template action could start a tag"};
      }
      // A browser decodes references in attribute values before running them, but not in script or
      // style elements. In onclick="f(&quot; the decoded text leaves the context inside a string.
      // The output receives the undecoded text.
      Result<Context> inner = c.delim != Delim::None && content.find('&') != std::string_view::npos
                                  ? AdvanceCode(c, DecodeEntities(content))
                                  : AdvanceCode(c, content);
      if (!inner) return inner.error();
      Append(out, content);
      // The region goes on after the action, so its delimiter and element stay in the context.
      if (end == std::string_view::npos) return *inner;
      s.remove_prefix(end);
      // Only a quote is consumed here. The white space or '>' after an unquoted value belongs to
      // the tag, and "</script" is left for the Text state to read as an end tag.
      if (c.delim == Delim::DoubleQuote || c.delim == Delim::SingleQuote) {
        Append(out, s.substr(0, 1));
        s.remove_prefix(1);
      }
      c = c.delim != Delim::None ? TagContext(c.element) : Context{};
      continue;
    }
    switch (c.state) {
      case State::Text: {
        std::size_t lt = s.find('<');
        if (lt == std::string_view::npos) {
          Append(out, s);
          return c;
        }
        Append(out, s.substr(0, lt));
        s.remove_prefix(lt);
        // HTML comments are not copied to the output. The state survives the end of the piece, so
        // a comment may span actions.
        if (s.starts_with("<!--")) {
          c.state = State::HtmlComment;
          s.remove_prefix(4);
          break;
        }
        bool end_tag = s.size() > 1 && s[1] == '/';
        std::size_t name_start = end_tag ? 2 : 1;
        if (s.size() == name_start) return Error{"'<' before a template action could start a tag"};
        // Not a tag, as in "a < b" or "<!DOCTYPE html>": the '<' is copied and the rest is read as
        // text.
        if (!IsAsciiAlpha(s[name_start])) {
          Append(out, s.substr(0, 1));
          s.remove_prefix(1);
          break;
        }
        std::size_t name_end = name_start;
        while (name_end < s.size() && !EndsTagName(s[name_end])) ++name_end;
        Append(out, s.substr(0, name_end));
        // An end tag gets Element::None, so that the '>' of "</script>" leads back to text and not
        // into a script.
        c = TagContext(end_tag ? Element::None : ElementOf(s.substr(name_start, name_end - name_start)));
        s.remove_prefix(name_end);
        if (s.empty()) c.state = State::AttrName;  // the name might go on after an action
        break;
      }
      case State::HtmlComment: {
        std::size_t end = s.find("-->");
        if (end == std::string_view::npos) return c;
        s.remove_prefix(end + 3);
        c.state = State::Text;
        break;
      }
      case State::Tag: {
        std::size_t i = 0;
        while (i < s.size() && IsSpace(s[i])) ++i;
        Append(out, s.substr(0, i));
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '>') {
          Append(out, ">");
          s.remove_prefix(1);
          Element element = c.element;
          c = Context{};
          c.element = element;
          switch (element) {
            case Element::Script: c.state = State::Js; break;
            case Element::Style: c.state = State::Css; break;
            case Element::Textarea: case Element::Title: c.state = State::Rcdata; break;
            case Element::None: c.state = State::Text; break;
          }
          break;
        }
        if (s[0] == '/') {
          Append(out, "/");
          s.remove_prefix(1);
          break;
        }
        // Starts at 1 because the only name-ending character possible here is '=', which HTML
        // takes as part of the name when it comes first.
        std::size_t end = 1;
        while (end < s.size() && !EndsAttrName(s[end])) ++end;
        c.attr = AttrKindOf(s.substr(0, end));
        Append(out, s.substr(0, end));
        s.remove_prefix(end);
        c.state = s.empty() ? State::AttrName : State::AfterName;
        break;
      }
      case State::AfterName: {
        std::size_t i = 0;
        while (i < s.size() && IsSpace(s[i])) ++i;
        Append(out, s.substr(0, i));
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '=') {
          Append(out, "=");
          s.remove_prefix(1);
          c.state = State::BeforeValue;
        } else {
          // An attribute without a value. Nothing is consumed: the Tag state reads this character
          // again.
          c.state = State::Tag;
          c.attr = AttrKind::None;
        }
        break;
      }
      case State::BeforeValue: {
        std::size_t i = 0;
        while (i < s.size() && IsSpace(s[i])) ++i;
        Append(out, s.substr(0, i));
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '"' || s[0] == '\'') {
          Append(out, s.substr(0, 1));
          c = ValueStart(c, s[0] == '"' ? Delim::DoubleQuote : Delim::SingleQuote);
          s.remove_prefix(1);
        } else if (s[0] == '>') {
          c.state = State::Tag;
          c.attr = AttrKind::None;
        } else {
          // The first character already belongs to the value, so it stays in `s` for the region
          // branch.
          c = ValueStart(c, Delim::Space);
        }
        break;
      }
      default:
        return Error{"template text in an unexpected context: " + c.Describe()};
    }
  }
  return c;
}

// Adds the steps from the innermost language outwards. In style="background:url({{.}})" they are
// UrlFilter, UrlNormalize, CssString and Html. `c` is changed to the context that holds after the
// action, so the caller must go on with it.
Result<Escaping> EscapingFor(Context& c) {
  Escaping e;
  if (c.state == State::BeforeValue) c = ValueStart(c, Delim::Space);  // href={{.}}
  switch (c.state) {
    case State::Text:
      e.Add(Step::Html);
      // Set only for element text; in RCDATA markup would not be read as such.
      e.passes_trusted_html = true;
      return e;
    case State::Rcdata:
      e.Add(Step::Html);
      return e;
    case State::Tag:
      return Error{"action inside a tag, outside any attribute value"};
    case State::AttrName:
    case State::AfterName:
      return Error{"action in or after an attribute name"};
    case State::HtmlComment:
    case State::JsLineComment:
    case State::JsBlockComment:
    case State::CssComment:
      e.Add(Step::Elide);
      return e;
    case State::Attr:
      break;
    case State::Url:
    case State::CssUrl:
    case State::CssDqUrl:
    case State::CssSqUrl:
      switch (c.url_part) {
        // The value may bring its own scheme here, so it is filtered. Later parts have text before
        // them and need only encoding.
        case UrlPart::None:
          e.Add(Step::UrlFilter);
          e.Add(Step::UrlNormalize);
          break;
        case UrlPart::PreQuery: e.Add(Step::UrlNormalize); break;
        case UrlPart::QueryOrFrag: e.Add(Step::UrlQuery); break;
        case UrlPart::Unknown: return Error{"action in an ambiguous part of a URL"};
      }
      if (c.state != State::Url) e.Add(Step::CssString);
      break;
    case State::Js:
      e.Add(Step::JsValue);
      // The printed value is an operand, so a '/' in the text after it is a division.
      c.js_ctx = JsCtx::DivOp;
      break;
    case State::JsDqStr:
    case State::JsSqStr:
      e.Add(Step::JsString);
      break;
    case State::JsRegexp:
      e.Add(Step::JsRegexp);
      break;
    case State::JsTemplate:
      return Error{"action inside a JavaScript template literal"};
    case State::Css:
      e.Add(Step::CssValue);
      break;
    case State::CssDqStr:
    case State::CssSqStr:
      e.Add(Step::CssString);
      break;
    // Listed for completeness of the switch: ValueStart above has already replaced this state.
    case State::BeforeValue:
      break;
  }
  // The attribute's own escaping comes last, over the result of the others. Script and style
  // elements have no delimiter and get none, since references are not decoded there.
  if (c.delim == Delim::Space) {
    e.Add(Step::HtmlUnquoted);
  } else if (c.delim != Delim::None) {
    e.Add(Step::Html);
  }
  return e;
}

// Accepts a difference in js_ctx alone or url_part alone and marks that field Unknown. After "/a"
// in one branch and "/a?b=" in the other, literal text may follow, but an action is refused until
// a '?' or '#' settles the part.
Result<Context> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  Context x = a, y = b;
  x.js_ctx = y.js_ctx = JsCtx::Unknown;
  if (x == y) return x;
  // Starts again from the originals, so that the result keeps the real js_ctx that both share.
  x = a;
  y = b;
  x.url_part = y.url_part = UrlPart::Unknown;
  if (x == y) return x;
  return Error{"branches end in different contexts: " + a.Describe() + " and " + b.Describe()};
}

}  // namespace tmpl
