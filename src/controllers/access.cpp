/*
 * Compares the role kept in a user's data with fixed role names; a null user, meaning nobody is
 * signed in, passes neither test.
 */
#include "controllers/access.hpp"

namespace controllers {

bool IsAdmin(const router::auth::User* user) {
  return user != nullptr && user->DataValue("role") == kAdminRole;
}

int AdminRefusalStatus(const router::auth::User* user) {
  if (user == nullptr) return 401;
  return IsAdmin(user) ? 0 : 403;
}

bool MayKeepFavourites(const router::auth::User* user) {
  return user != nullptr && user->DataValue("role") != kBlockedRole;
}

}  // namespace controllers
