#pragma once
// The summary record of one page of the archive.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "model/tag.hpp"
#include "model/time.hpp"

namespace model {

struct Header {
  std::string ID;
  std::string Name;
  std::string Author;
  std::string Category;
  ZonedTime FictionalDate;
  ZonedTime PublishDate;
  ZonedTime EditDate;
  bool Dated = false;
  std::shared_ptr<Tag> PrimaryTag;  // may be null
};

nlohmann::ordered_json ToJSON(const Tag& tag);
nlohmann::ordered_json ToJSON(const Header& header);

}  // namespace model
