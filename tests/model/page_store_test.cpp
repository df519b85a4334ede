/*
 * Runs page saving, history, restoring, listing and change detection against a real MariaDB
 * server. The fixture empties the tables and puts a fresh handle in server::Main.DB, which the
 * model calls use without being passed it. Writes name the revision they were based on, so the
 * tests follow that number: a current base adds a revision, a stale one returns a conflict with
 * the page to merge into. A second, administrative handle counts rows and changes them behind the
 * model's back.
 */
#include "model/page_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "model/page.hpp"
#include "model/page_generation.hpp"
#include "model/tag.hpp"
#include "server/server.hpp"
#include "support/main_guard.hpp"
#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"

namespace {

using testsupport::IsOk;
using Kind = model::SaveOutcome::Kind;

// One character in four UTF-8 bytes, which shows up storage limited to three bytes and limits that
// count bytes instead of characters.
const std::string kDragon = "\xF0\x9F\x90\x89";

// Leaves the filters at their defaults, so the query asks for one page of the unfiltered list.
model::PageQuery Numbered(std::int64_t number) {
  model::PageQuery query;
  query.Number = number;
  return query;
}

// Tests share one database server, so isolation rests on SetUp emptying the tables, not on a new
// server for each test.
class PageStoreTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;
  void SetUp() override {
    model::Init();
    auto& mariadb = testsupport::MariaDBServer::Shared();
    ASSERT_THAT(mariadb.Truncate({"tag", "user", "page", "page_revision", "page_state"}), IsOk());
    auto handle = db::Open(mariadb.ClientOptions());
    ASSERT_THAT(handle, IsOk());
    server::Main.DB = handle.value();
    admin_ = std::move(db::Open(mariadb.AdminOptions())).value();
  }

  static model::PageDraft Draft(std::string name, std::string body, std::string category = "") {
    model::PageDraft draft;
    draft.Name = std::move(name);
    draft.Body = std::move(body);
    draft.Category = std::move(category);
    return draft;
  }

  // Uses EXPECT because a fatal gtest assertion needs a function returning void. A failed call
  // yields an empty page, so the test goes on after the failure is recorded.
  model::Page Create(const model::PageDraft& draft, const std::string& author = "alice") {
    auto created = model::CreatePage(draft, author);
    EXPECT_THAT(created, IsOk());
    if (!created) return {};
    EXPECT_EQ(created->kind, Kind::kSaved) << created->problem;
    return created->page;
  }

  // Returns the count as text. A failed query gives "error", which equals no number, so a broken
  // count cannot pass for an expected one.
  std::string Count(const std::string& table) {
    auto rows = admin_->Query("SELECT COUNT(*) FROM quillnest.`" + table + "`");
    std::string count = "error";
    if (rows && rows->Next()) (void)rows->Scan(count);
    return count;
  }

  std::shared_ptr<db::DB> admin_;
};

TEST_F(PageStoreTest, CreateEditHistoryAndRestoreKeepEveryRevision) {
  // The tag starts without an ID. Insert has to run before the draft is filled, because the draft
  // takes the ID from this object.
  model::Tag tag{"", "Location", "Harbour"};
  ASSERT_THAT(tag.Insert(), IsOk());
  model::PageDraft first = Draft("The " + kDragon + " of the bay", "Once *upon* a time " + kDragon, "story");
  first.FictionalDate = "1887-03-14T09:30:00.25+01:00";
  first.PrimaryTagID = tag.ID;
  first.Summary = "first draft";
  const model::Page created = Create(first);
  ASSERT_TRUE(model::IsPageID(created.header.ID)) << created.header.ID;
  EXPECT_EQ(created.Current, 1);
  EXPECT_EQ(created.header.Name, first.Name);
  EXPECT_EQ(created.header.Author, "alice");
  EXPECT_EQ(created.header.Category, "story");
  EXPECT_TRUE(created.header.Dated);
  EXPECT_EQ(model::FormatRFC3339(created.header.FictionalDate), "1887-03-14T09:30:00.25+01:00");
  ASSERT_NE(created.header.PrimaryTag, nullptr);
  EXPECT_EQ(*created.header.PrimaryTag, tag);
  // A new page has one moment for both dates; the later save must move the edit date and leave the
  // publish date.
  EXPECT_EQ(created.header.PublishDate, created.header.EditDate);
  EXPECT_EQ(created.Body, first.Body);

  // This draft sets no date and no primary tag. A save replaces the whole page instead of merging
  // fields, so both are expected to be gone afterwards.
  model::PageDraft second = Draft("The bay", "Twice upon a time", "story");
  second.Summary = "shorter";
  auto saved = model::SavePage(created.header.ID, 1, second, "bob");
  ASSERT_THAT(saved, IsOk());
  ASSERT_EQ(saved->kind, Kind::kSaved);
  EXPECT_EQ(saved->page.Current, 2);
  EXPECT_EQ(saved->page.Body, "Twice upon a time");
  EXPECT_FALSE(saved->page.header.Dated);
  EXPECT_EQ(saved->page.header.PrimaryTag, nullptr);
  EXPECT_EQ(saved->page.header.PublishDate, created.header.PublishDate);
  EXPECT_GT(saved->page.header.EditDate.instant, created.header.EditDate.instant);
  EXPECT_EQ(saved->page.header.Author, "alice") << "the page's author stays its first writer";

  // The first number is the revision to bring back, the second the base the caller saw. Restoring
  // 1 on top of 2 appends revision 3 with the old content; it does not rewind the history, so
  // bob's revision 2 stays readable.
  auto restored = model::RestoreRevision(created.header.ID, 1, 2, "carol");
  ASSERT_THAT(restored, IsOk());
  ASSERT_EQ(restored->kind, Kind::kSaved);
  EXPECT_EQ(restored->page.Current, 3);
  EXPECT_EQ(restored->page.Body, first.Body);
  EXPECT_EQ(restored->page.header.Name, first.Name);
  EXPECT_EQ(model::FormatRFC3339(restored->page.header.FictionalDate), "1887-03-14T09:30:00.25+01:00");
  ASSERT_NE(restored->page.header.PrimaryTag, nullptr);

  auto history = model::Revisions(created.header.ID);
  ASSERT_THAT(history, IsOk());
  // History runs newest first, so index 0 is the restore and index 2 the creation. The restore's
  // summary is generated, and its source number is kept apart from that text.
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].Number, 3);
  EXPECT_EQ((*history)[0].Author, "carol");
  EXPECT_EQ((*history)[0].Summary, "Restored revision 1");
  EXPECT_EQ((*history)[0].RestoredFrom, std::optional<std::int64_t>(1));
  EXPECT_EQ((*history)[1].Author, "bob");
  EXPECT_EQ((*history)[1].Summary, "shorter");
  EXPECT_EQ((*history)[1].Name, "The bay");
  EXPECT_EQ((*history)[2].Summary, "first draft");
  EXPECT_FALSE((*history)[2].RestoredFrom);
  EXPECT_TRUE((*history)[2].Body.empty()) << "lists carry no bodies";

  // Every revision keeps its own text.
  for (const auto& [number, body] :
       std::map<int, std::string>{{1, first.Body}, {2, second.Body}, {3, first.Body}}) {
    auto revision = model::FindRevision(created.header.ID, number);
    ASSERT_THAT(revision, IsOk());
    ASSERT_TRUE(revision->has_value()) << number;
    EXPECT_EQ((*revision)->Body, body) << number;
  }
  // Three revisions exist, so 4 is one past the end. Absence is an empty optional inside a
  // successful result, not an error status.
  auto missing = model::FindRevision(created.header.ID, 4);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PageStoreTest, AStaleBaseIsAConflictThatChangesNothing) {
  const model::Page page = Create(Draft("Shared", "base text"));
  auto mine = model::SavePage(page.header.ID, 1, Draft("Shared", "my edit"), "alice");
  ASSERT_THAT(mine, IsOk());
  ASSERT_EQ(mine->kind, Kind::kSaved);

  // Bob still names revision 1 although alice's save has made revision 2 current. The outcome is a
  // successful call of kind kConflict, and the row count shows that his text was not stored.
  auto theirs = model::SavePage(page.header.ID, 1, Draft("Shared", "their edit"), "bob");
  ASSERT_THAT(theirs, IsOk());
  ASSERT_EQ(theirs->kind, Kind::kConflict);
  // The current page, to merge with.
  EXPECT_EQ(theirs->page.Current, 2);
  EXPECT_EQ(theirs->page.Body, "my edit");
  EXPECT_EQ(Count("page_revision"), "2");

  // Restoring obeys the same base rule: revision 1 exists, but the base of 1 is stale, so the
  // answer is a conflict and not kNotFound.
  auto restore = model::RestoreRevision(page.header.ID, 1, 1, "bob");
  ASSERT_THAT(restore, IsOk());
  EXPECT_EQ(restore->kind, Kind::kConflict);
  EXPECT_EQ(Count("page_revision"), "2");
}

TEST_F(PageStoreTest, UnknownPagesRevisionsAndTags) {
  const model::Page page = Create(Draft("Here", "text"));
  // The rows cover an unused ID, malformed and empty text, a real ID with one digit too many, and
  // a string of the right length that ends in a NUL. The last needs its explicit length of 24,
  // since construction from the literal alone would stop at 23. None may surface as a database
  // error.
  const struct {
    std::string id;
  } ids[] = {{"0123456789abcdef01234567"},
             {"not-an-id"},
             {""},
             {page.header.ID + "0"},
             {std::string("0123456789abcdef0123456\0", 24)}};
  for (const auto& c : ids) {
    auto found = model::FindPage(c.id);
    ASSERT_THAT(found, IsOk());
    EXPECT_FALSE(found->has_value()) << c.id;
    auto saved = model::SavePage(c.id, 1, Draft("x", "y"), "alice");
    ASSERT_THAT(saved, IsOk());
    EXPECT_EQ(saved->kind, Kind::kNotFound) << c.id;
    auto history = model::Revisions(c.id);
    ASSERT_THAT(history, IsOk());
    EXPECT_TRUE(history->empty());
  }
  // The base of 1 is current, so the missing revision 7 is the sole reason for refusal.
  auto restore = model::RestoreRevision(page.header.ID, 7, 1, "alice");
  ASSERT_THAT(restore, IsOk());
  EXPECT_EQ(restore->kind, Kind::kNotFound);

  model::PageDraft tagged = Draft("Tagged", "text");
  tagged.PrimaryTagID = "000000000000000000000000";
  // Both calls finish before the loop body starts. An unknown tag must come back as kInvalid with
  // a message for the writer, and the counts below show that neither call left a partial page or
  // revision.
  for (auto outcome :
       {model::CreatePage(tagged, "alice"), model::SavePage(page.header.ID, 1, tagged, "alice")}) {
    ASSERT_THAT(outcome, IsOk());
    EXPECT_EQ(outcome->kind, Kind::kInvalid);
    EXPECT_NE(outcome->problem.find("primary tag"), std::string::npos);
  }
  EXPECT_EQ(Count("page"), "1");
  EXPECT_EQ(Count("page_revision"), "1");
}

TEST_F(PageStoreTest, SixteenSavesAtOnceFromOneBaseGiveOneRevision) {
  const model::Page page = Create(Draft("Contested", "base"));
  constexpr int kWriters = 16;
  std::vector<Kind> kinds(kWriters);
  std::vector<std::thread> writers;
  std::atomic<int> ready{0};
  for (int i = 0; i < kWriters; ++i) {
    // The loop index is captured by value because it changes while the threads run. Each thread
    // writes its own element of kinds, so the vector needs no lock, and the main thread reads it
    // after joining.
    writers.emplace_back([&, i] {
      // Acts as a starting gate: no thread saves until all sixteen have arrived, which makes the
      // saves overlap instead of following thread creation order.
      ready.fetch_add(1);
      while (ready.load() < kWriters) std::this_thread::yield();
      auto saved = model::SavePage(page.header.ID, 1, Draft("Contested", "writer " + std::to_string(i)), "w");
      // A failed call is recorded as kInvalid, so it counts neither as the one save nor as one of
      // the fifteen conflicts.
      kinds[i] = saved ? saved->kind : Kind::kInvalid;
      EXPECT_THAT(saved, IsOk());
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::kSaved), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::kConflict), kWriters - 1);
  EXPECT_EQ(Count("page_revision"), "2");
  auto current = model::FindPage(page.header.ID);
  ASSERT_THAT(current, IsOk());
  EXPECT_EQ((*current)->Current, 2);
}

// Writers that merge on a conflict (take the current text, add theirs, save again) all
// get their text in, each in a revision of its own, and no revision is lost.
TEST_F(PageStoreTest, SixteenWritersWhoMergeOnConflictsAllGetTheirTextIn) {
  const model::Page page = Create(Draft("Round robin", "start"));
  constexpr int kWriters = 16;
  // Zero means the writer never got its text in. Real results start at 2, so a leftover zero fails
  // the check on the smallest number.
  std::vector<std::int64_t> saved_as(kWriters, 0);
  std::vector<int> conflicts(kWriters, 0);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // All writers begin from revision 1 and its text without reading the page, so the first
      // round is contested by design.
      std::int64_t base = 1;
      std::string text = "start";
      const std::string line = "\nline of writer " + std::to_string(i);
      // Each conflict returns a newer base and the other fifteen writers save once each, so a
      // writer should need at most sixteen attempts. The bound of 200 turns an endless retry into
      // a test failure.
      for (int attempt = 0; attempt < 200; ++attempt) {
        auto saved =
            model::SavePage(page.header.ID, base, Draft("Round robin", text + line), "w" + std::to_string(i));
        // A fatal assertion here leaves this thread's lambda and not the test; the checks after
        // the join then see the missing number.
        ASSERT_THAT(saved, IsOk());
        if (saved->kind == Kind::kSaved) {
          saved_as[i] = saved->page.Current;
          return;
        }
        ASSERT_EQ(saved->kind, Kind::kConflict);
        ++conflicts[i];
        // Base and text must be taken from the same returned page. A new base with the old text
        // would be accepted and would silently drop the other writers' lines.
        base = saved->page.Current;
        text = saved->page.Body;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The set drops duplicates. Sixteen distinct numbers with smallest 2 and largest 17 can only be
  // 2 to 17 without a gap.
  std::set<std::int64_t> numbers(saved_as.begin(), saved_as.end());
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kWriters)) << "each success is a revision of its own";
  EXPECT_EQ(*numbers.begin(), 2);
  EXPECT_EQ(*numbers.rbegin(), kWriters + 1);
  auto current = model::FindPage(page.header.ID);
  ASSERT_THAT(current, IsOk());
  std::set<std::string> lines;
  // Splits the body at newlines. When no newline is left, find returns npos and min clamps it to
  // the size. For "start\nline of writer 0", 22 bytes long, the pieces are 0 to 5 and 6 to 22;
  // start then becomes 23 and the loop ends.
  for (std::size_t start = 0, end; start <= (*current)->Body.size(); start = end + 1) {
    end = std::min((*current)->Body.find('\n', start), (*current)->Body.size());
    lines.insert((*current)->Body.substr(start, end - start));
  }
  // Sixteen writers' lines plus the original "start".
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters + 1));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(lines.count("line of writer " + std::to_string(i))) << i;
    // Every revision holds its writer's line, and the one before it is its base.
    auto revision = model::FindRevision(page.header.ID, saved_as[i]);
    ASSERT_THAT(revision, IsOk());
    ASSERT_TRUE(revision->has_value());
    EXPECT_EQ((*revision)->Author, "w" + std::to_string(i));
    // The smallest saved number is 2, so the revision before it exists, at the lowest the page's
    // first.
    auto before = model::FindRevision(page.header.ID, saved_as[i] - 1);
    ASSERT_THAT(before, IsOk());
    EXPECT_EQ((*revision)->Body, (*before)->Body + "\nline of writer " + std::to_string(i));
  }
  EXPECT_EQ(Count("page_revision"), std::to_string(kWriters + 1));
  // Does not depend on timing: one writer at most can save on base 1, so the other fifteen meet at
  // least one conflict each.
  EXPECT_GT(std::accumulate(conflicts.begin(), conflicts.end(), 0), 0);
}

TEST_F(PageStoreTest, DraftsAreCheckedBeforeTheyAreSaved) {
  const std::string kib(1024, 'x');
  std::string mib;
  for (int i = 0; i < 1024; ++i) mib += kib;
  // Rows are name, category, date, body, summary and the expected part of the message. The second
  // sits on every length limit at once, with a body of exactly 1,048,576 bytes. The row of 200
  // four-byte characters must pass at 800 bytes, so names are measured in characters. The date
  // limit goes by the instant: 1753-01-01T00:59:59+01:00 is 1752-12-31T23:59:59 in UTC and is
  // refused. Dates the parser cannot represent still need the message about range, not the one
  // about format.
  const struct {
    std::string name, category, date, body, summary;
    std::string problem;  // part of the message, or empty when valid
  } cases[] = {
      {"A", "", "", "", "", ""},
      {std::string(200, 'n'), std::string(100, 'c'), "", mib, std::string(200, 's'), ""},
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += kDragon;
         return s;
       }(),
       "", "", "", "", ""},
      {"", "", "", "body", "", "name must be 1 to 200"},
      {"  \t ", "", "", "body", "", "name must be 1 to 200"},
      {std::string(201, 'n'), "", "", "", "", "name must be 1 to 200"},
      {"two\nlines", "", "", "", "", "name must be one line"},
      {"bad \xC3", "", "", "", "", "name is not valid UTF-8"},
      {"x", std::string(101, 'c'), "", "", "", "category must be at most 100"},
      {"x", "", "", "", std::string(201, 's'), "summary must be at most 200"},
      {"x", "", "", mib + "y", "", "longer than 1 MiB"},
      {"x", "", "", std::string("a\0b", 3), "", "NUL"},
      {"x", "", "", "caf\xE9", "", "text is not valid UTF-8"},
      {"x", "", "1887-03-14T09:30:00+01:00", "", "", ""},
      {"x", "", "1753-01-01T00:00:00Z", "", "", ""},
      {"x", "", "1753-01-01T00:59:59+01:00", "", "", "before 1753"},
      {"x", "", "1752-12-31T23:59:59Z", "", "", "before 1753"},
      // Years that nanoseconds since 1970 cannot count (a finding of the form fuzzer).
      {"x", "", "1500-01-01T00:00:00Z", "", "", "before 1753"},
      {"x", "", "0000-01-01T00:00:00+23:59", "", "", "before 1753"},
      {"x", "", "9999-12-31T23:59:59Z", "", "", "before 2262"},
      {"x", "", "1887-03-14", "", "", "RFC 3339"},
      {"x", "", "yesterday", "", "", "RFC 3339"},
  };
  for (const auto& c : cases) {
    model::PageDraft draft;
    draft.Name = c.name;
    draft.Category = c.category;
    draft.FictionalDate = c.date;
    draft.Body = c.body;
    draft.Summary = c.summary;
    // Normalizing comes first, as the limits apply to the cleaned text: a name of blanks and a tab
    // has to count as empty.
    draft.Normalize();
    // A status is true when there is a problem, the reverse of the results above, which are true
    // on success.
    const util::Status problem = draft.Validate();
    SCOPED_TRACE(c.name.substr(0, 20) + " / " + c.date + " / " + c.problem);
    if (c.problem.empty()) {
      EXPECT_FALSE(problem) << problem->message;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->message.find(c.problem), std::string::npos) << problem->message;
    }
  }
  // A primary tag that no tag's ID could be (the form fuzzer sent one, which the tag
  // table could not even compare): refused before the database is asked.
  for (const std::string tag : {"7q\xC3\xA9", "\xF0\x9F\x90\x89", "bad \xC3"}) {
    model::PageDraft tagged = Draft("x", "body");
    tagged.PrimaryTagID = tag;
    const util::Status problem = tagged.Validate();
    ASSERT_TRUE(problem) << tag;
    EXPECT_EQ(problem->message, "The primary tag does not exist.");
  }
  // Only a carriage return directly before a newline is dropped. The lone one before "three"
  // survives, as does the final newline.
  model::PageDraft crlf = Draft("  spaced  ", "one\r\ntwo\r\n\rthree\n");
  crlf.Normalize();
  EXPECT_EQ(crlf.Name, "spaced");
  EXPECT_EQ(crlf.Body, "one\ntwo\n\rthree\n");
}

TEST_F(PageStoreTest, ListsAreNewestPublishedFirstTwentyToAPage) {
  // Gives 45 pages in creation order: 15 poems at multiples of 3, up to page 42, and 22 by bob at
  // the odd numbers, up to page 43.
  for (int i = 0; i < 45; ++i) {
    Create(Draft("page " + std::to_string(i), "body", i % 3 == 0 ? "poem" : "story"),
           i % 2 ? "bob" : "alice");
  }
  auto first = model::ListPages(model::PageQuery{});
  ASSERT_THAT(first, IsOk());
  ASSERT_EQ(first->Headers.size(), 20u);
  EXPECT_TRUE(first->Older);
  EXPECT_EQ(first->Headers.front().Name, "page 44");
  EXPECT_EQ(first->Headers.back().Name, "page 25");
  // Strictly falling times mean that pages created in quick succession still get distinct publish
  // dates, so their order is never a tie.
  for (std::size_t i = 1; i < first->Headers.size(); ++i) {
    EXPECT_GT(first->Headers[i - 1].PublishDate.instant, first->Headers[i].PublishDate.instant);
  }
  auto third = model::ListPages(Numbered(3));
  ASSERT_THAT(third, IsOk());
  ASSERT_EQ(third->Headers.size(), 5u);
  EXPECT_FALSE(third->Older);
  EXPECT_EQ(third->Headers.back().Name, "page 0");
  // Page 4 is the first empty one after 20, 20 and 5. The largest 64-bit number would overflow if
  // simply multiplied by the page size, and must still give an empty list without an error.
  for (std::int64_t beyond :
       {std::int64_t{4}, std::int64_t{1000000}, std::numeric_limits<std::int64_t>::max()}) {
    auto empty = model::ListPages(Numbered(beyond));
    ASSERT_THAT(empty, IsOk());
    EXPECT_TRUE(empty->Headers.empty()) << beyond;
    EXPECT_FALSE(empty->Older);
  }

  auto poems = model::ListPages(
      model::PageQuery{.Category = "poem", .Author = "", .Tag = "", .AnyTags = {}, .Number = 1});
  ASSERT_THAT(poems, IsOk());
  ASSERT_EQ(poems->Headers.size(), 15u);
  EXPECT_FALSE(poems->Older);
  EXPECT_EQ(poems->Headers.front().Name, "page 42");
  for (const auto& h : poems->Headers) EXPECT_EQ(h.Category, "poem");
  auto no_case = model::ListPages(
      model::PageQuery{.Category = "Poem", .Author = "", .Tag = "", .AnyTags = {}, .Number = 1});
  ASSERT_THAT(no_case, IsOk());
  EXPECT_TRUE(no_case->Headers.empty()) << "categories compare exactly";

  // Bob's first page runs from 43 down to 5, which leaves pages 3 and 1 for the second.
  auto bobs = model::ListPages(
      model::PageQuery{.Category = "", .Author = "bob", .Tag = "", .AnyTags = {}, .Number = 2});
  ASSERT_THAT(bobs, IsOk());
  ASSERT_EQ(bobs->Headers.size(), 2u);
  EXPECT_EQ(bobs->Headers.front().Name, "page 3");
  for (const auto& h : bobs->Headers) EXPECT_EQ(h.Author, "bob");

  // An edit does not move a page in the list: the list goes by publication.
  auto oldest = model::ListPages(Numbered(3));
  const std::string id = oldest->Headers.back().ID;
  // The base is 1 because the page has not been edited since its creation.
  ASSERT_EQ(model::SavePage(id, 1, Draft("page 0 edited", "new"), "alice")->kind, Kind::kSaved);
  auto again = model::ListPages(Numbered(3));
  EXPECT_EQ(again->Headers.back().Name, "page 0 edited");
}

TEST_F(PageStoreTest, TheGenerationChangesWithLocalSavesAndWithOtherInstancesSaves) {
  // Makes a read of the change marker due, so the starting value is taken after any pending
  // recheck.
  model::RecheckPagesSoon();
  const auto start = model::PagesGeneration();
  const model::Page page = Create(Draft("p", "b"));
  const auto after_create = model::PagesGeneration();
  EXPECT_GT(after_create, start);
  ASSERT_EQ(model::SavePage(page.header.ID, 1, Draft("p", "c"), "alice")->kind, Kind::kSaved);
  const auto after_save = model::PagesGeneration();
  EXPECT_GT(after_save, after_create);
  // A conflict saves nothing.
  ASSERT_EQ(model::SavePage(page.header.ID, 1, Draft("p", "d"), "alice")->kind, Kind::kConflict);
  EXPECT_EQ(model::PagesGeneration(), after_save);

  // Another instance's save shows in the change marker, read at the next recheck.
  model::RecheckPagesSoon();
  const auto settled = model::PagesGeneration();
  EXPECT_EQ(model::PagesGeneration(), settled) << "not read again before the recheck time";
  // Writes through the administrative handle and around the model, so this process gets no local
  // notice of the change. The generation has to stay put until a recheck is asked for.
  ASSERT_THAT(admin_->Exec("UPDATE quillnest.`page_state` SET version=version+1"), IsOk());
  EXPECT_EQ(model::PagesGeneration(), settled);
  model::RecheckPagesSoon();
  EXPECT_GT(model::PagesGeneration(), settled);
}

}  // namespace
