#pragma once
// Tags as readers meet them: the active tags (those on the most recent pages) and each
// reader's favourite tags. Disabled tags are left out of both.
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/tag.hpp"
#include "util/error.hpp"

namespace model {

inline constexpr std::size_t kMaxFavoriteTags = 100;

struct ActiveTagRule {
  std::int64_t days = 30;   // pages published this many days before `now`, up to `now`
  std::int64_t limit = 20;  // at most this many tags
};

// The tags on the most pages published in the rule's time before `now` (microseconds
// since 1970), most pages first, then by name and ID.
util::Result<std::vector<Tag>> ActiveTags(std::int64_t now, ActiveTagRule rule);

// The favourite tags of the user `user` (a `user` id), by name.
util::Result<std::vector<Tag>> FavoriteTags(std::string_view user);

// Whether `tag` is one of the user's favourites.
util::Result<bool> IsFavorite(std::string_view user, std::string_view tag);

// How marking a favourite ended; a failure of the database is the error of the call.
enum class FavoriteOutcome { kDone, kNoSuchTag, kTooMany };

// Marks `tag` as a favourite of `user`, or unmarks it. Marking needs an enabled tag and
// fewer than kMaxFavoriteTags favourites; unmarking always succeeds.
util::Result<FavoriteOutcome> SetFavorite(std::string_view user, std::string_view tag, bool favorite);

}  // namespace model
