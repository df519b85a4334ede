#pragma once
// The view model of the sign-in page: Base, then the form's values and its message.
#include <string>

#include "viewmodel/base.hpp"

namespace viewmodel {

struct SignIn : Base {
  std::string Username;  // the name the visitor typed, shown again after a failure
  std::string Next;      // the local path to go to after signing in
  std::string Error;     // why the last attempt failed; empty for none

  // Sets up the Base part for `user` with the view title "Sign in".
  void Setup(const router::auth::User* user);

  tmpl::Value ToValue() const;
};

}  // namespace viewmodel
