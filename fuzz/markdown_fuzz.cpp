// A member's page as a page view shows it. Input: a Markdown body, optionally followed by
// a 0x1E byte and the writer's name, and another 0x1E and a tag that also serves as the
// writer's web site. The body is rendered to trusted HTML and put into a small page
// template together with the other fields, as ordinary values in text, attribute, URL,
// style and script places. The page is then read back with a tokenizer of its own, made
// after the HTML standard's but simpler and, where in doubt, seeing more markup rather
// than less; on every input the page must hold no element, attribute or address that
// could run script or load something other than an http, https, mailto or relative
// address, beyond the one script the template itself writes.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "support/utf8.hpp"
#include "template/markdown.hpp"
#include "template/set.hpp"
#include "template/sink.hpp"

namespace {

constexpr char kFieldSeparator = '\x1E';

constexpr std::string_view kPage =
    "<!DOCTYPE html>\n<html><head><title>{{.Name}} | Quillnest</title></head><body>\n"
    "<article data-author=\"{{.Name}}\"><h1 title='{{.Name}}'>{{.Name}}</h1>\n"
    "<a href=\"/writers/{{.Name}}?tag={{.Tag}}\" class={{.Tag}}>{{.Tag}}</a> "
    "<a href=\"{{.Site}}\">site</a> <span style=\"color: {{.Tag}}\">{{.Tag}}</span>\n"
    "<div class=\"body\">{{.Body}}</div>\n"
    "<script>var page = {\"name\": {{.Name}}, \"tag\": \"{{.Tag}}\"};</script>\n"
    "</article></body></html>\n";

const tmpl::Set& PageSet() {
  static tmpl::Set* set = [] {
    auto* s = new tmpl::Set("page");
    if (auto error = s->Parse("page", kPage)) fuzz::Fail("the page template", error->message);
    return s;
  }();
  return *set;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

struct Attribute {
  std::string name;   // lower-cased
  std::string value;  // as written, character references not decoded
};

struct Tag {
  std::string name;  // lower-cased
  bool end = false;
  std::vector<Attribute> attributes;
  std::string raw;  // the content of a raw text or RCDATA element
};

// Elements whose content is text up to their end tag.
bool HoldsRawText(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {"script",   "style",    "title",   "textarea",
                                                            "xmp",      "iframe",   "noembed", "noframes",
                                                            "noscript", "plaintext"};
  return kNames.count(name) != 0;
}

// The tags of a page, in order. Comments, doctypes and processing instructions end at
// their first possible end, so that anything after it is read as markup.
std::vector<Tag> ReadTags(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      if (rest.starts_with("<!-->")) {
        i += 5;
        continue;
      }
      if (rest.starts_with("<!--->")) {
        i += 6;
        continue;
      }
      const std::size_t close = std::min(rest.find("-->", 4), rest.find("--!>", 4));
      if (close == std::string_view::npos) break;
      i += close + (rest.substr(close).starts_with("-->") ? 3 : 4);
      continue;
    }
    if (rest.starts_with("</>")) {
      i += 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") ||
        (rest.starts_with("</") && rest.size() > 2 && !IsAlpha(rest[2]))) {
      const std::size_t close = rest.find('>');
      if (close == std::string_view::npos) break;
      i += close + 1;
      continue;
    }
    const bool end = rest.starts_with("</");
    std::size_t p = end ? 2 : 1;
    if (p >= rest.size() || !IsAlpha(rest[p])) {
      ++i;
      continue;
    }
    Tag tag;
    tag.end = end;
    const std::size_t name_start = p;
    while (p < rest.size() && !IsSpace(rest[p]) && rest[p] != '/' && rest[p] != '>') ++p;
    tag.name = Lower(rest.substr(name_start, p - name_start));
    // Attributes, as the standard's states read them.
    while (p < rest.size() && rest[p] != '>') {
      if (IsSpace(rest[p]) || rest[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t attr_start = p++;  // a first "=" belongs to the name
      while (p < rest.size() && !IsSpace(rest[p]) && rest[p] != '/' && rest[p] != '>' && rest[p] != '=') ++p;
      Attribute attribute{Lower(rest.substr(attr_start, p - attr_start)), ""};
      std::size_t q = p;
      while (q < rest.size() && IsSpace(rest[q])) ++q;
      if (q < rest.size() && rest[q] == '=') {
        ++q;
        while (q < rest.size() && IsSpace(rest[q])) ++q;
        if (q < rest.size() && (rest[q] == '"' || rest[q] == '\'')) {
          const std::size_t close = rest.find(rest[q], q + 1);
          const std::size_t value_end = close == std::string_view::npos ? rest.size() : close;
          attribute.value = std::string(rest.substr(q + 1, value_end - q - 1));
          q = std::min(rest.size(), value_end + 1);
        } else {
          const std::size_t value_start = q;
          while (q < rest.size() && !IsSpace(rest[q]) && rest[q] != '>') ++q;
          attribute.value = std::string(rest.substr(value_start, q - value_start));
        }
        p = q;
      }
      tag.attributes.push_back(std::move(attribute));
    }
    i += std::min(rest.size(), p + 1);
    if (!end && HoldsRawText(tag.name)) {
      // The content runs to the first "</name" that a space, "/" or ">" follows.
      const std::string lower = Lower(html.substr(i));
      std::size_t close = 0;
      for (close = lower.find("</" + tag.name); close != std::string::npos;
           close = lower.find("</" + tag.name, close + 1)) {
        const std::size_t after = close + 2 + tag.name.size();
        if (after >= lower.size() || IsSpace(lower[after]) || lower[after] == '/' || lower[after] == '>')
          break;
      }
      if (tag.name == "plaintext" || close == std::string::npos) close = lower.size();
      tag.raw = std::string(html.substr(i, close));
      i += close;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// An attribute value as a browser reads it. Only the references that the escapers write
// are known here; any other "&" followed by a letter or "#" in an address makes it
// unreadable, which counts as unsafe.
bool DecodeAttribute(std::string_view value, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out.push_back(value[i]);
      continue;
    }
    const std::string_view rest = value.substr(i);
    struct Reference {
      std::string_view written;
      char stands_for;
    };
    static constexpr Reference kKnown[] = {{"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},    {"&quot;", '"'},
                                           {"&#34;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}, {"&#43;", '+'},
                                           {"&#61;", '='}, {"&#96;", '`'},  {"&#32;", ' '}};
    bool known = false;
    for (const Reference& reference : kKnown) {
      if (rest.starts_with(reference.written)) {
        out.push_back(reference.stands_for);
        i += reference.written.size() - 1;
        known = true;
        break;
      }
    }
    if (!known) {
      if (rest.size() > 1 && (IsAlpha(rest[1]) || rest[1] == '#')) return false;
      out.push_back('&');
    }
  }
  return true;
}

// An address with no scheme, or with http, https or mailto, read as the URL standard
// reads it: leading spaces and control characters dropped, tabs and line breaks taken
// out; a scheme is a letter followed by letters, digits, "+", "-" and ".", then ":".
bool SafeAddress(std::string_view value) {
  std::string url;
  if (!DecodeAttribute(value, url)) return false;
  std::string plain;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') plain.push_back(c);
  }
  const std::size_t start = static_cast<std::size_t>(
      std::find_if(plain.begin(), plain.end(), [](unsigned char c) { return c > 0x20; }) - plain.begin());
  const std::string address = Lower(std::string_view(plain).substr(start));
  std::size_t end = 0;
  while (end < address.size() && (std::isalnum(static_cast<unsigned char>(address[end])) ||
                                  address[end] == '+' || address[end] == '-' || address[end] == '.')) {
    ++end;
  }
  if (end == 0 || end == address.size() || address[end] != ':' || !IsAlpha(address[0])) return true;
  const std::string scheme = address.substr(0, end);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool IsAddressAttribute(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {
      "href",       "src",     "action",   "formaction", "srcset",     "poster",   "data",   "cite",
      "background", "ping",    "manifest", "icon",       "codebase",   "longdesc", "lowsrc", "dynsrc",
      "usemap",     "archive", "classid",  "profile",    "xlink:href", "xmlns"};
  return kNames.count(name) != 0;
}

bool IsPlainJsString(std::string_view inside) {
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '\\') {
      ++i;
    } else if (inside[i] == '"' || inside[i] == '<' || inside[i] == '\n' || inside[i] == '\r') {
      return false;
    }
  }
  return true;
}

// The one script is the template's: an object of two string literals.
void CheckScript(const std::string& code, const std::string& page) {
  constexpr std::string_view kStart = "var page = {\"name\":  \"";
  constexpr std::string_view kMiddle = "\" , \"tag\": \"";
  constexpr std::string_view kEnd = "\"};";
  FUZZ_CHECK(code.starts_with(kStart) && code.ends_with(kEnd), page);
  const std::string_view inside =
      std::string_view(code).substr(kStart.size(), code.size() - kStart.size() - kEnd.size());
  const std::size_t middle = inside.find(kMiddle);
  FUZZ_CHECK(middle != std::string_view::npos, page);
  FUZZ_CHECK(
      IsPlainJsString(inside.substr(0, middle)) && IsPlainJsString(inside.substr(middle + kMiddle.size())),
      page);
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(needle) != std::string::npos;
}

void CheckPage(const std::string& page) {
  static const std::set<std::string, std::less<>> kElements = {
      // the template's
      "html", "head", "title", "body", "article", "h1", "a", "span", "div", "script",
      // Markdown's
      "p", "h2", "h3", "h4", "h5", "h6", "em", "strong", "del", "img", "code", "pre", "blockquote", "ul",
      "ol", "li", "table", "thead", "tbody", "tr", "th", "td", "hr", "br"};
  static const std::set<std::string, std::less<>> kAttributes = {
      "href", "src", "alt", "title", "align", "start", "class", "data-author", "style"};
  FUZZ_CHECK(page.find('\0') == std::string::npos, page);
  FUZZ_CHECK(testsupport::ValidUtf8(page), page);
  int scripts = 0;
  for (const Tag& tag : ReadTags(page)) {
    FUZZ_CHECK(kElements.count(tag.name) != 0, "element <" + tag.name + "> in " + page);
    if (tag.end) continue;
    if (tag.name == "script") {
      ++scripts;
      CheckScript(tag.raw, page);
    }
    for (const Attribute& attribute : tag.attributes) {
      FUZZ_CHECK(kAttributes.count(attribute.name) != 0, "attribute " + attribute.name + " in " + page);
      FUZZ_CHECK(!attribute.name.starts_with("on"), page);
      if (IsAddressAttribute(attribute.name))
        FUZZ_CHECK(SafeAddress(attribute.value), attribute.value + " in " + page);
      if (attribute.name == "style") {
        std::string css;
        FUZZ_CHECK(DecodeAttribute(attribute.value, css), page);
        for (std::string_view word : {"url(", "javascript", "expression", "@import", "behavior", "binding"}) {
          FUZZ_CHECK(!Contains(css, word), attribute.value + " in " + page);
        }
      }
    }
  }
  FUZZ_CHECK(scripts == 1, page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view body = fuzz::TakeUntil(rest, kFieldSeparator);
  const std::string_view name = fuzz::TakeUntil(rest, kFieldSeparator);
  const std::string_view tag = rest;

  const std::string html = tmpl::MarkdownToHTML(body);
  FUZZ_CHECK(html.find('\0') == std::string::npos && testsupport::ValidUtf8(html), html);

  const tmpl::Value page_data = tmpl::Value::Record()
                                    .Set("Name", name)
                                    .Set("Tag", tag)
                                    .Set("Site", tag)
                                    .Set("Body", tmpl::Value::TrustedHTML(html));
  tmpl::StringSink out;
  if (auto error = PageSet().Execute(out, "page", page_data))
    fuzz::Fail("executing the page", error->message);
  CheckPage(out.text);
  return 0;
}
