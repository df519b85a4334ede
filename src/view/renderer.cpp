/*
 * Keeps parsed template sets in a table by page name and runs them against a view model, into a
 * response or into a string. InitRoot comes first, directly or through InitAt, because it empties
 * the table and sets the root path under which registration finds its files. Rendering then only
 * looks a set up and executes its "base" template, through a gzip writer when the page options and
 * the request both allow it.
 */
#include "view/renderer.hpp"

#include <map>
#include <memory>

#include "http/gzip_writer.hpp"
#include "router/response/text.hpp"
#include "template/set.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/wd.hpp"

namespace view {
namespace {

std::string wd;
std::string rootPath;
// Filled during start-up and read without a lock afterwards; sets are never moved.
std::map<std::string, std::unique_ptr<tmpl::Set>, std::less<>> cache;
// Read without a lock by the response-writing functions, so it must be set before threads start
// serving. A gzip_level of zero or less turns off compression and the Vary header.
PageOptions page_options;

constexpr std::string_view kDefaultPolicy =
    "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";

// Passes template output straight into the response.
class ResponseSink : public tmpl::Sink {
 public:
  explicit ResponseSink(http::ResponseWriter& w) : w_(w) {}
  bool Write(std::string_view data) override { return w_.Write(data); }
  bool WriteBuffer(tmpl::Output& data) override { return w_.WriteBuffer(data); }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

void Init() { InitAt(util::WorkingDirectory()); }

void InitRoot(std::string_view working_directory) {
  wd = std::string(working_directory);
  // Join also cleans: "/srv/app" gives "/srv/app/view/templates", and an empty working directory
  // gives the relative "view/templates".
  rootPath = util::path::Join(wd, "./view/templates/");
  cache.clear();
}

void InitAt(std::string_view working_directory) {
  InitRoot(working_directory);
  Register("index", "base/default");
}

const std::string& RootPath() { return rootPath; }

void ResetCache() { cache.clear(); }

util::Status TryRegister(std::string_view name, std::string_view base) {
  auto set = std::make_unique<tmpl::Set>(std::string(name));
  for (std::string_view file : {name, base}) {
    std::string path = util::path::Join(rootPath, std::string(file) + ".tmpl");
    // Returning before the table is touched leaves a set registered earlier under this name in
    // place.
    if (auto failure = set->ParseFile(path)) return failure;
  }
  // Replacing a set destroys the old one, so no render may still be using it.
  cache.insert_or_assign(std::string(name), std::move(set));
  return {};
}

void Register(std::string_view name, std::string_view base) {
  if (auto failure = TryRegister(name, base)) {
    util::log::Fatal("Failed to register " + std::string(name) + ": " + failure->message);
  }
}

namespace {

// The status goes out before the template runs, so a failure midway can only be logged: the page
// may end early under the status already given.
void RenderFound(http::ResponseWriter& w, const tmpl::Set& set, int status, const tmpl::Value& viewModel) {
  for (const auto& [name, value] : page_options.headers) w.Header().Set(name, value);
  w.WriteHeader(status);
  ResponseSink sink(w);
  if (auto failure = set.Execute(sink, "base", viewModel)) {
    util::log::Limited("Template error:", "Template error: " + failure->message);
  }
}

}  // namespace

void Render(http::ResponseWriter& w, std::string_view name, int status, const tmpl::Value& viewModel) {
  auto found = cache.find(name);
  if (found == cache.end()) {
    router::response::Text(w, 500, "Template not found: " + std::string(name));
    return;
  }
  RenderFound(w, *found->second, status, viewModel);
}

void Render(http::ResponseWriter& w, const http::Request& req, std::string_view name, int status,
            const tmpl::Value& viewModel) {
  if (page_options.gzip_level <= 0) return Render(w, name, status, viewModel);
  auto found = cache.find(name);
  if (found == cache.end()) {
    router::response::Text(w, 500, "Template not found: " + std::string(name));
    return;
  }
  // The answer depends on Accept-Encoding whether or not this one is compressed.
  w.Header().Set("Vary", "Accept-Encoding");
  if (!http::AcceptsEncoding(req.header, "gzip")) return RenderFound(w, *found->second, status, viewModel);
  http::GzipWriter gzip(w, page_options.gzip_level);
  RenderFound(gzip, *found->second, status, viewModel);
  // Reached after a template failure too, since RenderFound returns normally, so the gzip stream
  // is still ended.
  gzip.Finish();
}

util::Result<std::string> RenderText(std::string_view name, const tmpl::Value& viewModel) {
  auto found = cache.find(name);
  if (found == cache.end()) return util::MakeError("Template not found: " + std::string(name));
  tmpl::StringSink sink;
  if (auto failure = found->second->Execute(sink, "base", viewModel)) return *failure;
  // The text is a member of a local, which a plain return would copy.
  return std::move(sink.text);
}

// Sends a body that is already complete, such as RenderText's result, so a template failure can be
// handled before any status is written.
void WriteRendered(http::ResponseWriter& w, const http::Request& req, int status, std::string_view body) {
  const bool gzip = page_options.gzip_level > 0;
  if (gzip) w.Header().Set("Vary", "Accept-Encoding");
  for (const auto& [name, value] : page_options.headers) w.Header().Set(name, value);
  if (gzip && http::AcceptsEncoding(req.header, "gzip")) {
    http::GzipWriter compressed(w, page_options.gzip_level);
    compressed.WriteHeader(status);
    compressed.Write(body);
    compressed.Finish();
    return;
  }
  // Announced, so that a body of any size leaves with the header block in one write.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

void SetPageOptions(PageOptions options) { page_options = std::move(options); }

// A non-empty policy replaces the default whole; nothing is merged.
std::vector<std::pair<std::string, std::string>> SecurityHeaders(std::string_view policy) {
  return {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", std::string(policy.empty() ? kDefaultPolicy : policy)},
  };
}

}  // namespace view
