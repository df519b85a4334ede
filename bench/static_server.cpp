// Serves one folder under /files/ on 127.0.0.1 through a Router's static route, for
// bench/static_memory.sh. Prints the bound port on its first line of output.
//   static_server FOLDER [PORT]
#include <chrono>
#include <cstdio>
#include <string>

#include "http/server.hpp"
#include "router/router.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [PORT]\n", argv[0]);
    return 2;
  }
  router::Router router;
  router.Static("/files/", argv[1]);

  http::ServerOptions options;
  // The downloads of a memory run share one loopback link; a short write time-out
  // would cut them before memory is at its highest.
  options.write_timeout = std::chrono::minutes(10);
  http::Server server(std::string("127.0.0.1:") + (argc > 2 ? argv[2] : "0"), router.Handler(),
                      options);
  if (auto error = server.Bind()) {
    std::fprintf(stderr, "bind: %s\n", error->message.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  auto error = server.Serve();
  std::fprintf(stderr, "serve: %s\n", error ? error->message.c_str() : "ended");
  return error ? 1 : 0;
}
