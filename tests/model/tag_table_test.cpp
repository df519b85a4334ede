/*
 * Tests listing, finding and switching off tags in a real MariaDB table. The fixture stores four
 * tags through server::Main.DB, the handle the model functions use, and both tests ask for them
 * with disabled tags hidden and then shown.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "model/tag_table.hpp"
#include "server/server.hpp"
#include "support/main_guard.hpp"
#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace {

class TagTableTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;
  void SetUp() override {
    auto& mariadb = testsupport::MariaDBServer::Shared();
    ASSERT_THAT(mariadb.Truncate(), IsOk());
    auto handle = db::Open(mariadb.ClientOptions());
    ASSERT_THAT(handle, IsOk());
    server::Main.DB = handle.value();
    // The rows are inserted in neither name nor ID order, so a correct list cannot come from
    // insertion order. Two names differ in case alone, and one tag is disabled.
    ASSERT_THAT(server::Main.DB->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES "
                                      "('b','Event','storm',false),('a','Source','Storm',false),"
                                      "('c','Location','Harbour',true),('d','Character','ada',false)"),
                IsOk());
  }

  // Reduces a list to IDs, with a star after a disabled one, so one comparison covers order and
  // flags.
  static std::vector<std::string> IDs(const std::vector<model::StoredTag>& tags) {
    std::vector<std::string> ids;
    for (const auto& t : tags) ids.push_back(t.tag.ID + (t.Disabled ? "*" : ""));
    return ids;
  }
};

TEST_F(TagTableTest, ListsByNameThenIDAndHidesDisabledTagsUnlessShown) {
  auto hidden = model::ListTags(model::DisabledTags::kHidden);
  ASSERT_THAT(hidden, IsOk());
  // The table's collation ignores letter case: "storm" and "Storm" tie, and their IDs decide.
  EXPECT_EQ(IDs(*hidden), (std::vector<std::string>{"d", "a", "b"}));
  auto shown = model::ListTags(model::DisabledTags::kShown);
  ASSERT_THAT(shown, IsOk());
  EXPECT_EQ(IDs(*shown), (std::vector<std::string>{"d", "c*", "a", "b"}));
  EXPECT_EQ((*shown)[1].tag, (model::Tag{"c", "Location", "Harbour"}));
}

TEST_F(TagTableTest, FindsOneTagAndSetsItsFlag) {
  // A hidden tag looks the same as an absent one: success with an empty optional.
  auto hidden = model::FindTag("c", model::DisabledTags::kHidden);
  ASSERT_THAT(hidden, IsOk());
  EXPECT_FALSE(hidden->has_value());
  ASSERT_THAT(model::SetTagDisabled("c", false), IsOk());
  auto found = model::FindTag("c", model::DisabledTags::kHidden);
  ASSERT_THAT(found, IsOk());
  ASSERT_TRUE(found->has_value());
  EXPECT_FALSE((*found)->Disabled);
  EXPECT_EQ(model::ToAdminJSON(**found).dump(),
            R"({"ID":"c","Type":"Location","Name":"Harbour","Disabled":false})");

  // Setting the flag on an unknown ID succeeds without creating a row, so callers cannot learn
  // from the status whether the tag exists.
  EXPECT_THAT(model::SetTagDisabled("missing", true), IsOk());
  auto missing = model::FindTag("missing", model::DisabledTags::kShown);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
