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

  // Sets up the Base part for `user` with the view title "Index".
  void Setup(const router::auth::User* user);
  // Takes the list's pages, its category, author and page numbers.
  void Fill(const ListedPages& listed);

  // The Base fields directly and under "Base", then the lists, then the paging fields.
  tmpl::Value ToValue() const;
  // ToValue of a list set up for no user, with no form token and `listed`'s pages: the
  // same for every such visitor while the site title and the list stay, so each thread
  // makes it once and then hands out the same value.
  static const tmpl::Value& AnonymousValue(const std::shared_ptr<const ListedPages>& listed);
  // The same with nothing listed.
  static const tmpl::Value& AnonymousValue();
};

}  // namespace viewmodel
