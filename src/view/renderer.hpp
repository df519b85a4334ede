#pragma once
// Pages rendered from template files under view/templates in the working directory.
// The sets are parsed at start-up (Init, Register) and only read afterwards.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "template/value.hpp"
#include "util/error.hpp"

namespace view {

// Start-up: takes the working directory, fixes the template root under it and registers
// the index page. Ends the process when the index page's templates cannot be parsed.
void Init();

// As Init, with `working_directory` in place of the process's (for tests).
void InitAt(std::string_view working_directory);

// The first steps of InitAt alone: the working directory, the root under it and an
// empty cache, with no page registered.
void InitRoot(std::string_view working_directory);

// Parses `name`.tmpl and `base`.tmpl under the template root into a new set stored
// under `name`. A failure ends the process with "Failed to register <name>: <why>".
void Register(std::string_view name, std::string_view base);

// As Register, but a failure is returned and nothing is registered, logged or ended:
// for pages whose templates a site may leave out.
util::Status TryRegister(std::string_view name, std::string_view base);

// Writes `status` and the page's template "base" run with `viewModel`. An unknown page
// answers 500 "Template not found: <name>"; a failing run logs "Template error: <why>".
void Render(http::ResponseWriter& w, std::string_view name, int status, const tmpl::Value& viewModel);

// Render for the request `req`: the page goes out gzip-compressed when the options allow
// it and the client accepts gzip.
void Render(http::ResponseWriter& w, const http::Request& req, std::string_view name, int status,
            const tmpl::Value& viewModel);

// The page `name` run with `viewModel` into memory, for an answer sent many times
// (WriteRendered). A failure is returned; nothing is logged.
util::Result<std::string> RenderText(std::string_view name, const tmpl::Value& viewModel);

// Answers with a page that RenderText made: the page header fields, gzip when the options
// allow it and the client accepts it, else the body with its Content-Length in one piece.
void WriteRendered(http::ResponseWriter& w, const http::Request& req, int status, std::string_view body);

// What rendered pages carry beyond their template's output; set at start-up.
struct PageOptions {
  // Header fields set on every rendered page (not on "Template not found").
  std::vector<std::pair<std::string, std::string>> headers;
  // gzip for clients that accept it, at this zlib level (1 to 9); 0 turns it off.
  int gzip_level = 0;
};
void SetPageOptions(PageOptions options);

// The security header fields of rendered pages, with `policy` as the
// Content-Security-Policy (a default that the sample templates satisfy when empty).
std::vector<std::pair<std::string, std::string>> SecurityHeaders(std::string_view policy);

// The template root in use.
const std::string& RootPath();

// Forgets every registered page (for tests).
void ResetCache();

}  // namespace view
