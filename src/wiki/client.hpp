#pragma once
// A client for a MediaWiki action API over libcurl: form-encoded POST calls with JSON
// replies, and the two-step sign-in with a login token.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace wiki {

// The program's part of the User-Agent header: product token, the site's public host
// and the source repository.
inline constexpr std::string_view kProductToken = "Quillnest/0.1.0";
inline constexpr std::string_view kSiteHost = "quillnest.example.org";
inline constexpr std::string_view kSourceRepository = "https://git.example.org/quillnest";

// "Quillnest/0.1.0 (quillnest.example.org, https://git.example.org/quillnest)"
std::string ProgramUserAgent();

// The parameters of one API call, one value each.
using Params = std::map<std::string, std::string>;

// How one reply body is read after the transfer: the JSON value, or the JSON reader's
// message, or the API's refusal as "code: info" (an "error" object with a non-empty
// "code"). Member names are matched regardless of letter case.
util::Result<nlohmann::json> ReadReply(std::string_view body);

// The two-step sign-in over any way of making API calls: Client::Login passes its own
// Call; the replies of a test or a fuzz target can stand in for the wiki. Gives the
// account's name as the wiki spells it (the reply's "lgusername": the wiki capitalises
// the first letter, reads "_" as a space, and names the main account for a bot
// password), or `username` itself when the reply names none. A refusal fails with
// "Error logging in: " and the result, followed by the wiki's reason in parentheses
// when the reply gives one.
using CallFunction = std::function<util::Result<nlohmann::json>(const Params&)>;
util::Result<std::string> SignIn(const CallFunction& call, std::string_view username,
                                 std::string_view password);

// One client per sign-in: it owns a curl handle with its own in-memory cookie store, so
// every call of a client runs in the wiki session that earlier replies set up, and
// nothing is shared between clients. A client is used by one thread at a time.
class Client {
 public:
  // Parses api_url (a parse failure is an error carrying the URL parser's message).
  // The User-Agent header is the HTTP library's identification, a space, and
  // program_agent (normally ProgramUserAgent()).
  static util::Result<Client> Create(std::string_view api_url, std::string_view program_agent);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Bounds every later call together, connecting included: each may take what is left
  // until `deadline`. A wiki that accepts the connection and never answers fails the
  // call with the HTTP library's time-out message; a call that finds no time left is
  // not sent.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // Signs in with the login action, sending the token when the wiki asks for one; gives
  // the account's name as SignIn does.
  util::Result<std::string> Login(std::string_view username, std::string_view password);

  // One API call: a POST to the configured address whose form holds the address's query
  // parameters, overridden by params and by format=json. Fails with the transfer's
  // message, the API's "code: info", or, for a reply that is not JSON, the address,
  // what it answered (status, type, the first bytes) and the JSON reader's message.
  util::Result<nlohmann::json> Call(const Params& params);

  const std::string& UserAgent() const { return user_agent_; }

 private:
  struct CurlDeleter {
    void operator()(void* handle) const;
  };
  using FormValues = std::map<std::string, std::vector<std::string>>;

  // One reply as the HTTP exchange delivered it.
  struct Reply {
    long status = 0;
    std::string content_type;
    std::string body;
  };

  Client(std::unique_ptr<void, CurlDeleter> curl, std::string url, FormValues query,
         std::string user_agent);
  util::Result<Reply> Post(const std::string& body);

  std::unique_ptr<void, CurlDeleter> curl_;
  std::string url_;
  FormValues query_;  // the configured address's query parameters, decoded
  std::string user_agent_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace wiki
