#include "server/server.hpp"

#include <algorithm>
#include <chrono>

#include "db/db.hpp"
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
}

void server::Start() {
  const auto& settings = Config.Server;
  util::log::Line("Running: http://" + settings.Host + ":" + std::to_string(settings.Port));
  auto result = Router.Listen(settings.Host, settings.Port);
  // The server object is dropped; Listener stays null.
  if (result.error) util::log::Fatal("Failed to init listen: " + result.error->message);
}

}  // namespace server
