/*
 * Writes a whole text answer, setting the header before the status and body.
 */
#include "router/response/text.hpp"

namespace router::response {

void Text(http::ResponseWriter& w, int status, std::string_view data) {
  w.Header().Set("Content-Type", kPlainText);
  w.WriteHeader(status);
  w.Write(data);
}

}  // namespace router::response
