#include "server/server.hpp"

#include "db/db.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "server/session_table.hpp"
#include "util/log.hpp"

namespace server {

server Main;

namespace {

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
  return options;
}

// The session store and the user cache as the configuration asks; absent settings keep
// sessions in memory and look users up on every request.
util::Status UseConfiguredStores(const Config& config, const std::shared_ptr<db::DB>& handle) {
  const auto& sessions = config.Sessions;
  if (sessions.Store == "db") {
    router::auth::SessionBackendOptions options;
    if (sessions.RecheckSeconds > 0) options.recheck = std::chrono::seconds(sessions.RecheckSeconds);
    router::auth::UseSessionBackend(std::make_shared<SessionTable>(handle), options);
  } else if (!sessions.Store.empty() && sessions.Store != "memory") {
    return util::MakeError("sessions.store must be \"memory\" or \"db\", not \"" + sessions.Store + "\"");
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
  if (auto error = UseConfiguredStores(Main.Config, Main.DB)) util::log::Fatal("server.init: " + error->message);
}

void server::Start() {
  const auto& settings = Config.Server;
  util::log::Line("Running: http://" + settings.Host + ":" + std::to_string(settings.Port));
  auto result = Router.Listen(settings.Host, settings.Port);
  // The server object is dropped; Listener stays null.
  if (result.error) util::log::Fatal("Failed to init listen: " + result.error->message);
}

}  // namespace server
