#pragma once
// One value bound to a "?" placeholder of a statement.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

class Arg {
 public:
  enum class Kind { kNull, kText, kInteger };

  Arg(std::nullptr_t) : kind_(Kind::kNull) {}                                  // NOLINT: implicit on purpose
  Arg(std::string_view text) : kind_(Kind::kText), text_(text) {}              // NOLINT
  Arg(const std::string& text) : kind_(Kind::kText), text_(text) {}            // NOLINT
  Arg(const char* text) : kind_(Kind::kText), text_(text) {}                   // NOLINT
  // A bool is sent as the integer 0 or 1, which is how the server stores booleans.
  Arg(bool value) : kind_(Kind::kInteger), integer_(value ? 1 : 0) {}          // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I value)  // NOLINT
      : kind_(Kind::kInteger), integer_(static_cast<std::uint64_t>(value)), unsigned_(std::unsigned_integral<I>) {}

  Kind kind() const { return kind_; }
  // Texts are bound with their length, so they may hold any bytes, NUL included. The
  // text is not copied: it must outlive the call that binds it.
  std::string_view text() const { return text_; }
  // The integer's bits; read as signed unless is_unsigned().
  const std::uint64_t& integer() const { return integer_; }
  bool is_unsigned() const { return unsigned_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::uint64_t integer_ = 0;
  bool unsigned_ = false;
};

}  // namespace db
