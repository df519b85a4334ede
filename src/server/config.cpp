#include "server/config.hpp"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "util/file.hpp"
#include "util/path.hpp"
#include "util/unicode.hpp"
#include "util/wd.hpp"

namespace server {
namespace {

using Json = nlohmann::json;

// Where one member of a section is stored.
using FieldTarget = std::variant<std::string*, std::int64_t*, bool*>;

struct Field {
  std::string_view key;
  FieldTarget target;
};

struct Section {
  std::string_view key;
  std::vector<Field> fields;
};

// The keys of the file and the fields of `config` they fill.
std::vector<Section> Layout(Config& config) {
  return {
      {"view", {{"title", &config.View.Title}}},
      {"db",
       {{"username", &config.DB.Username},
        {"password", &config.DB.Password},
        {"database", &config.DB.Database},
        {"address", &config.DB.Address},
        {"maxIdle", &config.DB.MaxIdle},
        {"maxStatements", &config.DB.MaxStatements},
        {"connectTimeout", &config.DB.ConnectTimeout},
        {"readTimeout", &config.DB.ReadTimeout},
        {"writeTimeout", &config.DB.WriteTimeout},
        {"maxOpen", &config.DB.MaxOpen},
        {"openWait", &config.DB.OpenWait},
        {"userCacheSeconds", &config.DB.UserCacheSeconds}}},
      {"server",
       {{"host", &config.Server.Host},
        {"port", &config.Server.Port},
        {"ui", &config.Server.UI},
        {"secureCookies", &config.Server.SecureCookies},
        {"stopTimeout", &config.Server.StopTimeout},
        {"uiCacheControl", &config.Server.UICacheControl},
        {"uiRecheckSeconds", &config.Server.UIRecheckSeconds},
        {"securityHeaders", &config.Server.SecurityHeaders},
        {"contentSecurityPolicy", &config.Server.ContentSecurityPolicy},
        {"gzip", &config.Server.Gzip},
        {"gzipLevel", &config.Server.GzipLevel}}},
      {"Wiki",
       {{"url", &config.Wiki.URL},
        {"username", &config.Wiki.Username},
        {"password", &config.Wiki.Password},
        {"timeoutSeconds", &config.Wiki.TimeoutSeconds}}},
      {"Test",
       {{"enabled", &config.Test.Enabled},
        {"username", &config.Test.Username},
        {"password", &config.Test.Password}}},
      {"log",
       {{"access", &config.Log.Access},
        {"format", &config.Log.Format},
        {"trustedProxies", &config.Log.TrustedProxies}}},
      {"sessions", {{"store", &config.Sessions.Store}, {"recheckSeconds", &config.Sessions.RecheckSeconds}}},
      {"pages",
       {{"writerRoles", &config.Pages.WriterRoles}, {"savesPerMinute", &config.Pages.SavesPerMinute}}},
      {"finding",
       {{"activeTagDays", &config.Finding.ActiveTagDays},
        {"activeTagLimit", &config.Finding.ActiveTagLimit}}},
  };
}

// Upper then lower case maps every letter of a case pair to one form, also
// pairs whose lower-case forms differ (the long s and s, the Kelvin sign and k).
std::string Folded(std::string_view text) { return util::unicode::ToLower(util::unicode::ToUpper(text)); }

// The entry whose key equals `key`, else the first whose key equals it ignoring
// letter case, else null.
template <class Entry>
Entry* Select(std::vector<Entry>& entries, std::string_view key) {
  for (auto& entry : entries) {
    if (entry.key == key) return &entry;
  }
  const std::string folded = Folded(key);
  for (auto& entry : entries) {
    if (Folded(entry.key) == folded) return &entry;
  }
  return nullptr;
}

// A SAX handler that applies the file's members to the fields of one Config as
// they arrive, so that a repeated key is applied in file order. Members that
// select nothing are walked over with everything nested in them.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(Config& target) : layout_(Layout(target)) {}

  // The first value of the wrong type, if any.
  const std::optional<util::Error>& Mismatch() const { return mismatch_; }
  // The JSON reader's error when the text is not a whole JSON value.
  const std::optional<util::Error>& Syntax() const { return syntax_; }

  bool null() override { return Scalar(Kind::Null); }
  bool boolean(bool value) override {
    if (auto* flag = Target<bool>()) return Assign(*flag, value);
    return Scalar(Kind::Boolean);
  }
  bool number_integer(number_integer_t value) override { return Integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return OutOfRange(std::to_string(value));
    }
    return Integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t& written) override {
    // The reader hands integers beyond the 64-bit ranges over as floats too.
    if (written.find_first_of(".eE") == std::string::npos) return OutOfRange(written);
    return Scalar(Kind::Number, written);
  }
  bool string(string_t& value) override {
    if (auto* text = Target<std::string>()) return Assign(*text, std::move(value));
    return Scalar(Kind::String);
  }
  bool binary(binary_t&) override { return Scalar(Kind::String); }  // not produced by JSON text

  bool start_object(std::size_t) override { return Open(Kind::Object); }
  bool start_array(std::size_t) override { return Open(Kind::Array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    if (skipped_depth_ > 0) return true;
    if (level_ == Level::Root) {
      section_ = Select(layout_, name);
      next_ = section_ ? Next::Section : Next::Skip;
    } else {
      field_ = Select(section_->fields, name);
      next_ = field_ ? Next::Field : Next::Skip;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntax_ = util::Error{error.what()};
    return false;
  }

 private:
  enum class Kind { Null, Boolean, Number, String, Object, Array };
  // Where the reader stands: before the file's value, inside the file's
  // object, or inside one section's object.
  enum class Level { Top, Root, Section };
  // What the next value is for.
  enum class Next { File, Section, Field, Skip };

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Boolean: return "boolean";
      case Kind::Number: return "number";
      case Kind::String: return "string";
      case Kind::Object: return "object";
      case Kind::Array: return "array";
    }
    return "value";
  }

  static const char* Expected(const FieldTarget& target) {
    if (std::holds_alternative<std::string*>(target)) return "a string";
    if (std::holds_alternative<bool*>(target)) return "true or false";
    return "an integer without fraction or exponent";
  }

  // The value that ends here was the one `next_` was waiting for; the next one
  // in an object is announced by its key.
  void Consumed() { next_ = Next::Skip; }

  std::string Place() const {
    if (next_ == Next::File) return "configuration";
    if (next_ == Next::Section) return std::string(section_->key);
    return std::string(section_->key) + "." + std::string(field_->key);
  }

  void NoteMismatch(const std::string& message) {
    if (!mismatch_) mismatch_ = util::Error{message};
  }

  void NoteWrongType(Kind got, const std::string& written) {
    const char* expected = next_ == Next::Field ? Expected(field_->target) : "an object";
    std::string message = Place() + ": expected " + expected + ", got " + Name(got);
    // Only a number meant for a number is shown: a text field may hold a password.
    const bool numeric = next_ == Next::Field && std::holds_alternative<std::int64_t*>(field_->target);
    if (numeric && !written.empty()) message += " " + written;
    NoteMismatch(message);
  }

  // The field the next value is for, when it holds a T.
  template <class T>
  T* Target() const {
    if (skipped_depth_ > 0 || next_ != Next::Field) return nullptr;
    auto* const* target = std::get_if<T*>(&field_->target);
    return target ? *target : nullptr;
  }

  template <class T, class V>
  bool Assign(T& field, V&& value) {
    field = std::forward<V>(value);
    Consumed();
    return true;
  }

  bool Integer(std::int64_t value) {
    if (auto* number = Target<std::int64_t>()) return Assign(*number, value);
    return Scalar(Kind::Number, std::to_string(value));
  }

  bool OutOfRange(const std::string& written) {
    if (Target<std::int64_t>()) {
      NoteMismatch(Place() + ": " + written + " is outside the signed 64-bit range");
      Consumed();
      return true;
    }
    return Scalar(Kind::Number, written);
  }

  // A value that is not stored: null, a skipped member, or one of the wrong type.
  bool Scalar(Kind kind, const std::string& written = "") {
    if (skipped_depth_ > 0) return true;
    if (kind != Kind::Null && next_ != Next::Skip) NoteWrongType(kind, written);
    Consumed();
    return true;
  }

  bool Open(Kind kind) {
    if (skipped_depth_ > 0) {
      ++skipped_depth_;
      return true;
    }
    if (kind == Kind::Object && next_ == Next::File) {
      level_ = Level::Root;
      Consumed();
      return true;
    }
    if (kind == Kind::Object && next_ == Next::Section) {
      level_ = Level::Section;
      Consumed();
      return true;
    }
    if (next_ != Next::Skip) NoteWrongType(kind, "");
    skipped_depth_ = 1;
    return true;
  }

  bool Close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else if (level_ == Level::Section) {
      level_ = Level::Root;
    } else {
      level_ = Level::Top;
    }
    Consumed();
    return true;
  }

  std::vector<Section> layout_;
  Level level_ = Level::Top;
  Next next_ = Next::File;
  Section* section_ = nullptr;
  Field* field_ = nullptr;
  std::size_t skipped_depth_ = 0;  // nesting inside a value that selects nothing
  std::optional<util::Error> mismatch_;
  std::optional<util::Error> syntax_;
};

std::string JoinedWithCommas(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) joined.push_back(',');
    joined.append(items[i]);
  }
  return joined;
}

// Reads `text` into a copy of `config` and keeps the copy unless the text is
// not a whole JSON value. Only the first value is read; whatever follows is
// left alone (the reader stops after it when not strict).
util::Status ReadInto(Config& config, const std::string& text, const std::string& path) {
  Config staged = config;
  Reader reader(staged);
  try {
    Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/false);
  } catch (const Json::exception& error) {
    return util::Error{path + ": " + error.what()};
  }
  if (reader.Syntax()) return util::Error{path + ": " + reader.Syntax()->message};
  config = std::move(staged);
  if (reader.Mismatch()) return util::Error{path + ": " + reader.Mismatch()->message};
  return std::nullopt;
}

}  // namespace

util::Status Config::Load(const std::vector<std::string>& paths) {
  std::string opened;
  return Load(paths, opened);
}

util::Status Config::Load(const std::vector<std::string>& paths, std::string& opened) {
  for (const auto& path : paths) {
    auto file = util::File::Open(path);
    if (!file) continue;  // absent, forbidden or a broken link: try the next place
    opened = path;
    auto text = file->ReadAll();
    if (!text.ok()) return util::Error{path + ": " + text.error().message};
    return LoadText(text.value(), path);
  }
  return util::Error{"No configuration files found in either: " + JoinedWithCommas(paths)};
}

util::Status Config::LoadText(const std::string& text, const std::string& origin) {
  return ReadInto(*this, text, origin);
}

std::vector<std::string> ConfigSearchList() {
  const std::string working = util::WorkingDirectory();
  const char* home = std::getenv("HOME");
  return {
      "/etc/orvane/quillnest.json",
      util::path::Join(home ? home : "", ".config/orvane/quillnest.json"),
      util::path::Join(working, "quillnest.json"),
      util::path::Join(working, "../quillnest.json"),
  };
}

}  // namespace server
