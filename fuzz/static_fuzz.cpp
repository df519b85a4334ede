// The static route through a router, over a fixture folder with files beside and above
// it. Input: a raw request path (percent-decoded as the server would), optionally
// followed by "\n" and a Range header value. Invariants: nothing from outside the
// folder is ever served, and whatever is served is a whole file of it or a byte range.
#include <string>

#include "fuzz_support.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "router/router.hpp"

namespace {

constexpr std::string_view kSecret = "OUTSIDE-THE-FOLDER";

struct Fixture {
  fuzz::TempFolder folder;
  router::Router router;
  std::vector<std::string> inside;  // contents of the served files

  Fixture() {
    folder.Write("secret.txt", kSecret);
    folder.Write("www-secret.txt", kSecret);  // shares the folder's name as a prefix
    folder.Write("..txt", kSecret);
    Add("www/a.txt", "alpha file");
    Add("www/A.TXT", "upper alpha");
    Add("www/a..b.txt", "double dots");
    Add("www/index.html", "<p>index</p>");
    Add("www/sub/b.css", "body{}");
    Add("www/sub/index.html", "<p>sub index</p>");
    Add("www/%2e%2e", "escaped name");
    router.Static("/ui/", (folder.path() / "www").string());
  }

  void Add(const std::string& relative, std::string_view content) {
    folder.Write(relative, content);
    inside.emplace_back(content);
  }
};

const Fixture& Instance() {
  static Fixture* fixture = new Fixture;  // lives until exit; libFuzzer never returns
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fixture = Instance();
  std::string_view rest = fuzz::AsText(data, size);
  const bool has_range = rest.find('\n') != std::string_view::npos;
  const std::string_view target = fuzz::TakeUntil(rest, '\n');

  http::Request req;
  req.method = "GET";
  req.target = "/ui/" + std::string(target);
  auto decoded = http::PathUnescape(req.target);
  if (!decoded) return 0;  // the server answers 400 before any route runs
  req.path = *decoded;
  if (has_range) req.header.Set("Range", rest);

  http::ResponseRecorder w;
  fixture.router.ServeHTTP(w, req);

  const std::string& body = w.body();
  // Other answers (404 "Not Found: " and the path) may echo the marker from the input.
  if (w.status() == 200 || w.status() == 206) {
    FUZZ_CHECK(body.find(kSecret) == std::string::npos, req.path);
  }
  if (w.status() == 200) {
    bool whole = false;
    for (const auto& content : fixture.inside) whole = whole || body == content;
    FUZZ_CHECK(whole, req.path);
  } else if (w.status() == 206 && body.find("--") == std::string::npos) {
    bool part = false;
    for (const auto& content : fixture.inside) part = part || content.find(body) != std::string::npos;
    FUZZ_CHECK(part, req.path);
  }
  return 0;
}
