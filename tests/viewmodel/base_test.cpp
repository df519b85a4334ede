/*
 * Checks the fields that page templates read from the view models: who is signed in, the page
 * title and the tag lists. Setup fills a PageList from a user or from null for an anonymous
 * visitor, and ToValue turns it into the tree that templates search by name. The site title comes
 * from the global server::Main.Config, so tests that depend on it set it before they call Setup,
 * setupBase or AnonymousValue.
 */
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "support/fake_authenticator.hpp"
#include "support/main_guard.hpp"
#include "viewmodel/pagelist.hpp"

namespace {

TEST(ViewModelTest, UserFieldsAndTitle) {
  testsupport::MainGuard main;
  testsupport::FakeAuthenticator wiki("wiki");
  struct Case {
    const char* name;
    bool signed_in;
    std::string id;
    router::auth::UserData data;
    std::string site_title;
    std::string want_name;
    std::string want_role;
    std::string want_title;
  };
  // The name is what follows the first colon, so "a:b:c" gives "b:c" and "a:" gives an empty name.
  // The role comes from the user's data alone: "a:b:c" has none and expects an empty role,
  // although "member" is passed to NewUser for every case.
  const std::vector<Case> cases = {
      {"anonymous", false, "", {}, "Archive", "", "", "Index - Archive"},
      {"wiki:reader", true, "wiki:reader", {{"role", "member"}}, "Archive", "reader", "member", "Index - Archive"},
      {"a:b:c", true, "a:b:c", {}, "Archive", "b:c", "", "Index - Archive"},
      {"a:", true, "a:", {{"role", "admin"}}, "Archive", "", "admin", "Index - Archive"},
      {":b", true, ":b", {}, "Archive", "b", "", "Index - Archive"},
      // The wiki authenticator's users carry their bare row id: the whole ID is the name.
      {"no colon", true, "alice", {{"role", "member"}}, "Archive", "alice", "member", "Index - Archive"},
      {"empty site title", false, "", {}, "", "", "", "Index - "},
      {"markup in title", false, "", {}, "<b>&", "", "", "Index - <b>&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Main.Config.View.Title = c.site_title;
    auto user = router::auth::NewUser(wiki, c.id, "member", c.data);
    viewmodel::PageList list;
    list.Setup(c.signed_in ? user.get() : nullptr);
    EXPECT_EQ(list.UserID, c.signed_in ? c.id : "");
    EXPECT_EQ(list.UserName, c.want_name);
    EXPECT_EQ(list.UserRole, c.want_role);
    EXPECT_EQ(list.UserLoggedIn, c.signed_in);
    // The title is kept as configured, with markup such as "<b>&" left unescaped at this stage.
    EXPECT_EQ(list.ViewTitle, c.want_title);
    EXPECT_EQ(list.SiteTitle, c.site_title);
    EXPECT_FALSE(list.SignInPage);
    EXPECT_TRUE(list.Headers.empty());
    EXPECT_TRUE(list.Category.empty());
    EXPECT_TRUE(list.ActiveTags.empty());
    EXPECT_TRUE(list.FavoriteTags.empty());
  }
}

TEST(ViewModelTest, TheConfiguredTitleIsReadAtEachCall) {
  testsupport::MainGuard main;
  // One object is set up twice, so the second call must replace the title left by the first.
  viewmodel::Base base;
  server::Main.Config.View.Title = "First";
  base.setupBase(nullptr, "About");
  EXPECT_EQ(base.ViewTitle, "About - First");
  server::Main.Config.View.Title = "Second";
  base.setupBase(nullptr, "About");
  EXPECT_EQ(base.ViewTitle, "About - Second");
}

}  // namespace

namespace {

// The anonymous visitor's model, made once per thread, is the one a fresh list makes,
// also after the site title changed.
TEST(ViewModelTest, TheAnonymousValueIsAFreshListsAndFollowsTheTitle) {
  testsupport::MainGuard main;
  // The repeated "First" asks again under an unchanged title, "Second" must replace what was made
  // before, and the empty title comes last, which is why the check after the loop expects "Index -
  // " with nothing behind it.
  for (const char* title : {"First", "First", "Second", ""}) {
    SCOPED_TRACE(title);
    server::Main.Config.View.Title = title;
    viewmodel::PageList fresh;
    fresh.Setup(nullptr);
    EXPECT_EQ(viewmodel::PageList::AnonymousValue(), fresh.ToValue());
  }
  EXPECT_EQ(viewmodel::PageList::AnonymousValue().Find("ViewTitle")->AsText(), "Index - ");
}

TEST(ViewModelTest, PageListValueExposesBaseFieldsDirectlyAndThroughBase) {
  testsupport::FakeAuthenticator wiki("wiki");
  auto user = router::auth::NewUser(wiki, "wiki:reader", "member", {{"role", "member"}});
  viewmodel::PageList list;
  list.Setup(user.get());
  list.ActiveTags.push_back({"t1", "Location", "Harbour"});
  tmpl::Value value = list.ToValue();
  for (const char* field : {"UserID", "UserName", "UserRole", "UserLoggedIn", "ViewTitle", "FormToken",
                            "SiteTitle", "SignInPage"}) {
    // Both pointers lead into `value`, which has to stay alive and unchanged while they are used.
    const tmpl::Value* direct = value.Find(field);
    const tmpl::Value* base = value.Find("Base");
    ASSERT_NE(direct, nullptr) << field;
    ASSERT_NE(base, nullptr);
    ASSERT_NE(base->Find(field), nullptr) << field;
    EXPECT_EQ(*direct, *base->Find(field)) << field;
  }
  EXPECT_EQ(value.Find("UserName")->AsText(), "reader");
  EXPECT_TRUE(value.Find("UserLoggedIn")->AsBool());
  EXPECT_EQ(value.Find("Headers")->size(), 0u);
  ASSERT_EQ(value.Find("ActiveTags")->size(), 1u);
  EXPECT_EQ(value.Find("ActiveTags")->AsList()[0].Find("Name")->AsText(), "Harbour");
  // No favourite tags were added, and an empty list counts as false in a template condition.
  EXPECT_FALSE(value.Find("FavoriteTags")->Truth());
}

}  // namespace
