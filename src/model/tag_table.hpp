#pragma once
// Reading the `tag` table, and its disabled flag: a disabled tag stays stored but is
// hidden from readers; only admins see it.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/tag.hpp"
#include "util/error.hpp"

namespace model {

struct StoredTag {
  Tag tag;
  bool Disabled = false;
};

// Whether a read includes disabled tags.
enum class DisabledTags { kHidden, kShown };

// Every tag, ordered by name (as the table's collation compares) and then by ID.
util::Result<std::vector<StoredTag>> ListTags(DisabledTags disabled);

// The tag with this ID, or none (also for a disabled one, unless shown).
util::Result<std::optional<StoredTag>> FindTag(std::string_view id, DisabledTags disabled);

// Sets the flag of the row with this ID; a missing row is no error.
util::Status SetTagDisabled(std::string_view id, bool disabled);

// The tag as admins see it: its fields under their names, and "Disabled".
nlohmann::ordered_json ToAdminJSON(const StoredTag& stored);

}  // namespace model
