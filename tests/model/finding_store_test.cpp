// Tags on pages, the lists of a tag, active and favourite tags, searches and feed tokens
// against a real MariaDB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "model/clock.hpp"
#include "model/feed_tokens.hpp"
#include "model/page.hpp"
#include "model/page_store.hpp"
#include "model/reader_tags.hpp"
#include "model/search_query.hpp"
#include "server/server.hpp"
#include "support/main_guard.hpp"
#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"
#include "util/sha256.hpp"

namespace {

using testsupport::IsOk;
using Kind = model::SaveOutcome::Kind;

// Drives the model's tag, page, search and feed token calls against a shared MariaDB whose tables
// are emptied before each test. The model calls take no database handle; the fixture puts one in
// server::Main.DB and keeps a second, admin_, with which tests count rows and disable tags by SQL.
// Tests build data with AddTag, Draft and Create, then compare lists of names, where order counts.
// Tests that depend on time set the model's clock, and TearDown sets it back.
constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int64_t kStart = 1'800'000'000'000'000;  // 2027-01-15, in microseconds

// Keeps the order of the list, so that comparing names checks the sorting as well.
std::vector<std::string> Names(const std::vector<model::Tag>& tags) {
  std::vector<std::string> names;
  for (const auto& tag : tags) names.push_back(tag.Name);
  return names;
}

std::vector<std::string> Names(const model::PageSlice& slice) {
  std::vector<std::string> names;
  for (const auto& header : slice.Headers) names.push_back(header.Name);
  return names;
}

// SetUp must succeed before a test body runs: GoogleTest skips the body after a fatal failure
// there, so tests can use both handles without checking them.
class FindingStoreTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;
  void SetUp() override {
    model::Init();
    auto& mariadb = testsupport::MariaDBServer::Shared();
    // The MariaDB server outlives a single test, so rows left by the one before are removed first.
    // Row counts and bare SELECTs in the tests rely on these tables starting empty.
    ASSERT_THAT(mariadb.Truncate({"tag", "user", "page", "page_revision", "page_state", "page_tag",
                                  "favorite_tag", "feed_token"}),
                IsOk());
    auto handle = db::Open(mariadb.ClientOptions());
    ASSERT_THAT(handle, IsOk());
    server::Main.DB = handle.value();
    admin_ = std::move(db::Open(mariadb.AdminOptions())).value();
  }
  // The set clock is not part of the fixture object and would carry over into later tests.
  // TearDown also runs when the test body has failed.
  void TearDown() override { model::SetNowForTests(std::nullopt); }

  // The tag goes in with an empty ID, and the ID returned is the one Insert leaves in it.
  std::string AddTag(const std::string& name, const std::string& type = "Location", bool disabled = false) {
    model::Tag tag{"", type, name};
    EXPECT_THAT(tag.Insert(), IsOk());
    if (disabled) {
      EXPECT_THAT(admin_->Exec("UPDATE quillnest.`tag` SET disabled=1 WHERE id=?", {tag.ID}), IsOk());
    }
    return tag.ID;
  }

  // Normalizes the draft but does not validate it, so that tests can also build drafts that must
  // be refused, such as one with 21 tags.
  static model::PageDraft Draft(const std::string& name, const std::string& body,
                                const std::string& primary = "", std::vector<std::string> tags = {}) {
    model::PageDraft draft;
    draft.Name = name;
    draft.Body = body;
    draft.PrimaryTagID = primary;
    draft.TagIDs = std::move(tags);
    draft.Normalize();
    return draft;
  }

  // For drafts that must be accepted. It uses EXPECT because GoogleTest's fatal assertions need a
  // function returning void; if the call itself fails, an empty Page comes back and the test goes
  // on.
  model::Page Create(const model::PageDraft& draft) {
    EXPECT_FALSE(draft.Validate()) << draft.Validate()->message;
    auto created = model::CreatePage(draft, "alice");
    EXPECT_THAT(created, IsOk());
    if (!created) return {};
    EXPECT_EQ(created->kind, Kind::kSaved) << created->problem;
    return created->page;
  }

  std::string One(const std::string& sql) {
    auto rows = admin_->Query(sql);
    // Stays "none" when the query fails or has no row, so neither can pass for a count of "0".
    std::string value = "none";
    if (rows && rows->Next()) (void)rows->Scan(value);
    return value;
  }

  std::shared_ptr<db::DB> admin_;
};

std::vector<std::string> Favourites(const std::string& user) {
  auto tags = model::FavoriteTags(user);
  EXPECT_THAT(tags, IsOk());
  // On failure the list holds "error", which cannot be mistaken for a reader without favourites.
  return tags ? Names(*tags) : std::vector<std::string>{"error"};
}

bool IsFavourite(const std::string& user, const std::string& tag) {
  auto found = model::IsFavorite(user, tag);
  EXPECT_THAT(found, IsOk());
  return found && *found;
}

// The user of the token, or "" for none.
std::string Owner(const std::string& token) {
  auto user = model::FeedTokenUser(token);
  EXPECT_THAT(user, IsOk());
  // Two layers to open: whether the call worked, then whether the token has a user. A failed call
  // gives "" as well, but the EXPECT above has recorded it.
  return user && *user ? **user : std::string();
}

bool HasToken(const std::string& user) {
  auto has = model::HasFeedToken(user);
  EXPECT_THAT(has, IsOk());
  return has && *has;
}

// Names the further tags; the primary one is in the page's header.
std::vector<std::string> TagNames(const model::Page& page) {
  std::vector<std::string> names;
  for (const auto& stored : page.Tags) names.push_back(stored.tag.Name);
  return names;
}

TEST_F(FindingStoreTest, APagesTagsAreSavedWithItsRevisionsAndARestoreKeepsTheFurtherOnes) {
  const std::string harbour = AddTag("Harbour"), mira = AddTag("Mira", "Character"),
                    storm = AddTag("Storm", "Event");
  // Empty, repeated and primary IDs drop out of the further tags.
  model::Page page = Create(Draft("one", "text", harbour, {storm, "", mira, storm, harbour}));
  ASSERT_TRUE(page.header.PrimaryTag);
  EXPECT_EQ(page.header.PrimaryTag->Name, "Harbour");
  // Mira comes first although the draft had Storm before it: Character sorts before Event.
  EXPECT_EQ(TagNames(page), (std::vector<std::string>{"Mira", "Storm"})) << "by type, then name";
  // The primary tag has a row too: Harbour, Mira and Storm make three.
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.page_tag"), "3");

  // The number is the page's current revision. A new page is at 1 and each successful save or
  // restore adds one; a refused save does not, which is why 3 is used twice below.
  auto saved = model::SavePage(page.header.ID, 1, Draft("one", "text 2", mira, {harbour}), "alice");
  ASSERT_THAT(saved, IsOk());
  ASSERT_EQ(saved->kind, Kind::kSaved);
  EXPECT_EQ(saved->page.header.PrimaryTag->Name, "Mira");
  EXPECT_EQ(TagNames(saved->page), (std::vector<std::string>{"Harbour"}));
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.page_tag"), "2");

  // Revision 1's primary tag comes back; the further tags stay as they are now.
  auto restored = model::RestoreRevision(page.header.ID, 1, 2, "alice");
  ASSERT_THAT(restored, IsOk());
  ASSERT_EQ(restored->kind, Kind::kSaved);
  EXPECT_EQ(restored->page.header.PrimaryTag->Name, "Harbour");
  // Before the restore Mira was primary and Harbour the further tag. Harbour is now primary again,
  // so it drops out of the further tags and none is left; revision 1's Mira and Storm do not
  // return.
  EXPECT_EQ(TagNames(restored->page), std::vector<std::string>{});
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.page_tag"), "1");

  // A tag that does not exist refuses the whole save: no revision, no change of tags.
  auto refused =
      model::SavePage(page.header.ID, 3, Draft("one", "text 4", harbour, {mira, "no-such-tag"}), "alice");
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(refused->kind, Kind::kInvalid);
  EXPECT_EQ(refused->problem, "A tag you chose does not exist (any more).");
  // Three revisions: the creation, the save and the restore. The refused save added none.
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.page_revision"), "3");
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.page_tag"), "1");

  // A tag disabled later stays on the page, marked; an edit drops it, and cannot take it.
  auto tagged = model::SavePage(page.header.ID, 3, Draft("one", "text 4", harbour, {mira}), "alice");
  ASSERT_THAT(tagged, IsOk());
  ASSERT_EQ(tagged->kind, Kind::kSaved);
  ASSERT_THAT(admin_->Exec("UPDATE quillnest.`tag` SET disabled=1 WHERE id=?", {mira}), IsOk());
  auto found = model::FindPage(page.header.ID);
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ((*found)->Tags.size(), 1u);
  EXPECT_TRUE((*found)->Tags[0].Disabled);
  // The draft made from the page leaves the disabled tag out, so an editor who changes nothing
  // else does not send a tag that would be refused.
  EXPECT_EQ(model::DraftOf(**found).TagIDs, std::vector<std::string>{});
  auto disabled = model::SavePage(page.header.ID, 4, Draft("one", "text 5", harbour, {mira}), "alice");
  ASSERT_THAT(disabled, IsOk());
  EXPECT_EQ(disabled->kind, Kind::kInvalid);

  std::vector<std::string> many;
  // The IDs must differ, as Normalize folds repeated ones. None of them exists, yet Validate
  // reports the number, which it checks without looking the tags up.
  for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
  auto too_many = Draft("two", "text", "", many).Validate();
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->message, "A page takes at most 20 tags beside its primary one.");
}

TEST_F(FindingStoreTest, ATagsListAndAnyOfSeveralTagsAreNewestFirstAndPaged) {
  const std::string harbour = AddTag("Harbour"), storm = AddTag("Storm", "Event"), other = AddTag("Other");
  for (int i = 1; i <= 45; ++i) {
    // Every page carries Harbour (as primary or further tag); every fifth also Storm.
    std::vector<std::string> tags = {harbour};
    // Storm lands on pages 5, 10 and so on up to 45, nine in all.
    if (i % 5 == 0) tags.push_back(storm);
    // Odd pages have Harbour as their primary tag and even ones as a further tag, so the list must
    // find it in both roles.
    Create(Draft("page " + std::to_string(i), "text", i % 2 ? harbour : "", tags));
  }
  // Has no Harbour tag and must stay out of the first list. Created last, it is the newest page
  // and leads the second one.
  Create(Draft("untagged", "text", other));
  model::PageQuery query;
  query.Tag = harbour;
  auto first = model::ListPages(query);
  ASSERT_THAT(first, IsOk());
  // Twenty to a page: 45 pages fill two and leave five for the third.
  ASSERT_EQ(first->Headers.size(), 20u);
  EXPECT_EQ(first->Headers.front().Name, "page 45");
  EXPECT_TRUE(first->Older);
  query.Number = 3;
  auto third = model::ListPages(query);
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(Names(*third), (std::vector<std::string>{"page 5", "page 4", "page 3", "page 2", "page 1"}));
  EXPECT_FALSE(third->Older);
  query.Number = 4;
  auto beyond = model::ListPages(query);
  ASSERT_THAT(beyond, IsOk());
  // A page number past the end is no error; the slice says so by this flag.
  EXPECT_TRUE(beyond->Beyond);

  // A page with two of the tags is listed once.
  model::PageQuery any;
  any.AnyTags = {storm, other};
  auto listed = model::ListPages(any);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"untagged", "page 45", "page 40", "page 35", "page 30",
                                                      "page 25", "page 20", "page 15", "page 10", "page 5"}));
  // Tag IDs compare without case, as the tag table's do.
  query.Tag = storm;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : query.Tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The query still asks for page 4 from the check above.
  query.Number = 1;
  auto upper = model::ListPages(query);
  ASSERT_THAT(upper, IsOk());
  EXPECT_EQ(upper->Headers.size(), 9u);
}

TEST_F(FindingStoreTest, ActiveTagsCountThePagesOfTheLastThirtyDays) {
  const std::string old = AddTag("Old"), fresh = AddTag("Fresh"), zed = AddTag("Zed"),
                    hidden = AddTag("Hidden", "Event");
  // Fixes the publishing times, on which the cases below depend to the microsecond.
  model::SetNowForTests(kStart);
  for (int i = 0; i < 5; ++i) Create(Draft("early " + std::to_string(i), "text", old, {hidden}));
  model::SetNowForTests(kStart + 20 * kDay);
  Create(Draft("late old", "text", old));
  // Old now has six pages, five early and one late; Fresh and Zed have two each, both late.
  for (int i = 0; i < 2; ++i) Create(Draft("fresh " + std::to_string(i), "text", fresh, {zed}));
  // Disabled after the pages exist, since a disabled tag cannot be put on one. Its five early
  // pages would otherwise place it in the lists.
  ASSERT_THAT(admin_->Exec("UPDATE quillnest.`tag` SET disabled=1 WHERE id=?", {hidden}), IsOk());

  // A new page is published at the clock's time, or a microsecond after the one before
  // it: the early pages at kStart to kStart + 4, the late ones at kLate to kLate + 2.
  const std::int64_t kLate = kStart + 20 * kDay, kMonth = 30 * kDay;
  // A page counts while it is less than the rule's days old, so one aged exactly thirty days is
  // out. At kStart + 4 + kMonth - 1 the page of kStart + 4 is a microsecond short of that and the
  // other four early ones are out: Old has two pages and ties with Fresh and Zed. At kLate +
  // kMonth the late page of Old drops out, while the Fresh pages, one and two microseconds
  // younger, remain.
  const struct {
    std::int64_t now;
    // An empty rule takes the defaults, and the cases at the edge show a default of thirty days.
    model::ActiveTagRule rule;
    std::vector<std::string> active;
  } cases[] = {
      // Most pages first, then by name; disabled tags never.
      {kLate + 10, {}, {"Old", "Fresh", "Zed"}},
      {kStart + kMonth - 1, {}, {"Old", "Fresh", "Zed"}},
      // The last early page and the late one: a tie at two pages, broken by name.
      {kStart + 4 + kMonth - 1, {}, {"Fresh", "Old", "Zed"}},
      // Thirty days after the last early page, none of them counts.
      {kStart + 4 + kMonth, {}, {"Fresh", "Zed", "Old"}},
      {kLate + kMonth, {}, {"Fresh", "Zed"}},
      {kLate + 2 + kMonth, {}, {}},
      // Pages published after `now` do not count either.
      {kStart + 10 * kDay, {}, {"Old"}},
      {kStart - 1, {}, {}},
      // The settings' rule: fewer days, fewer tags.
      {kLate + 10, {.days = 1, .limit = 20}, {"Fresh", "Zed", "Old"}},
      {kLate + 10, {.days = 30, .limit = 2}, {"Old", "Fresh"}},
      {kLate + 10, {.days = 30, .limit = 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.now - kStart) / static_cast<double>(kDay));
    auto active = model::ActiveTags(c.now, c.rule);
    ASSERT_THAT(active, IsOk());
    EXPECT_EQ(Names(*active), c.active);
  }
}

TEST_F(FindingStoreTest, FavouritesOfTwoReadersStayApart) {
  const std::string harbour = AddTag("Harbour"), storm = AddTag("Storm", "Event"),
                    hidden = AddTag("Hidden", "Event", true);
  using Outcome = model::FavoriteOutcome;
  auto mark = [](const std::string& user, const std::string& tag, bool on) {
    auto done = model::SetFavorite(user, tag, on);
    EXPECT_THAT(done, IsOk());
    return done ? *done : Outcome::kNoSuchTag;
  };
  EXPECT_EQ(mark("ada", harbour, true), Outcome::kDone);
  EXPECT_EQ(mark("ada", storm, true), Outcome::kDone);
  EXPECT_EQ(mark("ada", storm, true), Outcome::kDone) << "twice is once";
  EXPECT_EQ(mark("bob", storm, true), Outcome::kDone);
  // A disabled tag gets the same answer as one that does not exist.
  EXPECT_EQ(mark("bob", hidden, true), Outcome::kNoSuchTag);
  EXPECT_EQ(mark("bob", "no-such-tag", true), Outcome::kNoSuchTag);
  EXPECT_EQ(Favourites("ada"), (std::vector<std::string>{"Harbour", "Storm"}));
  EXPECT_EQ(Favourites("bob"), (std::vector<std::string>{"Storm"}));
  EXPECT_EQ(Favourites("Ada"), std::vector<std::string>{}) << "user IDs compare exactly";
  EXPECT_TRUE(IsFavourite("ada", harbour));
  EXPECT_FALSE(IsFavourite("bob", harbour));

  EXPECT_EQ(mark("ada", storm, false), Outcome::kDone);
  EXPECT_EQ(Favourites("ada"), (std::vector<std::string>{"Harbour"}));
  EXPECT_EQ(Favourites("bob"), (std::vector<std::string>{"Storm"}));
  // A tag disabled later is hidden from the list but kept.
  ASSERT_THAT(admin_->Exec("UPDATE quillnest.`tag` SET disabled=1 WHERE id=?", {storm}), IsOk());
  EXPECT_EQ(Favourites("bob"), std::vector<std::string>{});
  // The row is still there, so the list leaves the tag out when it is read.
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.favorite_tag WHERE user='bob'"), "1");

  // Starts at 1 because ada still has Harbour, her one favourite after Storm was taken off. The
  // loop fills her up to exactly kMaxFavoriteTags.
  for (std::size_t i = 1; i < model::kMaxFavoriteTags; ++i) {
    ASSERT_EQ(mark("ada", AddTag("Tag " + std::to_string(i)), true), Outcome::kDone);
  }
  EXPECT_EQ(mark("ada", AddTag("One too many"), true), Outcome::kTooMany);
  // At the limit, marking a present favourite again must succeed, so the count alone may not
  // decide.
  EXPECT_EQ(mark("ada", harbour, true), Outcome::kDone) << "a favourite already is no new one";
}

TEST_F(FindingStoreTest, SearchFindsWordsAndPhrasesBestFirstAndNoInputFailsTheQuery) {
  // Has "harbour" in the title and twice in the body, which ranks it above "Harbour lights" with
  // the word once in its title.
  Create(Draft("The harbour at dawn", "Ships left the harbour early, harbour bells ringing."));
  Create(Draft("Storm", "The storm hit the old lighthouse at night."));
  Create(Draft("Café Zürich", "Ein Abend im Café."));
  Create(Draft("Harbour lights", "Lights over the water."));
  Create(Draft("Markup", "A page about <script> tags and x-ray eyes."));
  // Plain words must all occur: "HARBOUR lights" leaves out the page at dawn, which has no
  // "lights". Quoted words must stand next to each other in the order typed, so "lighthouse old"
  // finds nothing. Case and accents do not matter: "cafe" finds "Café".
  const struct {
    std::string typed;
    std::vector<std::string> found;
  } cases[] = {
      {"harbour", {"The harbour at dawn", "Harbour lights"}},
      {"HARBOUR lights", {"Harbour lights"}},
      {"the harbour", {"The harbour at dawn", "Harbour lights"}},
      {"\"old lighthouse\"", {"Storm"}},
      {"\"lighthouse old\"", {}},
      {"\"hit the old\"", {"Storm"}},
      {"cafe", {"Café Zürich"}},
      {"<script>", {"Markup"}},
      {"ray", {"Markup"}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto search = model::ParseSearch(c.typed);
    ASSERT_EQ(search.problem, model::SearchQuery::Problem::kNone);
    auto found = model::SearchPages(search.expression, 1);
    ASSERT_THAT(found, IsOk());
    EXPECT_EQ(Names(*found), c.found);
  }
  // Whatever is typed, the statement stands: only word characters reach it.
  for (const std::string& hostile :
       std::vector<std::string>{"+-><()~*:\"@", "harbour\" -\"storm", "'; DROP TABLE page; --", "@3 harbour",
                                "(((((harbour", "harbour)))", "\"\"\"\"", "*harbour*", "\\\" \\",
                                "harbour ~ - + <>", std::string(100, '"') + "harbour"}) {
    SCOPED_TRACE(hostile);
    const auto search = model::ParseSearch(hostile);
    // Runs whatever problem ParseSearch may have reported, since the statement has to hold even
    // for an expression made from input without words.
    auto found = model::SearchPages(search.expression, 1);
    EXPECT_THAT(found, IsOk());
  }
}

TEST_F(FindingStoreTest, SearchResultsArePaged) {
  for (int i = 1; i <= 25; ++i) {
    // Page 7 holds the word most often, so it comes first; the others newest first.
    Create(Draft("page " + std::to_string(i), i == 7 ? "lantern lantern lantern lantern" : "a lantern"));
  }
  // Passes the search expression directly, without ParseSearch; the "+" makes the word required.
  auto first = model::SearchPages("+lantern", 1);
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->Headers.size(), 20u);
  EXPECT_TRUE(first->Older);
  EXPECT_EQ(first->Headers[0].Name, "page 7");
  EXPECT_EQ(first->Headers[1].Name, "page 25");
  auto second = model::SearchPages("+lantern", 2);
  ASSERT_THAT(second, IsOk());
  // The first page held page 7 and then 25 down to 6 without 7, twenty in all, so page 5 comes
  // next.
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"page 5", "page 4", "page 3", "page 2", "page 1"}));
  EXPECT_FALSE(second->Older);
  auto beyond = model::SearchPages("+lantern", 3);
  ASSERT_THAT(beyond, IsOk());
  EXPECT_TRUE(beyond->Beyond);
}

TEST_F(FindingStoreTest, AFeedTokenIsStoredAsItsDigestAndANewOneEndsTheOld) {
  auto first = model::RenewFeedToken("ada");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(Owner(*first), "ada");
  // ada's is the one row in the table so far, so the query needs no condition.
  EXPECT_EQ(One("SELECT digest FROM quillnest.feed_token"), util::Sha256Hex(*first));
  // The token itself is not part of what is stored either.
  EXPECT_EQ(One("SELECT COUNT(*) FROM quillnest.feed_token WHERE digest LIKE '%" + *first + "%'"), "0");

  auto second = model::RenewFeedToken("ada");
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(Owner(*first), "") << "the old address ends";
  EXPECT_EQ(Owner(*second), "ada");
  auto bobs = model::RenewFeedToken("bob");
  ASSERT_THAT(bobs, IsOk());
  // Renewing bob's token must leave ada's alone.
  EXPECT_EQ(Owner(*second), "ada");
  EXPECT_EQ(Owner(*bobs), "bob");
  // Near misses: empty, the right length but unknown, one character short, one too long, and
  // letters outside the hexadecimal digits. Each must give no user and no error.
  for (std::string wrong :
       {std::string(""), std::string(32, 'f'), first->substr(1), *second + "0", std::string(32, 'G')}) {
    EXPECT_EQ(Owner(wrong), "") << wrong;
  }
  EXPECT_TRUE(HasToken("ada"));
  // carol has not been given a token, and that is an answer, not a failure.
  EXPECT_FALSE(HasToken("carol"));
}

}  // namespace
