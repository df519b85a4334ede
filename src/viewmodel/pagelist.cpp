#include "viewmodel/pagelist.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "server/server.hpp"
#include "util/recent_values.hpp"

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
  // A few lists per thread: the front page and whichever pages of it are asked for. The
  // lists are held, so that their addresses are not reused while they are keys.
  using Key =
      std::tuple<std::shared_ptr<const ListedPages>, std::shared_ptr<const ActiveTagList>, std::string>;
  thread_local util::RecentValues<Key, tmpl::Value, 4> made;
  Key key{listed, active, server::Main.Config.View.Title};
  if (const tmpl::Value* value = made.Find(key)) return *value;
  PageList list;
  list.Setup(nullptr);
  list.Fill(*listed);
  if (active) list.ActiveTagValues = active->values;
  list.FeedURL = std::string(feed);
  if (!feed.empty()) list.FeedTitle = server::Main.Config.View.Title;
  return made.Keep(std::move(key), list.ToValue());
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
