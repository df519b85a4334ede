// A stand-in for the community wiki on 127.0.0.1, for bench/cluster.sh: it accepts every
// sign-in (the action API's two steps: "NeedToken" with a token, then "Success" for the
// call that carries it). It is the tests' stand-in wiki run as a program of its own.
//   stand_in_wiki        prints its port on the first line, serves until SIGTERM or SIGINT
#include <csignal>
#include <cstdio>
#include <string>

#include "wiki/fake_wiki.hpp"

int main() {
  // Blocked before the serving thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  using wiki::testing::FakeReply;
  wiki::testing::FakeWiki wiki([](const wiki::testing::RecordedRequest& request) {
    if (request.body.find("lgtoken=") != std::string::npos) {
      return FakeReply{.body = R"({"login":{"result":"Success"}})"};
    }
    return FakeReply{.body = R"({"login":{"result":"NeedToken","token":"stand-in-token"}})",
                     .header_lines = {"Set-Cookie: wikisession=1; path=/"}};
  });
  std::printf("%u\n", static_cast<unsigned>(wiki.port()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
