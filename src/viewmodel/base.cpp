#include "viewmodel/base.hpp"

#include "model/page_store.hpp"
#include "server/server.hpp"

namespace viewmodel {

void Base::setupBase(const router::auth::User* user, std::string_view viewTitle) {
  if (user != nullptr) {
    UserID = user->ID;
    // The name is what follows the first ":". Users the wiki authenticator finds carry
    // their bare row id, with no ":"; then the whole ID is the name.
    auto colon = user->ID.find(':');
    UserName = colon == std::string::npos ? user->ID : user->ID.substr(colon + 1);
    UserRole = user->DataValue("role");
    UserLoggedIn = true;
    CanWrite = model::MayWrite(UserRole);
  }
  SiteTitle = server::Main.Config.View.Title;
  ViewTitle = std::string(viewTitle) + " - " + SiteTitle;
}

}  // namespace viewmodel

namespace viewmodel {

void Base::AddFields(tmpl::Value& record) const {
  record.Set("UserID", UserID)
      .Set("UserName", UserName)
      .Set("UserRole", UserRole)
      .Set("UserLoggedIn", UserLoggedIn)
      .Set("ViewTitle", ViewTitle)
      .Set("FormToken", FormToken)
      .Set("SiteTitle", SiteTitle)
      .Set("SignInPage", SignInPage)
      .Set("CanWrite", CanWrite)
      .Set("SearchQuery", SearchQuery)
      .Set("FeedURL", FeedURL)
      .Set("FeedTitle", FeedTitle);
}

tmpl::Value Base::ToValue() const {
  tmpl::Value record = tmpl::Value::Record(kFieldCount);
  AddFields(record);
  return record;
}

}  // namespace viewmodel
