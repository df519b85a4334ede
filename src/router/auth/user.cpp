#include "router/auth/user.hpp"

namespace router::auth {

std::string User::FullID() const { return method_->ID() + ":" + ID; }

std::string User::DataValue(const std::string& key) const {
  auto it = Data.find(key);
  return it == Data.end() ? std::string() : it->second;
}

std::unique_ptr<User> NewUser(Authenticator& method, std::string id, std::string level,
                              UserData data) {
  return std::unique_ptr<User>(new User(method, std::move(id), std::move(level), std::move(data)));
}

}  // namespace router::auth
