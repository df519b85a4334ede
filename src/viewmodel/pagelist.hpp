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
};

}  // namespace viewmodel
