#pragma once
// A tag labels pages with a name of a fixed kind.
#include <array>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace model {

inline constexpr std::array<std::string_view, 5> TagTypes = {"Location", "Character", "Event",
                                                             "Organization", "Source"};

struct Tag {
  std::string ID;
  std::string Type;
  std::string Name;  // 1 to 64 bytes

  util::Status Validate() const;
  // Validates, gives the tag a new identifier when it has none, and adds the row.
  util::Status Insert();
  // Validates and rewrites the type and name of the row with this ID.
  util::Status Update();
  // Removes the row with this ID; "tag not found" when there is none.
  util::Status Delete();

  friend bool operator==(const Tag&, const Tag&) = default;
};

}  // namespace model
