#pragma once
// Search: "/?q=words" lists the pages whose name or text holds every word (and "a
// phrase" in quotes as a phrase), best first, paged like the front page, with the words
// kept in the search box.
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "router/auth/user.hpp"

namespace controllers {

// Answers the front page's request `req` that carries the search `words`.
bool AnswerSearch(http::ResponseWriter& w, http::Request& req, const router::auth::User* user,
                  std::string_view words);

}  // namespace controllers
