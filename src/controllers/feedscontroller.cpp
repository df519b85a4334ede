/*
 * Serves Atom feeds under "/feeds/" and renews, under "/account/", the token that opens a reader's
 * own feed. The route functions take the path apart; one function for each kind of feed describes
 * the wanted pages in a FeedSource, and Serve completes it, fetches the document and writes the
 * answer. A handler that returns false has written nothing and leaves the request to the router's
 * 404, while true means an answer went out, errors included. The token cookie set on renewal is
 * what FavouritesFeedURLFor reads on later requests.
 */
#include "controllers/feedscontroller.hpp"

#include <algorithm>

#include "controllers/access.hpp"
#include "controllers/answers.hpp"
#include "controllers/form_guard.hpp"
#include "http/cookie.hpp"
#include "http/file_responder.hpp"
#include "model/feed_tokens.hpp"
#include "model/tag_table.hpp"
#include "router/response/text.hpp"
#include "server/access_log.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "viewmodel/feed.hpp"
#include "viewmodel/page_cache.hpp"
#include "viewmodel/pagelist.hpp"

namespace controllers {

router::Router FeedsController;

namespace {

using router::auth::User;

constexpr std::string_view kFeedsPrefix = "/feeds/";
constexpr std::string_view kAccountPrefix = "/account/";
constexpr std::string_view kAtom = ".atom";
constexpr std::string_view kLogKey = "Feeds:";
constexpr std::int64_t kTokenCookieSeconds = 400 * 24 * 3600;  // as long as browsers keep one

// The cause goes to the log alone; the client gets a fixed text.
void Unavailable(http::ResponseWriter& w, const util::Error& error) {
  util::log::Limited(kLogKey, std::string(kLogKey) + " " + error.message);
  router::response::Text(w, 503, "The feed cannot be made just now; try again later.");
}

// "http://host" for absolute addresses in feeds, from the request's Host when it is a
// plain host name or address with an optional port; else empty (addresses stay relative).
std::string BaseOf(const http::Request& req) {
  const std::string_view host = req.header.Get("Host").value_or("");
  if (host.empty() || host.size() > 255) return "";
  // Brackets and colons let an IPv6 address such as "[::1]:8080" through, while a slash, a space
  // or "@" makes the whole base empty.
  const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
  if (!plain) return "";
  // The scheme follows the cookie setting, not the connection this request came in on.
  return (server::Main.Config.Server.SecureCookies ? "https://" : "http://") + std::string(host);
}

void Serve(http::ResponseWriter& w, const http::Request& req, viewmodel::FeedSource source, bool personal) {
  source.base = BaseOf(req);
  // The document's addresses depend on the base, so the key must hold it: requests under two host
  // names may not share a document. The NUL byte keeps it apart from the earlier parts.
  source.key += '\0';
  source.key += source.base;
  auto feed = viewmodel::FeedFor(source);
  if (!feed) return Unavailable(w, util::MakeError("the pages cannot be read"));
  auto& h = w.Header();
  h.Set("ETag", feed->etag);
  // Readers ask again each time; a feed of one reader's is stored by no shared cache.
  h.Set("Cache-Control", personal ? "private, no-cache" : "no-cache");
  // The ETag and Cache-Control set above go out with the 304 too; the headers that describe a body
  // follow only for a full answer.
  if (http::IfNoneMatchHolds(req, feed->etag)) {
    w.WriteHeader(304);
    return;
  }
  h.Set("Content-Type", "application/atom+xml; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(feed->document.size()));
  w.WriteHeader(200);
  // A HEAD request still gets the Content-Length of the full document, only without the body.
  if (!w.IsHeadRequest()) w.Write(feed->document);
}

bool SiteFeed(http::ResponseWriter& w, const http::Request& req) {
  viewmodel::FeedSource source;
  source.key = "site";
  source.title = server::Main.Config.View.Title;
  source.self_path = std::string(viewmodel::kSiteFeedURL);
  source.html_path = "/";
  Serve(w, req, std::move(source), false);
  return true;
}

// A failed lookup is answered here with 503, but a lookup that finds no tag returns false.
bool TagFeed(http::ResponseWriter& w, const http::Request& req, std::string_view id) {
  auto tag = model::FindTag(id, model::DisabledTags::kHidden);
  if (!tag) {
    Unavailable(w, tag.error());
    return true;
  }
  if (!*tag) return false;
  viewmodel::FeedSource source;
  source.key = std::string("tag") + '\0' + (*tag)->tag.ID;
  source.query.Tag = (*tag)->tag.ID;
  source.title = (*tag)->tag.Name + " - " + server::Main.Config.View.Title;
  source.self_path = "/feeds/tags/" + (*tag)->tag.ID + std::string(kAtom);
  source.html_path = "/tags/" + (*tag)->tag.ID;
  Serve(w, req, std::move(source), false);
  return true;
}

// The token in the address is the only credential: the session's user is not consulted, so a feed
// reader needs no cookie.
bool FavouritesFeed(http::ResponseWriter& w, const http::Request& req, std::string_view token) {
  auto user = model::FeedTokenUser(token);
  if (!user) {
    Unavailable(w, user.error());
    return true;
  }
  // A wrong, old or malformed token: the router's 404, as for any address that is not.
  if (!*user) return false;
  auto favourites = viewmodel::FavoriteTagsOf(**user);
  viewmodel::FeedSource source;
  // The document names its own address, which holds the token: the key too.
  source.key = "favourites";
  // The NUL before each ID keeps the lists "ab", "c" and "a", "bc" apart, and a changed choice of
  // favourites gives a different key.
  for (const auto& id : favourites->ids) (source.key += '\0') += id;
  source.query.AnyTags = favourites->ids;
  source.empty = favourites->ids.empty();
  source.title = "Pages of my favourite tags - " + server::Main.Config.View.Title;
  source.self_path = "/feeds/favourites/" + std::string(token) + std::string(kAtom);
  source.html_path = "/?favourites=1";
  (source.key += '\0') += source.self_path;
  Serve(w, req, std::move(source), true);
  return true;
}

// Relies on the path starting with kFeedsPrefix, under which it is registered.
// "/feeds/tags/news.atom" becomes "tags/news", then the kind "tags" and the ID "news".
bool FeedRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, User*) {
  std::string_view rest = std::string_view(req.path).substr(kFeedsPrefix.size());
  if (!rest.ends_with(kAtom)) return false;
  rest.remove_suffix(kAtom.size());
  auto read_only = [&] {
    if (req.method == "GET" || req.method == "HEAD") return true;
    MethodNotAllowed(w, "GET, HEAD");
    return false;
  };
  // When read_only fails it has already written the 405, so the result is true and the feed is
  // skipped. The method is tested only once the address matches, so an unknown one gets 404 for a
  // POST as well.
  if (rest == "site") return !read_only() || SiteFeed(w, req);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view kind = rest.substr(0, slash), id = rest.substr(slash + 1);
  if (id.empty() || id.find('/') != std::string_view::npos) return false;
  if (kind == "tags") return !read_only() || TagFeed(w, req, id);
  if (kind == "favourites") return !read_only() || FavouritesFeed(w, req, id);
  return false;
}

// Nothing is renewed until the form, the sign-in and the role have all passed. MayKeepFavourites
// also refuses a null user, but the separate test before it gives that case 401 instead of 403.
bool RenewToken(http::ResponseWriter& w, http::Request& req, const User* user) {
  if (auto refused = FormRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refused);
    return true;
  }
  if (user == nullptr) {
    router::response::Text(w, 401, "Sign in to make a feed of your favourite tags: /auth/signin");
    return true;
  }
  if (!MayKeepFavourites(user)) {
    router::response::Text(w, 403, "Forbidden: your account is blocked.");
    return true;
  }
  auto token = model::RenewFeedToken(user->ID);
  if (!token) {
    util::log::Limited(kLogKey, std::string(kLogKey) + " " + token.error().message);
    router::response::Text(w, 503, "The feed's address cannot be made just now; try again later.");
    return true;
  }
  // Add, not Set, so that a cookie already on this answer is kept.
  w.Header().Add("Set-Cookie", http::FormatSetCookie({.name = std::string(kFeedTokenCookie),
                                                      .value = *token,
                                                      .max_age = kTokenCookieSeconds,
                                                      .same_site = "Strict",
                                                      .secure = server::Main.Config.Server.SecureCookies}));
  // The 303 makes the browser fetch the page with GET, so reloading it does not renew the token
  // again.
  SeeOther(w, "/?favourites=1");
  return true;
}

bool AccountRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, User* user) {
  const std::string_view rest = std::string_view(req.path).substr(kAccountPrefix.size());
  if (rest != "feed-token") return false;
  if (req.method != "POST") {
    MethodNotAllowed(w, "POST");
    return true;
  }
  return RenewToken(w, req, user);
}

}  // namespace

// Gives an empty text whenever no address can be offered, a failed lookup included. The token's
// form is checked before the lookup, and its owner is compared with the user because the cookie
// may remain from another account in the same browser.
std::string FavouritesFeedURLFor(const http::Request& req, const User& user) {
  const auto token = req.CookieView(kFeedTokenCookie);
  if (!token || !util::IsRandomHex(*token, model::kFeedTokenBytes)) return "";
  auto owner = model::FeedTokenUser(*token);
  if (!owner || !*owner || **owner != user.ID) return "";
  return "/feeds/favourites/" + std::string(*token) + std::string(kAtom);
}

void InitFeedsController() {
  // The address of a reader's own feed is as good as their key to it.
  server::HideInAccessLog("/feeds/favourites/");
  FeedsController.Function(std::string(kFeedsPrefix), FeedRoutes);
  FeedsController.Function(std::string(kAccountPrefix), AccountRoutes);
}

}  // namespace controllers
