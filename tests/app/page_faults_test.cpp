// Saves when things go wrong: the database killed under concurrent saves, down or hung
// while a writer saves, a writer saving too often, a form body too long to read, a form
// sent twice. Through the program itself, against the stand-in wiki and a real MariaDB.
#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/pages_site.hpp"
#include "http/request.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "wiki/fake_wiki.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A new page's key as a form carries one: 24 lower-case hexadecimal digits.
std::string Key(unsigned writer, unsigned save) {
  // Room for 8 digits, 16 digits and the NUL that snprintf writes after them, 25 characters in
  // all.
  char key[25];
  // Key(1, 2) gives "fa000001" followed by "0000000000000002". Writer and save each have their own
  // digits, so threads can make keys without agreeing on them and no two of them clash.
  std::snprintf(key, sizeof key, "%08x%016x", 0xfa000000u + writer, save);
  return key;
}

// Starts the program on empty page tables for each test and looks into the database through an
// administrator's connection of its own, so that what the program answered can be compared with
// the rows that are there.
class PageFaultsTest : public PagesSiteTest {
 protected:
  // The tables are emptied before the program starts, so it cannot have read rows left by an
  // earlier test. settings_ is read here, so a derived fixture has to fill it before calling this.
  void SetUp() override {
    AppFixture::SetUp();
    EmptyPages();
    StartSite(wiki_.Url(), true, settings_);
  }

  // Opens the sign-in form first because the jar needs its token before the name is posted. It
  // hides the base class's version with a role, so every user in these tests is an ordinary
  // member.
  Cookies SignedIn(const std::string& name) {
    Cookies jar;
    OpenForm(jar);
    EXPECT_EQ(PostSignIn(jar, name, "right").status, 303);
    return jar;
  }

  // Opens the database anew on each call, so a check made after the server was killed or stopped
  // does not go through a connection from before.
  std::shared_ptr<db::DB> Admin() {
    auto admin = db::Open(testsupport::MariaDBServer::Shared().AdminOptions());
    EXPECT_THAT(admin, testsupport::IsOk());
    return std::move(admin).value();
  }

  // Gives the first column of the first row. A failed query or an empty result gives -1, which no
  // COUNT(*) can return, so it cannot pass for a count.
  std::int64_t Number(const std::string& sql) {
    auto rows = Admin()->Query(sql);
    EXPECT_THAT(rows, testsupport::IsOk());
    if (!rows || !rows->Next()) return -1;
    std::int64_t n = -1;
    EXPECT_FALSE(rows->Scan(n));
    return n;
  }

  // Pages without their current revision, and revisions without their page.
  std::int64_t Orphans() {
    // Each LEFT JOIN leaves NULLs where the partner row is missing, and the WHERE counts just
    // those rows. A page with current=2 that has revision 1 alone adds one to the first count.
    return Number(
               "SELECT COUNT(*) FROM quillnest.page p LEFT JOIN quillnest.page_revision r ON r.page=p.id AND "
               "r.number=p.current WHERE r.page IS NULL") +
           Number(
               "SELECT COUNT(*) FROM quillnest.page_revision r LEFT JOIN quillnest.page p ON p.id=r.page "
               "WHERE p.id IS NULL");
  }

  // Further members for the program's JSON settings, starting with a comma because they follow
  // others. Empty here, which adds nothing.
  std::string settings_;
  wiki::testing::FakeWiki wiki_{AcceptingWikiReply};
};

// One sending of the new-page form and the status it got. The key, name and body are kept so that
// the very same form can be sent again later.
struct Save {
  std::string key, name, body;
  int status = 0;
};

TEST_F(PageFaultsTest, EverySaveAcknowledgedBeforeTheDatabaseIsKilledIsThereAfterwards) {
  constexpr unsigned kWriters = 16;
  std::vector<Cookies> jars;
  // The jars are made before the first thread starts and the vector does not grow afterwards, so
  // each writer can use its own jar without a lock.
  for (unsigned w = 0; w < kWriters; ++w) jars.push_back(SignedIn("writer" + std::to_string(w)));

  // Guards saves. The counters and the stop flag are atomic instead, because the main thread reads
  // and sets them while the writers run.
  std::mutex mutex;
  std::vector<Save> saves;
  std::atomic<int> acknowledged{0}, refused{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (unsigned w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value since the loop goes on changing w. The rest is
    // captured by reference, so the threads must be joined before these locals go away.
    writers.emplace_back([&, w] {
      // Bounded: a writer stops when told, or after this many saves.
      for (unsigned i = 0; i < 400 && !stop; ++i) {
        Save save{Key(w, i), "writer " + std::to_string(w) + " save " + std::to_string(i),
                  "Text " + std::to_string(w) + "/" + std::to_string(i) + " \xF0\x9F\x90\x89"};
        auto r = Post(jars[w], "/pages/new", {{"key", save.key}, {"name", save.name}, {"body", save.body}});
        save.status = r.status;
        if (r.status == 303) {
          EXPECT_EQ(r.headers.Get("Location").value_or(""), "/pages/" + save.key);
          ++acknowledged;
        } else {
          // During the outage a save may be refused in this one way; a dropped connection or
          // another error status fails the test.
          EXPECT_EQ(r.status, 503) << r.body.substr(0, 300);
          // TextArea returns the text as escaped in the page. It can be compared directly because
          // a body such as "Text 3/17" holds nothing that HTML escapes.
          EXPECT_EQ(TextArea(r.body, "page-body-input"), save.body) << "the text is kept";
          EXPECT_EQ(Hidden(r.body, "key"), save.key) << "and the form's key with it";
          ++refused;
          std::this_thread::sleep_for(20ms);  // a writer who waits a moment before sending again
        }
        // Taken after the answer has come, so that the writers' requests still overlap and just
        // the append is done one at a time.
        std::lock_guard lock(mutex);
        saves.push_back(std::move(save));
      }
    });
  }
  // Looks every 10 ms, up to 3000 times, so it gives up after about 30 seconds. A count not
  // reached is recorded as a failure but does not end the test, so the writers are still stopped
  // and joined.
  auto wait_for = [&](std::atomic<int>& count, int at_least) {
    for (int i = 0; i < 3000 && count < at_least && !stop; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(count.load(), at_least);
  };
  auto& mariadb = testsupport::MariaDBServer::Shared();
  // On average three saves from each of the 16 writers are acknowledged before the kill.
  wait_for(acknowledged, 48);
  mariadb.Kill();
  // Read between the kill and the restart, so the 48 further saves awaited below have to come from
  // the restarted server, apart from answers already on their way.
  const int before_restart = acknowledged;
  // Makes sure that writers really met the outage, two refusals each on average, before the
  // database comes back.
  wait_for(refused, 32);
  ASSERT_THAT(mariadb.Start(), testsupport::IsOk());
  wait_for(acknowledged, before_restart + 48);
  // The writers look at this flag before each save. Once they are joined, saves can be read
  // without the mutex.
  stop = true;
  for (auto& writer : writers) writer.join();

  int checked = 0, resent = 0;
  for (const Save& save : saves) {
    if (save.status == 303) {
      // The join asks for the page and its first revision together, so a count of 1 means that
      // both rows survived the kill under the acknowledged key and name.
      EXPECT_EQ(
          Number("SELECT COUNT(*) FROM quillnest.page p JOIN quillnest.page_revision r ON r.page=p.id AND "
                 "r.number=1 WHERE p.id='" +
                 save.key + "' AND p.name='" + save.name + "'"),
          1)
          << save.name;
      ++checked;
    }
  }
  // At least 48 saves were acknowledged before the kill and 48 more after it.
  EXPECT_GE(checked, 96);
  EXPECT_EQ(Orphans(), 0);
  // A save refused during the outage may have been committed unbeknown to the writer, who
  // sends the form again: it is there once.
  for (const Save& save : saves) {
    if (save.status != 503) continue;
    // "writer " is 7 characters long and stoul stops at the next space, so "writer 12 save 3"
    // gives 12. The form must go out with its own writer's jar, as a key already used by someone
    // else is answered with 409.
    const unsigned writer = static_cast<unsigned>(std::stoul(save.name.substr(7)));
    auto again =
        Post(jars[writer], "/pages/new", {{"key", save.key}, {"name", save.name}, {"body", save.body}});
    // The answer is the same whether the page was committed during the outage or is made now.
    EXPECT_EQ(again.status, 303);
    EXPECT_EQ(again.headers.Get("Location").value_or(""), "/pages/" + save.key);
    // Counts by name and not by key, so that a second copy stored under another key would show up.
    EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page WHERE name='" + save.name + "'"), 1);
    // Forty forms at most are sent again, which bounds the time this part takes.
    if (++resent == 40) break;
  }
  EXPECT_EQ(Orphans(), 0);
}

TEST_F(PageFaultsTest, ASaveWhileTheDatabaseIsDownOrHungAnswers503WithTheTextKept) {
  Cookies alice = SignedIn("alice");
  const std::string id = Write(alice, {{"name", "Kept"}, {"body", "first"}});
  ASSERT_FALSE(id.empty());
  auto& mariadb = testsupport::MariaDBServer::Shared();
  const std::string body = "A story typed while the archive was away <b>&</b> \xF0\x9F\x90\x89";

  // Checks what each refused form must give back: the status, no caching, the message, and the
  // writer's text and name. The text is compared in its escaped form, with "<b>" as "&lt;b&gt;".
  auto expect_kept = [&](const testsupport::RawResponse& r, const std::string& name) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
    EXPECT_THAT(r.body, HasSubstr("could not save your text just now"));
    EXPECT_EQ(TextArea(r.body, "page-body-input"),
              "A story typed while the archive was away &lt;b&gt;&amp;&lt;/b&gt; \xF0\x9F\x90\x89");
    EXPECT_THAT(r.body, HasSubstr("value=\"" + name + "\""));
  };
  ASSERT_THAT(mariadb.Stop(), testsupport::IsOk());
  auto down = Post(alice, "/pages/new", {{"key", Key(1, 1)}, {"name", "Away"}, {"body", body}});
  expect_kept(down, "Away");
  EXPECT_EQ(Hidden(down.body, "key"), Key(1, 1));
  expect_kept(Post(alice, "/pages/" + id + "/edit", {{"base", "1"}, {"name", "Kept still"}, {"body", body}}),
              "Kept still");
  // A restore carries no text of the writer's, so the status is all there is to check.
  EXPECT_EQ(Post(alice, "/pages/" + id + "/restore", {{"revision", "1"}, {"base", "1"}}).status, 503);

  ASSERT_THAT(mariadb.Start(), testsupport::IsOk());
  // The one page and its one revision are those written before the stop. The new page, the edit
  // and the restore refused in between left no rows.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page"), 1) << "nothing half written";
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page_revision"), 1);

  // Hung: the server's process stopped; the database's time-outs end the wait.
  mariadb.Pause();
  expect_kept(Post(alice, "/pages/new", {{"key", Key(1, 2)}, {"name", "Hung"}, {"body", body}}), "Hung");
  // The server has to run again before the count below, which is a query to that same server.
  mariadb.Resume();
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page_revision"), 1);

  // Sent again once the database is back, the form saves.
  auto again = Post(alice, "/pages/new", {{"key", Key(1, 1)}, {"name", "Away"}, {"body", body}});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.headers.Get("Location").value_or(""), "/pages/" + Key(1, 1));
  EXPECT_EQ(Orphans(), 0);
}

TEST_F(PageFaultsTest, ANewPageFormSentTwiceMakesOnePage) {
  Cookies alice = SignedIn("alice");
  auto form = Get(alice, "/pages/new");
  const std::string key = Hidden(form.body, "key");
  ASSERT_EQ(key.size(), 24u) << form.body;
  // A second form is opened just to compare its key; it is not sent.
  EXPECT_NE(Hidden(Get(alice, "/pages/new").body, "key"), key) << "each form its own key";

  auto first = Post(alice, "/pages/new", {{"key", key}, {"name", "Once"}, {"body", "only once"}});
  ASSERT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.Get("Location").value_or(""), "/pages/" + key);
  // Key, writer and text are all as before, so the answer is the first one again and not a
  // conflict.
  auto second = Post(alice, "/pages/new", {{"key", key}, {"name", "Once"}, {"body", "only once"}});
  EXPECT_EQ(second.status, 303) << "the answer to the first sending went missing";
  EXPECT_EQ(second.headers.Get("Location").value_or(""), "/pages/" + key);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page"), 1);

  // The same form with another text (or by another writer) saves nothing and keeps it.
  Cookies bob = SignedIn("bob");
  // Alice reuses her own key with another text, and Bob uses a key that belongs to Alice's page.
  // Both are conflicts.
  for (Cookies* jar : {&alice, &bob}) {
    auto other = Post(*jar, "/pages/new", {{"key", key}, {"name", "Twice"}, {"body", "another text"}});
    EXPECT_EQ(other.status, 409);
    EXPECT_THAT(other.body, HasSubstr("This form was sent before and made the page /pages/" + key));
    EXPECT_EQ(TextArea(other.body, "page-body-input"), "another text");
    // The form that comes back carries a new key. With the old one, sending it again would run
    // into the same conflict.
    const std::string fresh = Hidden(other.body, "key");
    EXPECT_EQ(fresh.size(), 24u);
    EXPECT_NE(fresh, key) << "sent again, it makes another page";
  }
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page"), 1);

  // An edit sent twice: the second finds its own revision.
  const std::string path = "/pages/" + key + "/edit";
  // The first edit makes revision 2. The second still names base 1 but matches what revision 2
  // holds, so it counts as saved. The third differs from revision 2 and is refused, which leaves
  // two revisions.
  EXPECT_EQ(Post(alice, path, {{"base", "1"}, {"name", "Once"}, {"body", "edited"}}).status, 303);
  EXPECT_EQ(Post(alice, path, {{"base", "1"}, {"name", "Once"}, {"body", "edited"}}).status, 303);
  EXPECT_EQ(Post(alice, path, {{"base", "1"}, {"name", "Once"}, {"body", "edited otherwise"}}).status, 409);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page_revision"), 2);
}

TEST_F(PageFaultsTest, FormsInAnotherEncodingAreRefusedNotMisread) {
  Cookies alice = SignedIn("alice");
  // A complete form with Alice's valid token, so neither a missing token nor a missing field can
  // be the reason for the refusal.
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"csrf\"\r\n\r\n" + alice.values["csrf"] +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nMulti\r\n--b\r\nContent-Disposition: "
      "form-data; name=\"body\"\r\n\r\ntext\r\n--b--\r\n";
  for (const std::string type : {"multipart/form-data; boundary=b", "text/plain", "application/json"}) {
    // No page has the ID Key(0, 0), so an answer of 415 and not 404 shows that the encoding is
    // judged before the page is looked up.
    for (const std::string& target :
         {std::string("/pages/new"), "/pages/" + Key(0, 0) + "/edit", "/pages/" + Key(0, 0) + "/restore"}) {
      const std::string headers = alice.Header() + "Content-Type: " + type +
                                  "\r\nContent-Length: " + std::to_string(multipart.size()) + "\r\n";
      const std::string host = "127.0.0.1:" + std::to_string(port_);
      auto r = testsupport::Fetch(
          static_cast<std::uint16_t>(port_),
          testsupport::Request("POST", target,
                               {.headers = headers, .body = multipart, .host = host, .close = true}));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 415) << type << " " << target;
      EXPECT_THAT(r->body, HasSubstr("application/x-www-form-urlencoded"));
    }
  }
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page"), 0);
}

class PageLimitsTest : public PageFaultsTest {
 protected:
  void SetUp() override {
    // Must be set before the call below, which starts the program with it.
    settings_ = R"(,"pages":{"savesPerMinute":3})";
    PageFaultsTest::SetUp();
  }
};

TEST_F(PageLimitsTest, SavesBeyondTheLimitGet429WithRetryAfterAndTheTextKept) {
  Cookies alice = SignedIn("alice");
  std::string id;
  // Uses up the whole allowance of three. The ID kept is that of the last page, "Page 2", which
  // the edit and the restore below aim at.
  for (int i = 0; i < 3; ++i) id = Write(alice, {{"name", "Page " + std::to_string(i)}, {"body", "b"}});
  ASSERT_FALSE(id.empty());
  auto refused = Post(alice, "/pages/new", {{"name", "One too many"}, {"body", "kept <text>"}});
  EXPECT_EQ(refused.status, 429);
  // A missing header becomes 0 and fails the lower bound below. The wait is in seconds and cannot
  // be longer than the minute that the limit covers.
  const int retry = std::stoi(std::string(refused.headers.Get("Retry-After").value_or("0")));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_THAT(refused.body, HasSubstr("You have saved as often as a minute allows"));
  EXPECT_EQ(TextArea(refused.body, "page-body-input"), "kept &lt;text&gt;");
  EXPECT_THAT(refused.body, HasSubstr("value=\"One too many\""));
  // Alice is the author and base 1 is current, so nothing but the limit stands in the way of this
  // edit.
  auto edit = Post(alice, "/pages/" + id + "/edit", {{"base", "1"}, {"name", "Page 2"}, {"body", "edited"}});
  EXPECT_EQ(edit.status, 429) << "edits count too";
  auto restore = Post(alice, "/pages/" + id + "/restore", {{"revision", "1"}, {"base", "1"}});
  EXPECT_EQ(restore.status, 429);
  EXPECT_TRUE(restore.headers.Get("Retry-After").has_value());
  // One revision for each of the three pages; the refused save, edit and restore added none.
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page_revision"), 3);

  // The limit is the writer's own.
  Cookies bob = SignedIn("bob");
  EXPECT_FALSE(Write(bob, {{"name", "Bob's"}, {"body", "b"}}).empty());
}

TEST_F(PageLimitsTest, AFormBodyOverTheLimitIsRefusedBeforeItIsRead) {
  Cookies alice = SignedIn("alice");
  const auto port = static_cast<std::uint16_t>(port_);
  // Ends without the blank line, so that each case below can add its own Content-Length or
  // Transfer-Encoding.
  const std::string head = "POST /pages/new HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                           alice.Header() + "Content-Type: application/x-www-form-urlencoded\r\n";
  // 5 MiB announced, 1 KiB sent: the answer comes while the client still owes the rest.
  {
    testsupport::RawClient client(port);
    ASSERT_TRUE(client.Send(head + "Content-Length: " + std::to_string(5 << 20) +
                            "\r\n\r\ncsrf=" + alice.values["csrf"] + "&body=" + std::string(1000, 'x')));
    auto r = client.Read(false, 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "413 Request Entity Too Large");
  }
  // Chunked, it is cut off where it grows beyond 4 MiB; the client is still sending.
  {
    testsupport::RawClient client(port);
    ASSERT_TRUE(client.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal: 100000 is 1,048,576, the same as 1 << 20.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    // The server stops reading at the limit; a send after its answer may fail.
    for (int i = 0; i < 5; ++i) (void)client.Send(chunk);
    auto r = client.Read(false, 5000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  // Other paths keep the server's own limit (10 MiB); the front page reads such a body.
  auto front = Send("POST", "/", "", std::string(5 << 20, 'x'));
  EXPECT_NE(front.status, 413);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM quillnest.page"), 0);
}

}  // namespace
}  // namespace apptest
