#include "viewmodel/page_cache.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "model/clock.hpp"
#include "model/page_generation.hpp"
#include "model/reader_tags.hpp"
#include "model/tag_table.hpp"
#include "server/server.hpp"
#include "template/markdown.hpp"
#include "util/log.hpp"
#include "util/recent_values.hpp"

namespace viewmodel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRetryAfterFailure = std::chrono::seconds(1);
constexpr std::string_view kLogKey = "Pages:";

// Whether any read of the pages has succeeded in this process. Until one has, a failure
// is not logged: a site whose database is down from the start logs nothing for its
// front page, as it did before it listed pages; every other use of the database says so.
std::atomic<bool> database_reached{false};

void NoteFailure(const util::Error& error) {
  if (database_reached.load(std::memory_order_relaxed)) {
    util::log::Limited(kLogKey, std::string(kLogKey) + " " + error.message);
  }
}

// The same value behind a count of this thread's own. Every copy of a shared_ptr writes
// its count; when all the cores copy one pointer for every request, that count is a cache
// line they take from one another.
template <class V>
std::shared_ptr<const V> OwnedByThisThread(std::shared_ptr<const V> value) {
  if (!value) return value;
  const V* object = value.get();
  return std::shared_ptr<const V>(std::make_shared<std::shared_ptr<const V>>(std::move(value)), object);
}

// Values kept under a key while the generation they were made in is current, at most
// `max_entries` of them and values of `max_cost` bytes together; the ones of older
// generations go first, then the ones used longest ago. Each thread also remembers the
// few it found current last, and hands those out while the generation holds without
// taking the cache's lock.
template <class V>
class GenerationCache {
 public:
  GenerationCache(std::size_t max_entries, std::size_t max_cost)
      : max_entries_(max_entries), max_cost_(max_cost) {}

  struct Found {
    std::shared_ptr<const V> value;  // null when nothing is kept
    bool fresh = false;              // kept for `generation`, or a failure's stand-in for now
  };

  Found Find(const std::string& key, std::uint64_t generation, Clock::time_point now) {
    const std::uint64_t cleared = cleared_.load(std::memory_order_acquire);
    if (const Recent* recent = ThisThread().Find(key); recent != nullptr && recent->owner == this &&
                                                       recent->generation == generation &&
                                                       recent->cleared == cleared) {
      return {recent->value, true};
    }
    std::shared_ptr<const V> current;
    std::size_t cost = 0;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(key);
      if (found == entries_.end()) return {};
      Entry& entry = found->second;
      entry.last_use = ++uses_;
      if (entry.failed) return {entry.value, now < entry.retry_at};
      if (entry.generation != generation) return {entry.value, false};
      current = entry.value;
      cost = entry.cost;
    }
    return {Remember(key, generation, cleared, std::move(current), cost), true};
  }

  void Keep(const std::string& key, std::uint64_t generation, std::shared_ptr<const V> value,
            std::size_t cost) {
    const std::uint64_t cleared = cleared_.load(std::memory_order_acquire);
    {
      std::lock_guard lock(mutex_);
      Entry& entry = entries_[key];
      cost_ = cost_ - entry.cost + cost;
      entry = Entry{generation, value, {}, false, cost, ++uses_};
      Trim(generation);
    }
    Remember(key, generation, cleared, std::move(value), cost);
  }

  // The database failed: `value` stands in until the retry time.
  void KeepAfterFailure(const std::string& key, std::shared_ptr<const V> value, std::size_t cost,
                        Clock::time_point retry_at) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[key];
    cost_ = cost_ - entry.cost + cost;
    entry = Entry{entry.generation, std::move(value), retry_at, true, cost, ++uses_};
    Trim(entry.generation);
  }

  void Clear() {
    std::lock_guard lock(mutex_);
    cleared_.fetch_add(1, std::memory_order_acq_rel);
    entries_.clear();
    cost_ = 0;
  }

 private:
  // What a thread found current lately, so that the next request for it takes no lock.
  // Only small values: what threads remember is not in the cache's bounds.
  static constexpr std::size_t kMaxRecentCost = std::size_t{32} << 10;
  struct Recent {
    const GenerationCache* owner = nullptr;
    std::uint64_t generation = 0;
    std::uint64_t cleared = 0;  // cleared_ when found
    std::shared_ptr<const V> value;
  };

  static util::RecentValues<std::string, Recent, 4>& ThisThread() {
    thread_local util::RecentValues<std::string, Recent, 4> recent;
    return recent;
  }

  // The value as this thread is to hand it out.
  std::shared_ptr<const V> Remember(const std::string& key, std::uint64_t generation,
                                    std::uint64_t cleared, std::shared_ptr<const V> value,
                                    std::size_t cost) {
    if (cost > kMaxRecentCost) return value;
    auto own = OwnedByThisThread(std::move(value));
    ThisThread().Keep(key, Recent{this, generation, cleared, own});
    return own;
  }

  struct Entry {
    std::uint64_t generation = 0;
    std::shared_ptr<const V> value;
    Clock::time_point retry_at{};
    bool failed = false;
    std::size_t cost = 0;
    std::uint64_t last_use = 0;
  };

  void Trim(std::uint64_t generation) {
    while (entries_.size() > max_entries_ || cost_ > max_cost_) {
      auto victim = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const bool old = it->second.generation != generation,
                   victim_old = victim->second.generation != generation;
        if (old != victim_old ? old : it->second.last_use < victim->second.last_use) victim = it;
      }
      cost_ -= victim->second.cost;
      entries_.erase(victim);
    }
  }

  const std::size_t max_entries_;
  const std::size_t max_cost_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t cost_ = 0;
  std::uint64_t uses_ = 0;
  std::atomic<std::uint64_t> cleared_{0};  // Clear calls, for what threads remember
};

GenerationCache<ListedPages>& Lists() {
  static GenerationCache<ListedPages> cache(1024, std::size_t{16} << 20);
  return cache;
}

GenerationCache<ShownPage>& Pages() {
  static GenerationCache<ShownPage> cache(512, std::size_t{64} << 20);
  return cache;
}

std::string ListKey(const model::PageQuery& query) {
  std::string key = query.Category;
  key += '\0';
  key += query.Author;
  key += '\0';
  key += std::to_string(query.Number);
  if (!query.Tag.empty() || !query.AnyTags.empty()) {
    key += '\0';
    key += 't';
    key += query.Tag;
    for (const auto& tag : query.AnyTags) {
      key += '\0';
      key += tag;
    }
  }
  return key;
}

std::shared_ptr<const ListedPages> MakeList(const model::PageQuery& query, const model::PageSlice& slice) {
  auto listed = std::make_shared<ListedPages>();
  listed->query = query;
  for (const auto& header : slice.Headers) listed->headers.Append(HeaderValue(header));
  listed->older = slice.Older;
  listed->beyond = slice.Beyond;
  return listed;
}

std::size_t ListCost(const model::PageSlice& slice) {
  std::size_t cost = 256;
  for (const auto& h : slice.Headers) cost += 256 + h.Name.size() + h.Author.size() + h.Category.size();
  return cost;
}

}  // namespace

std::string DisplayTime(const model::ZonedTime& time) {
  // The RFC 3339 text holds the fields in their zone: "1887-03-14T09:30:00.25+01:00".
  const std::string text = model::FormatRFC3339(time);
  std::string shown = text.substr(0, 10) + " " + text.substr(11, 5);
  if (time.offset.count() == 0) return shown + " UTC";
  return shown + " " + text.substr(text.size() - 6);
}

tmpl::Value TagValue(const model::Tag& tag) {
  return tmpl::Value::Record(3).Set("ID", tag.ID).Set("Type", tag.Type).Set("Name", tag.Name);
}

tmpl::Value HeaderValue(const model::Header& h) {
  return tmpl::Value::Record(12)
      .Set("ID", h.ID)
      .Set("Name", h.Name)
      .Set("Author", h.Author)
      .Set("Category", h.Category)
      .Set("FictionalDate", model::FormatRFC3339(h.FictionalDate))
      .Set("PublishDate", model::FormatRFC3339(h.PublishDate))
      .Set("EditDate", model::FormatRFC3339(h.EditDate))
      .Set("Dated", h.Dated)
      .Set("PrimaryTag", h.PrimaryTag ? TagValue(*h.PrimaryTag) : tmpl::Value())
      .Set("FictionalText", h.Dated ? tmpl::Value(DisplayTime(h.FictionalDate)) : tmpl::Value(""))
      .Set("PublishText", DisplayTime(h.PublishDate))
      .Set("EditText", DisplayTime(h.EditDate));
}

namespace {

// The list under `key` as kept, or made by `read` and kept.
template <class Read>
std::shared_ptr<const ListedPages> CachedList(const std::string& key, const model::PageQuery& query,
                                              Read read) {
  const std::uint64_t generation = model::PagesGeneration();
  const auto now = Clock::now();
  auto found = Lists().Find(key, generation, now);
  if (found.fresh) return found.value;

  auto slice = read();
  if (slice) {
    database_reached.store(true, std::memory_order_relaxed);
    auto listed = MakeList(query, *slice);
    Lists().Keep(key, generation, listed, ListCost(*slice));
    return listed;
  }
  NoteFailure(slice.error());
  std::shared_ptr<const ListedPages> stand_in = found.value ? found.value : MakeList(query, {});
  Lists().KeepAfterFailure(key, stand_in, 256, now + kRetryAfterFailure);
  return stand_in;
}

}  // namespace

std::shared_ptr<const ListedPages> ListedPagesFor(const model::PageQuery& query) {
  return CachedList(ListKey(query), query, [&] { return model::ListPages(query); });
}

std::shared_ptr<const ListedPages> SearchedPagesFor(const std::string& expression, std::int64_t number) {
  model::PageQuery query;
  query.Number = number;
  // A key no list of ListKey has: those begin with a category, which holds no control.
  std::string key = "\x01search";
  ((key += '\0') += std::to_string(number)) += '\0';
  key += expression;
  return CachedList(key, query, [&] { return model::SearchPages(expression, number); });
}

std::shared_ptr<const ActiveTagList> ActiveTagsNow() {
  struct Kept {
    std::mutex mutex;
    std::shared_ptr<const ActiveTagList> list = std::make_shared<ActiveTagList>();
    std::uint64_t generation = 0;
    std::int64_t made_at = 0;  // model::NowMicroseconds when made
    Clock::time_point retry_at{};
    bool made = false;
    bool refreshing = false;  // a request is reading them afresh
  };
  static Kept kept;
  // What this thread found current last: while it is, no lock is taken.
  struct Recent {
    std::shared_ptr<const ActiveTagList> list;
    std::uint64_t generation = 0;
    std::int64_t made_at = 0;
  };
  thread_local Recent recent;
  constexpr std::int64_t kMinute = 60'000'000;
  const std::uint64_t generation = model::PagesGeneration();
  const std::int64_t now = model::NowMicroseconds();
  const auto is_current = [&](std::uint64_t made_in, std::int64_t made_at) {
    return made_in == generation && now >= made_at && now - made_at < kMinute;
  };
  if (recent.list && is_current(recent.generation, recent.made_at)) return recent.list;
  const auto steady = Clock::now();
  {
    std::lock_guard lock(kept.mutex);
    if (kept.made && is_current(kept.generation, kept.made_at)) {
      recent = Recent{OwnedByThisThread(kept.list), kept.generation, kept.made_at};
      return recent.list;
    }
    // While one request reads them afresh (a grouping of the recent pages' tags, which
    // takes a while on a large archive), the others show what was made before.
    if (steady < kept.retry_at || (kept.refreshing && kept.made)) return kept.list;
    kept.refreshing = true;
  }
  const auto& settings = server::Main.Config.Finding;
  model::ActiveTagRule rule;
  if (settings.ActiveTagDays > 0) rule.days = settings.ActiveTagDays;
  if (settings.ActiveTagLimit > 0) rule.limit = settings.ActiveTagLimit;
  auto tags = model::ActiveTags(now, rule);
  std::lock_guard lock(kept.mutex);
  kept.refreshing = false;
  if (!tags) {
    NoteFailure(tags.error());
    kept.retry_at = steady + kRetryAfterFailure;
    return kept.list;
  }
  database_reached.store(true, std::memory_order_relaxed);
  auto list = std::make_shared<ActiveTagList>();
  for (const auto& tag : *tags) list->values.Append(TagValue(tag));
  list->tags = std::move(tags).value();
  kept.list = std::move(list);
  kept.generation = generation;
  kept.made_at = now;
  kept.made = true;
  kept.retry_at = {};
  return kept.list;
}

util::Result<std::shared_ptr<const model::Tag>> ShownTagFor(std::string_view id) {
  // Kept as found, "none" included, so that an unknown tag costs no query either.
  static GenerationCache<std::optional<model::Tag>> cache(4096, std::size_t{4} << 20);
  const std::uint64_t generation = model::PagesGeneration();
  const auto now = Clock::now();
  const std::string key(id);
  auto found = cache.Find(key, generation, now);
  if (!found.fresh || !found.value) {
    auto read = model::FindTag(id, model::DisabledTags::kHidden);
    if (!read) {
      NoteFailure(read.error());
      if (!found.value) return read.error();
      cache.KeepAfterFailure(key, found.value, 256, now + kRetryAfterFailure);
    } else {
      database_reached.store(true, std::memory_order_relaxed);
      std::optional<model::Tag> tag;
      if (*read) tag = (*read)->tag;
      found.value = std::make_shared<const std::optional<model::Tag>>(std::move(tag));
      cache.Keep(key, generation, found.value, 256 + key.size());
    }
  }
  if (!*found.value) return std::shared_ptr<const model::Tag>();
  // Shares the kept value's life.
  return std::shared_ptr<const model::Tag>(found.value, &**found.value);
}

std::shared_ptr<const FavoriteTagList> FavoriteTagsOf(const std::string& user) {
  static GenerationCache<FavoriteTagList> cache(4096, std::size_t{8} << 20);
  const std::uint64_t generation = model::PagesGeneration();
  const auto now = Clock::now();
  auto found = cache.Find(user, generation, now);
  if (found.fresh) return found.value;
  auto tags = model::FavoriteTags(user);
  if (!tags) {
    NoteFailure(tags.error());
    auto stand_in = found.value ? found.value : std::make_shared<const FavoriteTagList>();
    cache.KeepAfterFailure(user, stand_in, 256, now + kRetryAfterFailure);
    return stand_in;
  }
  database_reached.store(true, std::memory_order_relaxed);
  auto list = std::make_shared<FavoriteTagList>();
  std::size_t cost = 256 + user.size();
  for (const auto& tag : *tags) {
    list->values.Append(TagValue(tag));
    list->ids.push_back(tag.ID);
    cost += 128 + tag.Name.size();
  }
  std::sort(list->ids.begin(), list->ids.end());
  list->tags = std::move(tags).value();
  cache.Keep(user, generation, list, cost);
  return list;
}

namespace {

// The header record of `page`, its tags (enabled ones) beside the primary one under "Tags".
tmpl::Value ShownRecord(const model::Page& p) {
  tmpl::Value tags = tmpl::Value::List();
  for (const auto& stored : p.Tags) {
    if (!stored.Disabled) tags.Append(TagValue(stored.tag));
  }
  tmpl::Value record = HeaderValue(p.header);
  record.Set("Tags", tags);
  return record;
}

}  // namespace

util::Result<std::shared_ptr<const ShownPage>> ShownPageFor(std::string_view id) {
  if (!model::IsPageID(id)) return std::shared_ptr<const ShownPage>();
  const std::uint64_t generation = model::PagesGeneration();
  const auto now = Clock::now();
  const std::string key(id);
  auto found = Pages().Find(key, generation, now);
  if (found.fresh) return found.value;

  auto page = model::FindPage(id);
  if (!page) {
    NoteFailure(page.error());
    if (!found.value) return page.error();
    Pages().KeepAfterFailure(key, found.value, found.value->name.size() + 256, now + kRetryAfterFailure);
    return found.value;
  }
  database_reached.store(true, std::memory_order_relaxed);
  if (!*page) return std::shared_ptr<const ShownPage>();
  const model::Page& p = **page;
  std::string html = tmpl::MarkdownToHTML(p.Body);
  const std::size_t cost = 512 + 2 * (p.Body.size() + html.size());
  auto shown = std::make_shared<ShownPage>();
  shown->id = p.header.ID;
  shown->author = p.header.Author;
  shown->name = p.header.Name;
  shown->current = p.Current;
  shown->record = ShownRecord(p);
  shown->record.Set("Current", p.Current).Set("Body", tmpl::Value::TrustedHTML(html));
  shown->body_html = std::move(html);
  shown->markdown = p.Body;
  shown->tags = p.Tags;
  Pages().Keep(key, generation, shown, cost);
  return std::shared_ptr<const ShownPage>(std::move(shown));
}

void ForgetCachedPages() {
  Lists().Clear();
  Pages().Clear();
}

}  // namespace viewmodel
