#include "template/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

#include "template/escapers.hpp"
#include "template/markdown_cost.hpp"

namespace tmpl {
namespace {

// Without CMARK_OPT_UNSAFE the library leaves raw HTML out; malformed UTF-8 becomes
// U+FFFD (as NUL always does).
constexpr int kOptions = CMARK_OPT_VALIDATE_UTF8;

struct ParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct HtmlFree {
  void operator()(char* html) const { cmark_get_default_mem_allocator()->free(html); }
};
using Parser = std::unique_ptr<cmark_parser, ParserFree>;
using Document = std::unique_ptr<cmark_node, NodeFree>;
using Html = std::unique_ptr<char, HtmlFree>;

// The library's extensions, registered and looked up once.
struct Extensions {
  Extensions() {
    cmark_gfm_core_extensions_ensure_registered();
    for (const char* name : {"table", "strikethrough", "autolink"}) {
      list.push_back(cmark_find_syntax_extension(name));
    }
  }
  std::vector<cmark_syntax_extension*> list;
};

const Extensions& TheExtensions() {
  static const Extensions extensions;
  return extensions;
}

// The library keeps the characters that start an extension's inline syntax in a table
// of its own that every parse changes as it starts and ends, so parses take turns.
std::mutex parse_turn;

Document Parse(std::string_view markdown, cmark_parser* parser) {
  for (cmark_syntax_extension* extension : TheExtensions().list) {
    if (extension != nullptr) cmark_parser_attach_syntax_extension(parser, extension);
  }
  std::lock_guard<std::mutex> turn(parse_turn);
  cmark_parser_feed(parser, markdown.data(), markdown.size());
  return Document(cmark_parser_finish(parser));
}

bool IsLinkOrImage(cmark_node* node) {
  const cmark_node_type type = cmark_node_get_type(node);
  return type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE;
}

// The link or image replaced by its text (for an image, its description).
void MakePlain(cmark_node* node) {
  while (cmark_node* child = cmark_node_first_child(node)) {
    if (cmark_node_insert_before(node, child) == 0) {
      // Cannot happen where a link can stand; an empty address refers to the page itself.
      cmark_node_set_url(node, "");
      return;
    }
  }
  cmark_node_free(node);
}

// Every link and image whose address the browser would take as one with a scheme other
// than http, https or mailto becomes plain text. The library has decoded entities and
// escapes in the addresses already, and writes the address percent-encoded, with no
// entity in it, so the scheme is checked as browsers read it.
void MakeUnsafeLinksPlain(cmark_node* document) {
  std::vector<cmark_node*> unsafe;
  {
    std::unique_ptr<cmark_iter, IterFree> iter(cmark_iter_new(document));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event != CMARK_EVENT_ENTER || !IsLinkOrImage(node)) continue;
      const char* url = cmark_node_get_url(node);
      if (!UrlSchemeAllowed(url != nullptr ? url : "")) unsafe.push_back(node);
    }
  }
  // Outer ones first: their text, which may hold the inner ones, moves up whole.
  for (cmark_node* node : unsafe) MakePlain(node);
}

// A text that would cost the library too much is shown as it was written.
std::string AsWritten(std::string_view markdown) {
  std::string html = "<pre>";
  EscapeHtml(markdown, html);
  html += "</pre>\n";
  return html;
}

}  // namespace

std::string MarkdownToHTML(std::string_view markdown) {
  if (!EstimateMarkdownCost(markdown).Affordable()) return AsWritten(markdown);
  Parser parser(cmark_parser_new(kOptions));
  Document document = Parse(markdown, parser.get());
  if (document == nullptr) return {};
  MakeUnsafeLinksPlain(document.get());
  const Html html(
      cmark_render_html(document.get(), kOptions, cmark_parser_get_syntax_extensions(parser.get())));
  return html != nullptr ? std::string(html.get()) : std::string();
}

Value Markdown(std::string_view markdown) { return Value::TrustedHTML(MarkdownToHTML(markdown)); }

}  // namespace tmpl
