#pragma once
// The lists of pages and the pages themselves as templates read them, made from the
// database once and then kept while no page changes (model::PagesGeneration): a save
// through this process shows on its next request, another instance's save within the
// recheck time. When the database cannot be read, what was kept last is shown (an empty
// list when nothing was), and the database is asked again a second later.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/page_store.hpp"
#include "template/value.hpp"
#include "util/error.hpp"

namespace viewmodel {

// One page of a list, ready for a PageList.
struct ListedPages {
  model::PageQuery query;
  tmpl::Value headers = tmpl::Value::List();  // the header records, newest first
  bool older = false;                         // a further page follows
  bool beyond = false;                        // empty: past the list's last page
};

// The list page that `query` asks for; never null.
std::shared_ptr<const ListedPages> ListedPagesFor(const model::PageQuery& query);

// The page `number` of the pages that match the full-text `expression` (of
// model::ParseSearch), best first; never null.
std::shared_ptr<const ListedPages> SearchedPagesFor(const std::string& expression, std::int64_t number);

// The front page's active tags (model::ActiveTags under the "finding" settings), made
// again after a change of the pages or tags and at least once a minute; never null.
struct ActiveTagList {
  std::vector<model::Tag> tags;
  tmpl::Value values = tmpl::Value::List();  // the tags' records, as TagValue makes them
};
std::shared_ptr<const ActiveTagList> ActiveTagsNow();

// A user's favourite tags (model::FavoriteTags), kept while no page, tag or favourite
// changes; never null. Empty when the database cannot be read.
struct FavoriteTagList {
  std::vector<model::Tag> tags;
  std::vector<std::string> ids;  // the tags' IDs, sorted
  tmpl::Value values = tmpl::Value::List();
};
std::shared_ptr<const FavoriteTagList> FavoriteTagsOf(const std::string& user);

// The enabled tag with this ID (as model::FindTag finds it, disabled ones hidden), kept
// like the lists; null when there is none, an error when the database fails.
util::Result<std::shared_ptr<const model::Tag>> ShownTagFor(std::string_view id);

// A page ready to show: its header record with the body rendered from Markdown.
struct ShownPage {
  std::string id;
  std::string author;
  std::string name;
  std::int64_t current = 0;
  tmpl::Value record;                  // the header's fields, "Current", "Body" (trusted HTML) and "Tags"
  std::string body_html;               // the rendered body, for feeds
  std::string markdown;                // the body as written
  std::vector<model::StoredTag> tags;  // beside the primary one, disabled ones too
};

// The page with this ID, null when there is none; an error when the database fails
// and the page was not kept from before.
util::Result<std::shared_ptr<const ShownPage>> ShownPageFor(std::string_view id);

// The record of a header as templates read it (the fields by their names, the dates as
// RFC 3339 text, and "PublishText", "EditText", "FictionalText" for people).
tmpl::Value HeaderValue(const model::Header& header);
tmpl::Value TagValue(const model::Tag& tag);

// "2026-01-04 08:49 UTC", or in the time's own zone "1887-03-14 09:30 +01:00".
std::string DisplayTime(const model::ZonedTime& time);

// Tests: forgets everything kept.
void ForgetCachedPages();

}  // namespace viewmodel
