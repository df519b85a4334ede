#include "controllers/searchcontroller.hpp"

#include <memory>
#include <string>
#include <tuple>

#include "controllers/form_guard.hpp"
#include "controllers/listcontroller.hpp"
#include "controllers/page_query.hpp"
#include "model/search_query.hpp"
#include "server/server.hpp"
#include "util/recent_values.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"

namespace controllers {
namespace {

using Problem = model::SearchQuery::Problem;

std::string Note(const model::SearchQuery& search) {
  switch (search.problem) {
    case Problem::kEmpty: return "Type a word or two to search for.";
    case Problem::kTooLong:
      return "The search is too long: at most " + std::to_string(model::kSearchCharacters) + " characters.";
    case Problem::kNotText: return "The search is not valid text.";
    case Problem::kNothingToFind:
      return "Words of fewer than three letters and very common words (such as \"the\") are not "
             "searched for: add a longer word, or put the words in quotes to find them as a phrase.";
    case Problem::kNone: break;
  }
  if (search.left_out.empty()) return "";
  std::string words;
  for (const auto& word : search.left_out) words += (words.empty() ? "" : " ") + word;
  return "Not searched for (too short or too common): " + words + ".";
}

viewmodel::PageList SearchList(http::ResponseWriter& w, const http::Request& req,
                               const router::auth::User* user, std::string_view words,
                               const model::SearchQuery& search, const viewmodel::ListedPages& listed) {
  viewmodel::PageList list = FrontPageFor(w, req, user);
  list.Searching = true;
  // Text that is not UTF-8 is not shown again.
  if (search.problem != Problem::kNotText) list.SearchQuery = std::string(words);
  list.SearchNote = Note(search);
  list.Fill(listed);
  return list;
}

// A search's answer as an anonymous visitor gets it: rendered once per thread for each
// of a few searches, then sent as it stands (a popular search is asked for again and
// again). Null when the template fails (the ordinary rendering then reports it).
const std::string* AnonymousSearch(http::ResponseWriter& w, const http::Request& req, std::string_view words,
                                   const model::SearchQuery& search,
                                   const std::shared_ptr<const viewmodel::ListedPages>& listed) {
  // The lists are held, so that their addresses are not reused while they are keys.
  using Key = std::tuple<std::shared_ptr<const viewmodel::ListedPages>,
                         std::shared_ptr<const viewmodel::ActiveTagList>, std::string, std::string>;
  thread_local util::RecentValues<Key, std::string, 4> made;
  Key key{listed, viewmodel::ActiveTagsNow(), std::string(words), server::Main.Config.View.Title};
  if (const std::string* page = made.Find(key)) return page;
  auto page = view::RenderText("index", SearchList(w, req, nullptr, words, search, *listed).ToValue());
  if (!page) return nullptr;
  return &made.Keep(std::move(key), std::move(page).value());
}

}  // namespace

bool AnswerSearch(http::ResponseWriter& w, http::Request& req, const router::auth::User* user,
                  std::string_view words) {
  const model::SearchQuery search = model::ParseSearch(words);
  std::shared_ptr<const viewmodel::ListedPages> listed;
  if (search.problem == Problem::kNone) {
    listed = viewmodel::SearchedPagesFor(search.expression, PageNumberOf(req));
  } else {
    auto nothing = std::make_shared<viewmodel::ListedPages>();
    nothing->query.Number = 1;
    listed = std::move(nothing);
  }
  if (user == nullptr && search.problem == Problem::kNone && FormTokenOf(req).empty()) {
    if (const std::string* page = AnonymousSearch(w, req, words, search, listed)) {
      view::WriteRendered(w, req, 200, *page);
      return true;
    }
  }
  view::Render(w, req, "index", 200, SearchList(w, req, user, words, search, *listed).ToValue());
  return true;
}

}  // namespace controllers
