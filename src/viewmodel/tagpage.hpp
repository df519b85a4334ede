#pragma once
// tag.tmpl: the pages that carry one tag, as the front page lists them, with the tag
// and whether the visitor keeps it as a favourite.
#include "model/tag.hpp"
#include "viewmodel/pagelist.hpp"

namespace viewmodel {

struct TagPage : PageList {
  model::Tag Tag;
  bool CanFavourite = false;  // the visitor may mark it (signed in, not blocked)
  bool IsFavourite = false;
  std::string Error;  // why marking it was refused; empty for none

  // PageList's fields and "Tag", "CanFavourite", "IsFavourite", "Error".
  tmpl::Value ToValue() const;
};

}  // namespace viewmodel
