#include "viewmodel/pagelist.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "server/server.hpp"

namespace viewmodel {
namespace {

tmpl::Value TagList(const std::vector<model::Tag>& tags) {
  tmpl::Value list = tmpl::Value::List();
  for (const auto& tag : tags) list.Append(TagValue(tag));
  return list;
}

}  // namespace

void PageList::Setup(const router::auth::User* user) { setupBase(user, "Index"); }

void PageList::Fill(const ListedPages& listed) {
  HeaderValues = listed.headers;
  Category = listed.query.Category;
  Author = listed.query.Author;
  PageNumber = std::max<std::int64_t>(listed.query.Number, 1);
  NewerPage = PageNumber > 1 ? PageNumber - 1 : 0;
  OlderPage = listed.older ? PageNumber + 1 : 0;
  Beyond = listed.beyond;
}

tmpl::Value PageList::ToValue() const {
  // "Base", the base's own fields again, four lists and texts, five paging fields, four
  // of searches and favourites.
  tmpl::Value record = tmpl::Value::Record(1 + Base::kFieldCount + 4 + 5 + 4);
  // The base's values are shared between "Base" and the top level, not made twice.
  const tmpl::Value base = Base::ToValue();
  record.Set("Base", base);
  for (const auto& [name, value] : base.AsRecord()) record.Set(name.view(), value);
  tmpl::Value headers = HeaderValues;
  if (headers.IsNull()) {
    headers = tmpl::Value::List();
    for (const auto& h : Headers) headers.Append(HeaderValue(h));
  }
  record.Set("Headers", headers)
      .Set("Category", Category)
      .Set("ActiveTags", ActiveTagValues.IsNull() ? TagList(ActiveTags) : ActiveTagValues)
      .Set("FavoriteTags", TagList(FavoriteTags))
      .Set("PageNumber", PageNumber)
      .Set("NewerPage", NewerPage)
      .Set("OlderPage", OlderPage)
      .Set("Beyond", Beyond)
      .Set("Author", Author)
      .Set("Searching", Searching)
      .Set("SearchNote", SearchNote)
      .Set("Favourites", Favourites)
      .Set("FavouritesFeedURL", FavouritesFeedURL);
  return record;
}

namespace {

const tmpl::Value& AnonymousList(const std::shared_ptr<const ListedPages>& listed,
                                 const std::shared_ptr<const ActiveTagList>& active, std::string_view feed) {
  // A few lists per thread: the front page and whichever pages of it are asked for.
  struct Made {
    std::string site_title;
    std::shared_ptr<const ListedPages> listed;  // held, so that its address is not reused
    std::shared_ptr<const ActiveTagList> active;  // held likewise; may be null
    std::optional<tmpl::Value> value;
    std::uint64_t last_use = 0;
  };
  thread_local std::array<Made, 4> made;
  thread_local std::uint64_t uses = 0;
  const std::string& site_title = server::Main.Config.View.Title;
  Made* slot = &made[0];
  for (Made& m : made) {
    if (m.listed == listed && m.active == active && m.value && m.site_title == site_title) {
      m.last_use = ++uses;
      return *m.value;
    }
    if (m.last_use < slot->last_use) slot = &m;
  }
  PageList list;
  list.Setup(nullptr);
  list.Fill(*listed);
  if (active) list.ActiveTagValues = active->values;
  list.FeedURL = std::string(feed);
  if (!feed.empty()) list.FeedTitle = server::Main.Config.View.Title;
  slot->value = list.ToValue();
  slot->listed = listed;
  slot->active = active;
  slot->site_title = site_title;
  slot->last_use = ++uses;
  return *slot->value;
}

}  // namespace

const tmpl::Value& PageList::AnonymousValue(const std::shared_ptr<const ListedPages>& listed,
                                            const std::shared_ptr<const ActiveTagList>& active) {
  return AnonymousList(listed, active, kSiteFeedURL);
}

const tmpl::Value& PageList::AnonymousValue() {
  static const auto nothing = std::make_shared<const ListedPages>();
  return AnonymousList(nothing, nullptr, "");
}

}  // namespace viewmodel
