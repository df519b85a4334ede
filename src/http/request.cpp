#include "http/request.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "util/ascii.hpp"

namespace http {
namespace {

namespace urls = boost::urls;

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  // Only the escapes are checked: browsers send raw spaces and non-ASCII bytes that a
  // strict URL grammar would refuse, and those pass through unchanged.
  auto checked = urls::make_pct_string_view(s);
  if (!checked) return std::nullopt;
  urls::encoding_opts options;
  options.space_as_plus = plus_as_space;
  return checked->decode(options);
}

// The media type of a Content-Type value, without parameters, lower-cased.
std::string MediaType(std::string_view content_type) {
  return util::ascii::Lowered(TrimOWS(content_type.substr(0, content_type.find(';'))));
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

bool ParseQuery(std::string_view query, FormValues& into) {
  bool ok = true;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(pair.size() < query.size() ? pair.size() + 1 : pair.size());
    if (pair.empty()) continue;
    // A ";" used to separate pairs too; such input is now refused rather than split
    // differently from what a proxy in front of the server might have done.
    if (pair.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    std::string_view key = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto decoded_key = QueryUnescape(key);
    auto decoded_value = QueryUnescape(value);
    if (!decoded_key || !decoded_value) {
      ok = false;
      continue;
    }
    into[std::move(*decoded_key)].push_back(std::move(*decoded_value));
  }
  return ok;
}

bool Request::ParseForm() {
  if (form_parsed_) return form_ok_;
  form_parsed_ = true;
  // Body values come first, so that FormValue prefers them over the query string's.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto type = header.Get("Content-Type");
    if (type && MediaType(*type) == "application/x-www-form-urlencoded") {
      form_ok_ = ParseQuery(body, form_) && form_ok_;
    }
  }
  form_ok_ = ParseQuery(raw_query, form_) && form_ok_;
  return form_ok_;
}

std::optional<std::string> Request::FormValue(std::string_view name) const {
  auto it = form_.find(name);
  if (it == form_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto value = CookieView(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string_view> Request::CookieView(std::string_view name) const {
  for (const auto& [field, field_value] : header) {
    if (!EqualsIgnoreCase(field, "Cookie")) continue;
    std::string_view line = field_value;
    while (!line.empty()) {
      std::string_view part = line.substr(0, line.find(';'));
      line.remove_prefix(part.size() < line.size() ? part.size() + 1 : part.size());
      part = TrimOWS(part);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = part.substr(0, eq);
      if (!IsToken(key) || key != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return std::nullopt;
}

void Request::CloseBody() {
  body.clear();
  body.shrink_to_fit();
}

}  // namespace http
