#pragma once
// Atom 1.0 documents (RFC 4287) of the ten newest pages of a list: each entry with its
// title, link, author, publish and edit times and the rendered body as escaped HTML.
// A feed is made once while no page changes and then handed out with its entity tag,
// so that a reader that polls costs one comparison.
#include <memory>
#include <string>
#include <string_view>

#include "model/page_store.hpp"

namespace viewmodel {

struct Feed {
  std::string document;  // the XML text
  std::string etag;      // a strong entity tag of the text, quotes included
};

struct FeedSource {
  std::string key;         // what identifies the feed among all (its list and addresses)
  model::PageQuery query;  // its pages: the first page of this list
  bool empty = false;      // no pages at all (a reader without favourite tags)
  std::string title;       // the feed's title
  std::string base;        // "http://host" that the addresses below are relative to; may be empty
  std::string self_path;   // the feed's own address
  std::string html_path;   // the page that lists the same pages
};

// The feed of `source`; null when the database could not be read and nothing is kept.
std::shared_ptr<const Feed> FeedFor(const FeedSource& source);

// Text for XML character data and attribute values: the five special characters as
// references, and characters that XML 1.0 does not allow replaced by U+FFFD.
std::string XMLEscape(std::string_view text);

}  // namespace viewmodel
