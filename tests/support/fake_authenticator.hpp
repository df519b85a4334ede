/*
 * Find looks a name up in the map given at construction, while Login and Register give the same
 * error whatever they are passed, so tests can only exercise lookups by name through it.
 */
#pragma once
// An authenticator for tests: knows a fixed set of users (with their data) and records
// which names it was asked to find.
#include <map>
#include <string>
#include <vector>

#include "router/auth/handler.hpp"
#include "router/auth/user.hpp"

namespace testsupport {

class FakeAuthenticator : public router::auth::Authenticator {
 public:
  explicit FakeAuthenticator(std::string id,
                             std::map<std::string, router::auth::UserData> known = {})
      : id_(std::move(id)), known_(std::move(known)) {}

  std::unique_ptr<router::auth::User> Find(std::string_view username) override {
    // Recorded before the lookup, so names that are not known are listed too, and a name asked for
    // twice appears twice. The vector has no lock: calls from several threads must not overlap.
    asked.emplace_back(username);
    auto it = known_.find(std::string(username));
    if (it == known_.end()) return nullptr;
    return router::auth::NewUser(*this, it->first, "member", it->second);
  }
  std::string ID() const override { return id_; }
  util::Result<std::unique_ptr<router::auth::User>> Login(std::string_view,
                                                          std::string_view) override {
    return util::MakeError("not supported");
  }
  std::string Name() const override { return "Fake"; }
  util::Result<std::unique_ptr<router::auth::User>> Register(
      std::string_view, std::string_view, const router::auth::UserData&) override {
    return util::MakeError("not supported");
  }

  std::vector<std::string> asked;

 private:
  std::string id_;
  std::map<std::string, router::auth::UserData> known_;
};

}  // namespace testsupport
