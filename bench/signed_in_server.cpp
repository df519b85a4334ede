// The program with one session already open, for measuring signed-in requests: the
// program itself has no way to open a session. This binary holds the program's own entry
// (src/main.cpp, compiled with its main renamed, see CMakeLists.txt), so start-up and
// serving are exactly the program's.
//   quillnest_signed_in FULL_USER_ID      e.g. wiki:benchuser
// Prints the session ID on the first line of standard output, then starts the program.
// The session is opened before start-up attaches a configured session table, so it is
// meant for the in-memory store: with "sessions": {"store": "db"} it holds only until its
// first re-check finds no row (bench/compare.sh puts a row into the table instead).
#include <cstdio>

#include "router/auth/session.hpp"

int quillnest_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FULL_USER_ID\n", argv[0]);
    return 2;
  }
  auto session = router::auth::OpenSession(argv[1]);
  std::printf("%s\n", session->ID.c_str());
  std::fflush(stdout);
  // The program itself runs without arguments.
  return quillnest_main(1, argv);
}
