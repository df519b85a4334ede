/*
 * Prepares the sign-in page's record; Username, Next and Error are not touched by Setup, only read
 * by ToValue.
 */
#include "viewmodel/signin.hpp"

namespace viewmodel {

void SignIn::Setup(const router::auth::User* user) {
  setupBase(user, "Sign in");
  SignInPage = true;
}

tmpl::Value SignIn::ToValue() const {
  tmpl::Value record = tmpl::Value::Record();
  AddFields(record);
  record.Set("Username", Username).Set("Next", Next).Set("Error", Error);
  return record;
}

}  // namespace viewmodel
