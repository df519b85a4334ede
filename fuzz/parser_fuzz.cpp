// The HTTP/1 request parser in memory, much faster than the loopback target. Input: the
// first byte picks a split size, the rest is the bytes of a connection. The bytes are
// parsed whole and again in pieces; both must end the same way (the same request, or
// a failure), and a parsed request's header lines must be free of CR, LF and NUL.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_support.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"

namespace {

struct Outcome {
  bool done = false;
  std::string error;  // empty when none
  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::size_t consumed = 0;  // bytes of the first request
  bool operator==(const Outcome&) const = default;
};

// Offers the bytes `piece` at a time, keeping what the parser did not take, as a
// connection's read loop does.
Outcome Parse(std::string_view input, std::size_t piece) {
  // The server's own limits (1 MiB of head, 10 MiB of body).
  static const http::ServerOptions limits;
  http::RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  Outcome outcome;
  std::string pending;
  std::size_t offered = 0;
  boost::system::error_code ec;
  for (std::size_t round = 0; !parser.is_done(); ++round) {
    if (round > 2 * input.size() + 16) fuzz::Fail("the parser makes no progress", input);
    if (offered < input.size()) {
      const std::size_t n = std::min(piece, input.size() - offered);
      pending.append(input.substr(offered, n));
      offered += n;
    } else if (pending.empty() || ec == boost::beast::http::error::need_more) {
      // As Beast's read operations do: an end before any byte is no request at all.
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = boost::beast::http::error::end_of_stream;
      }
      break;
    }
    ec = {};
    const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    outcome.consumed += used;
    if (ec == boost::beast::http::error::need_more) continue;
    if (ec) break;
  }
  if (ec && ec != boost::beast::http::error::need_more) outcome.error = ec.message();
  outcome.done = parser.is_done() && !ec;
  if (outcome.done) {
    http::Request& req = parser.request();
    outcome.method = req.method;
    outcome.target = req.target;
    outcome.version = req.version;
    for (const auto& [name, value] : req.header) outcome.fields.emplace_back(name, value);
    outcome.body = req.body;
  } else {
    outcome.consumed = 0;  // how far a failing parse got depends on the pieces
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);

  const Outcome whole = Parse(input, input.size() + 1);
  const Outcome pieces = Parse(input, piece);
  // Beast may notice a bad byte before a line is complete when it has more of the
  // input at once, so failures may differ in their reason; a request that parses must
  // parse the same however it arrives.
  FUZZ_CHECK(whole.done == pieces.done, whole.error + " | " + pieces.error);
  if (whole.done) FUZZ_CHECK(whole == pieces, input);

  if (whole.done) {
    FUZZ_CHECK(!whole.method.empty(), input);
    constexpr std::string_view kBreaks("\r\n\0", 3);
    FUZZ_CHECK(whole.target.find_first_of(kBreaks) == std::string::npos, whole.target);
    for (const auto& [name, value] : whole.fields) {
      FUZZ_CHECK(!name.empty() && name.find_first_of(kBreaks) == std::string::npos, name);
      FUZZ_CHECK(value.find_first_of(kBreaks) == std::string::npos, value);
    }
  }
  return 0;
}
