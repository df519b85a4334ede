#pragma once
// A signed-in user. Every lookup or sign-in makes a new one that belongs to its caller.
#include <memory>
#include <string>

#include "router/auth/handler.hpp"

namespace router::auth {

class User {
 public:
  std::string ID;     // the ID within its authenticator, without the prefix
  std::string Level;
  UserData Data;

  // The authenticator's ID, ":", the user's ID.
  std::string FullID() const;
  // Signs the user out: the router closes the request's session afterwards.
  void Logout() { logged_out_ = true; }
  bool LoggedOut() const { return logged_out_; }
  // Reading a data key that is absent gives the empty text.
  std::string DataValue(const std::string& key) const;
  Authenticator& Method() const { return *method_; }

 private:
  friend std::unique_ptr<User> NewUser(Authenticator&, std::string, std::string, UserData);
  friend std::unique_ptr<User> CopyUser(Authenticator&, const User&, std::unique_ptr<User>);
  User(Authenticator& method, std::string id, std::string level, UserData data)
      : ID(std::move(id)), Level(std::move(level)), Data(std::move(data)), method_(&method) {}

  Authenticator* method_;  // registered authenticators outlive every user
  bool logged_out_ = false;
};

// The only way to bind a user to the authenticator that vouches for it.
std::unique_ptr<User> NewUser(Authenticator& method, std::string id, std::string level,
                              UserData data = {});

// A user with `from`'s ID, level and data, bound to `method` and not signed out: made
// in `into`, a user its owner is done with, when that is given, and anew otherwise.
std::unique_ptr<User> CopyUser(Authenticator& method, const User& from, std::unique_ptr<User> into);

}  // namespace router::auth
