/*
 * Holds the functions that templates can call and the plain text form of values. FindFunction
 * looks a name up in a constant table; the executor runs an entry by evaluating its operands,
 * turning trusted HTML into ordinary values and passing them as one span, with a piped value last.
 * Errors returned here carry no position, since the executor prefixes the source, line and
 * function name. AppendText underlies the print functions, the escaping functions and printf's
 * markers, and the executor also uses it for values that are not texts. No state is kept between
 * calls.
 */
#include "template/funcs.hpp"

#include <array>
#include <charconv>

#include "template/escapers.hpp"

namespace tmpl {
namespace {

using Args = std::span<const Value>;
using util::Error;
using util::Result;
using Kind = Value::Kind;

bool IsNumber(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Float; }
// The value must have passed IsNumber: everything that is not an Int is read as a Float.
double AsNumber(const Value& v) {
  return v.kind() == Kind::Int ? static_cast<double>(v.AsInt()) : v.AsFloat();
}

// -1, 0 or 1; an error for values that cannot be ordered or compared.
Result<int> Compare(const Value& a, const Value& b, bool order_only) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return sign(a.AsInt(), b.AsInt());
  // An integer and a float meet as doubles, so 1 equals 1.0. Two integers were handled above and
  // keep their full 64 bits.
  if (IsNumber(a) && IsNumber(b)) return sign(AsNumber(a), AsNumber(b));
  if (a.kind() == Kind::Text && b.kind() == Kind::Text) return sign(a.AsText(), b.AsText());
  if (order_only) {
    if (a.kind() == b.kind()) return Error{"invalid type for comparison: " + std::string(KindName(a.kind()))};
    return Error{"incompatible types for comparison"};
  }
  // Null may be compared with a value of another kind: eq of null and 0 is false, not an error.
  // This must precede the kind checks below, which would refuse the pair.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull() ? 0 : 1;
  if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return a.AsBool() == b.AsBool() ? 0 : 1;
  if (a.kind() == b.kind()) return Error{"non-comparable type: " + std::string(KindName(a.kind()))};
  return Error{"incompatible types for comparison"};
}

// The functions from here on index args unchecked, so the smallest argument count given for them
// in kFunctions must already hold when they are called.
Result<Value> Not(Args args) { return Value(!args[0].Truth()); }

// True if the first argument equals one of the others. The search stops at the first match, so eq
// 1 1 "a" is true, while eq 1 "a" 1 fails on the text before it reaches the match.
Result<Value> Eq(Args args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto c = Compare(args[0], args[i], false);
    if (!c) return c.error();
    if (*c == 0) return Value(true);
  }
  return Value(false);
}

Result<Value> Ne(Args args) {
  auto c = Compare(args[0], args[1], false);
  if (!c) return c.error();
  return Value(*c != 0);
}

bool Less(int c) { return c < 0; }
bool LessEqual(int c) { return c <= 0; }
bool Greater(int c) { return c > 0; }
bool GreaterEqual(int c) { return c >= 0; }

// Test turns Compare's sign into the answer. As a template parameter it makes each ordering a
// plain function that fits the table.
template <bool (*Test)(int)>
Result<Value> Order(Args args) {
  auto c = Compare(args[0], args[1], true);
  if (!c) return c.error();
  return Value(Test(*c));
}

Result<Value> Len(Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::Text:
    case Kind::List:
    case Kind::Record: return Value(static_cast<std::int64_t>(v.size()));
    default: return Error{"len of " + std::string(KindName(v.kind()))};
  }
}

// Applies the keys from left to right, each to the result of the one before; with no keys the item
// itself comes back.
Result<Value> Index(Args args) {
  Value item = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& key = args[i];
    if (item.kind() == Kind::Record) {
      if (key.kind() != Kind::Text) return Error{"record index must be text"};
      const Value* field = item.Find(key.AsText());
      // A missing field gives null rather than an error. A further key then fails, because null
      // can't be indexed.
      item = field != nullptr ? *field : Value();
      continue;
    }
    if (item.kind() != Kind::List && item.kind() != Kind::Text) {
      return Error{"can't index item of type " + std::string(KindName(item.kind()))};
    }
    if (key.kind() != Kind::Int) return Error{"cannot index with " + std::string(KindName(key.kind()))};
    std::int64_t at = key.AsInt();
    // The negative test comes first, as the cast would turn -1 into a huge unsigned number.
    if (at < 0 || static_cast<std::size_t>(at) >= item.size()) {
      return Error{"index out of range: " + std::to_string(at)};
    }
    if (item.kind() == Kind::Text) {
      // Indexing a text gives the byte as an integer from 0 to 255, so index "A" 0 is 65. Without
      // the unsigned char step, bytes from 0x80 up could come out negative.
      item = Value(static_cast<std::int64_t>(static_cast<unsigned char>(item.AsText()[at])));
    } else {
      item = item.AsList()[at];
    }
  }
  return item;
}

// Operands joined as print joins them: a space between two operands neither of which is
// a text.
void AppendPrint(Args args, std::string& out) {
  // For example, 1, 2, "a" and 3 give "1 2a3": only the first pair has no text in it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i].kind() != Kind::Text && args[i - 1].kind() != Kind::Text) out.push_back(' ');
    AppendText(args[i], out);
  }
}

Result<Value> Print(Args args) {
  std::string out;
  AppendPrint(args, out);
  return Value(std::move(out));
}

Result<Value> Println(Args args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Unlike print, this puts a space between all operands, texts included.
    if (i > 0) out.push_back(' ');
    AppendText(args[i], out);
  }
  out.push_back('\n');
  return Value(std::move(out));
}

void AppendQuoted(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the control character test
    // below and index kHex out of bounds. As unsigned they are copied unchanged, which keeps UTF-8
    // text whole.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Marks a verb that doesn't suit its value and still shows the value: %d given the text "a" yields
// "%!d(text=a)". The call as a whole doesn't fail.
void BadVerb(char verb, const Value& v, std::string& out) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(KindName(v.kind()));
  out.push_back('=');
  AppendText(v, out);
  out.push_back(')');
}

// One conversion of printf: flags "-" and "0", a width and a precision are understood.
void Convert(char verb, const Value& v, int width, int precision, bool left, bool zero, std::string& out) {
  // The value is formatted here first, because padding needs its finished length. Width counts
  // bytes, not characters, and precision affects only the f verb.
  std::string piece;
  switch (verb) {
    case 'v': AppendText(v, piece); break;
    case 's':
      if (v.kind() == Kind::Text) {
        piece = v.AsText();
      } else if (v.kind() == Kind::List || v.kind() == Kind::Record) {
        AppendText(v, piece);
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    case 'q':
      if (v.kind() == Kind::Text) {
        AppendQuoted(v.AsText(), piece);
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    case 'd':
      if (v.kind() == Kind::Int) {
        piece = std::to_string(v.AsInt());
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    case 'x':
    case 'X':
      if (v.kind() == Kind::Int) {
        char buf[24];
        std::int64_t i = v.AsInt();
        // Negating in unsigned arithmetic also works for the smallest integer, whose magnitude
        // doesn't fit a signed 64-bit number. The sign is written separately, so -255 becomes
        // "-ff".
        std::uint64_t magnitude = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
        if (i < 0) piece.push_back('-');
        for (char* p = buf; p != end; ++p) piece.push_back(verb == 'X' && *p >= 'a' ? static_cast<char>(*p - 32) : *p);
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    case 't':
      if (v.kind() == Kind::Bool) {
        piece = v.AsBool() ? "true" : "false";
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    case 'f':
      if (IsNumber(v)) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, AsNumber(v), std::chars_format::fixed,
                                       precision < 0 ? 6 : precision);
        piece.assign(buf, end);
      } else {
        BadVerb(verb, v, piece);
      }
      break;
    default: BadVerb(verb, v, piece);
  }
  if (static_cast<int>(piece.size()) < width) {
    std::size_t pad = static_cast<std::size_t>(width) - piece.size();
    if (left) {
      piece.append(pad, ' ');
    } else if (zero && verb != 's' && verb != 'q' && verb != 'v') {
      // Zeros go after a minus sign: -42 with %05d becomes "-0042". The "-" flag was tested first,
      // so it wins over "0".
      std::size_t sign = !piece.empty() && piece[0] == '-' ? 1 : 0;
      piece.insert(sign, pad, '0');
    } else {
      piece.insert(0, pad, ' ');
    }
  }
  out.append(piece);
}

Result<Value> Printf(Args args) {
  if (args[0].kind() != Kind::Text) return Error{"printf needs a text format"};
  std::string_view format = args[0].AsText();
  std::string out;
  // Index of the next argument to format; argument 0 is the format itself.
  std::size_t next = 1;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (++i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    bool left = false, zero = false;
    // "+" and space are accepted but have no effect.
    for (; i < format.size() && (format[i] == '-' || format[i] == '0' || format[i] == '+' || format[i] == ' '); ++i) {
      left = left || format[i] == '-';
      zero = zero || format[i] == '0';
    }
    // A width or precision beyond a million would only pad the output by that much
    // (and overflow the count): it is refused and the value formatted without it.
    constexpr int kMaxWidth = 1'000'000;
    auto number = [&](int& value) {
      for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        // Digits past the limit are still consumed but no longer added. The value can reach at
        // most 10,000,009, which fits an int, and the rest of the number is not mistaken for a
        // verb.
        if (value <= kMaxWidth) value = value * 10 + (format[i] - '0');
      }
      return value <= kMaxWidth;
    };
    // A precision of -1 means none was given, which the f verb turns into 6 digits. A lone "."
    // means 0.
    int width = 0, precision = -1;
    if (!number(width)) {
      out.append("%!(BADWIDTH)");
      width = 0;
    }
    if (i < format.size() && format[i] == '.') {
      precision = 0;
      ++i;
      if (!number(precision)) {
        out.append("%!(BADPREC)");
        precision = -1;
      }
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[i];
    // A percent sign takes no argument, and any flags or width before it are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments leave a marker and formatting goes on: "%d %d" with only 1 gives "1
    // %!d(MISSING)".
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    Convert(verb, args[next++], width, precision, left, zero, out);
  }
  // Unused arguments are listed at the end: "%d" with 1 and "b" gives "1%!(EXTRA text=b)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      out.append(KindName(args[k].kind()));
      out.push_back('=');
      AppendText(args[k], out);
    }
    out.push_back(')');
  }
  return Value(std::move(out));
}

// Joins the operands as print does and escapes the joined text in one go. The result is an
// ordinary text, so the executor still applies the steps of the action it is written by.
template <void (*Escape)(std::string_view, std::string&)>
Result<Value> EscapeFunction(Args args) {
  std::string text;
  AppendPrint(args, text);
  std::string out;
  Escape(text, out);
  return Value(std::move(out));
}

// Fixes the third argument, because EscapeFunction takes a routine with two parameters.
void QueryEscape(std::string_view in, std::string& out) { EscapeUrlQuery(in, out, true); }

// The two numbers are the fewest and most arguments, with -1 for no upper limit. The entries and
// and or have no routine, since the executor evaluates their operands one at a time and may stop
// early. It tells them apart by name, so any other lazy entry would behave as and.
const std::array kFunctions = {
    Function{"and", 1, -1, nullptr, true},
    Function{"or", 1, -1, nullptr, true},
    Function{"not", 1, 1, Not},
    Function{"eq", 2, -1, Eq},
    Function{"ne", 2, 2, Ne},
    Function{"lt", 2, 2, Order<Less>},
    Function{"le", 2, 2, Order<LessEqual>},
    Function{"gt", 2, 2, Order<Greater>},
    Function{"ge", 2, 2, Order<GreaterEqual>},
    Function{"len", 1, 1, Len},
    Function{"index", 1, -1, Index},
    Function{"print", 0, -1, Print},
    Function{"println", 0, -1, Println},
    Function{"printf", 1, -1, Printf},
    Function{"urlquery", 0, -1, EscapeFunction<QueryEscape>},
    Function{"js", 0, -1, EscapeFunction<EscapeJsString>},
    Function{"html", 0, -1, EscapeFunction<EscapeHtml>},
};

}  // namespace

// Returns null for an unknown name. The entry found lives as long as the program, so the pointer
// can be kept.
const Function* FindFunction(std::string_view name) {
  for (const Function& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// These words appear in error messages and in printf's markers. A kind without a case here would
// be called "value".
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::Text: return "text";
    case Kind::TrustedHTML: return "trusted HTML";
    case Kind::List: return "list";
    case Kind::Record: return "record";
  }
  return "value";
}

// Appends without clearing out and escapes nothing, not even trusted HTML. Lists and records
// recurse: a record with a = 1 and b = "x" gives "{a:1 b:x}", with texts unquoted.
void AppendText(const Value& v, std::string& out) {
  switch (v.kind()) {
    // Null writes nothing, but its separators remain, so a list of 1, null and 2 has two spaces
    // between the numbers.
    case Kind::Null: return;
    case Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return;
    case Kind::Int: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsInt());
      out.append(buf, end);
      return;
    }
    case Kind::Float: {
      char buf[32];
      // Without a precision, to_chars gives the shortest digits that read back as the same double,
      // such as "0.1"; that fits in 32 characters.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
      out.append(buf, end);
      return;
    }
    case Kind::Text:
    case Kind::TrustedHTML: out.append(v.AsText()); return;
    case Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(item, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : v.AsRecord()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(name);
        out.push_back(':');
        AppendText(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string ToText(const Value& v) {
  std::string out;
  AppendText(v, out);
  return out;
}

}  // namespace tmpl
