#include "wiki/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "util/form.hpp"
#include "util/unicode.hpp"

namespace wiki {
namespace {

using nlohmann::json;

// libcurl needs its global set-up before a handle is made, and Create may run on several threads,
// so call_once makes them share a single run. A failure ends the process, as no handle could be
// used after it.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

std::string ClientIdentification() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + info->version;
}

// The member of an object with this (lower-case) name, matched regardless of letter
// case; an exact match is preferred over other spellings.
const json* Member(const json& object, std::string_view name) {
  // A value that is not an object simply has no members, so callers need not check first. The
  // returned pointer refers into `object` and is valid only as long as that is.
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(std::string(name)); exact != object.end()) return &*exact;
  // Objects iterate in key order, so among other spellings the lowest in byte order wins: for
  // "error", "ERROR" is taken before "Error".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (util::unicode::ToLower(it.key()) == name) return &*it;
  }
  return nullptr;
}

// A member's text, or nothing when it is absent or not a text.
std::optional<std::string> TextMember(const json& object, std::string_view name) {
  const json* member = Member(object, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// An "error" object with a non-empty "code" is the API's refusal of the call.
util::Status ApiError(const json& reply) {
  const json* error = Member(reply, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  // A missing or non-text code counts as empty and so as no refusal. A missing info still refuses,
  // with nothing after the "code: ".
  std::string code = TextMember(*error, "code").value_or("");
  if (code.empty()) return std::nullopt;
  return util::MakeError(code + ": " + TextMember(*error, "info").value_or(""));
}

// What the sign-in reads of a login reply. A later reply is read over an earlier one:
// members it lacks keep their earlier values.
struct LoginReply {
  std::string result;
  std::string token;
  std::string account;  // "lgusername": the signed-in account, as the wiki spells it
  std::string reason;   // why the wiki refused, in its words

  void ReadOver(const json& reply) {
    const json* login = Member(reply, "login");
    if (login == nullptr) return;
    if (auto value = TextMember(*login, "result")) result = std::move(*value);
    if (auto value = TextMember(*login, "token")) token = std::move(*value);
    if (auto value = TextMember(*login, "lgusername")) account = std::move(*value);
    if (auto value = TextMember(*login, "reason")) reason = std::move(*value);
  }

  // "Error logging in: " and the result, then the wiki's reason in parentheses when it
  // gave one (on one line: its line breaks and other control bytes become spaces).
  util::Error Refusal() const {
    std::string message = "Error logging in: " + result;
    if (reason.empty()) return util::MakeError(message);
    std::string said = reason;
    for (char& c : said) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return util::MakeError(message + " (" + said + ")");
  }
};

// The first bytes of a reply, for a message: up to 80, control bytes as spaces, cut at a
// character's start.
std::string Opening(std::string_view body) {
  std::size_t end = std::min<std::size_t>(body.size(), 80);
  while (end < body.size() && end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  std::string opening(body.substr(0, end));
  for (char& c : opening) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return end < body.size() ? opening + "..." : opening;
}

// libcurl may call this several times for one reply. Returning a count other than the bytes handed
// in would make it break off the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string ProgramUserAgent() {
  return std::string(kProductToken) + " (" + std::string(kSiteHost) + ", " +
         std::string(kSourceRepository) + ")";
}

void Client::CurlDeleter::operator()(void* handle) const { curl_easy_cleanup(handle); }

util::Result<Client> Client::Create(std::string_view api_url, std::string_view program_agent) {
  auto parsed = boost::urls::parse_uri_reference(api_url);
  if (!parsed) return util::MakeError(parsed.error().message());

  // Query parameters decoded the way a form is, so "+" stands for a space.
  FormValues query;
  for (const auto& param : parsed->params(boost::urls::encoding_opts(true))) {
    // Nameless parameters are dropped, while a repeated name keeps its values in order: "?a=1&a=2"
    // gives a = {1, 2}.
    if (param.key.empty()) continue;
    query[param.key].push_back(param.value);
  }

  InitCurlOnce();
  std::unique_ptr<void, CurlDeleter> curl(curl_easy_init());
  if (!curl) return util::MakeError("cannot create an HTTP client");

  std::string user_agent = ClientIdentification() + " " + std::string(program_agent);
  CURL* handle = curl.get();
  // An empty file name switches on the cookie engine without reading any file.
  curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
  // Requests run on many threads at once; signals would reach the wrong one.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // libcurl copies this string, so the local can be moved into the Client below.
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody);
  // The address is stored with its query, so those parameters travel in the URL as well as in
  // Call's form.
  return Client(std::move(curl), std::string(api_url), std::move(query), std::move(user_agent));
}

Client::Client(std::unique_ptr<void, CurlDeleter> curl, std::string url, FormValues query,
               std::string user_agent)
    : curl_(std::move(curl)),
      url_(std::move(url)),
      query_(std::move(query)),
      user_agent_(std::move(user_agent)) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

util::Result<Client::Reply> Client::Post(const std::string& body) {
  CURL* handle = curl_.get();
  if (deadline_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return util::MakeError("the time for signing in on the wiki ran out before this call");
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  if (headers) {
    // No "Expect: 100-continue" round trip for larger forms.
    curl_slist* extended = curl_slist_append(headers.get(), "Expect:");
    if (extended == nullptr) headers.reset();
  }
  if (!headers) return util::MakeError("out of memory");

  Reply reply;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  CURLcode code = curl_easy_perform(handle);
  // The handle outlives this call's buffers; it must not keep pointers to them.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

  if (code != CURLE_OK) {
    return util::MakeError(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    reply.content_type = content_type;
  }
  return reply;
}

util::Result<json> Client::Call(const Params& params) {
  FormValues form = query_;
  for (const auto& [name, value] : params) form[name] = {value};
  form["format"] = {"json"};

  util::Result<Reply> reply = Post(util::EncodeForm(form));
  if (!reply) return reply.error();
  util::Result<json> read = ReadReply(reply->body);
  // A reply that is not JSON is most often the wiki's web page: an address that names
  // the wiki rather than its api.php, or a proxy's error page.
  if (!read && !json::accept(reply->body)) {
    return util::MakeError(url_ + " answered " + std::to_string(reply->status) +
                           (reply->content_type.empty() ? "" : " " + reply->content_type) + " (\"" +
                           Opening(reply->body) +
                           "\"), not JSON; Wiki.url must name the wiki's api.php: " + read.error().message);
  }
  return read;
}

util::Result<std::string> Client::Login(std::string_view username, std::string_view password) {
  return SignIn([this](const Params& params) { return Call(params); }, username, password);
}

util::Result<json> ReadReply(std::string_view body) {
  json reply;
  try {
    // Malformed input, an empty body included, makes parse throw; the catch turns that into an
    // error value.
    reply = json::parse(body);
  } catch (const json::exception& e) {
    return util::MakeError(e.what());
  }
  if (util::Status refused = ApiError(reply)) return *refused;
  return reply;
}

util::Result<std::string> SignIn(const CallFunction& call, std::string_view username,
                                 std::string_view password) {
  if (username.empty()) return util::MakeError("empty username supplied");
  if (password.empty()) return util::MakeError("empty password supplied");

  Params params{{"action", "login"},
                {"lgname", std::string(username)},
                {"lgpassword", std::string(password)}};
  util::Result<json> first = call(params);
  if (!first) return first.error();
  LoginReply reply;
  auto signed_in = [&]() -> std::string {
    return reply.account.empty() ? std::string(username) : reply.account;
  };
  reply.ReadOver(*first);
  if (reply.result == "Success") return signed_in();
  if (reply.result != "NeedToken") return reply.Refusal();

  params["lgtoken"] = reply.token;
  util::Result<json> second = call(params);
  if (!second) return second.error();
  reply.ReadOver(*second);
  if (reply.result == "Success") return signed_in();
  return reply.Refusal();
}

}  // namespace wiki
