#include "router/router.hpp"

#include <charconv>

#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/function.hpp"
#include "router/response/text.hpp"
#include "util/unicode.hpp"

namespace router {
namespace {

// The user object of this thread's last signed-in request, for the next one to refill
// from the user cache instead of allocating its own.
thread_local std::unique_ptr<auth::User> spare_user;

// Why the user of this thread's request in dispatch could not be looked up.
thread_local util::Status lookup_failure;

// A request's user, given back as the spare when the request is done.
struct RequestUser {
  std::unique_ptr<auth::User> user;
  RequestUser() = default;
  RequestUser(const RequestUser&) = delete;
  RequestUser& operator=(const RequestUser&) = delete;
  ~RequestUser() {
    if (user) spare_user = std::move(user);
  }
};

}  // namespace

const util::Status& UserLookupFailure() { return lookup_failure; }

void Router::Route(std::string path, RoutePtr route) {
  if (!paths_) {
    paths_ = std::make_unique<std::unordered_map<const router::Route*, std::string>>();
    paths_->reserve(16);
  }
  (*paths_)[route.get()] = std::move(path);
  routes_.push_back(std::move(route));
}

void Router::Function(std::string mount, FunctionHandlerFunc function) {
  Route(std::move(mount), std::make_shared<functionHandler>(std::move(function)));
}

void Router::Mount(std::string_view path, const Router& subRouter) {
  // Copy first: mounting a router into itself must see only the routes it had.
  const std::vector<RoutePtr> snapshot = subRouter.routes_;
  for (const RoutePtr& route : snapshot) {
    std::string joined(path);
    joined.append(subRouter.PrefixOf(route.get()));
    if (auto pos = joined.find("//"); pos != std::string::npos) joined.erase(pos, 1);
    Route(std::move(joined), route);
  }
  for (const auto& [prefix, bytes] : std::vector(subRouter.body_limits_)) {
    std::string joined(path);
    joined.append(prefix);
    if (auto pos = joined.find("//"); pos != std::string::npos) joined.erase(pos, 1);
    LimitBody(std::move(joined), bytes);
  }
}

void Router::LimitBody(std::string prefix, std::size_t bytes) {
  body_limits_.emplace_back(std::move(prefix), bytes);
}

std::optional<std::size_t> Router::BodyLimit(std::string_view path) const {
  if (body_limits_.empty()) return std::nullopt;
  const std::string lowered = util::unicode::ToLower(path);
  const std::pair<std::string, std::size_t>* longest = nullptr;
  for (const auto& limit : body_limits_) {
    if (lowered.starts_with(limit.first) && (!longest || limit.first.size() > longest->first.size()))
      longest = &limit;
  }
  if (!longest) return std::nullopt;
  return longest->second;
}

std::string_view Router::PrefixOf(const router::Route* route) const {
  if (!paths_) return {};
  auto it = paths_->find(route);
  return it == paths_->end() ? std::string_view{} : std::string_view(it->second);
}

void Router::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  req.ParseForm();
  struct BodyCloser {
    http::Request& req;
    ~BodyCloser() { req.CloseBody(); }
  } closer{req};

  if (auto override_method = req.header.Get("X-Method");
      override_method && !override_method->empty()) {
    req.method = util::unicode::ToUpper(*override_method);
  }

  // The session's ID when the cookie names a valid one: a view into the request's
  // header, which routes read but never change.
  std::optional<std::string_view> session_id;
  lookup_failure.reset();
  RequestUser request_user;
  std::unique_ptr<auth::User>& user = request_user.user;
  if (auto cookie = req.CookieView(auth::SessionCookieName)) {
    if (auto user_id = auth::FindSessionUser(*cookie)) {
      session_id = cookie;
      auto found = auth::FindUser(*user_id, std::move(spare_user));
      if (found.ok()) {
        user = std::move(found).value();
      } else {
        lookup_failure = found.error();
      }
    }
  }

  const std::string lowered = util::unicode::ToLower(req.path);
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const RoutePtr& route = routes_[i];
    std::string_view prefix = PrefixOf(route.get());
    // The match is tested on the lower-cased path, but the route receives the path as
    // the request spelled it; when lower-casing changed the byte length, that path
    // must still be long enough for the cut.
    if (lowered.size() < prefix.size() || req.path.size() < prefix.size()) continue;
    if (std::string_view(lowered).substr(0, prefix.size()) != prefix) continue;
    std::string_view matched = std::string_view(req.path).substr(0, prefix.size());
    char index[20];
    const auto index_end = std::to_chars(index, index + sizeof index, i).ptr;
    w.Header().Set({{"X-Route-Path", matched}, {"X-Route-Index", std::string_view(index, index_end - index)}});
    if (!route->Handle(matched, w, req, user.get())) continue;
    if (user && user->LoggedOut() && session_id) auth::CloseSession(*session_id);
    return;
  }
  response::Text(w, 404, "Not Found: " + req.path);
}

http::Handler Router::Handler() const {
  return [this](http::ResponseWriter& w, http::Request& req) { ServeHTTP(w, req); };
}

std::unique_ptr<http::Server> Router::NewServer(std::string_view host, std::int64_t port,
                                                http::AccessLogger access_log) const {
  http::ServerOptions options;
  options.access_log = std::move(access_log);
  options.read_timeout = std::chrono::nanoseconds(5'000'000'000);
  options.write_timeout = kWriteTimeout;
  options.idle_timeout = std::chrono::nanoseconds(120'000'000'000);
  if (!body_limits_.empty()) {
    options.body_limit = [this, most = options.max_body_bytes](std::string_view path) {
      return BodyLimit(path).value_or(most);
    };
  }
  std::string address(host);
  address.push_back(':');
  address.append(std::to_string(port));
  return std::make_unique<http::Server>(std::move(address), Handler(), options);
}

Router::ListenResult Router::Listen(std::string_view host, std::int64_t port) const {
  ListenResult result;
  result.server = NewServer(host, port);
  result.error = result.server->ListenAndServe();
  return result;
}

}  // namespace router
