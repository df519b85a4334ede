/*
 * Checks how Config::Load turns the text of one file into settings, and what it reports when the
 * text does not fit. A table pairs each text with the change it must make to a pre-filled record
 * and with the kind of result expected. One loop writes the text to a temporary file, loads it
 * into a fresh record, and compares that whole record with the expected one before looking at the
 * status, so a setting altered by accident fails the row too. A separate test makes sure that a
 * value given for a text field stays out of the error message.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace server {
namespace {

// Every row starts from this record, so that a row that must change nothing
// shows it: an empty start could not tell "untouched" from "set to empty".
Config Seeded() {
  Config c;
  c.View.Title = "seed title";
  c.DB.Username = "seed user";
  c.DB.Password = "seed password";
  c.DB.Database = "seed db";
  c.Server.Host = "seed.host";
  // Port 1 is a value no row's text supplies, so finding it after a load means that the port was
  // left alone.
  c.Server.Port = 1;
  c.Server.UI = "seed/ui";
  c.Wiki.URL = "https://seed.invalid/api.php";
  // Starts as true so that a file saying false makes a visible change, while a null or a mismatch
  // must leave it true.
  c.Test.Enabled = true;
  c.Test.Username = "seed tester";
  return c;
}

// The loop treats Mismatch and Malformed alike: both need an error that names the file. What sets
// them apart is the row's change: a mismatch may still expect the other settings to be applied,
// while a malformed text must leave the seeded record as it was, even where good values came
// before the break.
enum class Outcome {
  Ok,         // no error
  Mismatch,   // an error naming `mentions`; the rest of the file was applied
  Malformed,  // the reader's error; nothing changed
};

// Rows are filled by position, so the order of the fields matters, and those left off the end take
// their defaults. A new field belongs at the end, or the existing rows shift.
struct Row {
  const char* name;
  std::string text;
  // The default applies only when a row stops before this field. A row that passes {} here gets an
  // empty std::function instead, and calling that would throw, hence the test in the loop.
  std::function<void(Config&)> change = [](Config&) {};
  Outcome outcome = Outcome::Ok;
  std::string mentions = "";     // part of the error message
  std::string never_named = "";  // a later mismatch that must not be the one reported
};

// Rows are independent of each other, so their order carries no meaning beyond grouping: accepted
// texts, then mismatches, then malformed ones. Only the first JSON value counts, which is why
// "null garbage" is accepted. A text cut off after a mismatch belongs to the malformed group: with
// {"server":{"port":"x","host":"h" the host must not be applied either.
std::vector<Row> ReadingRules() {
  return {
      {"complete file",
       R"({"view":{"title":"Quillnest"},
           "db":{"username":"qn","password":"p\"w","database":"archive","address":"db.internal:3307","maxIdle":4,"maxStatements":16},
           "server":{"host":"127.0.0.1","port":8080,"ui":"ui/dist","stopTimeout":3,
                     "uiCacheControl":"max-age=60","securityHeaders":true,
                     "contentSecurityPolicy":"default-src 'none'","gzip":false,"gzipLevel":6},
           "Wiki":{"url":"https://wiki.invalid/api.php","username":"bot","password":"bp"},
           "Test":{"enabled":true,"username":"tu","password":"tp"},
           "log":{"access":"/var/log/q.log","format":"json","trustedProxies":"127.0.0.1"}})",
       [](Config& c) {
         c.View.Title = "Quillnest";
         // Assigning the whole section replaces the seeded values too, which is right only because
         // the text names every seeded field. The values go by position, so a member inserted in
         // the middle of the struct would shift them.
         c.DB = {"qn", "p\"w", "archive", "db.internal:3307", 4, 16};
         // Designated initialisers must follow the order in which the members are declared;
         // members not named here take their defaults.
         c.Server = {.Host = "127.0.0.1",
                     .Port = 8080,
                     .UI = "ui/dist",
                     .StopTimeout = 3,
                     .UICacheControl = "max-age=60",
                     .SecurityHeaders = true,
                     .ContentSecurityPolicy = "default-src 'none'",
                     .Gzip = false,
                     .GzipLevel = 6};
         c.Log = {"/var/log/q.log", "json", "127.0.0.1"};
         c.Wiki = {"https://wiki.invalid/api.php", "bot", "bp"};
         c.Test = {true, "tu", "tp"};
       }},
      {"session store and user cache",
       R"({"sessions":{"store":"db","recheckSeconds":2},"db":{"userCacheSeconds":5}})",
       [](Config& c) {
         // The two settings come from different sections of the file, sessions and db, and one
         // load must fill both.
         c.Sessions = {"db", 2};
         c.DB.UserCacheSeconds = 5;
       }},
      {"who may write pages, how often", R"({"pages":{"writerRoles":"editor, admin","savesPerMinute":5}})",
       [](Config& c) { c.Pages = {"editor, admin", 5}; }},
      {"the front page's active tags", R"({"finding":{"activeTagDays":7,"activeTagLimit":5}})",
       [](Config& c) { c.Finding = {7, 5}; }},
      {"ui look-ups trusted for a while", R"({"server":{"uiRecheckSeconds":30}})",
       [](Config& c) { c.Server.UIRecheckSeconds = 30; }},
      {"empty object", "{}"},
      {"null", " null\n"},
      {"null followed by text", "null garbage"},
      {"second object ignored", R"({"view":{"title":"A"}} {"view":{"title":"B"}})",
       [](Config& c) { c.View.Title = "A"; }},
      {"text that is not JSON after the value", "{\"view\":{\"title\":\"A\"}}} ] this is \xff not JSON [",
       [](Config& c) { c.View.Title = "A"; }},
      {"keys in other capitals", R"({"SERVER":{"PORT":80,"Host":"h"},"wiki":{"URL":"u"},"test":{"ENABLED":false},"DB":{"MAXIDLE":3}})",
       [](Config& c) {
         c.Server.Port = 80;
         c.Server.Host = "h";
         c.Wiki.URL = "u";
         c.Test.Enabled = false;
         c.DB.MaxIdle = 3;
       }},
      {"letters outside ASCII that pair with the key's letters", R"({"db":{"u\u017fername":"long s"}})",
       [](Config& c) { c.DB.Username = "long s"; }},
      {"later section overwrites only what it names", R"({"server":{"host":"a","port":2},"Server":{"port":3}})",
       [](Config& c) {
         // Both spellings feed the same section. The first sets host a and port 2; the second sets
         // port 3 and does not reset the host.
         c.Server.Host = "a";
         c.Server.Port = 3;
       }},
      {"repeated field, last wins", R"({"view":{"title":"first","title":"second"}})",
       [](Config& c) { c.View.Title = "second"; }},
      {"unknown members skipped at every level",
       R"({"comment":"x","server":{"#":"note","host":"h","extra":{"port":5,"list":[1,{"host":"evil"}]}},
           "sixth":{"view":{"title":"evil"}},"list":[{"server":{"host":"evil"}},[[]]]})",
       [](Config& c) { c.Server.Host = "h"; }},
      {"null fields and sections change nothing", R"({"server":{"host":null,"port":null},"view":null,"Test":{"enabled":null}})"},
      {"escapes decoded", R"({"view":{"title":"a\"b\\c\/\u00e9\ud83d\ude00\n"}})",
       [](Config& c) { c.View.Title = "a\"b\\c/\u00e9\U0001F600\n"; }},
      {"negative and extreme ports", R"({"server":{"port":-9223372036854775808},"db":{"maxIdle":9223372036854775807}})",
       [](Config& c) {
         // Both numbers are the last that fit in 64 bits; rows further down go one beyond each end
         // and expect a mismatch. Load does not ask whether a port is usable, only whether the
         // number fits.
         c.Server.Port = INT64_MIN;
         c.DB.MaxIdle = INT64_MAX;
       }},
      {"database time limits and cap",
       R"({"db":{"connectTimeout":1,"readTimeout":2,"writeTimeout":4,"maxOpen":8,"openWait":5}})",
       [](Config& c) {
         // The five values all differ, so two keys that filled each other's fields would be
         // noticed.
         c.DB.ConnectTimeout = 1;
         c.DB.ReadTimeout = 2;
         c.DB.WriteTimeout = 4;
         c.DB.MaxOpen = 8;
         c.DB.OpenWait = 5;
       }},
      {"minus zero is zero", R"({"server":{"port":-0}})", [](Config& c) { c.Server.Port = 0; }},
      {"enabled false", R"({"Test":{"enabled":false}})", [](Config& c) { c.Test.Enabled = false; }},

      {"quoted port, the rest still applied", R"({"server":{"port":"8080","host":"h"},"view":{"title":"t"}})",
       [](Config& c) {
         // A quoted number is not converted: the port keeps its seed of 1. Reading goes on after
         // the mismatch, so the host beside it and the title in a later section are still applied.
         c.Server.Host = "h";
         c.View.Title = "t";
       },
       Outcome::Mismatch, "server.port"},
      {"first mismatch reported", R"({"server":{"port":true},"view":{"title":5}})", {}, Outcome::Mismatch,
       "server.port", "view.title"},
      {"port with fraction", R"({"server":{"port":80.0}})", {}, Outcome::Mismatch, "server.port"},
      {"port with exponent", R"({"server":{"port":8e1}})", {}, Outcome::Mismatch, "server.port"},
      {"port above the range", R"({"server":{"port":9223372036854775808}})", {}, Outcome::Mismatch,
       "9223372036854775808"},
      {"port below the range", R"({"server":{"port":-9223372036854775809}})", {}, Outcome::Mismatch,
       "-9223372036854775809"},
      {"port far above the range", R"({"server":{"port":123456789012345678901234567890}})", {}, Outcome::Mismatch,
       "server.port"},
      {"port as array", R"({"server":{"port":[80],"host":"h"}})", [](Config& c) { c.Server.Host = "h"; },
       Outcome::Mismatch, "server.port"},
      {"maxIdle as string", R"({"db":{"maxIdle":"5"}})", {}, Outcome::Mismatch, "db.maxIdle"},
      {"enabled as string", R"({"Test":{"enabled":"true"}})", {}, Outcome::Mismatch, "Test.enabled"},
      {"enabled as number", R"({"Test":{"enabled":1}})", {}, Outcome::Mismatch, "Test.enabled"},
      {"number for a text field", R"({"db":{"password":12345}})", {}, Outcome::Mismatch, "db.password"},
      {"object for a text field is skipped whole", R"({"view":{"title":{"title":"inner"}},"server":{"host":"h"}})",
       [](Config& c) { c.Server.Host = "h"; }, Outcome::Mismatch, "view.title"},
      {"string for a section, later section applied", R"({"server":"x","server":{"host":"h"}})",
       [](Config& c) { c.Server.Host = "h"; }, Outcome::Mismatch, "server"},
      {"array for a section is skipped whole", R"({"server":[{"host":"evil"}],"view":{"title":"t"}})",
       [](Config& c) { c.View.Title = "t"; }, Outcome::Mismatch, "server"},
      {"mismatch after a good value keeps the good one", R"({"server":{"port":5},"server":{"port":"6"}})",
       [](Config& c) { c.Server.Port = 5; }, Outcome::Mismatch, "server.port"},
      {"array instead of an object", R"([{"view":{"title":"evil"}}])", {}, Outcome::Mismatch, "array"},
      {"string instead of an object", R"("text")", {}, Outcome::Mismatch, "string"},
      {"number instead of an object", "42", {}, Outcome::Mismatch, "number"},
      {"boolean instead of an object", "true", {}, Outcome::Mismatch, "boolean"},

      {"empty file", "", {}, Outcome::Malformed},
      {"only white space", " \n\t ", {}, Outcome::Malformed},
      {"cut off inside the value", R"({"view":{"title":"new"},"server":{"port":)", {}, Outcome::Malformed},
      {"cut off after a mismatch", R"({"server":{"port":"x","host":"h")", {}, Outcome::Malformed},
      {"cut off inside a skipped member", R"({"view":{"title":"new"},"extra":[1,{"a":)", {}, Outcome::Malformed},
      {"trailing comma", R"({"view":{"title":"new",}})", {}, Outcome::Malformed},
      {"unquoted key", R"({view:{"title":"new"}})", {}, Outcome::Malformed},
      {"comment", R"({"view":{/* note */"title":"new"}})", {}, Outcome::Malformed},
      {"leading zero", R"({"view":{"title":"new"},"server":{"port":080}})", {}, Outcome::Malformed},
      {"invalid UTF-8 in a string", "{\"view\":{\"title\":\"new\"},\"Wiki\":{\"url\":\"\xff\"}}", {},
       Outcome::Malformed},
  };
}

TEST(ConfigLoad, ReadingRules) {
  testing::TempTree tree;
  for (const Row& row : ReadingRules()) {
    SCOPED_TRACE(row.name);
    // Every row uses the same file name, so each text takes the place of the one before it.
    const std::string path = tree.Write("quillnest.json", row.text);
    // A fresh record for each row keeps the settings of one row out of the next.
    Config config = Seeded();
    const util::Status status = config.Load({path});

    Config expected = Seeded();
    if (row.change) row.change(expected);
    // Compared before the outcome is looked at, so rows that expect an error also prove what was
    // and was not applied.
    EXPECT_EQ(config, expected);

    if (row.outcome == Outcome::Ok) {
      EXPECT_THAT(status, IsOk());
      continue;
    }
    // A status that tests true holds an error. The assertion is fatal because the lines below read
    // its message.
    ASSERT_TRUE(status);
    EXPECT_NE(status->message.find(path), std::string::npos) << status->message;
    EXPECT_NE(status->message.find(row.mentions), std::string::npos) << status->message;
    // Searching for an empty string succeeds at position 0, so without this guard a row that rules
    // out no name would fail.
    if (!row.never_named.empty()) {
      EXPECT_EQ(status->message.find(row.never_named), std::string::npos) << status->message;
    }
  }
}

// A text field's value must not reach the error message, which is logged:
// it may be a password.
TEST(ConfigLoad, MismatchDoesNotShowTextFieldValue) {
  testing::TempTree tree;
  // A number where text belongs forces a mismatch while the reader has the value at hand. For a
  // port out of range the table expects the number in the message; for a text field it must stay
  // out.
  const std::string path = tree.Write("quillnest.json", R"({"db":{"password":918273645}})");
  Config config;
  const util::Status status = config.Load({path});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message.find("918273645"), std::string::npos) << status->message;
}

}  // namespace
}  // namespace server
