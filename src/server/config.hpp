#pragma once
// The configuration record, filled once at start-up from one JSON file.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace server {

struct Config {
  struct ViewSection {
    std::string Title;  // "title": the site title of every page
    bool operator==(const ViewSection&) const = default;
  };

  struct DBSection {
    std::string Username;  // "username"
    std::string Password;  // "password"
    std::string Database;  // "database": the schema selected on connect
    // "address": "host:port" of the database server; empty means 127.0.0.1:3306.
    std::string Address;
    // "maxIdle": idle connections kept for reuse; 0 means the pool's default.
    std::int64_t MaxIdle = 0;
    // "maxStatements": prepared statements each database connection keeps for reuse;
    // 0 (absent) prepares and closes every statement anew.
    std::int64_t MaxStatements = 0;
    // "connectTimeout", "readTimeout", "writeTimeout": seconds each connection waits for
    // the database server to connect, and per read and write; 0 means the default (3).
    std::int64_t ConnectTimeout = 0;
    std::int64_t ReadTimeout = 0;
    std::int64_t WriteTimeout = 0;
    // "maxOpen": connections open at once; 0 means the default (64).
    std::int64_t MaxOpen = 0;
    // "openWait": seconds an operation waits for a connection while maxOpen are open;
    // 0 means the default (1).
    std::int64_t OpenWait = 0;
    // "userCacheSeconds": how long a user found for a session is kept in this process;
    // 0 (absent) looks the user up on every request.
    std::int64_t UserCacheSeconds = 0;
    bool operator==(const DBSection&) const = default;
  };

  struct ServerSection {
    std::string Host;       // "host": empty listens on every interface
    std::int64_t Port = 0;  // "port"
    std::string UI;         // "ui": folder served under /ui/
    // "secureCookies": the site is served over HTTPS (at a proxy in front), so the
    // cookies that sign-in sets carry Secure.
    bool SecureCookies = false;
    // "stopTimeout": seconds that a SIGTERM or SIGINT lets requests in flight finish;
    // 0 (absent) means 10.
    std::int64_t StopTimeout = 0;
    // "uiCacheControl": the Cache-Control value of the files under /ui/; none when empty.
    std::string UICacheControl;
    // "uiRecheckSeconds": how long what a look-up of a path under /ui/ found is trusted
    // before the path is looked up again; 0 (absent) looks it up for every request.
    std::int64_t UIRecheckSeconds = 0;
    // "securityHeaders": rendered pages carry nosniff, a referrer policy, a frame ban
    // and a Content-Security-Policy ("contentSecurityPolicy", or a default when empty).
    bool SecurityHeaders = false;
    std::string ContentSecurityPolicy;
    // "gzip": rendered pages of 1 KiB and more are compressed for clients that accept
    // gzip, at zlib level "gzipLevel" (1 to 9; 0, absent, means 1); false turns it off.
    bool Gzip = true;
    std::int64_t GzipLevel = 0;
    bool operator==(const ServerSection&) const = default;
  };

  struct WikiSection {
    std::string URL;       // "url": the wiki's action API
    std::string Username;  // "username"
    std::string Password;  // "password"
    // "timeoutSeconds": the time limit of a whole sign-in exchange with the wiki (both of
    // its calls, connecting included); 0 (absent) means kDefaultTimeoutSeconds, which
    // leaves the database and the page time within the server's 10 s write time-out.
    std::int64_t TimeoutSeconds = 0;
    static constexpr std::int64_t kDefaultTimeoutSeconds = 7;
    std::chrono::seconds SignInTimeLimit() const {
      return std::chrono::seconds(TimeoutSeconds > 0 ? TimeoutSeconds : kDefaultTimeoutSeconds);
    }
    bool operator==(const WikiSection&) const = default;
  };

  struct TestSection {
    bool Enabled = false;  // "enabled"
    std::string Username;  // "username"
    std::string Password;  // "password"
    bool operator==(const TestSection&) const = default;
  };

  struct LogSection {
    // "access": "stderr", "stdout" or a file's path; empty (absent) writes no access log.
    std::string Access;
    std::string Format;          // "format": "combined" (also when empty) or "json"
    // "trustedProxies": addresses and networks, separated by commas or spaces, whose
    // X-Forwarded-For header gives the client's address in the access log.
    std::string TrustedProxies;
    bool operator==(const LogSection&) const = default;
  };

  struct SessionsSection {
    // "store": "memory" (or empty) keeps sessions in this process only; "db" keeps them
    // in the `session` table, with the memory store in front as a cache.
    std::string Store;
    // "recheckSeconds": with the "db" store, how long a cached session is trusted before
    // its row is read again; 0 (absent) means the default of 5 s.
    std::int64_t RecheckSeconds = 0;
    bool operator==(const SessionsSection&) const = default;
  };

  struct PagesSection {
    // "writerRoles": the roles that may write pages, separated by commas or spaces;
    // empty (absent) means "member admin". Whatever the setting, only a page's author and
    // the role "admin" may edit an existing page.
    std::string WriterRoles;
    // "savesPerMinute": saves (new pages, edits, restores) one user may send within a
    // minute; beyond, 429. 0 (absent) means 30; a negative value sets no limit.
    std::int64_t SavesPerMinute = 0;
    bool operator==(const PagesSection&) const = default;
  };

  struct FindingSection {
    // "activeTagDays": the front page's active tags are those of the pages published in
    // this many days before now; 0 (absent) means 30.
    std::int64_t ActiveTagDays = 0;
    // "activeTagLimit": at most this many active tags; 0 (absent) means 20.
    std::int64_t ActiveTagLimit = 0;
    bool operator==(const FindingSection&) const = default;
  };

  ViewSection View;      // "view"
  DBSection DB;          // "db"
  ServerSection Server;  // "server"
  WikiSection Wiki;      // "Wiki"
  TestSection Test;      // "Test"
  LogSection Log;        // "log"
  SessionsSection Sessions;  // "sessions"
  PagesSection Pages;        // "pages"
  FindingSection Finding;    // "finding"

  // Reads the first of `paths` that opens. A file that opens but cannot be read
  // or parsed is the outcome: later paths are not tried. Malformed JSON changes
  // no field; a value of the wrong type is reported after the rest was applied.
  util::Status Load(const std::vector<std::string>& paths);
  // The same; `opened` is set to the path that opened, when one did.
  util::Status Load(const std::vector<std::string>& paths, std::string& opened);

  // Reads configuration text as Load reads a file's content; `origin` begins every
  // message, as the file's path does for Load.
  util::Status LoadText(const std::string& text, const std::string& origin);

  bool operator==(const Config&) const = default;
};

// The places searched for the configuration file, in order: the system-wide
// file, the user's file under HOME, then quillnest.json in the working
// directory and in its parent.
std::vector<std::string> ConfigSearchList();

}  // namespace server
