// The whole request path, bytes in to bytes out: a real http::Server on 127.0.0.1 in
// this process serves a router with an echoing function route and a static route; each
// input goes over one new loopback connection, whose sending side is then shut.
// Invariants: the server answers or closes within a bound, stays up, every response
// has a well-formed status line and header block, and no header line comes from the
// input (an unknown header name means a CR/LF from the request split a header).
#include <chrono>

#include "fuzz_support.hpp"
#include "loopback_exchange.hpp"
#include "http/server.hpp"
#include "router/router.hpp"

namespace {

using namespace std::chrono_literals;

// The content of a file beside the served folder, which no response may carry.
constexpr std::string_view kOutside = "0utside-the-f0lder-marker";

// Echoes request data into response headers and the body, where a CR or LF that
// survived parsing would show.
bool Echo(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User*) {
  w.Header().Set("X-Echo-Path", req.path);
  w.Header().Set("X-Echo-Method", req.method);
  if (auto value = req.FormValue("a")) w.Header().Set("X-Echo-Form", *value);
  if (auto cookie = req.Cookie("sessid")) w.Header().Add("X-Echo-Cookie", *cookie);
  if (auto agent = req.header.Get("User-Agent")) w.Header().Set("X-Echo-Agent", *agent);
  if (req.path == "/decline") return false;
  if (req.path == "/empty") return true;  // unanswered: an empty 200
  w.Write("echo ");
  w.Write(req.body);
  return true;
}

struct Fixture {
  fuzz::TempFolder folder;
  router::Router router;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;

  Fixture() {
    folder.Write("ui/app.js", "console.log(1);\n");
    folder.Write("ui/index.html", "<p>ui</p>");
    folder.Write("secret.txt", kOutside);
    router.Static("/ui/", (folder.path() / "ui").string());
    router.Function("/", Echo);

    http::ServerOptions options;
    options.read_timeout = 1s;
    options.write_timeout = 1s;
    options.idle_timeout = 1s;
    options.max_header_bytes = 16 << 10;
    options.max_body_bytes = 64 << 10;
    server = std::make_unique<http::Server>("127.0.0.1:0", router.Handler(), options);
    port = fuzz::ServeUntilExit(*server);
  }
};

Fixture& Instance() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Instance();
  const std::string_view input = fuzz::AsText(data, size);
  std::string output;
  if (!fuzz::Exchange(fixture.port, input, output)) fuzz::Fail("no answer and no close in time", input);
  FUZZ_CHECK(output.find(kOutside) == std::string::npos || input.find(kOutside) != std::string::npos,
             input);
  // QUILLNEST_FUZZ_SHOW=1 prints each exchange, for replaying one input by hand.
  static const bool show = std::getenv("QUILLNEST_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "<<<\n%s\n>>>\n%s\n", std::string(input).c_str(), output.c_str());
  fuzz::CheckResponses(input, output);
  return 0;
}
