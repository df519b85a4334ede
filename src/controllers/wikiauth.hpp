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
  // The key of a signed-in user's Data that holds its row's id in full, which is what a
  // session names (the user's ID is cut at the first "@").
  static constexpr std::string_view kAccountKey = "account";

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
  // The user that Login gives, with the ID `id`, for the row `stored_id`.
  std::unique_ptr<router::auth::User> SignedIn(std::string id, const std::string& stored_id);
};

}  // namespace controllers
