#pragma once
// The data that templates read: null, bool, integer, float, text, list, or a record of
// named fields in order. Texts, lists and records live in shared immutable storage, so
// copying a Value costs a reference count, never a deep copy.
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
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tmpl {

class Value {
 public:
  enum class Kind { Null, Bool, Int, Float, Text, List, Record };
  using Items = std::vector<Value>;
  using Field = std::pair<std::string, Value>;
  using Fields = std::vector<Field>;

  Value() = default;  // null
  Value(std::nullptr_t) {}  // NOLINT: implicit on purpose, as for all conversions below
  Value(bool b) : data_(b) {}  // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : data_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::floating_point F>
  Value(F f) : data_(static_cast<double>(f)) {}  // NOLINT
  Value(std::string s);  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT

  static Value List(Items items = {});
  static Value List(std::initializer_list<Value> items) { return List(Items(items)); }
  static Value Record();

  // Record only: sets the field, keeping its place when it exists, else adding it at the
  // end. Returns *this for chaining. Does nothing on other kinds.
  Value& Set(std::string_view name, Value value);
  // List only: adds an item at the end. Returns *this. Does nothing on other kinds.
  Value& Append(Value item);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }

  // The payload of each kind; a wrong kind gives false, 0, 0.0, "" or nothing.
  bool AsBool() const;
  std::int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsText() const;
  const Items& AsList() const;
  const Fields& AsRecord() const;

  // A record's field, or nullptr when this is no record or has no such field.
  const Value* Find(std::string_view name) const;

  // Texts: bytes; lists: items; records: fields; others 0.
  std::size_t size() const;

  // false, 0, 0.0, null, the empty text, the empty list and the empty record are false;
  // everything else is true.
  bool Truth() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using TextPtr = std::shared_ptr<const std::string>;
  using ListPtr = std::shared_ptr<Items>;
  using RecordPtr = std::shared_ptr<Fields>;
  // The order of the alternatives follows Kind.
  std::variant<std::monostate, bool, std::int64_t, double, TextPtr, ListPtr, RecordPtr> data_;
};

}  // namespace tmpl
