#pragma once
#include <string_view>

#include "http/response_writer.hpp"

namespace router::response {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A plain-text answer: the content type, the status, then `data` as the body.
void Text(http::ResponseWriter& w, int status, std::string_view data);

}  // namespace router::response
