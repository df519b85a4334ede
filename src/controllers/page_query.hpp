#pragma once
// The page number that a list's request asks for with "?page=N".
#include <cstdint>

#include "http/request.hpp"

namespace controllers {

// N of "page=N" when it is a whole number from 1; 1 otherwise (absent, malformed, 0).
std::int64_t PageNumberOf(const http::Request& req);

}  // namespace controllers
