// The wiki client's reading of replies, which reach the server from outside once
// users sign in through the browser: hostile JSON bodies, error objects, member names
// in any letter case, and the second reply of the sign-in read over the first. Input:
// the first reply's body, a NUL byte, the second reply's body. The sign-in runs over
// these replies in place of the wiki. Invariants, checked against a plain reading
// where every member name involved is ASCII: a body that is not JSON fails with the
// JSON reader's message; an "error" object with a non-empty "code" fails with
// "code: info"; the sign-in asks at most twice, the second time only after
// "NeedToken", with the first call's parameters and the token; it succeeds exactly
// when the reply read last says "Success", and otherwise names the result.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "wiki/client.hpp"

namespace {

using nlohmann::json;

bool Ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A member by name regardless of ASCII letter case, the exact spelling first; unknown
// (nullopt) when a key of the object is not ASCII, since those may fold to the name.
std::optional<const json*> Plain(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!Ascii(it.key())) return std::nullopt;
  }
  if (auto exact = object.find(std::string(name)); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (AsciiLower(it.key()) == name) return &*it;
  }
  return nullptr;
}

// A member's text: "" when it is absent or no text; nullopt when unknown.
std::optional<std::optional<std::string>> PlainText(const json& object, std::string_view name) {
  auto member = Plain(object, name);
  if (!member) return std::nullopt;
  if (*member == nullptr || !(*member)->is_string()) return std::optional<std::string>();
  return std::optional<std::string>((*member)->get<std::string>());
}

// What a plain reading expects of one body: nullopt when unknown, else the error message
// ("" for a JSON reader's message, whatever it says) or no error.
std::optional<std::optional<std::string>> ExpectedRead(const json& parsed) {
  if (parsed.is_discarded()) return std::optional<std::string>("");
  auto error = Plain(parsed, "error");
  if (!error) return std::nullopt;
  if (*error == nullptr || !(*error)->is_object()) return std::optional<std::string>();
  auto code = PlainText(**error, "code");
  auto info = PlainText(**error, "info");
  if (!code || !info) return std::nullopt;
  if (!*code || (*code)->empty()) return std::optional<std::string>();
  return std::optional<std::string>(**code + ": " + info->value_or(""));
}

// The login result and token a reply sets: unknown (nullopt), or each optional text.
struct Login {
  std::optional<std::string> result, token;
};
std::optional<Login> ExpectedLogin(const json& reply) {
  auto login = Plain(reply, "login");
  if (!login) return std::nullopt;
  if (*login == nullptr) return Login{};
  auto result = PlainText(**login, "result");
  auto token = PlainText(**login, "token");
  if (!result || !token) return std::nullopt;
  return Login{*result, *token};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const std::string_view replies[2] = {fuzz::TakeUntil(rest, '\0'), rest};

  std::optional<Login> plain[2];
  bool known = true;  // the plain reading can tell every outcome
  util::Status read_error[2];
  for (int i = 0; i < 2; ++i) {
    const json parsed = json::parse(replies[i], nullptr, /*allow_exceptions=*/false);
    auto read = wiki::ReadReply(replies[i]);
    if (!read) read_error[i] = read.error();
    const auto expected = ExpectedRead(parsed);
    if (!expected) {
      known = false;
      continue;
    }
    if (!*expected) {
      FUZZ_CHECK(read.ok(), read.error().message);
      FUZZ_CHECK(*read == parsed, replies[i]);
      plain[i] = ExpectedLogin(parsed);
      if (!plain[i]) known = false;
    } else {
      FUZZ_CHECK(!read.ok(), replies[i]);
      if (!(*expected)->empty()) FUZZ_CHECK(read.error().message == **expected, read.error().message);
      if (parsed.is_discarded()) FUZZ_CHECK(!read.error().message.empty(), replies[i]);
    }
  }

  wiki::Params asked[2];
  int calls = 0;
  const util::Result<std::string> account = wiki::SignIn(
      [&](const wiki::Params& params) -> util::Result<json> {
        if (calls == 2) fuzz::Fail("a third call", "");
        asked[calls] = params;
        return wiki::ReadReply(replies[calls++]);
      },
      "alice", "pw");
  const util::Status signed_in = account.ok() ? util::Status() : util::Status(account.error());
  // A sign-in names an account: the wiki's spelling, or the name given.
  if (account.ok()) FUZZ_CHECK(!account.value().empty(), "an empty account name");

  FUZZ_CHECK(calls >= 1, "no call");
  const wiki::Params first{{"action", "login"}, {"lgname", "alice"}, {"lgpassword", "pw"}};
  FUZZ_CHECK(asked[0] == first, "first call");
  if (read_error[0]) {
    FUZZ_CHECK(calls == 1 && signed_in && signed_in->message == read_error[0]->message, replies[0]);
    return 0;
  }
  if (calls == 2) {
    wiki::Params second = asked[1];
    FUZZ_CHECK(second.erase("lgtoken") == 1 && second == first, "second call");
    if (read_error[1]) FUZZ_CHECK(signed_in && signed_in->message == read_error[1]->message, replies[1]);
  }
  if (signed_in) FUZZ_CHECK(!signed_in->message.empty(), "an empty message");
  if (!known || (read_error[1] && calls == 2)) return 0;

  // The first reply alone decides, unless it asks for a token.
  const std::string result0 = plain[0]->result.value_or("");
  if (result0 != "NeedToken") {
    FUZZ_CHECK(calls == 1, result0);
    if (result0 == "Success") {
      FUZZ_CHECK(!signed_in, signed_in->message);
    } else {
      FUZZ_CHECK(signed_in && signed_in->message == "Error logging in: " + result0, result0);
    }
    return 0;
  }
  FUZZ_CHECK(calls == 2, result0);
  FUZZ_CHECK(asked[1].at("lgtoken") == plain[0]->token.value_or(""), asked[1].at("lgtoken"));
  // The second reply is read over the first: without a result of its own it keeps "NeedToken".
  const std::string result1 = plain[1]->result.value_or(result0);
  if (result1 == "Success") {
    FUZZ_CHECK(!signed_in, signed_in->message);
  } else {
    FUZZ_CHECK(signed_in && signed_in->message == "Error logging in: " + result1, result1);
  }
  return 0;
}
