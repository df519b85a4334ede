// The tag API's reading of request bodies, which admins' scripts send from outside:
// the content type, the JSON reader's limits and the members of a tag. Input: one
// letter for the kind of write (C create, R replace, anything else patch), a line
// break, the Content-Type value, a line break, and the body.
// Invariants: a refusal is 400, 413 or 415 with a message that JSON can carry; an
// accepted body holds only UTF-8 text without NUL, with the members that its kind of
// write allows and requires; and against nlohmann's own reading of the same text the
// strict reader accepts only JSON, says "malformed JSON" only for text that is none,
// and reads an accepted text as the same value.
#include <string>

#include <nlohmann/json.hpp>

#include "controllers/json_body.hpp"
#include "controllers/tagscontroller.hpp"
#include "fuzz_support.hpp"

namespace {

using controllers::Refusal;
using controllers::TagChanges;
using controllers::TagWrite;

bool ValidUTF8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

void CheckText(const std::optional<std::string>& text, std::string_view input) {
  if (!text) return;
  FUZZ_CHECK(text->find('\0') == std::string::npos, input);
  FUZZ_CHECK(ValidUTF8(*text), input);
}

std::size_t Depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  return 0;
}

void CheckStrictReader(std::string_view body, std::string_view input) {
  const controllers::JSONLimits limits;
  auto strict = controllers::ParseJSONText(body, limits.max_depth);
  const bool json = nlohmann::json::accept(body.begin(), body.end());
  if (auto* refusal = std::get_if<Refusal>(&strict)) {
    FUZZ_CHECK(refusal->status == 400, input);
    if (refusal->message == "malformed JSON") FUZZ_CHECK(!json, input);
    return;
  }
  FUZZ_CHECK(json, input);
  const auto& value = std::get<nlohmann::json>(strict);
  FUZZ_CHECK(Depth(value) <= limits.max_depth, input);
  FUZZ_CHECK(value == nlohmann::json::parse(body.begin(), body.end()), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  std::string_view rest = input;
  const std::string_view kind = fuzz::TakeUntil(rest, '\n');
  const std::string_view content_type = fuzz::TakeUntil(rest, '\n');
  const TagWrite write = kind == "C" ? TagWrite::kCreate : kind == "R" ? TagWrite::kReplace : TagWrite::kPatch;

  http::Request req;
  req.method = "POST";
  req.header.Set("Content-Type", content_type);
  req.body = std::string(rest);
  auto read = controllers::ReadTagBody(req, write);

  if (auto* refusal = std::get_if<Refusal>(&read)) {
    FUZZ_CHECK(refusal->status == 400 || refusal->status == 413 || refusal->status == 415, input);
    FUZZ_CHECK(!refusal->message.empty() && ValidUTF8(refusal->message), input);
  } else {
    const TagChanges& changes = std::get<TagChanges>(read);
    for (const auto* text : {&changes.ID, &changes.Type, &changes.Name}) CheckText(*text, input);
    if (write != TagWrite::kPatch) FUZZ_CHECK(changes.Type && changes.Name, input);
    if (write == TagWrite::kCreate) FUZZ_CHECK(!changes.ID && !changes.Disabled, input);
  }
  CheckStrictReader(rest, input);
  return 0;
}
