#pragma once
// Short answers that several controllers give.
#include <string_view>

#include "http/response_writer.hpp"

namespace controllers {

// 303 to `location`, not to be stored (it follows a form).
void SeeOther(http::ResponseWriter& w, std::string_view location);

// 405 with the methods that the address allows.
void MethodNotAllowed(http::ResponseWriter& w, std::string_view allow);

}  // namespace controllers
