// The template engine. Input: template text, optionally followed by a NUL byte and a
// value. The text is parsed and, when it parses, run against a fixed record; the value is
// then put into every kind of place in a page of fixed templates, where its escaped form
// must never start markup (no "<"), end the quoted value it stands in, or run script.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "fuzz_support.hpp"
#include "template/set.hpp"
#include "template/sink.hpp"

namespace {

// Template files are trusted: a call graph that doubles its work at every level runs
// for ages by design. Inputs with more calls than this are skipped rather than timed.
constexpr std::size_t kMaxCalls = 6;
constexpr std::size_t kMaxOutput = 1 << 20;

// Stops execution once the output grows past a bound.
class BoundedSink : public tmpl::Sink {
 public:
  bool Write(std::string_view data) override {
    if (text.size() + data.size() > kMaxOutput) return false;
    text.append(data);
    return true;
  }
  std::string text;
};

tmpl::Value FixedData() {
  return tmpl::Value::Record()
      .Set("Title", "Quillnest <b>&</b>")
      .Set("UserLoggedIn", true)
      .Set("Count", 3)
      .Set("Ratio", 0.5)
      .Set("Nothing", nullptr)
      .Set("Tags", tmpl::Value::List({"a", "b<", "\"c\""}))
      .Set("User", tmpl::Value::Record().Set("Name", "reader").Set("Level", 2));
}

std::size_t Occurrences(std::string_view text, std::string_view word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// One place in a page: the template around the value and what the value's escaped form
// may not hold there.
struct Place {
  const char* name;
  const char* before;
  const char* after;
  const char* forbidden;
};

constexpr Place kPlaces[] = {
    {"text", "<p>", "</p>", "<>\"'"},
    {"quoted", "<a title=\"", "\">x</a>", "<>\""},
    {"single", "<a title='", "'>x</a>", "<>'"},
    {"unquoted", "<a title=", ">x</a>", "<>\"'= \t\n\r\f`"},
    {"href", "<a href=\"", "\">x</a>", "<>\" "},
    {"query", "<a href=\"/s?q=", "\">x</a>", "<>\"&= #"},
    {"script", "<script>var v = ", ";</script>", "<>\n\r"},
    {"jsstring", "<script>var v = \"", "\";</script>", "<>\n\r"},
    {"style", "<style>p { color: ", "; }</style>", "<>{};\"'"},
    {"rcdata", "<textarea>", "</textarea>", "<>"},
    {"title", "<title>", "</title>", "<>"},
};

bool Contains(std::string_view haystack, std::string_view needle) {
  std::string lower(haystack);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(needle) != std::string::npos;
}

// A URL as a browser reads its scheme: tabs and line breaks removed, letter case
// ignored, leading control characters and spaces dropped. No scheme (a relative URL)
// or http, https or mailto is safe.
bool SafeScheme(std::string_view url) {
  std::string plain;
  for (char c : url) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const auto first = std::find_if(plain.begin(), plain.end(),
                                  [](unsigned char c) { return c > 0x20; });
  plain.erase(plain.begin(), first);
  const auto end = plain.find_first_of(":/?#");
  if (end == std::string::npos || plain[end] != ':') return true;
  const std::string scheme = plain.substr(0, end);
  // Only a letter followed by letters, digits, "+", "-" and "." makes a scheme; before
  // any other ":" the URL is a relative path.
  const bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                         });
  if (!is_scheme) return true;
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// True when a double quote in the text, not escaped by a backslash, would end the
// JavaScript string literal the text stands in.
bool EndsJsString(std::string_view inside) {
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '\\') {
      ++i;
    } else if (inside[i] == '"') {
      return true;
    }
  }
  return false;
}

const tmpl::Set& PlacesSet() {
  static tmpl::Set* set = [] {
    auto* s = new tmpl::Set("places");
    for (const Place& place : kPlaces) {
      std::string text = std::string(place.before) + "{{.V}}" + place.after;
      if (auto error = s->Parse(place.name, text)) fuzz::Fail("fixed template", error->message);
    }
    return s;
  }();
  return *set;
}

void CheckEscaping(std::string_view value) {
  const tmpl::Set& set = PlacesSet();
  const tmpl::Value data = tmpl::Value::Record().Set("V", value);
  for (const Place& place : kPlaces) {
    tmpl::StringSink out;
    if (auto error = set.Execute(out, place.name, data)) fuzz::Fail(place.name, error->message);
    const std::string_view page = out.text;
    FUZZ_CHECK(page.starts_with(place.before) && page.ends_with(place.after), page);
    std::string_view inserted = page.substr(std::strlen(place.before));
    inserted.remove_suffix(std::strlen(place.after));
    if (place.name == std::string_view("script")) {
      // A text becomes one quoted literal (with a space either side).
      while (inserted.starts_with(' ')) inserted.remove_prefix(1);
      while (inserted.ends_with(' ')) inserted.remove_suffix(1);
      FUZZ_CHECK(inserted.size() >= 2 && inserted.front() == '"' && inserted.back() == '"', page);
      inserted = inserted.substr(1, inserted.size() - 2);
    }
    if (place.name == std::string_view("script") || place.name == std::string_view("jsstring")) {
      FUZZ_CHECK(!EndsJsString(inserted), page);
    }
    FUZZ_CHECK(inserted.find_first_of(place.forbidden) == std::string_view::npos, page);
    if (place.name == std::string_view("href")) {
      FUZZ_CHECK(SafeScheme(inserted), page);
    }
    if (place.name == std::string_view("style")) {
      FUZZ_CHECK(!Contains(inserted, "expression") && !Contains(inserted, "url("), page);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const bool has_value = rest.find('\0') != std::string_view::npos;
  const std::string_view text = fuzz::TakeUntil(rest, '\0');

  if (Occurrences(text, "template") + Occurrences(text, "block") <= kMaxCalls) {
    tmpl::Set set("fuzz");
    if (!set.Parse("page", text)) {
      for (const std::string& name : set.Names()) {
        BoundedSink out;
        (void)set.Execute(out, name, FixedData());
      }
    }
  }
  if (has_value) CheckEscaping(rest);
  return 0;
}
