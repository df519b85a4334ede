#pragma once
// An ordered list of routes, each under a path prefix, and the request handler of the
// HTTP server. Filled before serving starts and only read afterwards.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/file_responder.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "router/resource.hpp"
#include "router/route.hpp"
#include "util/error.hpp"

namespace router {

// While a route handles a request: why the user of its valid session could not be looked
// up (the database did not answer, say), so that the request went on without a user;
// none when there was no such failure. Read on the thread that dispatches the request.
const util::Status& UserLookupFailure();

class Router {
 public:
  using RoutePtr = std::shared_ptr<router::Route>;

  // Registers `route` under the prefix `path` (stored unchanged; prefixes are matched
  // against the lower-cased request path). A route object registered again keeps one
  // prefix, the last one given, at every position where it stands.
  void Route(std::string path, RoutePtr route);
  void Function(std::string mount, FunctionHandlerFunc function);
  void Static(std::string mount, std::string filePath, http::FileOptions options = {});
  void Resource(std::string mount, ResourceFunc list, ResourceFunc create, ResourceIDFunc get,
                ResourceIDFunc update, ResourceIDFunc del);
  // Registers every route that `subRouter` holds now, each under `path` joined with
  // its prefix (the first "//" of the join collapsed to "/").
  // Also takes over the body limits of `subRouter`, under the same joined prefixes.
  void Mount(std::string_view path, const Router& subRouter);

  // Requests whose lower-cased path starts with `prefix` may carry a body of at most
  // `bytes`: the server that NewServer makes refuses a longer one with 413 before it
  // reads it (see http::ServerOptions::body_limit). Where several prefixes match, the
  // longest decides; other paths keep the server's own limit.
  void LimitBody(std::string prefix, std::size_t bytes);
  // The limit for `path` (as the request spells it); none when no prefix matches.
  std::optional<std::size_t> BodyLimit(std::string_view path) const;

  void ServeHTTP(http::ResponseWriter& w, http::Request& req) const;
  // The router as the HTTP server's handler; the router must outlive the server.
  http::Handler Handler() const;

  struct ListenResult {
    std::unique_ptr<http::Server> server;
    util::Status error;
  };
  // Serves plain HTTP on "host:port" with the read, write and idle time-outs of
  // 5 s, 10 s and 120 s until serving ends; returns the server and the error.
  ListenResult Listen(std::string_view host, std::int64_t port) const;
  // The server that Listen runs, made but not yet bound.
  std::unique_ptr<http::Server> NewServer(std::string_view host, std::int64_t port,
                                          http::AccessLogger access_log = {}) const;
  // The servers' write time-out: from the end of a request to the end of its answer,
  // the handler's time included.
  static constexpr std::chrono::nanoseconds kWriteTimeout{10'000'000'000};

  // For inspection: the routes in dispatch order and the prefix of a route object.
  const std::vector<RoutePtr>& routes() const { return routes_; }
  std::string_view PrefixOf(const router::Route* route) const;

 private:
  std::unique_ptr<std::unordered_map<const router::Route*, std::string>> paths_;
  std::vector<RoutePtr> routes_;
  std::vector<std::pair<std::string, std::size_t>> body_limits_;  // prefix, bytes
};

}  // namespace router
