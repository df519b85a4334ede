#pragma once
// Signs users in through the community wiki and keeps a local record of each of them,
// with a role, in the `user` table.
#include <optional>
#include <string>

#include "router/auth/handler.hpp"
#include "router/auth/user.hpp"

namespace controllers {

class WikiAthenticator : public router::auth::Authenticator {
 public:
  std::unique_ptr<router::auth::User> Find(std::string_view username) override;
  std::string ID() const override { return "wiki"; }
  util::Result<std::unique_ptr<router::auth::User>> Login(std::string_view username,
                                                          std::string_view password) override;
  std::string Name() const override { return "Wiki"; }
  util::Result<std::unique_ptr<router::auth::User>> Register(
      std::string_view username, std::string_view password,
      const router::auth::UserData& data) override;

 private:
  // The stored id of the user's row, none when there is no row.
  static util::Result<std::optional<std::string>> StoredID(std::string_view username);
};

}  // namespace controllers
