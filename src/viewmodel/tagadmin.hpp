#pragma once
// The view model of the tag admin page: Base, whether the visitor may use the page, and
// the tag types for its choice of type.
#include "viewmodel/base.hpp"

namespace viewmodel {

struct TagAdmin : Base {
  bool IsAdmin = false;

  // Sets up the Base part for `user` with the view title "Tags".
  void Setup(const router::auth::User* user);

  // The Base fields, "IsAdmin", and "TagTypes" (the type names in their fixed order).
  tmpl::Value ToValue() const;
};

}  // namespace viewmodel
