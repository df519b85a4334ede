// Stopping the program with signals while a response is in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/app_fixture.hpp"
#include "support/requests.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// 16 << 20 is 16,777,216 bytes. It must be far more than the socket buffers on both sides hold, or
// the server could finish writing while the client pauses.
constexpr std::size_t kFileSize = 16 << 20;

// A download that the client reads slowly, through a small receive buffer, so that the
// server is still writing it when the signal comes.
class SlowDownload {
 public:
  explicit SlowDownload(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The size is set before connect, because TCP agrees on its window scaling during the
    // handshake.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string request = testsupport::Get("/ui/big.bin");
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the test process. A request sent only in part counts as not connected.
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                   static_cast<ssize_t>(request.size());
  }
  ~SlowDownload() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Reads up to `limit` bytes, or until the server closes when `limit` is 0.
  std::size_t Read(std::size_t limit = 0) {
    // A server that stalls for 10 seconds makes recv fail, so a test ends with a short count
    // instead of hanging.
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::size_t got = 0;
    char buffer[65536];
    while (limit == 0 || got < limit) {
      // Never asks for more than is left: with a limit of 65536 and 60000 bytes read, the next
      // call wants 5536.
      const std::size_t want = limit == 0 ? sizeof buffer : std::min(sizeof buffer, limit - got);
      const ssize_t n = ::recv(fd_, buffer, want, 0);
      if (n <= 0) break;
      // Keeps just the beginning of the response, at most 4095 + 4096 bytes, which is enough to
      // find the end of the head.
      if (received_.size() < 4096) received_.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
      got += static_cast<std::size_t>(n);
    }
    total_ += got;
    return got;
  }
  // Counts the bytes of every Read() so far, head included.
  std::size_t total() const { return total_; }
  const std::string& start() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::size_t total_ = 0;
  std::string received_;
};

class StopTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    CopySampleSite();
    WriteFile(site() / "ui/big.bin", std::string(kFileSize, 'x'));
  }

  // The program handles the signal in its own time, so the first probes may still get through.
  // Tries up to 100 times with 10 ms between, about a second when the probes themselves are quick.
  bool Refused(int port) {
    for (int i = 0; i < 100; ++i) {
      testsupport::RawClient probe(static_cast<std::uint16_t>(port));
      if (!probe.connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(StopTest, SigtermLetsTheDownloadInFlightFinishRefusesNewConnectionsAndExitsZero) {
  const int port = StartSampleSite(R"(,"stopTimeout":20)");
  ASSERT_NE(port, 0);
  SlowDownload download(port);
  ASSERT_TRUE(download.connected());
  // Having these bytes proves that the response is under way before the signal is sent.
  ASSERT_EQ(download.Read(64 * 1024), 64u * 1024);

  ::kill(app_->pid(), SIGTERM);
  EXPECT_TRUE(Refused(port));
  EXPECT_EQ(app_->WaitForExit(300ms), std::nullopt) << "it must wait for the download";
  download.Read();
  const std::size_t head = download.start().find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(download.start().substr(0, 15), "HTTP/1.1 200 OK");
  // The head ends at offset head and the blank line takes 4 more bytes. With head at 200, the
  // total must be 16,777,420.
  EXPECT_EQ(download.total() - head - 4, kFileSize);

  ASSERT_EQ(app_->WaitForExit(10s), 0);
  auto lines = testsupport::Lines(app_->Stderr());
  // The first line is the one logged at start-up; the second tells how the program stopped.
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  ExpectLogLine(lines[1], "Stopped on SIGTERM: every request in flight finished");
}

// Also with sessions in the table, whose store starts a thread at start-up: a thread
// started before the signals were taken would end the process on them at once.
TEST_F(StopTest, IdleProgramStopsAtOnceOnSigintAndSigterm) {
  for (const auto& [sections, signal] :
       {std::pair{std::string(), SIGINT}, std::pair{std::string(R"(,"sessions":{"store":"db"})"), SIGINT},
        std::pair{std::string(R"(,"sessions":{"store":"db"})"), SIGTERM}}) {
    SCOPED_TRACE(sections + " " + std::to_string(signal));
    const int port = StartSampleSite("", sections);
    ASSERT_NE(port, 0);
    // This connection has had its answer and stays open. It must not count as a request in flight,
    // and the program has to close it when it stops.
    testsupport::RawClient idle(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(idle.RoundTrip(testsupport::Get("/")));
    ::kill(app_->pid(), signal);
    ASSERT_EQ(app_->WaitForExit(5s), 0);
    EXPECT_TRUE(idle.WaitForClose(1000ms));
    auto lines = testsupport::Lines(app_->Stderr());
    ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
    ExpectLogLine(lines[1], std::string("Stopped on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                                ": every request in flight finished");
  }
}

TEST_F(StopTest, ASecondSignalStopsAtOnceAndTheLimitCutsOff) {
  // With a limit of 60 s, an exit within 5 s can only come from the second signal, and its status
  // is 1. With a limit of 1 s no second signal is sent: the program is still running after 300 ms,
  // then cuts the download off and exits with 0.
  for (bool second : {true, false}) {
    SCOPED_TRACE(second ? "second signal" : "limit");
    const int port = StartSampleSite(second ? R"(,"stopTimeout":60)" : R"(,"stopTimeout":1)");
    ASSERT_NE(port, 0);
    SlowDownload download(port);
    ASSERT_TRUE(download.connected());
    ASSERT_EQ(download.Read(64 * 1024), 64u * 1024);
    ::kill(app_->pid(), SIGTERM);
    EXPECT_EQ(app_->WaitForExit(300ms), std::nullopt);
    if (second) ::kill(app_->pid(), SIGTERM);
    ASSERT_EQ(app_->WaitForExit(5s), second ? 1 : 0);
    auto lines = testsupport::Lines(app_->Stderr());
    ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
    ExpectLogLine(lines[1], second ? "Stopped at once on a second SIGTERM"
                                   : "Stopped on SIGTERM after 1 s: 1 connection cut off");
    EXPECT_LT(download.Read(), kFileSize);
  }
}

}  // namespace
}  // namespace apptest
