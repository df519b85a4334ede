#pragma once
// The tag API: the tags as JSON on a resource route at /api/tags. Anyone may list and
// read the tags that are not disabled; admins see every tag with its "Disabled" flag
// and may create, change, disable and delete tags.
#include <optional>
#include <string>
#include <variant>

#include "controllers/json_body.hpp"
#include "http/request.hpp"
#include "router/router.hpp"

namespace controllers {

inline constexpr std::string_view kTagsPath = "/api/tags";

// Holds the resource route at /api/tags; the program entry mounts it at "/".
extern router::Router TagsController;

void InitTagsController();

// What the body of a write asks of a tag; a member that it leaves out is absent.
struct TagChanges {
  std::optional<std::string> ID;
  std::optional<std::string> Type;
  std::optional<std::string> Name;
  std::optional<bool> Disabled;
};

// The kinds of write: POST (a new tag: "Type" and "Name"), PUT (both of them, and
// "Disabled" when it is to change), PATCH (any of the three).
enum class TagWrite { kCreate, kReplace, kPatch };

// The request body of a write, read with ReadJSONBody: an object of the members above,
// with "ID" only in a PUT or PATCH (where it must name the tag of the address).
std::variant<TagChanges, Refusal> ReadTagBody(const http::Request& req, TagWrite write);

}  // namespace controllers
