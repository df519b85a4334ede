#pragma once
// One saved state of a page, kept for ever: who saved it, when, why, and the page's
// fields as that save left them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/tag.hpp"
#include "model/time.hpp"

namespace model {

struct Revision {
  std::string PageID;
  std::int64_t Number = 0;  // 1 for the page's first save
  std::string Author;       // who saved it (a `user` id)
  ZonedTime Saved;
  std::string Summary;                       // the writer's one line; may be empty
  std::optional<std::int64_t> RestoredFrom;  // set when a restore made it

  std::string Name;
  std::string Category;
  bool Dated = false;
  ZonedTime FictionalDate;          // meaningful when Dated
  std::shared_ptr<Tag> PrimaryTag;  // may be null
  std::string Body;                 // empty in lists of revisions
};

}  // namespace model
