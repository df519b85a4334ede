#pragma once
// Markdown written by members, rendered to HTML that a page can show as it stands:
// GitHub-flavoured (tables, strikethrough, autolinks), with raw HTML left out and every
// link or image whose address has a scheme other than http, https or mailto made plain
// text. Input that is not well-formed UTF-8, and NUL, come out as U+FFFD.
#include <string>
#include <string_view>

#include "template/value.hpp"

namespace tmpl {

std::string MarkdownToHTML(std::string_view markdown);

// The rendered HTML as trusted HTML for a template (see Value::TrustedHTML).
Value Markdown(std::string_view markdown);

}  // namespace tmpl
