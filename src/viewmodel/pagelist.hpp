#pragma once
// The view model of the index page: Base, then the pages and tags that it lists.
#include <vector>

#include "model/header.hpp"
#include "model/tag.hpp"
#include "viewmodel/base.hpp"

namespace viewmodel {

struct PageList : Base {
  std::vector<model::Header> Headers;
  std::string Category;
  std::vector<model::Tag> ActiveTags;
  std::vector<model::Tag> FavoriteTags;

  // Sets up the Base part for `user` with the view title "Index".
  void Setup(const router::auth::User* user);

  // The Base fields directly and under "Base", then the lists.
  tmpl::Value ToValue() const;
  // ToValue of a list set up for no user, with no form token and nothing listed: the
  // same for every such visitor while the site title stays, so each thread makes it
  // once and then hands out the same value.
  static const tmpl::Value& AnonymousValue();
};

}  // namespace viewmodel
