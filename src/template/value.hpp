#pragma once
// The data that templates read: null, bool, integer, float, text, list, or a record of
// named fields in order, and trusted HTML (see TrustedHTML). Texts, lists and records live
// in shared immutable storage, so copying a Value costs a reference count, never a deep
// copy.
//
// Building:
//   tmpl::Value page = tmpl::Value::Record()
//       .Set("UserName", "reader")
//       .Set("UserLoggedIn", true)
//       .Set("Tags", tmpl::Value::List({"a", "b"}));
// Set and Append change only the Value they are called on: storage shared with copies
// made earlier is copied first.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/padded_text.hpp"

namespace tmpl {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Record, TrustedHTML };
  using Items = std::vector<Value>;
  using Field = std::pair<util::PaddedText, Value>;  // the name, padded for Key::Names
  using Fields = std::vector<Field>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose, as for all conversions below
  Value(bool b) : data_(b) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : data_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::floating_point F>
  Value(F f) : data_(static_cast<double>(f)) {}  // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  Value(const util::PaddedText& s) : Value(s.view()) {}  // NOLINT

  // Markup that the program vouches for, such as HTML rendered from Markdown: it goes out
  // unescaped where an action stands in element text, and is escaped as any text is
  // everywhere else. It must be a whole fragment that leaves the page in element text,
  // with every element it opens closed. A function given it sees an ordinary text.
  static Value TrustedHTML(std::string html);

  static Value List(Items items = {});
  static Value List(std::initializer_list<Value> items) { return List(Items(items)); }
  static Value Record();
  // A record with room for `fields` fields, for one built field by field.
  static Value Record(std::size_t fields);

  // Record only: sets the field, keeping its place when it exists, else adding it at the
  // end. Returns *this for chaining. Does nothing on other kinds.
  Value& Set(std::string_view name, Value value);
  // List only: adds an item at the end. Returns *this. Does nothing on other kinds.
  Value& Append(Value item);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // The payload of each kind; a wrong kind gives false, 0, 0.0, "" or nothing.
  bool AsBool() const {
    const bool* b = std::get_if<bool>(&data_);
    return b != nullptr && *b;
  }
  std::int64_t AsInt() const {
    const std::int64_t* i = std::get_if<std::int64_t>(&data_);
    return i == nullptr ? 0 : *i;
  }
  double AsFloat() const {
    const double* f = std::get_if<double>(&data_);
    return f == nullptr ? 0.0 : *f;
  }
  // Padded, so that the escapers can read short texts as blocks. Trusted HTML gives its
  // markup.
  const util::PaddedText& AsText() const {  // inline: the executor reads a text for every action
    const TextPtr* t = std::get_if<TextPtr>(&data_);
    if (t == nullptr) return MarkupOrEmpty();
    return *t != nullptr ? **t : EmptyText();
  }
  // Trusted HTML as an ordinary text of the same bytes (sharing them); any other value
  // as it is.
  Value Untrusted() const;
  const Items& AsList() const;
  const Fields& AsRecord() const;

  // A record's field, or nullptr when this is no record or has no such field.
  const Value* Find(std::string_view name) const {
    std::size_t position = 0;
    return Find(name, position);
  }
  // The same; on success `position` is where the field stands.
  const Value* Find(std::string_view name, std::size_t& position) const;
  // A field name made ready for FieldAt: a name of up to 16 bytes is kept as one block
  // as well, so that it is tested against a stored name, whose storage holds 16 bytes
  // (see util::PaddedText), with one compare.
  class Key {
   public:
    explicit Key(std::string_view n) : name(n) {
      std::memcpy(head_, name.data(), name.size() < sizeof head_ ? name.size() : sizeof head_);
      past_ = name.size() < 16 ? 0xFFFFu << name.size() & 0xFFFFu : 0;
    }
    // Whether `stored`, a record's field name, is this name.
    bool Names(const util::PaddedText& stored) const {
      if (stored.size() != name.size()) return false;
#ifdef __SSE2__
      // The bits past the name are set in past_.
      if (name.size() <= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored.data()));
        const __m128i head = _mm_load_si128(reinterpret_cast<const __m128i*>(head_));
        return (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, head))) | past_) == 0xFFFFu;
      }
#endif
      return SameName(stored, name);
    }

    std::string name;

   private:
    alignas(16) char head_[16] = {};
    unsigned past_ = 0;
  };

  // The field that stands `offset` bytes into this record's fields (a multiple of
  // sizeof(Field)) when it is named `key`, else nullptr. Inline: it is the common case
  // when one action meets records of one shape over and over. The place is given in
  // bytes so that testing and reaching it take no multiplication.
  const Value* FieldAt(std::size_t offset, const Key& key) const {
    if (const auto* record = std::get_if<RecordPtr>(&data_)) {
      const Fields& fields = **record;
      const auto begin = reinterpret_cast<std::uintptr_t>(fields.data());
      const auto end = reinterpret_cast<std::uintptr_t>(fields.data() + fields.size());
      if (offset < end - begin) {
        const Field& field = *reinterpret_cast<const Field*>(begin + offset);
        if (key.Names(field.first)) return &field.second;
      }
    }
    return nullptr;
  }

  // Texts: bytes; lists: items; records: fields; others 0.
  std::size_t size() const;

  // false, 0, 0.0, null, the empty text, the empty list and the empty record are false;
  // everything else is true. Inline: every if, with and range asks it.
  bool Truth() const {
    switch (kind()) {
      case Kind::Null: return false;
      case Kind::Bool: return AsBool();
      case Kind::Int: return AsInt() != 0;
      case Kind::Float: return AsFloat() != 0.0;
      case Kind::Text: {
        const TextPtr& text = *std::get_if<TextPtr>(&data_);
        return text != nullptr && !text->empty();
      }
      case Kind::TrustedHTML: return !AsText().empty();
      case Kind::List: {
        const ListPtr& list = *std::get_if<ListPtr>(&data_);
        return list != nullptr && !list->empty();
      }
      case Kind::Record: {
        const RecordPtr& record = *std::get_if<RecordPtr>(&data_);
        return record != nullptr && !record->empty();
      }
    }
    return false;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  using TextPtr = std::shared_ptr<const util::PaddedText>;
  using ListPtr = std::shared_ptr<Items>;
  using RecordPtr = std::shared_ptr<Fields>;
  // A type of its own, so that the variant tells trusted HTML from a text.
  struct MarkupPtr {
    TextPtr text;
  };

  static const util::PaddedText& EmptyText();
  const util::PaddedText& MarkupOrEmpty() const;
  // Field names are short: comparing them a word at a time, in place, beats a call to
  // memcmp. Words that overlap at the end cover every length from 4 bytes on.
  static bool SameName(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        if (Word<std::uint64_t>(p + i) != Word<std::uint64_t>(q + i)) return false;
      }
      return Word<std::uint64_t>(p + n - 8) == Word<std::uint64_t>(q + n - 8);
    }
    if (n >= 4) {
      return Word<std::uint32_t>(p) == Word<std::uint32_t>(q) &&
             Word<std::uint32_t>(p + n - 4) == Word<std::uint32_t>(q + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  template <class W>
  static W Word(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // The order of the alternatives follows Kind.
  std::variant<std::monostate, bool, std::int64_t, double, TextPtr, ListPtr, RecordPtr, MarkupPtr> data_;
};

}  // namespace tmpl
