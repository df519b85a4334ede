#pragma once
// Who may do what: the local role that the wiki authenticator keeps for each user.
#include <string_view>

#include "router/auth/user.hpp"

namespace controllers {

inline constexpr std::string_view kAdminRole = "admin";
inline constexpr std::string_view kBlockedRole = "blocked";

// True when `user` is signed in with the role "admin".
bool IsAdmin(const router::auth::User* user);

// The status that refuses `user` something only admins may do: 401 without a user, 403
// for any other role; 0 for an admin.
int AdminRefusalStatus(const router::auth::User* user);

// True when `user` is signed in with any role but "blocked": a reader who may keep
// favourite tags and a feed of them.
bool MayKeepFavourites(const router::auth::User* user);

}  // namespace controllers
