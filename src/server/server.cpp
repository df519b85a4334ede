#include "server/server.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "server/access_log.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "server/session_table.hpp"
#include "util/log.hpp"

namespace server {

server Main;

namespace {

// Set by init when the configuration asks for an access log.
std::unique_ptr<AccessLog> access_log;
// Set by init from log.trustedProxies.
TrustedProxies trusted_proxies;

util::Result<db::Options> DatabaseOptions(const Config& config) {
  db::Options options;
  options.username = config.DB.Username;
  options.password = config.DB.Password;
  options.database = config.DB.Database;
  if (!config.DB.Address.empty()) {
    auto address = db::ParseAddress(config.DB.Address);
    if (!address.ok()) return address.error();
    options.host = address->host;
    options.port = address->port;
  }
  if (config.DB.MaxIdle > 0) options.max_idle = static_cast<std::size_t>(config.DB.MaxIdle);
  if (config.DB.MaxStatements > 0) {
    options.max_statements = static_cast<std::size_t>(config.DB.MaxStatements);
  }
  // A day is far beyond any sensible limit and keeps the seconds within the client's type.
  constexpr std::int64_t kLongestLimit = 24 * 3600;
  auto seconds = [&](std::int64_t configured, unsigned& limit) {
    if (configured > 0) limit = static_cast<unsigned>(std::min(configured, kLongestLimit));
  };
  seconds(config.DB.ConnectTimeout, options.connect_timeout);
  seconds(config.DB.ReadTimeout, options.read_timeout);
  seconds(config.DB.WriteTimeout, options.write_timeout);
  if (config.DB.MaxOpen > 0) options.max_open = static_cast<std::size_t>(config.DB.MaxOpen);
  if (config.DB.OpenWait > 0) options.open_wait = std::chrono::seconds(std::min(config.DB.OpenWait, kLongestLimit));
  return options;
}

util::Status SessionStoreProblem(const Config& config) {
  const std::string& store = config.Sessions.Store;
  if (store.empty() || store == "memory" || store == "db") return {};
  return util::MakeError("sessions.store must be \"memory\" or \"db\", not \"" + store + "\"");
}

sigset_t& HandledSignals() {
  static sigset_t set;
  return set;
}
bool signals_blocked = false;

// Blocks the signals the process handles itself in the calling thread, and so in every
// thread started from it later: a thread that left them open would take a stop signal
// with its default action and end the process at once. Start waits for them on a thread
// of its own (WatchSignals). A SIGINT that the parent set to be ignored (a background
// job of a shell script) stays ignored. SIGHUP is taken only with an access log file,
// which it reopens; otherwise it ends the process as it always did.
void BlockHandledSignals(bool access_log_file) {
  sigset_t& set = HandledSignals();
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  if (access_log_file) sigaddset(&set, SIGHUP);
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_blocked = true;
}

// The session store and the user cache as the configuration asks; absent settings keep
// sessions in memory and look users up on every request.
util::Status UseConfiguredStores(const Config& config, const std::shared_ptr<db::DB>& handle) {
  const auto& sessions = config.Sessions;
  if (auto problem = SessionStoreProblem(config)) return problem;
  if (sessions.Store == "db") {
    router::auth::SessionBackendOptions options;
    if (sessions.RecheckSeconds > 0) options.recheck = std::chrono::seconds(sessions.RecheckSeconds);
    router::auth::UseSessionBackend(std::make_shared<SessionTable>(handle), options);
  }
  if (config.DB.UserCacheSeconds > 0) {
    router::auth::SetUserCacheTime(std::chrono::seconds(config.DB.UserCacheSeconds));
  }
  return {};
}

}  // namespace

void init() {
  if (auto error = Main.Config.Load(ConfigSearchList())) {
    util::log::Fatal("server.init: " + error->message);
  }
  auto options = DatabaseOptions(Main.Config);
  if (!options.ok()) util::log::Fatal("server.init: " + options.error().message);
  auto handle = db::Open(options.value());
  if (!handle.ok()) util::log::Fatal("server.init: " + handle.error().message);
  if (!handle.value()) util::log::Fatal("server.init: no database handle");
  Main.DB = std::move(handle).value();
  auto proxies = TrustedProxies::Parse(Main.Config.Log.TrustedProxies);
  if (!proxies.ok()) util::log::Fatal("server.init: " + proxies.error().message);
  trusted_proxies = std::move(proxies).value();
  if (!Main.Config.Log.Access.empty()) {
    auto log = AccessLog::Open(Main.Config.Log.Access, Main.Config.Log.Format, Main.Config.Log.TrustedProxies);
    if (!log.ok()) util::log::Fatal("server.init: " + log.error().message);
    access_log = std::move(log).value();
  }
  // Before the session store starts its threads.
  BlockHandledSignals(access_log && access_log->is_file());
  if (auto error = UseConfiguredStores(Main.Config, Main.DB)) util::log::Fatal("server.init: " + error->message);
}

namespace {

// Whether start-up could open the access log file for appending, asked without creating it.
util::Status AccessFileProblem(const std::string& path) {
  std::error_code error;
  const std::filesystem::path file(path);
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  const bool exists = std::filesystem::exists(file, error);
  if (::access(exists ? path.c_str() : folder.c_str(), exists ? W_OK : W_OK | X_OK) == 0) return {};
  return util::Error{"log.access: cannot open " + path + ": " + std::strerror(errno)};
}

// The wiki address's path ends in api.php: the action API, not the wiki's web pages.
bool NamesActionApi(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return url.ends_with("/api.php");
}

}  // namespace

util::Result<ConfigCheck> CheckConfig() {
  ConfigCheck check;
  if (auto error = Main.Config.Load(ConfigSearchList(), check.path)) return *error;
  const Config& config = Main.Config;
  auto options = DatabaseOptions(config);
  if (!options.ok()) return options.error();
  auto proxies = TrustedProxies::Parse(config.Log.TrustedProxies);
  if (!proxies.ok()) return proxies.error();
  if (!config.Log.Access.empty()) {
    auto format = AccessLog::ParseFormat(config.Log.Format);
    if (!format.ok()) return format.error();
    if (config.Log.Access != "stderr" && config.Log.Access != "stdout") {
      if (auto problem = AccessFileProblem(config.Log.Access)) return *problem;
    }
  }
  if (auto problem = SessionStoreProblem(config)) return *problem;
  if (config.Server.Port < 0 || config.Server.Port > 65535) {
    return util::MakeError("server.port " + std::to_string(config.Server.Port) + " is no TCP port");
  }

  check.found.push_back("site \"" + config.View.Title + "\" at http://" + config.Server.Host + ":" +
                        std::to_string(config.Server.Port) + "/, the UI folder \"" + config.Server.UI + "\"");
  check.found.push_back("database " + options->database + " as " + options->username + " at " +
                        options->host + ":" + std::to_string(options->port) + " (not contacted)");
  check.found.push_back(
      std::string("sessions ") + (config.Sessions.Store == "db" ? "in the session table" : "in memory only") +
      (config.DB.UserCacheSeconds > 0 ? ", users kept " + std::to_string(config.DB.UserCacheSeconds) + " s"
                                      : ", users read on every signed-in request"));
  check.found.push_back("wiki " + (config.Wiki.URL.empty() ? std::string("(none)") : config.Wiki.URL) + ", " +
                        std::to_string(config.Wiki.SignInTimeLimit().count()) + " s for a sign-in");
  check.found.push_back("access log " + (config.Log.Access.empty() ? std::string("off") : config.Log.Access));

  if (config.Wiki.URL.empty()) {
    check.warnings.push_back("Wiki.url is not set: nobody can sign in");
  } else if (!NamesActionApi(config.Wiki.URL)) {
    check.warnings.push_back("Wiki.url \"" + config.Wiki.URL +
                             "\" does not end in api.php: it must name the wiki's action API, such as "
                             "https://wiki.example.org/w/api.php");
  }
  const auto write_timeout = std::chrono::duration_cast<std::chrono::seconds>(router::Router::kWriteTimeout);
  if (config.Wiki.SignInTimeLimit() >= write_timeout) {
    check.warnings.push_back("Wiki.timeoutSeconds " + std::to_string(config.Wiki.SignInTimeLimit().count()) +
                             " is not below the server's write time-out of " +
                             std::to_string(write_timeout.count()) +
                             " s: a wiki that does not answer leaves the visitor without a page");
  }
  std::error_code error;
  if (!std::filesystem::is_directory(config.Server.UI, error)) {
    check.warnings.push_back("server.ui \"" + config.Server.UI +
                             "\" is no folder here: /ui/ will serve nothing");
  }
  if (config.Server.Port == 0)
    check.warnings.push_back("server.port is 0: the system picks a port at each start");
  return check;
}

std::string ClientAddress(const http::Request& req) {
  return trusted_proxies.ClientAddress(req.remote_address, req.header.Values("X-Forwarded-For"));
}

namespace {

constexpr std::chrono::seconds kDefaultStopTimeout{10};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

// What the signal thread and Start share; it outlives whichever ends first.
struct StopState {
  std::chrono::nanoseconds limit{};
  std::atomic<int> signal{0};  // the first stop signal, once one came
  std::atomic<bool> served{false};  // serving has ended: the process is on its way out
  std::mutex mutex;            // guards listener
  http::Server* listener = nullptr;

  void OnSignal(int received) {
    if (received == SIGHUP) {
      // Log rotation: the access log file is opened anew.
      if (access_log) {
        if (auto failed = access_log->Reopen()) util::log::Line("Access log reopen failed: " + failed->message);
      }
      return;
    }
    OnStopSignal(received);
  }

  // The first SIGTERM or SIGINT drains the listener; a second one ends the process.
  void OnStopSignal(int received) {
    int expected = 0;
    if (!signal.compare_exchange_strong(expected, received)) {
      if (served.load()) return;  // nothing left to cut short
      util::log::Line(std::string("Stopped at once on a second ") + SignalName(received));
      std::_Exit(1);
    }
    std::lock_guard lock(mutex);
    if (listener) listener->Drain(limit);
  }

  void Attach(http::Server* server) {
    std::lock_guard lock(mutex);
    listener = server;
    // A signal that came before the listener existed.
    if (server && signal.load() != 0) server->Drain(limit);
  }
};

// Waits for the signals that BlockHandledSignals blocked, on a thread of its own.
void WatchSignals(const std::shared_ptr<StopState>& state) {
  // Before the listener starts any thread, also when init did not run.
  if (!signals_blocked) BlockHandledSignals(access_log && access_log->is_file());
  const sigset_t set = HandledSignals();
  std::thread([state, set] {
    while (true) {
      int received = 0;
      if (::sigwait(&set, &received) != 0) continue;
      state->OnSignal(received);
    }
  }).detach();
}

}  // namespace

void server::Start() {
  const auto& settings = Config.Server;
  util::log::Line("Running: http://" + settings.Host + ":" + std::to_string(settings.Port));
  auto stop = std::make_shared<StopState>();
  stop->limit = settings.StopTimeout > 0
                    ? std::chrono::nanoseconds(std::chrono::seconds(settings.StopTimeout))
                    : std::chrono::nanoseconds(kDefaultStopTimeout);
  WatchSignals(stop);
  http::AccessLogger logger;
  if (access_log) logger = [log = access_log.get()](const http::AccessRecord& record) { log->Write(record); };
  auto listener = Router.NewServer(settings.Host, settings.Port, std::move(logger));
  stop->Attach(listener.get());
  auto error = listener->ListenAndServe();
  stop->served = true;
  stop->Attach(nullptr);
  if (const int signal = stop->signal.load()) {
    const std::size_t cut = listener->CutOff();
    if (cut == 0) {
      util::log::Line(std::string("Stopped on ") + SignalName(signal) + ": every request in flight finished");
      return;  // the listener object is dropped; Listener stays null
    }
    util::log::Line(std::string("Stopped on ") + SignalName(signal) + " after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stop->limit).count()) +
                    " s: " + std::to_string(cut) + (cut == 1 ? " connection" : " connections") + " cut off");
    // Handlers that overran the limit may still be blocked; nothing waits for them.
    std::_Exit(0);
  }
  // The server object is dropped; Listener stays null.
  if (error) util::log::Fatal("Failed to init listen: " + error->message);
}

}  // namespace server
