#pragma once
// The interface of a sign-in method.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace router::auth {

class User;
using UserData = std::map<std::string, std::string>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // A user this authenticator already knows, by its ID within it; none when unknown.
  virtual std::unique_ptr<User> Find(std::string_view username) = 0;
  // The short key before the ":" of a full user ID.
  virtual std::string ID() const = 0;
  virtual util::Result<std::unique_ptr<User>> Login(std::string_view username,
                                                    std::string_view password) = 0;
  // The name for display.
  virtual std::string Name() const = 0;
  virtual util::Result<std::unique_ptr<User>> Register(std::string_view username,
                                                       std::string_view password,
                                                       const UserData& data) = 0;
};

}  // namespace router::auth
