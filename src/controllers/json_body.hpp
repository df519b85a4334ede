#pragma once
// JSON requests and answers of the API routes: strict reading of a request's body, and
// answers as "application/json; charset=utf-8" with errors as {"error": "<message>"}.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace controllers {

// Why a request cannot be served, as the status and the message of its answer.
struct Refusal {
  int status = 400;
  std::string message;
};

struct JSONLimits {
  std::size_t max_bytes = 64 << 10;  // a longer body: 413
  std::size_t max_depth = 32;        // of nested arrays and objects
};

// The request's body as one JSON value. Refused: a content type other than
// application/json (a charset other than UTF-8 included) with 415, a body over
// `limits.max_bytes` with 413, and with 400 a body that is no JSON text (or not UTF-8),
// nests arrays and objects deeper than `limits.max_depth`, names a member twice in one
// object, or holds a NUL character in a string or a member name.
std::variant<nlohmann::json, Refusal> ReadJSONBody(const http::Request& req, JSONLimits limits = {});

// The text check of ReadJSONBody alone.
std::variant<nlohmann::json, Refusal> ParseJSONText(std::string_view text, std::size_t max_depth);

// Writes `value` with `status`. API answers are never stored by caches.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// {"error": message} with `status`.
void WriteJSONError(http::ResponseWriter& w, int status, std::string_view message);
inline void WriteJSONError(http::ResponseWriter& w, const Refusal& refusal) {
  WriteJSONError(w, refusal.status, refusal.message);
}

}  // namespace controllers
