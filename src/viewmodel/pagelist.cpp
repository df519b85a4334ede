/*
 * Turns the page list into the record that templates read. ToValue converts headers and tags with
 * the local helpers and joins them to the base's fields, while AnonymousValue keeps one finished
 * record per thread for visitors without a user.
 */
#include "viewmodel/pagelist.hpp"

#include <optional>
#include <string>

#include "server/server.hpp"

namespace viewmodel {
namespace {

tmpl::Value TagValue(const model::Tag& tag) {
  return tmpl::Value::Record().Set("ID", tag.ID).Set("Type", tag.Type).Set("Name", tag.Name);
}

tmpl::Value TagList(const std::vector<model::Tag>& tags) {
  tmpl::Value list = tmpl::Value::List();
  for (const auto& tag : tags) list.Append(TagValue(tag));
  return list;
}

// Dates become RFC 3339 text. A header without a primary tag still gets the field, holding a
// default Value.
tmpl::Value HeaderValue(const model::Header& h) {
  return tmpl::Value::Record()
      .Set("ID", h.ID)
      .Set("Name", h.Name)
      .Set("Author", h.Author)
      .Set("Category", h.Category)
      .Set("FictionalDate", model::FormatRFC3339(h.FictionalDate))
      .Set("PublishDate", model::FormatRFC3339(h.PublishDate))
      .Set("EditDate", model::FormatRFC3339(h.EditDate))
      .Set("Dated", h.Dated)
      .Set("PrimaryTag", h.PrimaryTag ? TagValue(*h.PrimaryTag) : tmpl::Value());
}

}  // namespace

void PageList::Setup(const router::auth::User* user) { setupBase(user, "Index"); }

tmpl::Value PageList::ToValue() const {
  // "Base", the base's own fields again, and four.
  tmpl::Value record = tmpl::Value::Record(1 + Base::kFieldCount + 4);
  // The base's values are shared between "Base" and the top level, not made twice.
  const tmpl::Value base = Base::ToValue();
  record.Set("Base", base);
  for (const auto& [name, value] : base.AsRecord()) record.Set(name.view(), value);
  tmpl::Value headers = tmpl::Value::List();
  for (const auto& h : Headers) headers.Append(HeaderValue(h));
  record.Set("Headers", headers)
      .Set("Category", Category)
      .Set("ActiveTags", TagList(ActiveTags))
      .Set("FavoriteTags", TagList(FavoriteTags));
  return record;
}

// The reference points into this thread's own storage: it holds until a later call on the same
// thread finds a changed title.
const tmpl::Value& PageList::AnonymousValue() {
  struct Made {
    std::string site_title;
    std::optional<tmpl::Value> value;
  };
  thread_local Made made;
  const std::string& site_title = server::Main.Config.View.Title;
  // With no user, Setup draws only on the site title, so a changed title is the one reason to
  // build again.
  if (!made.value || made.site_title != site_title) {
    PageList list;
    list.Setup(nullptr);
    made.value = list.ToValue();
    // Recorded last: if ToValue throws, the titles still differ and the next call tries again.
    made.site_title = site_title;
  }
  return *made.value;
}

}  // namespace viewmodel
