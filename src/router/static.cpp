#include "router/static.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "http/file_responder.hpp"
#include "router/response/text.hpp"
#include "router/router.hpp"
#include "util/path.hpp"

namespace router {

bool Static::Handle(std::string_view urlPath, http::ResponseWriter& w, http::Request& req,
                    auth::User* /*user*/) {
  std::string_view subpath = req.path;
  subpath.remove_prefix(std::min(urlPath.size(), subpath.size()));
  if (subpath.starts_with('/')) subpath.remove_prefix(1);

  // A plain substring test, run before the file system is touched: a name such as
  // a..b.txt is refused as well as a step up.
  if (subpath.find("..") != std::string_view::npos) {
    response::Text(w, 403, "No .. in paths allowed");
    return true;
  }

  std::string joined = util::path::Join(path_, subpath);
  if (joined.empty()) joined.push_back('.');  // an empty folder setting and the prefix alone
  // A NUL would end the name early at the system call: no entry has such a name.
  if (joined.find('\0') != std::string::npos) return false;

  return http::ServeFileIfPresent(w, req, joined, options_);
}

void Router::Static(std::string mount, std::string filePath, http::FileOptions options) {
  Route(std::move(mount), std::make_shared<router::Static>(std::move(filePath), std::move(options)));
}

}  // namespace router
