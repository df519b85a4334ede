// The fast escaping routines against the plain ones of reference_escapers.hpp, on random
// texts: every routine the executor or the template functions call, into both kinds of
// output, and the one-pass routines with random texts around the value. Each input lies
// in storage of exactly its size, so that the sanitizer build catches a read past it.
//
// The inputs come from a seeded generator: a failure prints the seed and the input, and
// QUILLNEST_ESCAPER_SEED=N runs the test again with that seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "template/escapers.hpp"
#include "template/one_pass.hpp"
#include "template/reference_escapers.hpp"

namespace {

using tmpl::Step;

constexpr int kRounds = 4000;  // inputs per routine

std::uint64_t Seed() {
  const char* given = std::getenv("QUILLNEST_ESCAPER_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : 20261226;
}

// The input as a C string literal, so that a failure can be pasted into a test.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X\"\"", u);
      out += hex;
    }
  }
  return out + "\"";
}

// Texts made of the pieces that the routines treat differently: plain letters (mostly,
// so that there are clean runs to copy as blocks), the characters that some context
// escapes, control characters, UTF-8 of every length, U+2028, and malformed sequences.
class Inputs {
 public:
  explicit Inputs(std::uint64_t seed) : random_(seed) {}

  std::string Text() {
    std::size_t length;
    switch (Below(10)) {
      case 0: length = 0; break;
      case 1: length = 490 + Below(560); break;  // across the pieces of 512 bytes
      default: length = Below(70); break;        // the blocks of 16, 32 and 64 bytes
    }
    std::string text;
    const bool mostly_plain = Below(3) != 0;
    while (text.size() < length) {
      if (mostly_plain && Below(5) != 0) {
        text += static_cast<char>('a' + Below(26));
      } else {
        text += kPieces[Below(std::size(kPieces))];
      }
    }
    return text;
  }

  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

 private:
  static constexpr std::string_view kPieces[] = {
      "a", "Z", "7", "-", "_", ".", "~", "&", "<", ">", "\"", "'", "`", "=", "+", " ", "\t", "\n",
      "\v", "\f", "\r", "\\", "/", "^", "$", "*", "?", "(", ")", "[", "]", "{", "}", "|", "%", "#",
      "@", "!", ":", ";", ",", std::string_view("\0", 1), "\x01", "\x1F", "\x7F",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\x80", "\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
      "javascript:", "JavaScript:", "http:", "expression", "url(", "%41",
  };
  std::mt19937_64 random_;
};

// A copy of `text` in storage of exactly its size.
struct Exact {
  explicit Exact(const std::string& text) : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
    std::copy(text.begin(), text.end(), bytes.get());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// An output that already holds a few bytes, with room to spare or with none.
tmpl::Output Started(Inputs& inputs, std::size_t& held) {
  held = inputs.Below(40);
  tmpl::Output out(inputs.Below(2) == 0 ? held + 1 : 8192);
  out.append(std::string(held, 'x'));
  return out;
}

using Fast = std::function<std::string(std::string_view, Inputs&)>;
using Reference = std::function<std::string(std::string_view)>;

// Runs `fast`, then `reference`, on kRounds texts; stops at the first difference.
void Compare(const char* name, const Fast& fast, const Reference& reference) {
  const std::uint64_t seed = Seed();
  Inputs inputs(seed);
  for (int round = 0; round < kRounds; ++round) {
    const std::string text = inputs.Text();
    const Exact input(text);
    const std::string got = fast(input.view(), inputs);
    const std::string want = reference(input.view());
    if (got != want) {
      ADD_FAILURE() << name << " differs (QUILLNEST_ESCAPER_SEED=" << seed << ", round " << round << ")\n"
                    << "  input: " << Quoted(text) << "\n  want:  " << Quoted(want) << "\n  got:   " << Quoted(got);
      return;
    }
  }
}

// The routine for both kinds of output.
template <void (*IntoString)(std::string_view, std::string&), void (*IntoOutput)(std::string_view, tmpl::Output&)>
void CompareBoth(const char* name, const Reference& reference) {
  Compare(name, [](std::string_view in, Inputs& inputs) {
    std::string out(inputs.Below(20), 'x');
    const std::size_t held = out.size();
    IntoString(in, out);
    return out.substr(held);
  }, reference);
  Compare(name, [](std::string_view in, Inputs& inputs) {
    std::size_t held;
    tmpl::Output out = Started(inputs, held);
    IntoOutput(in, out);
    return std::string(out.view().substr(held));
  }, reference);
}

void QueryPlus(std::string_view in, std::string& out) { tmpl::EscapeUrlQuery(in, out, true); }
void QueryPlus(std::string_view in, tmpl::Output& out) { tmpl::EscapeUrlQuery(in, out, true); }
void Query(std::string_view in, std::string& out) { tmpl::EscapeUrlQuery(in, out); }
void Query(std::string_view in, tmpl::Output& out) { tmpl::EscapeUrlQuery(in, out); }

TEST(EscaperDifferential, EachRoutineWritesWhatThePlainOneWrites) {
  std::printf("escaper seed %llu\n", static_cast<unsigned long long>(Seed()));
  CompareBoth<tmpl::EscapeHtml, tmpl::EscapeHtml>("EscapeHtml", reference::Html);
  CompareBoth<tmpl::EscapeHtmlUnquoted, tmpl::EscapeHtmlUnquoted>("EscapeHtmlUnquoted", reference::HtmlUnquoted);
  CompareBoth<tmpl::FilterUrl, tmpl::FilterUrl>("FilterUrl", reference::UrlFilter);
  CompareBoth<tmpl::NormalizeUrl, tmpl::NormalizeUrl>("NormalizeUrl", reference::UrlNormalize);
  CompareBoth<Query, Query>("EscapeUrlQuery", [](std::string_view in) { return reference::UrlQuery(in); });
  CompareBoth<QueryPlus, QueryPlus>("EscapeUrlQuery with +",
                                    [](std::string_view in) { return reference::UrlQuery(in, true); });
  CompareBoth<tmpl::EscapeJsString, tmpl::EscapeJsString>("EscapeJsString", reference::JsString);
  CompareBoth<tmpl::EscapeJsRegexp, tmpl::EscapeJsRegexp>("EscapeJsRegexp", reference::JsRegexp);
  CompareBoth<tmpl::FilterCss, tmpl::FilterCss>("FilterCss", reference::CssValue);
  CompareBoth<tmpl::EscapeCssString, tmpl::EscapeCssString>("EscapeCssString", reference::CssString);
  Compare("AppendJsValue", [](std::string_view in, Inputs&) {
    std::string out;
    tmpl::AppendJsValue(tmpl::Value(in), out);
    return out;
  }, [](std::string_view in) { return reference::JsValue(tmpl::Value(in)); });
}

TEST(EscaperDifferential, JsValuesOfEveryKind) {
  const tmpl::Value values[] = {
      tmpl::Value(), true, false, 0, -42, 1.5, -0.25, 1e300, std::nan(""), 1.0 / 0.0,
      tmpl::Value::List({"a</script>", 2, tmpl::Value::List()}),
      tmpl::Value::Record().Set("k\"ey", "v\xE2\x80\xA8").Set("n", tmpl::Value::Record().Set("x", nullptr)),
  };
  for (const tmpl::Value& v : values) {
    std::string out;
    tmpl::AppendJsValue(v, out);
    EXPECT_EQ(out, reference::JsValue(v));
  }
}

// The reference for an escaping in several steps: the steps in turn.
std::string Steps(const std::vector<Step>& steps, std::string_view in) {
  std::string text(in);
  for (Step step : steps) {
    switch (step) {
      case Step::Html: text = reference::Html(text); break;
      case Step::HtmlUnquoted: text = reference::HtmlUnquoted(text); break;
      case Step::UrlFilter: text = reference::UrlFilter(text); break;
      case Step::UrlNormalize: text = reference::UrlNormalize(text); break;
      case Step::UrlQuery: text = reference::UrlQuery(text); break;
      case Step::JsString: text = reference::JsString(text); break;
      case Step::JsRegexp: text = reference::JsRegexp(text); break;
      case Step::CssValue: text = reference::CssValue(text); break;
      case Step::CssString: text = reference::CssString(text); break;
      default: ADD_FAILURE() << "no reference for this step"; break;
    }
  }
  return text;
}

// The routines that the executor calls for one action: each step's own, and the one
// pass over the value with the texts before and after it, for every escaping that has
// one.
TEST(EscaperDifferential, TheExecutorsRoutinesWriteWhatTheStepsInTurnWrite) {
  const std::vector<std::vector<Step>> escapings = {
      {Step::Html},       {Step::HtmlUnquoted}, {Step::UrlFilter}, {Step::UrlNormalize},
      {Step::UrlQuery},   {Step::JsString},     {Step::JsRegexp},  {Step::CssValue},
      {Step::CssString},  {Step::UrlNormalize, Step::Html},        {Step::UrlQuery, Step::Html},
      {Step::UrlFilter, Step::UrlNormalize, Step::Html},
  };
  for (const auto& steps : escapings) {
    const std::string name = "escaping of " + std::to_string(steps.size()) + " steps from step " +
                             std::to_string(static_cast<int>(steps.front()));
    if (steps.size() == 1) {
      tmpl::TextEscaper escape = tmpl::StepEscaper(steps.front());
      ASSERT_NE(escape, nullptr) << name;
      Compare(name.c_str(), [escape](std::string_view in, Inputs& inputs) {
        std::size_t held;
        tmpl::Output out = Started(inputs, held);
        escape(in, out);
        return std::string(out.view().substr(held));
      }, [&](std::string_view in) { return Steps(steps, in); });
    }
    tmpl::Escaping escaping;
    for (Step step : steps) escaping.Add(step);
    for (bool writes_after : {false, true}) {
      tmpl::WholeTextEscaper escape = tmpl::OnePassEscaper(escaping, writes_after);
      ASSERT_NE(escape, nullptr) << name;
      // The texts around the value come from the same generator: they are written as
      // they stand.
      std::string before, after;
      Compare((name + (writes_after ? ", one pass with the text after" : ", one pass")).c_str(),
              [&](std::string_view in, Inputs& inputs) {
                before = inputs.Below(4) == 0 ? inputs.Text() : std::string(inputs.Below(40), 'b');
                after = inputs.Below(4) == 0 ? inputs.Text() : std::string(inputs.Below(40), 'z');
                const tmpl::Surround around{before, after};
                std::size_t held;
                tmpl::Output out = Started(inputs, held);
                escape(around, in, out);
                return std::string(out.view().substr(held));
              },
              [&](std::string_view in) { return before + Steps(steps, in) + (writes_after ? after : ""); });
    }
  }
}

}  // namespace
