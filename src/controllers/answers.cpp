/*
 * Writes short, complete answers, setting the headers before the status, because a header set
 * after the status would be too late.
 */
#include "controllers/answers.hpp"

#include "router/response/text.hpp"

namespace controllers {

void SeeOther(http::ResponseWriter& w, std::string_view location) {
  w.Header().Set("Location", location);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

void MethodNotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  router::response::Text(w, 405, "Method Not Allowed");
}

}  // namespace controllers
