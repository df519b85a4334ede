/*
 * Percent-encodes text for forms and joins the pairs; a key without values yields nothing.
 */
#include "util/form.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace util {

std::string QueryEscape(std::string_view text) {
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, options);
}

std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    for (const std::string& value : values) {
      // Every pair writes at least "=", so non-empty output means one came before: a with "1" and
      // "2 3" gives "a=1&a=2+3".
      if (!out.empty()) out += '&';
      out += QueryEscape(key);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace util
