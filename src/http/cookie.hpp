#pragma once
// The value of a Set-Cookie response header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<std::int64_t> max_age;  // seconds; 0 tells the browser to drop the cookie
  bool http_only = true;
  std::string same_site = "Lax";  // "Strict", "Lax", or empty for none
  bool secure = false;
};

// "name=value; Path=/; Max-Age=N; HttpOnly; SameSite=Lax; Secure", the attributes that
// are set, in that order.
std::string FormatSetCookie(const SetCookie& cookie);

}  // namespace http
