// The configuration reader on arbitrary text. Invariants: malformed JSON changes no
// field; reading is deterministic; and what was read, written back as a well-formed
// file with the exact keys, reads back to the same record.
#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "server/config.hpp"

namespace {

using Json = nlohmann::json;

server::Config Seeded() {
  server::Config c;
  c.View.Title = "seed title";
  c.DB = {"dbuser", "dbpass", "dbname", "127.0.0.1:3306", 4};
  c.Server = {"127.0.0.1", 8080, "ui"};
  c.Wiki = {"http://127.0.0.1/api.php", "wikiuser", "wikipass"};
  c.Test = {true, "tester", "testpass"};
  return c;
}

Json Written(const server::Config& c) {
  return {
      {"view", {{"title", c.View.Title}}},
      {"db",
       {{"username", c.DB.Username},
        {"password", c.DB.Password},
        {"database", c.DB.Database},
        {"address", c.DB.Address},
        {"maxIdle", c.DB.MaxIdle}}},
      {"server", {{"host", c.Server.Host}, {"port", c.Server.Port}, {"ui", c.Server.UI}}},
      {"Wiki", {{"url", c.Wiki.URL}, {"username", c.Wiki.Username}, {"password", c.Wiki.Password}}},
      {"Test",
       {{"enabled", c.Test.Enabled}, {"username", c.Test.Username}, {"password", c.Test.Password}}},
  };
}

// Accepts every event; only tells whether the text starts with a whole JSON value.
class Acceptor final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool StartsWithWholeValue(const std::string& text) {
  Acceptor acceptor;
  try {
    return Json::sax_parse(text, &acceptor, Json::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::AsText(data, size));
  const server::Config seeded = Seeded();

  server::Config first = seeded;
  const util::Status status = first.LoadText(text, "fuzz.json");
  server::Config second = seeded;
  const util::Status again = second.LoadText(text, "fuzz.json");
  FUZZ_CHECK(first == second && status.has_value() == again.has_value(), text);
  if (status) FUZZ_CHECK(status->message.starts_with("fuzz.json: "), status->message);

  if (!StartsWithWholeValue(text)) {
    FUZZ_CHECK(status.has_value(), text);
    FUZZ_CHECK(first == seeded, text);
    return 0;
  }

  // The strings read may hold invalid UTF-8, which the JSON writer refuses; replace it.
  const std::string rewritten =
      Written(first).dump(-1, ' ', false, Json::error_handler_t::replace);
  server::Config reread;
  const util::Status reread_status = reread.LoadText(rewritten, "rewritten.json");
  FUZZ_CHECK(!reread_status, reread_status->message);
  server::Config expected = first;
  if (rewritten != Written(first).dump(-1, ' ', false, Json::error_handler_t::ignore)) {
    return 0;  // invalid UTF-8 was replaced: the strings legitimately differ
  }
  FUZZ_CHECK(reread == expected, rewritten);
  return 0;
}
