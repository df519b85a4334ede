#include "controllers/page_query.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace controllers {

std::int64_t PageNumberOf(const http::Request& req) {
  const std::string text = req.FormValue("page").value_or("");
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Numbers too large for the type ask for pages that no list has: the largest stands in.
  if (error == std::errc::result_out_of_range && !text.empty() && text[0] != '-') {
    return INT64_MAX;
  }
  if (error != std::errc() || end != text.data() + text.size() || number < 1) return 1;
  return number;
}

}  // namespace controllers
