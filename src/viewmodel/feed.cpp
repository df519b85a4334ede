/*
 * Builds Atom documents for lists of pages and keeps each finished one, with its entity tag, while
 * the page generation it was made in stays current. FeedFor looks under the source's key first; on
 * a miss Document reads the list, takes each page's rendered text from ShownPageFor and writes the
 * XML through Element and Link. The map of kept feeds is shared between threads under feeds_mutex,
 * but the reading and building run with no lock held.
 */
#include "viewmodel/feed.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "model/page_generation.hpp"
#include "model/time.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "viewmodel/page_cache.hpp"

namespace viewmodel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kMaxFeeds = 2048;
// Entries a feed holds, the newest pages of its list. Each carries its page's whole text,
// so a feed of ten is already several times the size of a list page.
constexpr std::size_t kEntries = 10;

struct Kept {
  std::uint64_t generation = 0;
  std::shared_ptr<const Feed> feed;
};

std::shared_mutex feeds_mutex;  // read by every poll, written once a generation
// Takes no lock itself: callers hold feeds_mutex, shared to look up and exclusive to change the
// map.
std::unordered_map<std::string, Kept>& Feeds() {
  static std::unordered_map<std::string, Kept> feeds;
  return feeds;
}

// Only `text` is escaped; `indent` and `name` go out as they are, so they must be valid markup
// already.
void Element(std::string& out, std::string_view indent, std::string_view name, std::string_view text) {
  out += indent;
  out += '<';
  out += name;
  out += '>';
  out += XMLEscape(text);
  out += "</";
  out += name;
  out += ">\n";
}

void Link(std::string& out, std::string_view indent, std::string_view rel, std::string_view type,
          const std::string& href) {
  out += indent;
  out += "<link rel=\"";
  out += rel;
  out += "\" type=\"";
  out += type;
  out += "\" href=\"";
  out += XMLEscape(href);
  out += "\"/>\n";
}

util::Result<std::string> Document(const FeedSource& source) {
  auto slice =
      source.empty ? util::Result<model::PageSlice>(model::PageSlice{}) : model::ListPages(source.query);
  if (!slice) return slice.error();
  if (slice->Headers.size() > kEntries) slice->Headers.resize(kEntries);
  // Stays as the feed's date when there are no entries, since Atom requires an updated element.
  std::string updated = "1970-01-01T00:00:00Z";
  model::ZonedTime newest{};
  for (const auto& header : slice->Headers) {
    // Compared by instant, not by written time: 10:00+02:00 is earlier than 09:00Z.
    if (header.EditDate.instant > newest.instant) {
      newest = header.EditDate;
      updated = model::FormatRFC3339(header.EditDate);
    }
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  Element(out, "  ", "title", source.title);
  Element(out, "  ", "id", source.base + source.self_path);
  Element(out, "  ", "updated", updated);
  Link(out, "  ", "self", "application/atom+xml", source.base + source.self_path);
  Link(out, "  ", "alternate", "text/html", source.base + source.html_path);
  for (const auto& header : slice->Headers) {
    auto shown = ShownPageFor(header.ID);
    // One failed read gives up the whole document, so a feed with entries missing is never kept.
    if (!shown) return shown.error();
    // Both the entry's link and its lasting id, so a different base makes readers see new entries.
    const std::string page = source.base + "/pages/" + header.ID;
    out += "  <entry>\n";
    Element(out, "    ", "title", header.Name);
    Link(out, "    ", "alternate", "text/html", page);
    Element(out, "    ", "id", page);
    out += "    <author>\n";
    Element(out, "      ", "name", header.Author);
    out += "    </author>\n";
    Element(out, "    ", "published", model::FormatRFC3339(header.PublishDate));
    Element(out, "    ", "updated", model::FormatRFC3339(header.EditDate));
    if (header.PrimaryTag) {
      out += "    <category term=\"" + XMLEscape(header.PrimaryTag->Name) + "\"/>\n";
    }
    out += "    <content type=\"html\">";
    // A page that went in between is shown without its text.
    if (*shown) out += XMLEscape((*shown)->body_html);
    out += "</content>\n  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace

std::string XMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
      continue;
    }
    // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters XML allows either.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
         static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      out += kReplacement;
      // With the loop's own step this passes all three bytes.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::shared_ptr<const Feed> FeedFor(const FeedSource& source) {
  // Read before the pages are: if the generation moves on during the build, the feed is filed
  // under the old one and the next poll makes it again.
  const std::uint64_t generation = model::PagesGeneration();
  std::shared_ptr<const Feed> kept;
  {
    std::shared_lock lock(feeds_mutex);
    auto found = Feeds().find(source.key);
    if (found != Feeds().end()) {
      if (found->second.generation == generation) return found->second.feed;
      kept = found->second.feed;
    }
  }
  auto document = Document(source);
  if (!document) {
    util::log::Limited("Feeds:", "Feeds: " + document.error().message);
    // The older feed, or null if there was none. Its entry keeps its old generation, so the next
    // poll tries again.
    return kept;
  }
  auto feed = std::make_shared<Feed>();
  // Hashed before the text is moved away below. Equal text gives an equal tag, so a rebuild that
  // changes nothing still matches what a reader holds.
  feed->etag = "\"" + util::Sha256Hex(*document).substr(0, 32) + "\"";
  feed->document = std::move(document).value();
  std::lock_guard lock(feeds_mutex);
  auto& feeds = Feeds();
  // Those of older generations go first; at the limit, all of them.
  if (feeds.size() >= kMaxFeeds) {
    std::erase_if(feeds, [&](const auto& entry) { return entry.second.generation != generation; });
    if (feeds.size() >= kMaxFeeds) feeds.clear();
  }
  // Threads that missed together each build and store a feed; the last one stored stays, and the
  // others live on through their callers' pointers.
  feeds[source.key] = Kept{generation, feed};
  return feed;
}

}  // namespace viewmodel
