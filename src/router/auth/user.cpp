/*
 * Makes users bound to an authenticator, either new or refilled from a finished one.
 */
#include "router/auth/user.hpp"

namespace router::auth {

std::string User::FullID() const { return method_->ID() + ":" + ID; }

std::string User::DataValue(const std::string& key) const {
  auto it = Data.find(key);
  return it == Data.end() ? std::string() : it->second;
}

std::unique_ptr<User> NewUser(Authenticator& method, std::string id, std::string level,
                              UserData data) {
  // The constructor is private to the friend functions, so std::make_unique could not call it.
  return std::unique_ptr<User>(new User(method, std::move(id), std::move(level), std::move(data)));
}

std::unique_ptr<User> CopyUser(Authenticator& method, const User& from, std::unique_ptr<User> into) {
  if (!into) return NewUser(method, from.ID, from.Level, from.Data);
  // Assignment reuses the strings' and the map's memory.
  into->ID = from.ID;
  into->Level = from.Level;
  into->Data = from.Data;
  into->method_ = &method;
  // A reused object may still be marked signed out, which would close the next user's session.
  into->logged_out_ = false;
  return into;
}

}  // namespace router::auth
