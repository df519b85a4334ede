#pragma once
// application/x-www-form-urlencoded, as request bodies and query strings carry it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// Unreserved bytes (letters, digits, "-._~") stay, a space becomes "+", every other
// byte becomes %XX with upper-case digits.
std::string QueryEscape(std::string_view text);

// "key=value" pairs joined by "&", both sides escaped as QueryEscape does, in the map's
// (ascending byte) order of keys and each key's values in their order.
std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form);

}  // namespace util
