#pragma once
// The tokens in the addresses of readers' feeds of their favourite tags. A feed reader
// sends no cookie, so the address itself says whose feed it is: it carries a random
// token, of which only the SHA-256 digest is stored. A reader has at most one; a new one
// ends the old address.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace model {

inline constexpr std::size_t kFeedTokenBytes = 16;  // 32 hexadecimal digits

// A new token for `user`, replacing any earlier one.
util::Result<std::string> RenewFeedToken(std::string_view user);

// The user whose token this is; none for a token of another form, an old or unknown one.
util::Result<std::optional<std::string>> FeedTokenUser(std::string_view token);

// Whether `user` has a token at all.
util::Result<bool> HasFeedToken(std::string_view user);

}  // namespace model
