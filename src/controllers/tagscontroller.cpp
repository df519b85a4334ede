#include "controllers/tagscontroller.hpp"

#include "controllers/access.hpp"
#include "controllers/form_guard.hpp"
#include "model/header.hpp"
#include "model/page_generation.hpp"
#include "model/tag_table.hpp"
#include "util/log.hpp"

namespace controllers {

router::Router TagsController;

namespace {

using model::DisabledTags;
using router::auth::User;

constexpr std::string_view kNotFound = "tag not found";
constexpr std::string_view kLogKey = "Tag API:";

void StorageFailure(http::ResponseWriter& w, const util::Error& error) {
  util::log::Limited(kLogKey, std::string(kLogKey) + " " + error.message);
  WriteJSONError(w, 500, "the tags cannot be read or stored now; try again later");
}

// Lists of pages show the tags' names and leave disabled ones out: every instance makes
// them again. The write itself is done, so a failure here is only logged.
void TagsChanged() {
  if (auto failed = model::MarkPagesChanged()) {
    util::log::Limited(kLogKey, std::string(kLogKey) + " " + failed->message);
  }
}

// Readers other than admins never learn of disabled tags.
DisabledTags ShownTo(const User* user) {
  return IsAdmin(user) ? DisabledTags::kShown : DisabledTags::kHidden;
}

nlohmann::ordered_json TagJSON(const model::StoredTag& stored, const User* user) {
  return IsAdmin(user) ? model::ToAdminJSON(stored) : model::ToJSON(stored.tag);
}

// Why a write must be refused before its body is looked at: the role, then the
// anti-forgery checks.
std::optional<Refusal> WriteRefusal(const http::Request& req, const User* user) {
  switch (AdminRefusalStatus(user)) {
    case 0: break;
    case 401: return Refusal{401, "sign in as an admin to change tags"};
    default: return Refusal{403, "only admins may change tags"};
  }
  if (auto refusal = ScriptRefusal(req)) return Refusal{403, *refusal};
  return std::nullopt;
}

// Why a tag cannot be stored as it is: the tag operations' own check.
util::Status Invalid(const model::Tag& tag) { return tag.Validate(); }

// PUT, PATCH and DELETE name one tag; the collection itself takes GET and POST.
void CollectionMethodNotAllowed(http::ResponseWriter& w) {
  w.Header().Set("Allow", "GET, POST");
  WriteJSONError(w, 405, "name the tag: " + std::string(kTagsPath) + "/<id>");
}

void List(http::ResponseWriter& w, http::Request&, User* user) {
  auto tags = model::ListTags(ShownTo(user));
  if (!tags.ok()) return StorageFailure(w, tags.error());
  auto list = nlohmann::ordered_json::array();
  for (const auto& stored : *tags) list.push_back(TagJSON(stored, user));
  WriteJSON(w, 200, list);
}

void Get(http::ResponseWriter& w, http::Request&, std::string_view id, User* user) {
  auto found = model::FindTag(id, ShownTo(user));
  if (!found.ok()) return StorageFailure(w, found.error());
  if (!found->has_value()) return WriteJSONError(w, 404, kNotFound);
  WriteJSON(w, 200, TagJSON(**found, user));
}

void Create(http::ResponseWriter& w, http::Request& req, User* user) {
  if (auto refusal = WriteRefusal(req, user)) return WriteJSONError(w, *refusal);
  auto body = ReadTagBody(req, TagWrite::kCreate);
  if (auto* refusal = std::get_if<Refusal>(&body)) return WriteJSONError(w, *refusal);
  const TagChanges& changes = std::get<TagChanges>(body);
  model::Tag tag{"", *changes.Type, *changes.Name};
  if (auto invalid = Invalid(tag)) return WriteJSONError(w, 400, invalid->message);
  if (auto failed = tag.Insert()) return StorageFailure(w, *failed);
  TagsChanged();
  w.Header().Set("Location", std::string(kTagsPath) + "/" + tag.ID);
  WriteJSON(w, 201, model::ToAdminJSON({tag, false}));
}

void Update(http::ResponseWriter& w, http::Request& req, std::string_view id, User* user) {
  if (auto refusal = WriteRefusal(req, user)) return WriteJSONError(w, *refusal);
  if (id.empty()) return CollectionMethodNotAllowed(w);
  auto body = ReadTagBody(req, req.method == "PUT" ? TagWrite::kReplace : TagWrite::kPatch);
  if (auto* refusal = std::get_if<Refusal>(&body)) return WriteJSONError(w, *refusal);
  const TagChanges& changes = std::get<TagChanges>(body);
  if (changes.ID && *changes.ID != id)
    return WriteJSONError(w, 400, "the body's ID is not the ID in the address");

  auto found = model::FindTag(id, DisabledTags::kShown);
  if (!found.ok()) return StorageFailure(w, found.error());
  if (!found->has_value()) return WriteJSONError(w, 404, kNotFound);
  const model::StoredTag& before = **found;

  // A change of the flag alone leaves the type and name as they are stored, whatever
  // they hold.
  if (changes.Type || changes.Name) {
    model::Tag tag = before.tag;
    if (changes.Type) tag.Type = *changes.Type;
    if (changes.Name) tag.Name = *changes.Name;
    if (auto invalid = Invalid(tag)) return WriteJSONError(w, 400, invalid->message);
    if (auto failed = tag.Update()) return StorageFailure(w, *failed);
  }
  if (changes.Disabled && *changes.Disabled != before.Disabled) {
    if (auto failed = model::SetTagDisabled(before.tag.ID, *changes.Disabled))
      return StorageFailure(w, *failed);
  }
  TagsChanged();
  // Read back: what is stored now, or nothing when a delete came in between.
  auto after = model::FindTag(before.tag.ID, DisabledTags::kShown);
  if (!after.ok()) return StorageFailure(w, after.error());
  if (!after->has_value()) return WriteJSONError(w, 404, kNotFound);
  WriteJSON(w, 200, model::ToAdminJSON(**after));
}

void Delete(http::ResponseWriter& w, http::Request& req, std::string_view id, User* user) {
  if (auto refusal = WriteRefusal(req, user)) return WriteJSONError(w, *refusal);
  if (id.empty()) return CollectionMethodNotAllowed(w);
  model::Tag tag{std::string(id), "", ""};
  if (auto failed = tag.Delete()) {
    if (failed->message == kNotFound) return WriteJSONError(w, 404, kNotFound);
    return StorageFailure(w, *failed);
  }
  TagsChanged();
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(204);
}

std::optional<Refusal> TakeText(const nlohmann::json& member, std::string_view name,
                                std::optional<std::string>& into) {
  if (!member.is_string()) return Refusal{400, "\"" + std::string(name) + "\" must be a string"};
  into = member.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::variant<TagChanges, Refusal> ReadTagBody(const http::Request& req, TagWrite write) {
  auto body = ReadJSONBody(req);
  if (auto* refusal = std::get_if<Refusal>(&body)) return *refusal;
  const nlohmann::json& value = std::get<nlohmann::json>(body);
  if (!value.is_object()) return Refusal{400, "the body must be a JSON object"};

  TagChanges changes;
  for (const auto& [name, member] : value.items()) {
    std::optional<Refusal> refusal;
    if (name == "Type") {
      refusal = TakeText(member, name, changes.Type);
    } else if (name == "Name") {
      refusal = TakeText(member, name, changes.Name);
    } else if (name == "ID") {
      if (write == TagWrite::kCreate)
        return Refusal{400, "the server chooses a new tag's ID; leave \"ID\" out"};
      refusal = TakeText(member, name, changes.ID);
    } else if (name == "Disabled") {
      if (write == TagWrite::kCreate) return Refusal{400, "a new tag starts enabled; leave \"Disabled\" out"};
      if (!member.is_boolean()) return Refusal{400, "\"Disabled\" must be true or false"};
      changes.Disabled = member.get<bool>();
    } else {
      return Refusal{400, "unknown member \"" + name + "\""};
    }
    if (refusal) return *refusal;
  }
  if (write != TagWrite::kPatch) {
    if (!changes.Type) return Refusal{400, "\"Type\" is missing"};
    if (!changes.Name) return Refusal{400, "\"Name\" is missing"};
  }
  return changes;
}

void InitTagsController() {
  auto tags = router::NewResource(List, Create, Get, Update, Delete);
  // Without a user a write is answered 401 before its handler runs.
  tags->PrivateWrite = true;
  TagsController.Route(std::string(kTagsPath), std::move(tags));
}

}  // namespace controllers
