#pragma once
// Beast's HTTP/1 request parser, filling an http::Request directly: header fields go
// into Request::header and the body into Request::body without an intermediate
// message. Header values of any length up to the header limit are fine (Beast's own
// field container caps single values at 64 KiB and throws beyond). Fields of a chunked
// body's trailer section are dropped: what a front proxy checked is the header
// section, and a trailer must not add to it or override it.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "http/request.hpp"

namespace http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using verb = boost::beast::http::verb;

  RequestParser() = default;

  // What the header said, once it is done.
  verb method() const { return method_; }
  std::size_t content_length_fields() const { return content_length_fields_; }
  bool has_transfer_encoding() const { return has_transfer_encoding_; }
  // The values of every Transfer-Encoding field, joined by ", ".
  const std::string& transfer_encoding() const { return transfer_encoding_; }
  std::size_t host_fields() const { return host_fields_; }
  const std::string& host() const { return host_; }
  const std::optional<std::string>& expect() const { return expect_; }

  // The parsed request; the parser is spent afterwards.
  Request& request() { return request_; }

 private:
  using error_code = boost::system::error_code;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb method, string_view method_string, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  Request request_;
  verb method_ = verb::unknown;
  std::size_t content_length_fields_ = 0;
  bool has_transfer_encoding_ = false;
  std::string transfer_encoding_;
  std::size_t host_fields_ = 0;
  std::string host_;
  std::optional<std::string> expect_;
  bool header_done_ = false;
};

}  // namespace http
