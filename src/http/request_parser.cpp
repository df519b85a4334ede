/*
 * Fills an http::Request from the callbacks Beast makes while it parses: the request line first,
 * then one call per field, the end of the header, and the body in pieces. Method, target, field
 * values and body bytes are copied out of the views passed in. Counts and values kept on the way
 * let a caller see repeated framing or Host fields afterwards.
 */
#include "http/request_parser.hpp"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace http {

void RequestParser::on_request_impl(verb method, string_view method_string, string_view target,
                                    int version, error_code& ec) {
  method_ = method;
  request_.method.assign(method_string.data(), method_string.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = boost::beast::http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(field name, string_view name_string, string_view value,
                                  error_code& ec) {
  ec = {};
  // Trailer fields come through this same callback, after on_header_impl has set the flag.
  if (header_done_) return;  // a trailer field
  std::string_view v(value.data(), value.size());
  if (name == field::content_length) ++content_length_fields_;
  if (name == field::transfer_encoding) {
    // The flag decides the separator, not the string's emptiness: an empty value followed by
    // "chunked" gives ", chunked".
    if (has_transfer_encoding_) transfer_encoding_ += ", ";
    transfer_encoding_.append(v);
    has_transfer_encoding_ = true;
  }
  // Counts each Host field but keeps only the first value.
  if (name == field::host && host_fields_++ == 0) host_.assign(v);
  if (name == field::expect && !expect_) expect_ = std::string(v);
  request_.header.Add(std::string_view(name_string.data(), name_string.size()), v);
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code& ec) {
  // The length has passed the body limit already.
  if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  request_.body.append(body.data(), body.size());
  ec = {};
  // Reporting the full size tells Beast that nothing is left to present again.
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  request_.body.append(body.data(), body.size());
  ec = {};
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

}  // namespace http
