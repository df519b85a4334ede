#pragma once
// What every page shows of the visitor, and the page's title.
#include <cstddef>
#include <string>
#include <string_view>

#include "router/auth/user.hpp"
#include "template/value.hpp"

namespace viewmodel {

struct Base {
  std::string UserID;
  std::string UserName;
  std::string UserRole;
  bool UserLoggedIn = false;
  std::string ViewTitle;
  // The visitor's anti-forgery token, which the sign-out form repeats; empty when the
  // browser holds none.
  std::string FormToken;
  // The configured site title alone, for the page's heading (ViewTitle is the window's).
  std::string SiteTitle;
  // The sign-in page itself, whose header needs no link to it.
  bool SignInPage = false;
  // The user may write pages (pages.writerRoles).
  bool CanWrite = false;
  // The words of a search, for the search box; empty unless the page shows a search.
  std::string SearchQuery;
  // The page's feed (an Atom document) and its title; empty for none.
  std::string FeedURL;
  std::string FeedTitle;

  // Fills the user fields from `user` (left alone when null), the site title, and the
  // title from `viewTitle` and the site title, as "%s - %s".
  void setupBase(const router::auth::User* user, std::string_view viewTitle);

  // The fields by name, for templates.
  tmpl::Value ToValue() const;
  // Adds the fields to a record under construction (for models that extend Base).
  void AddFields(tmpl::Value& record) const;
  // The fields that AddFields sets.
  static constexpr std::size_t kFieldCount = 12;
};

}  // namespace viewmodel
