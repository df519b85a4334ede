#pragma once
// The view model of the index page: Base, then the pages and tags that it lists.
#include <cstdint>
#include <memory>
#include <vector>

#include "model/header.hpp"
#include "model/tag.hpp"
#include "viewmodel/base.hpp"
#include "viewmodel/page_cache.hpp"

namespace viewmodel {

// The feed of the whole archive's newest pages.
inline constexpr std::string_view kSiteFeedURL = "/feeds/site.atom";

struct PageList : Base {
  std::vector<model::Header> Headers;
  std::string Category;
  std::vector<model::Tag> ActiveTags;
  std::vector<model::Tag> FavoriteTags;

  // Paging: this page's number, and the newer and older pages' numbers (0 for none).
  std::int64_t PageNumber = 1;
  std::int64_t NewerPage = 0;
  std::int64_t OlderPage = 0;
  // The page number is past the list's last page (so Headers is empty).
  bool Beyond = false;
  // The author whose pages are listed, for one author's list; else empty.
  std::string Author;
  // The headers as templates read them when they come made already (shared between
  // requests); ToValue makes them from Headers when this is null.
  tmpl::Value HeaderValues;
  // The same for ActiveTags.
  tmpl::Value ActiveTagValues;

  // The list is a search's (SearchQuery holds its words); SearchNote says what was not
  // searched for, or why nothing was.
  bool Searching = false;
  std::string SearchNote;
  // The list is of the pages that carry the user's favourite tags.
  bool Favourites = false;
  // The address of the user's feed of favourite tags, when this browser holds it.
  std::string FavouritesFeedURL;

  // Sets up the Base part for `user` with the view title "Index".
  void Setup(const router::auth::User* user);
  // Takes the list's pages, its category, author and page numbers.
  void Fill(const ListedPages& listed);

  // The Base fields directly and under "Base", then the lists, then the paging fields.
  tmpl::Value ToValue() const;
  // ToValue of the front page set up for no user, with no form token, `listed`'s pages,
  // the `active` tags and the site's feed: the same for every such visitor while the
  // site title and the lists stay, so each thread makes it once and then hands out the
  // same value.
  static const tmpl::Value& AnonymousValue(const std::shared_ptr<const ListedPages>& listed,
                                           const std::shared_ptr<const ActiveTagList>& active);
  // A list set up for no user with nothing in it (and no feed).
  static const tmpl::Value& AnonymousValue();
};

}  // namespace viewmodel
