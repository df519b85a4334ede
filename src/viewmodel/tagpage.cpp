/*
 * Adds the tag and its favourite state on top of the record that PageList::ToValue makes.
 */
#include "viewmodel/tagpage.hpp"

#include "viewmodel/page_cache.hpp"

namespace viewmodel {

tmpl::Value TagPage::ToValue() const {
  tmpl::Value record = PageList::ToValue();
  record.Set("Tag", TagValue(Tag))
      .Set("CanFavourite", CanFavourite)
      .Set("IsFavourite", IsFavourite)
      .Set("Error", Error);
  return record;
}

}  // namespace viewmodel
