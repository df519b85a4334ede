/*
 * Walks the source once, from front to back, switching between text up to the next "{{" and the
 * action that starts there. The methods share one position and line count, which move together
 * through Advance; a failing method returns an error that ends the run. A "-}}" takes effect
 * across that switch: it leaves a flag that the next stretch of text reads, while a "{{-" is seen
 * by looking ahead from the text before it. Tokens own their decoded text. Whether white space
 * stood before a token is recorded with it, since the parser's rules depend on that.
 */
#include "template/lexer.hpp"

#include <cstdint>
#include <optional>

namespace tmpl {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// The value of a hexadecimal digit in either case, or -1 for another character, which LexEscape
// takes as the end of a valid escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes by the size of the code point: 0xE9 becomes C3 A9, and 0x20AC becomes
// E2 82 AC. It does not test the range itself; LexEscape refuses surrogates and values above
// 0x10FFFF before calling.
void AppendUtf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Lexer {
 public:
  Lexer(std::string_view src, std::string_view label) : src_(src), label_(label) {}

  // Text and actions alternate, and LexText runs even between two adjacent actions, where it finds
  // an empty text. That also clears trim_next_, so a trim marker reaches no further than the text
  // directly behind it.
  util::Result<std::vector<Token>> Run() {
    while (pos_ < src_.size()) {
      if (auto err = LexText()) return *err;
      if (pos_ >= src_.size()) break;
      if (auto err = LexAction()) return *err;
    }
    Emit(Tok::Eof, "", false);
    return std::move(tokens_);
  }

 private:
  util::Error Fail(std::string_view what) const {
    return util::Error{std::string(label_) + ":" + std::to_string(line_) + ": " + std::string(what)};
  }

  // Takes the line from token_line_, not line_, so a token that spans lines, such as a raw string,
  // is reported where it starts. Callers set token_line_ first and may then advance freely.
  void Emit(Tok type, std::string text, bool space_before) {
    tokens_.push_back(Token{type, std::move(text), token_line_, space_before});
  }

  // Counts the newlines it passes and stops at the end of the source. Moving pos_ in another way
  // would put the line numbers of later messages out of step.
  void Advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < src_.size(); ++i, ++pos_) {
      if (src_[pos_] == '\n') ++line_;
    }
  }

  // A left delimiter followed by "-" and white space trims the text before it.
  bool LeftTrimsAt(std::size_t at) const {
    // The white space is required so that "{{-3}}" still reads as the number -3.
    return at + 3 < src_.size() && src_[at + 2] == '-' && IsSpace(src_[at + 3]);
  }

  std::optional<util::Error> LexText() {
    std::size_t start = pos_;
    std::size_t next = src_.find(kLeft, pos_);
    if (next == std::string_view::npos) next = src_.size();
    std::string_view text = src_.substr(start, next - start);
    if (trim_next_) {
      std::size_t skip = 0;
      while (skip < text.size() && IsSpace(text[skip])) ++skip;
      Advance(skip);
      text.remove_prefix(skip);
      trim_next_ = false;
    }
    // Taken after the leading trim, so the token's line is that of its first remaining character.
    int text_line = line_;
    // Passes the whole text before its end is trimmed, so that newlines dropped from the output
    // still count as lines.
    Advance(text.size());
    if (next < src_.size() && LeftTrimsAt(next)) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // A text that trimming has emptied gives no token at all.
    if (!text.empty()) {
      token_line_ = text_line;
      Emit(Tok::Text, std::string(text), false);
    }
    return std::nullopt;
  }

  // At "{{": a comment, or an action up to its "}}".
  std::optional<util::Error> LexAction() {
    token_line_ = line_;
    bool trimmed = LeftTrimsAt(pos_);
    Advance(trimmed ? 4 : 2);
    std::size_t after_delim = pos_;
    // The white space after a trim marker is skipped just to see whether a comment follows. If
    // none does, position and line are both put back, or its newlines would be counted twice.
    int after_delim_line = line_;
    while (trimmed && pos_ < src_.size() && IsSpace(src_[pos_])) Advance(1);
    if (src_.substr(pos_, 2) == "/*") return LexComment();
    pos_ = after_delim;  // white space is handled as separation below
    line_ = after_delim_line;
    Emit(Tok::Left, "{{", false);
    // The white space that belongs to "{{- " has been consumed already, so it is carried over as
    // separation for the first token.
    bool space = trimmed;
    while (true) {
      if (pos_ >= src_.size()) return Fail("unclosed action");
      char c = src_[pos_];
      token_line_ = line_;
      if (IsSpace(c)) {
        std::size_t s = pos_;
        while (s < src_.size() && IsSpace(src_[s])) ++s;
        // The closing trim marker is recognised only behind white space, so it has to be looked
        // for here, before the run is passed as plain separation.
        if (src_.substr(s, 3) == "-}}") {
          Advance(s + 3 - pos_);
          Emit(Tok::Right, "}}", true);
          trim_next_ = true;
          return std::nullopt;
        }
        Advance(s - pos_);
        space = true;
        continue;
      }
      if (src_.substr(pos_, 2) == kRight) {
        Advance(2);
        Emit(Tok::Right, "}}", space);
        return std::nullopt;
      }
      if (auto err = LexToken(space)) return err;
      space = false;
    }
  }

  std::optional<util::Error> LexComment() {
    std::size_t end = src_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return Fail("unclosed comment");
    Advance(end + 2 - pos_);
    std::size_t s = pos_;
    while (s < src_.size() && IsSpace(src_[s])) ++s;
    if (s > pos_ && src_.substr(s, 3) == "-}}") {
      Advance(s + 3 - pos_);
      trim_next_ = true;
      return std::nullopt;
    }
    if (src_.substr(pos_, 2) != kRight) return Fail("comment ends before closing delimiter");
    Advance(2);
    return std::nullopt;
  }

  // Reads one token at pos_, which is neither white space nor "}}", since LexAction has dealt with
  // those. A leading dot is settled by what follows it: ".Name" is a field, ".5" a number, and "."
  // alone the dot.
  std::optional<util::Error> LexToken(bool space) {
    char c = src_[pos_];
    char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    switch (c) {
      case '|': Advance(1); Emit(Tok::Pipe, "|", space); return std::nullopt;
      case '(': Advance(1); Emit(Tok::LParen, "(", space); return std::nullopt;
      case ')': Advance(1); Emit(Tok::RParen, ")", space); return std::nullopt;
      case ',': Advance(1); Emit(Tok::Comma, ",", space); return std::nullopt;
      case '=': Advance(1); Emit(Tok::Assign, "=", space); return std::nullopt;
      case ':':
        if (n != '=') return Fail("expected :=");
        Advance(2);
        Emit(Tok::Declare, ":=", space);
        return std::nullopt;
      case '"': return LexQuoted(space);
      case '`': return LexRaw(space);
      case '\'': return LexChar(space);
      case '$': {
        std::size_t e = pos_ + 1;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
        // A lone "$" gives the name "$". In "$x.Name" the variable ends at the dot, and the chain
        // follows as a Field token without space before it.
        Emit(Tok::Variable, std::string(src_.substr(pos_, e - pos_)), space);
        Advance(e - pos_);
        return std::nullopt;
      }
      default: break;
    }
    if (c == '.' && IsAlpha(n)) {
      std::size_t e = pos_;
      // Takes a whole chain such as ".A.B" as one token; a dot with no letter or underscore behind
      // it is left for the next call.
      while (e < src_.size() && src_[e] == '.' && e + 1 < src_.size() && IsAlpha(src_[e + 1])) {
        ++e;
        while (e < src_.size() && IsAlnum(src_[e])) ++e;
      }
      Emit(Tok::Field, std::string(src_.substr(pos_, e - pos_)), space);
      Advance(e - pos_);
      return std::nullopt;
    }
    if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && IsDigit(n))) return LexNumber(space);
    if (c == '.') {
      Advance(1);
      Emit(Tok::Dot, ".", space);
      return std::nullopt;
    }
    if (IsAlpha(c)) {
      std::size_t e = pos_;
      while (e < src_.size() && IsAlnum(src_[e])) ++e;
      std::string word(src_.substr(pos_, e - pos_));
      Advance(e - pos_);
      // Keywords such as "if" stay Ident, because their meaning depends on where they stand, which
      // the parser knows.
      Tok type = word == "true" || word == "false" ? Tok::Bool : word == "nil" ? Tok::Nil : Tok::Ident;
      Emit(type, std::move(word), space);
      return std::nullopt;
    }
    return Fail(std::string("unexpected \"") + c + "\" in action");
  }

  // Takes everything that could belong to a number and leaves the checking to the parser: "12abc"
  // becomes one Number token, refused there as a whole. A sign inside is taken after "e" or "E",
  // as in "1e-5".
  std::optional<util::Error> LexNumber(bool space) {
    std::size_t e = pos_;
    if (src_[e] == '-' || src_[e] == '+') ++e;
    while (e < src_.size() && (IsAlnum(src_[e]) || src_[e] == '.' ||
                               ((src_[e] == '-' || src_[e] == '+') &&
                                (src_[e - 1] == 'e' || src_[e - 1] == 'E')))) {
      ++e;
    }
    Emit(Tok::Number, std::string(src_.substr(pos_, e - pos_)), space);
    Advance(e - pos_);
    return std::nullopt;
  }

  // Decodes one backslash escape at pos_ (just after the backslash) into out.
  std::optional<util::Error> LexEscape(char quote, std::string& out) {
    if (pos_ >= src_.size()) return Fail("unterminated quoted string");
    char c = src_[pos_];
    Advance(1);
    switch (c) {
      case 'n': out.push_back('\n'); return std::nullopt;
      case 't': out.push_back('\t'); return std::nullopt;
      case 'r': out.push_back('\r'); return std::nullopt;
      case 'a': out.push_back('\a'); return std::nullopt;
      case 'b': out.push_back('\b'); return std::nullopt;
      case 'f': out.push_back('\f'); return std::nullopt;
      case 'v': out.push_back('\v'); return std::nullopt;
      case '\\': out.push_back('\\'); return std::nullopt;
      case 'x': case 'u': case 'U': {
        // Exactly this many digits are needed. Eight of them fill 32 bits, so cp cannot overflow.
        int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
          int d = pos_ < src_.size() ? HexDigit(src_[pos_]) : -1;
          if (d < 0) return Fail("invalid escape in quoted string");
          cp = cp * 16 + static_cast<std::uint32_t>(d);
          Advance(1);
        }
        if (c == 'x') {
          out.push_back(static_cast<char>(cp));
        } else {
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Fail("invalid escape in quoted string");
          AppendUtf8(cp, out);
        }
        return std::nullopt;
      }
      default:
        // Just the quote that encloses the literal can be escaped: \" in a string, \' in a
        // character constant.
        if (c == quote) {
          out.push_back(c);
          return std::nullopt;
        }
        return Fail("invalid escape in quoted string");
    }
  }

  // A string must close on its own line; a newline in it has to be written as \n or the string be
  // a raw one.
  std::optional<util::Error> LexQuoted(bool space) {
    Advance(1);
    std::string value;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return Fail("unterminated quoted string");
      char c = src_[pos_];
      Advance(1);
      if (c == '"') break;
      if (c == '\\') {
        if (auto err = LexEscape('"', value)) return err;
        continue;
      }
      value.push_back(c);
    }
    Emit(Tok::String, std::move(value), space);
    return std::nullopt;
  }

  // Backslashes and newlines are kept as written, so the next backquote ends the string whatever
  // stands before it.
  std::optional<util::Error> LexRaw(bool space) {
    std::size_t end = src_.find('`', pos_ + 1);
    if (end == std::string_view::npos) return Fail("unterminated raw quoted string");
    std::string value(src_.substr(pos_ + 1, end - pos_ - 1));
    Advance(end + 1 - pos_);
    Emit(Tok::String, std::move(value), space);
    return std::nullopt;
  }

  // The value is kept as bytes here, and the parser turns it into a code point. Bytes of the form
  // 10xxxxxx continue a UTF-8 character, so they are taken along with the first.
  std::optional<util::Error> LexChar(bool space) {
    Advance(1);
    std::string value;
    if (pos_ < src_.size() && src_[pos_] == '\\') {
      Advance(1);
      if (auto err = LexEscape('\'', value)) return err;
    } else {
      // One UTF-8 encoded character.
      std::size_t e = pos_ + 1;
      while (e < src_.size() && (static_cast<unsigned char>(src_[e]) & 0xC0) == 0x80) ++e;
      value = std::string(src_.substr(pos_, e - pos_));
      Advance(e - pos_);
    }
    if (pos_ >= src_.size() || src_[pos_] != '\'' || value.empty()) return Fail("malformed character constant");
    Advance(1);
    Emit(Tok::Char, std::move(value), space);
    return std::nullopt;
  }

  // Views of the caller's strings, which must outlive the lexer; the tokens hold copies.
  std::string_view src_;
  std::string_view label_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int token_line_ = 1;
  // Set by a closing "-}}" and used up by the next LexText.
  bool trim_next_ = false;
  std::vector<Token> tokens_;
};

}  // namespace

// Each call uses a fresh Lexer, since Run moves the tokens out of it.
util::Result<std::vector<Token>> Lex(std::string_view source, std::string_view label) {
  return Lexer(source, label).Run();
}

}  // namespace tmpl
