/*
 * Turns tags and headers into JSON objects whose keys keep the order written here, with dates as
 * RFC 3339 text.
 */
#include "model/header.hpp"

namespace model {

nlohmann::ordered_json ToJSON(const Tag& tag) {
  return {{"ID", tag.ID}, {"Type", tag.Type}, {"Name", tag.Name}};
}

nlohmann::ordered_json ToJSON(const Header& header) {
  nlohmann::ordered_json out;
  out["id"] = header.ID;
  out["name"] = header.Name;
  out["author"] = header.Author;
  out["category"] = header.Category;
  out["fictionalDate"] = FormatRFC3339(header.FictionalDate);
  out["publishDate"] = FormatRFC3339(header.PublishDate);
  out["editDate"] = FormatRFC3339(header.EditDate);
  out["dated"] = header.Dated;
  // Without a primary tag the key is still present, with null as its value.
  out["primaryTag"] = header.PrimaryTag ? ToJSON(*header.PrimaryTag) : nlohmann::ordered_json();
  return out;
}

}  // namespace model
