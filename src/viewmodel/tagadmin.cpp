/*
 * Makes the tag admin page's record from Base's fields, the admin flag and the model's tag types.
 */
#include "viewmodel/tagadmin.hpp"

#include "model/tag.hpp"

namespace viewmodel {

// Leaves IsAdmin as it was, false by default, whoever `user` is.
void TagAdmin::Setup(const router::auth::User* user) { setupBase(user, "Tags"); }

tmpl::Value TagAdmin::ToValue() const {
  tmpl::Value types = tmpl::Value::List();
  for (std::string_view type : model::TagTypes) types.Append(type);
  tmpl::Value record = tmpl::Value::Record(kFieldCount + 2);
  AddFields(record);
  record.Set("IsAdmin", IsAdmin).Set("TagTypes", std::move(types));
  return record;
}

}  // namespace viewmodel
