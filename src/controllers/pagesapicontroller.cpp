/*
 * Serves the archive's pages as read-only JSON. List reads the query string as either a search or
 * a filtered listing and writes the headers of one slice of pages, while Get writes a single page
 * with its tags and body. Both send failed reads of the store to StorageFailure, and the remaining
 * handlers of the resource answer through ReadOnly. InitPagesAPIController has to run before the
 * router has these routes.
 */
#include "controllers/pagesapicontroller.hpp"

#include "controllers/json_body.hpp"
#include "controllers/page_query.hpp"
#include "model/header.hpp"
#include "model/page_store.hpp"
#include "model/search_query.hpp"
#include "util/log.hpp"
#include "viewmodel/page_cache.hpp"

namespace controllers {

router::Router PagesAPIController;

namespace {

using router::auth::User;

constexpr std::string_view kLogKey = "Pages API:";

void StorageFailure(http::ResponseWriter& w, const util::Error& error) {
  // The error's own text goes to the log only; the client gets a fixed message with 503.
  util::log::Limited(kLogKey, std::string(kLogKey) + " " + error.message);
  WriteJSONError(w, 503, "the pages cannot be read now; try again later");
}

std::string_view SearchRefusal(model::SearchQuery::Problem problem) {
  using Problem = model::SearchQuery::Problem;
  switch (problem) {
    case Problem::kEmpty: return "\"q\" holds no word";
    case Problem::kTooLong: return "\"q\" is longer than 200 characters";
    case Problem::kNotText: return "\"q\" is not UTF-8 text";
    case Problem::kNothingToFind: return "\"q\" holds only words too short or too common to search for";
    // List asks for a message only when there is a problem, so it never gets the empty text below.
    case Problem::kNone: break;
  }
  return "";
}

void List(http::ResponseWriter& w, http::Request& req, User*) {
  const std::int64_t number = PageNumberOf(req);
  // A placeholder error: both branches either assign a real result or return before it is tested.
  util::Result<model::PageSlice> slice = util::MakeError("");
  // Once "q" is present, "category" and "tag" are not looked at.
  if (auto words = req.FormValue("q")) {
    const model::SearchQuery search = model::ParseSearch(*words);
    if (search.problem != model::SearchQuery::Problem::kNone)
      return WriteJSONError(w, 400, SearchRefusal(search.problem));
    slice = model::SearchPages(search.expression, number);
  } else {
    model::PageQuery query;
    query.Category = req.FormValue("category").value_or("");
    query.Tag = req.FormValue("tag").value_or("");
    // A disabled tag is hidden from readers, its list too.
    if (!query.Tag.empty()) {
      auto tag = viewmodel::ShownTagFor(query.Tag);
      // Two layers to unwrap: a failed lookup is 503, a lookup that worked but gave no tag is 404.
      // The order matters, since the inner value exists only on success.
      if (!tag) return StorageFailure(w, tag.error());
      if (!*tag) return WriteJSONError(w, 404, "tag not found");
    }
    query.Number = number;
    slice = model::ListPages(query);
  }
  if (!slice) return StorageFailure(w, slice.error());
  auto list = nlohmann::ordered_json::array();
  // A slice without pages gives an empty array with 200, not an error.
  for (const auto& header : slice->Headers) list.push_back(model::ToJSON(header));
  WriteJSON(w, 200, list);
}

void Get(http::ResponseWriter& w, http::Request&, std::string_view id, User*) {
  auto page = model::FindPage(id);
  // Again a failed read comes first, as 503, and only then a page that does not exist, as 404.
  if (!page) return StorageFailure(w, page.error());
  if (!*page) return WriteJSONError(w, 404, "page not found");
  nlohmann::ordered_json out = model::ToJSON((*page)->header);
  auto tags = nlohmann::ordered_json::array();
  // The primary tag, when the page has one, leads the list; the page's other tags follow unless
  // disabled.
  if ((*page)->header.PrimaryTag) tags.push_back(model::ToJSON(*(*page)->header.PrimaryTag));
  for (const auto& stored : (*page)->Tags) {
    if (!stored.Disabled) tags.push_back(model::ToJSON(stored.tag));
  }
  // ordered_json keeps the order of insertion, so new members such as these follow those of the
  // header.
  out["tags"] = std::move(tags);
  out["body"] = (*page)->Body;
  WriteJSON(w, 200, out);
}

void ReadOnly(http::ResponseWriter& w) {
  // HTTP requires an Allow header with a 405 answer.
  w.Header().Set("Allow", "GET");
  WriteJSONError(w, 405, "the pages are read-only here");
}

}  // namespace

void InitPagesAPIController() {
  // List and Get are the first and third handlers; the second, fourth and fifth refuse with 405.
  PagesAPIController.Resource(
      std::string(kPagesAPIPath), List, [](http::ResponseWriter& w, http::Request&, User*) { ReadOnly(w); },
      Get, [](http::ResponseWriter& w, http::Request&, std::string_view, User*) { ReadOnly(w); },
      [](http::ResponseWriter& w, http::Request&, std::string_view, User*) { ReadOnly(w); });
}

}  // namespace controllers
