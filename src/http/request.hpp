#pragma once
// One HTTP request as the server layer hands it to its handler.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace http {

// Form values by name, each name with its values in the order they came.
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

class Request {
 public:
  std::string method;      // as on the request line; the router may replace it
  std::string target;      // the raw request target
  std::string path;        // the target's path, percent-decoded
  std::string raw_query;   // the target's query, without "?", not decoded
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers header;
  std::string body;
  std::string remote_address;  // "ip:port" of the peer, when known

  // Parses the query string and, for POST, PUT and PATCH with the content type
  // application/x-www-form-urlencoded, the body. Runs once; later calls return the
  // first outcome. Returns false when part of the input could not be parsed (what
  // could be parsed is kept).
  bool ParseForm();
  const FormValues& Form() const { return form_; }
  // The first value of a form field, if any (ParseForm must have run).
  std::optional<std::string> FormValue(std::string_view name) const;

  // The value of the first cookie with this name in the Cookie headers, if any.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The same, as a view into the request's header (valid while the request is).
  std::optional<std::string_view> CookieView(std::string_view name) const;

  // Releases the body's memory; the body reads as empty afterwards.
  void CloseBody();

 private:
  FormValues form_;
  bool form_parsed_ = false;
  bool form_ok_ = true;
};

// Percent-decoding. PathUnescape leaves "+" alone; QueryUnescape turns it into a space.
// Both fail (nullopt) on a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// Parses "a=1&b=2" into values; returns false when a pair could not be decoded.
bool ParseQuery(std::string_view query, FormValues& into);

}  // namespace http
