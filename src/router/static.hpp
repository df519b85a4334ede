#pragma once
// Serves the files of one folder under a prefix. Refuses any remaining path holding
// "..", declines missing entries and directories, and serves the rest through the
// HTTP layer's file responder.
#include <string>
#include <string_view>

#include "http/file_responder.hpp"
#include "router/route.hpp"

namespace router {

class Static : public Route {
 public:
  // `path` is absolute or relative to the working directory; empty means the
  // working directory itself.
  explicit Static(std::string path, http::FileOptions options = {})
      : path_(std::move(path)), options_(std::move(options)) {}

  bool Handle(std::string_view urlPath, http::ResponseWriter& w, http::Request& req,
              auth::User* user) override;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  http::FileOptions options_;
};

}  // namespace router
