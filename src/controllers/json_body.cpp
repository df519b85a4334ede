/*
 * Turns a request's body into one checked JSON value and writes JSON answers. ReadJSONBody tests
 * the content type, then the size, and passes the text to ParseJSONText, where the library's SAX
 * parser drives a StrictBuilder. The builder assembles the value event by event and stops the
 * parser by returning false, keeping the reason for the Refusal that the caller gets. Answers,
 * errors included, go out through WriteJSON and so share its headers.
 */
#include "controllers/json_body.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "util/ascii.hpp"

namespace controllers {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kJSONType = "application/json";

// True for "application/json", with parameters, of which a charset must be UTF-8.
bool IsJSONContentType(std::string_view value) {
  auto semicolon = value.find(';');
  if (!util::ascii::EqualsIgnoreCase(util::ascii::TrimOWS(value.substr(0, semicolon)), kJSONType))
    return false;
  // Each round cuts off the text up to the last semicolon found and looks for the next one before
  // any "continue", so a skipped parameter cannot stall the loop. In "application/json; v=1;
  // charset=latin1" the first round ignores "v=1" and the second returns false.
  while (semicolon != std::string_view::npos) {
    value.remove_prefix(semicolon + 1);
    semicolon = value.find(';');
    const std::string_view parameter = util::ascii::TrimOWS(value.substr(0, semicolon));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!util::ascii::EqualsIgnoreCase(util::ascii::TrimOWS(parameter.substr(0, equals)), "charset"))
      continue;
    std::string_view charset = util::ascii::TrimOWS(parameter.substr(equals + 1));
    // The size test keeps a lone quote from counting as a pair, which would make size() - 2 wrap
    // around.
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
      charset = charset.substr(1, charset.size() - 2);
    }
    if (!util::ascii::EqualsIgnoreCase(charset, "utf-8")) return false;
  }
  return true;
}

// Builds the value as the reader hands its pieces over, refusing what the JSON reader
// itself lets through: deep nesting, repeated member names, NUL in strings.
class StrictBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  Json& root() { return root_; }
  const std::optional<std::string>& refusal() const { return refusal_; }

  bool null() override { return Put(nullptr); }
  bool boolean(bool value) override { return Put(value); }
  bool number_integer(number_integer_t value) override { return Put(value); }
  bool number_unsigned(number_unsigned_t value) override { return Put(value); }
  bool number_float(number_float_t value, const string_t&) override { return Put(value); }
  bool string(string_t& value) override {
    if (value.find('\0') != string_t::npos) return Refuse("strings must not hold NUL characters");
    return Put(std::move(value));
  }
  bool binary(binary_t&) override { return Refuse("malformed JSON"); }  // not produced by JSON text

  bool start_object(std::size_t) override { return Open(Json::object()); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (name.find('\0') != string_t::npos) return Refuse("member names must not hold NUL characters");
    Json& object = *open_.back();
    if (object.contains(name)) return Refuse("an object names a member twice");
    // The member is created as null at once, which lets contains() see a repeated name, and the
    // next value event fills it. One pointer serves all levels, because a value directly follows
    // its name: a nested object is already placed before its own first name replaces member_.
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Refuse("malformed JSON");
  }

 private:
  // Places a finished value: the whole text, the next item of an array, or the member
  // whose name came last. Returns where it now lives.
  Json* Place(Json value) {
    // With no container open, the value is the whole text.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool Put(Json value) {
    Place(std::move(value));
    return true;
  }
  // Only the innermost open container grows, so the pointers to the outer ones stay valid.
  bool Open(Json container) {
    // open_ holds one entry per open container. With max_depth 2, "[[1]]" passes, and the third
    // "[" of "[[[1]]]" is refused.
    if (open_.size() >= max_depth_) return Refuse("JSON nested too deeply");
    // The container is placed while still empty and filled through this pointer, so Close has
    // nothing to copy and only drops the entry.
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  bool Refuse(std::string why) {
    if (!refusal_) refusal_ = std::move(why);
    return false;
  }

  std::size_t max_depth_;
  Json root_;
  // The open containers, outermost first, as pointers into root_. The builder must therefore not
  // be copied or moved during a parse.
  std::vector<Json*> open_;
  // Where the value of the last name read goes; null until the first name.
  Json* member_ = nullptr;
  std::optional<std::string> refusal_;
};

}  // namespace

std::variant<Json, Refusal> ParseJSONText(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  bool parsed = false;
  try {
    // The parser also demands the end of the text after the value, so "{} x" is malformed.
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    parsed = false;
  }
  // The fallback message covers a parse that ended in an exception before the builder had noted a
  // reason.
  if (!parsed) return Refusal{400, builder.refusal().value_or("malformed JSON")};
  return std::move(builder.root());
}

std::variant<Json, Refusal> ReadJSONBody(const http::Request& req, JSONLimits limits) {
  // The type is tested first, so a long body of the wrong type gets 415, not 413. A missing
  // Content-Type is read as empty and refused too.
  if (!IsJSONContentType(req.header.Get("Content-Type").value_or(""))) {
    return Refusal{415, "the body must be application/json"};
  }
  // A body of exactly max_bytes is accepted: by default 65536 bytes pass and 65537 do not.
  if (req.body.size() > limits.max_bytes) {
    return Refusal{413, "the body is longer than " + std::to_string(limits.max_bytes) + " bytes"};
  }
  return ParseJSONText(req.body, limits.max_depth);
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The headers above must be set before this call sends the status.
  w.WriteHeader(status);
  // Compact output with non-ASCII text left as UTF-8. Invalid UTF-8 becomes the replacement
  // character; the default handler would throw here, after the status was written.
  w.Write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  // The inner braces form a name and value pair, which the library reads as an object with one
  // member.
  WriteJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

}  // namespace controllers
