#include "controllers/searchcontroller.hpp"

#include <string>

#include "controllers/listcontroller.hpp"
#include "controllers/page_query.hpp"
#include "model/search_query.hpp"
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
      return "Words of fewer than three letters and very common words (such as \"the\") are not searched "
             "for: "
             "add a longer word, or put the words in quotes to find them as a phrase.";
    case Problem::kNone: break;
  }
  if (search.left_out.empty()) return "";
  std::string words;
  for (const auto& word : search.left_out) words += (words.empty() ? "" : " ") + word;
  return "Not searched for (too short or too common): " + words + ".";
}

}  // namespace

bool AnswerSearch(http::ResponseWriter& w, http::Request& req, const router::auth::User* user,
                  std::string_view words) {
  const model::SearchQuery search = model::ParseSearch(words);
  viewmodel::PageList list = FrontPageFor(w, req, user);
  list.Searching = true;
  // Text that is not UTF-8 is not shown again.
  if (search.problem != Problem::kNotText) list.SearchQuery = std::string(words);
  list.SearchNote = Note(search);
  const std::int64_t number = PageNumberOf(req);
  if (search.problem == Problem::kNone) {
    list.Fill(*viewmodel::SearchedPagesFor(search.expression, number));
  } else {
    viewmodel::ListedPages nothing;
    nothing.query.Number = 1;
    list.Fill(nothing);
  }
  view::Render(w, req, "index", 200, list.ToValue());
  return true;
}

}  // namespace controllers
