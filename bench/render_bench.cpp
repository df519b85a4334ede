// Rendering the index page through view::Render against writing the same page, rendered
// beforehand, into the same response writer. The page is about 8 KB: the layout, the
// account box and a list of 20 pages with their tags.
//
// Two pairs: into a ResponseRecorder (the pre-rendered write is one memcpy), and into
// the server's ConnectionWriter on a loopback TCP connection (a whole answer, sent). The
// page is also written by hand (HandWrittenIndex), from the view model and from plain
// structs, which shows how much of the time is the engine's own and how much the value
// model's. The connection answers, the hand-written ones among them, also run in one
// loop, in turn, timed one by one: its medians are immune to the machine's drift and to
// the rare stalls that the loops' averages take in. Run it pinned to two CPUs of its
// own, e.g. `taskset -c 13,14 render_bench`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection_writer.hpp"
#include "http/recorder.hpp"
#include "template/escapers.hpp"
#include "template/one_pass.hpp"
#include "template/program.hpp"
#include "template/output.hpp"
#include "view/renderer.hpp"

namespace {

namespace fs = std::filesystem;
using tmpl::Value;

constexpr const char* kBase = R"({{define "base" -}}
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>{{.ViewTitle}}</title>
  <link rel="stylesheet" href="/ui/style.css">
  <script src="/ui/app.js" defer></script>
</head>
<body>
  <header class="site">
    <img class="logo" src="/ui/logo.svg" alt="" width="48" height="48">
    <h1>{{.ViewTitle}}</h1>
    <nav class="account">{{template "account" .}}</nav>
  </header>
  <main>
    {{- template "content" .}}
  </main>
  <footer class="site">
    <p>An archive kept by its writers. Sign-in uses your wiki account.</p>
  </footer>
</body>
</html>
{{end}}

{{define "account" -}}
  {{if .UserLoggedIn -}}
    <span class="signed-in">Signed in as <strong>{{.UserName}}</strong>
    {{- with .UserRole}} <span class="role">{{.}}</span>{{end}}</span>
  {{- else -}}
    <span class="signed-out">Not signed in</span>
  {{- end}}
{{- end}}
)";

constexpr const char* kIndex = R"({{define "content"}}
    <section class="pages">
      <h2>Pages{{with .Category}} in {{.}}{{end}}</h2>
      {{- range .Headers}}
      <article class="page" data-id="{{.ID}}">
        <h3><a href="/{{.ID}}">{{.Name}}</a></h3>
        <p class="byline">by {{.Author}}{{with .Category}} &middot; {{.}}{{end}}</p>
        {{- with .PrimaryTag}}<span class="tag tag-{{.Type}}">{{.Name}}</span>{{end}}
      </article>
      {{- else}}
      <p class="empty">No pages in the archive yet.</p>
      {{- end}}
    </section>
    <section class="tags">
      <div class="tag-list">
        <h2>Active tags</h2>
        {{- if .ActiveTags}}
        <ul>{{range .ActiveTags}}<li class="tag tag-{{.Type}}">{{.Name}}</li>{{end}}</ul>
        {{- else}}
        <p class="empty">No active tags.</p>
        {{- end}}
      </div>
      <div class="tag-list">
        <h2>Favourite tags</h2>
        {{- if .FavoriteTags}}
        <ul>{{range .FavoriteTags}}<li class="tag tag-{{.Type}}">{{.Name}}</li>{{end}}</ul>
        {{- else}}
        <p class="empty">No favourite tags.</p>
        {{- end}}
      </div>
    </section>
{{end}}
)";

Value Tag(int i) {
  static const char* kTypes[] = {"genre", "warning", "character", "setting"};
  return Value::Record().Set("Type", kTypes[i % 4]).Set("Name", "tag number " + std::to_string(i));
}

Value Model() {
  Value headers = Value::List();
  for (int i = 0; i < 20; ++i) {
    headers.Append(Value::Record()
                       .Set("ID", "65a1f0c2b3d4e5f6a7b8c9d" + std::to_string(i % 10))
                       .Set("Name", "The story of page " + std::to_string(i) + " & its <friends>")
                       .Set("Author", "writer" + std::to_string(i))
                       .Set("Category", i % 3 == 0 ? "" : "Fiction")
                       .Set("PrimaryTag", Tag(i)));
  }
  Value active = Value::List(), favorite = Value::List();
  for (int i = 0; i < 8; ++i) active.Append(Tag(i));
  for (int i = 0; i < 5; ++i) favorite.Append(Tag(i + 3));
  Value base = Value::Record()
                   .Set("UserID", "wiki:reader")
                   .Set("UserName", "reader")
                   .Set("UserRole", "member")
                   .Set("UserLoggedIn", true)
                   .Set("ViewTitle", "Index - The Archive");
  Value page = Value::Record();
  for (const auto& [name, value] : base.AsRecord()) page.Set(name, value);
  return page.Set("Base", base)
      .Set("Headers", headers)
      .Set("Category", "")
      .Set("ActiveTags", active)
      .Set("FavoriteTags", favorite);
}

// What a missing field reads as.
const Value kNull;

// The view model's fields, looked up as the engine looks them up; a missing one reads as
// null. A pointer is null where the field is false.
class ValueFields {
 public:
  using Page = Value;
  const util::PaddedText& Title(const Value& page) const { return Text(page, kViewTitle); }
  bool SignedIn(const Value& page) const { return Field(page, kUserLoggedIn).Truth(); }
  const util::PaddedText& UserName(const Value& page) const { return Text(page, kUserName); }
  const util::PaddedText* Role(const Value& page) const { return TrueText(page, kUserRole); }
  const util::PaddedText* Category(const Value& record) const { return TrueText(record, kCategory); }
  const Value::Items& Headers(const Value& page) const { return Field(page, kHeaders).AsList(); }
  const util::PaddedText& ID(const Value& header) const { return Text(header, kID); }
  const util::PaddedText& Name(const Value& record) const { return Text(record, kName); }
  const util::PaddedText& Author(const Value& header) const { return Text(header, kAuthor); }
  const Value* PrimaryTag(const Value& header) const {
    const Value& tag = Field(header, kPrimaryTag);
    return tag.Truth() ? &tag : nullptr;
  }
  const util::PaddedText& Type(const Value& tag) const { return Text(tag, kType); }
  const Value::Items& ActiveTags(const Value& page) const { return Field(page, kActiveTags).AsList(); }
  const Value::Items& FavoriteTags(const Value& page) const { return Field(page, kFavoriteTags).AsList(); }

 private:
  static const Value& Field(const Value& record, const tmpl::FieldName& name) {
    const Value* field = name.In(record);
    return field != nullptr ? *field : kNull;
  }
  static const util::PaddedText& Text(const Value& record, const tmpl::FieldName& name) {
    return Field(record, name).AsText();
  }
  static const util::PaddedText* TrueText(const Value& record, const tmpl::FieldName& name) {
    const Value& field = Field(record, name);
    return field.Truth() ? &field.AsText() : nullptr;
  }

  const tmpl::FieldName kViewTitle{"ViewTitle"}, kUserLoggedIn{"UserLoggedIn"}, kUserName{"UserName"},
      kUserRole{"UserRole"}, kCategory{"Category"}, kHeaders{"Headers"}, kID{"ID"}, kName{"Name"},
      kAuthor{"Author"}, kPrimaryTag{"PrimaryTag"}, kType{"Type"}, kActiveTags{"ActiveTags"},
      kFavoriteTags{"FavoriteTags"};
};

// The page's data as plain structs, copied out of a view model: texts, a flag and lists,
// each field where the compiler put it.
class PlainFields {
 public:
  struct Tag {
    util::PaddedText type, name;
  };
  struct Header {
    util::PaddedText id, name, author, category;
    std::optional<Tag> tag;
  };
  struct Page {
    util::PaddedText title, user_name, role, category;
    bool signed_in = false;
    std::vector<Header> headers;
    std::vector<Tag> active_tags, favorite_tags;
  };

  static Page From(const Value& model) {
    Page page;
    page.title = Text(model, "ViewTitle");
    page.user_name = Text(model, "UserName");
    page.role = Text(model, "UserRole");
    page.category = Text(model, "Category");
    page.signed_in = Field(model, "UserLoggedIn").Truth();
    for (const Value& header : Field(model, "Headers").AsList()) {
      const Value& tag = Field(header, "PrimaryTag");
      page.headers.push_back({.id = Text(header, "ID"),
                              .name = Text(header, "Name"),
                              .author = Text(header, "Author"),
                              .category = Text(header, "Category"),
                              .tag = tag.Truth() ? std::optional<Tag>(TagFrom(tag)) : std::nullopt});
    }
    for (const Value& tag : Field(model, "ActiveTags").AsList()) page.active_tags.push_back(TagFrom(tag));
    for (const Value& tag : Field(model, "FavoriteTags").AsList()) page.favorite_tags.push_back(TagFrom(tag));
    return page;
  }

  const util::PaddedText& Title(const Page& page) const { return page.title; }
  bool SignedIn(const Page& page) const { return page.signed_in; }
  const util::PaddedText& UserName(const Page& page) const { return page.user_name; }
  const util::PaddedText* Role(const Page& page) const { return NonEmpty(page.role); }
  template <class Record>
  const util::PaddedText* Category(const Record& record) const { return NonEmpty(record.category); }
  const std::vector<Header>& Headers(const Page& page) const { return page.headers; }
  const util::PaddedText& ID(const Header& header) const { return header.id; }
  template <class Record>
  const util::PaddedText& Name(const Record& record) const { return record.name; }
  const util::PaddedText& Author(const Header& header) const { return header.author; }
  const Tag* PrimaryTag(const Header& header) const { return header.tag ? &*header.tag : nullptr; }
  const util::PaddedText& Type(const Tag& tag) const { return tag.type; }
  const std::vector<Tag>& ActiveTags(const Page& page) const { return page.active_tags; }
  const std::vector<Tag>& FavoriteTags(const Page& page) const { return page.favorite_tags; }

 private:
  static const Value& Field(const Value& record, std::string_view name) {
    const Value* field = record.Find(name);
    return field != nullptr ? *field : kNull;
  }
  static util::PaddedText Text(const Value& record, std::string_view name) { return Field(record, name).AsText(); }
  static Tag TagFrom(const Value& tag) { return {Text(tag, "Type"), Text(tag, "Name")}; }
  static const util::PaddedText* NonEmpty(const util::PaddedText& text) { return text.empty() ? nullptr : &text; }
};

// The same page written by a function of its own, with the texts between the values as
// constants and the values escaped by the engine's own routines: what the page costs with
// no template engine at all. `Read` says where the values come from:
// - ValueFields: the view model, each field looked up as the engine looks it up. No
//   engine over these values can beat it.
// - PlainFields: plain structs, filled from the view model beforehand. It shows what the
//   value model itself costs, and bounds any engine that escapes with these routines,
//   whatever its data.
template <class Read>
class HandWrittenIndex {
 public:
  void Write(const typename Read::Page& page, tmpl::Output& out) const {
    out.AppendWhole(kHead);
    const auto& title = read_.Title(page);
    html_(kTitle, title, out);
    html_(kHeading, title, out);
    if (read_.SignedIn(page)) {
      html_(kSignedIn, read_.UserName(page), out);
      out.AppendWhole(kAfterUserName);
      if (const auto* role = read_.Role(page)) {
        html_(kRole, *role, out);
        out.AppendWhole(kAfterRole);
      }
      out.AppendWhole(kAfterSignedIn);
    } else {
      out.AppendWhole(kSignedOut);
    }
    out.AppendWhole(kPagesHeading);
    if (const auto* category = read_.Category(page)) html_(kIn, *category, out);
    out.AppendWhole(kAfterPagesHeading);
    const auto& headers = read_.Headers(page);
    for (const auto& header : headers) {
      const auto& id = read_.ID(header);
      html_(kArticle, id, out);
      url_(kLink, id, out);
      html_(kAfterLink, read_.Name(header), out);
      html_(kByline, read_.Author(header), out);
      if (const auto* category = read_.Category(header)) html_(kMiddot, *category, out);
      out.AppendWhole(kAfterByline);
      if (const auto* tag = read_.PrimaryTag(header)) {
        html_(kTagSpan, read_.Type(*tag), out);
        html_then_text_(kTagNameInSpan, read_.Name(*tag), out);
      }
      out.AppendWhole(kAfterArticle);
    }
    if (headers.empty()) out.AppendWhole(kNoPages);
    out.AppendWhole(kActiveHeading);
    Tags(read_.ActiveTags(page), kNoActiveTags, out);
    out.AppendWhole(kFavoriteHeading);
    Tags(read_.FavoriteTags(page), kNoFavoriteTags, out);
    out.AppendWhole(kTail);
  }

 private:
  template <class List>
  void Tags(const List& tags, const util::PaddedText& none, tmpl::Output& out) const {
    if (tags.empty()) {
      out.AppendWhole(none);
      return;
    }
    out.AppendWhole(kList);
    for (const auto& tag : tags) {
      html_(kTagItem, read_.Type(tag), out);
      html_then_text_(kTagNameInItem, read_.Name(tag), out);
    }
    out.AppendWhole(kAfterList);
  }

  static tmpl::WholeTextEscaper Escaper(std::initializer_list<tmpl::Step> steps, bool writes_after = false) {
    tmpl::Escaping escaping;
    for (tmpl::Step step : steps) escaping.Add(step);
    return tmpl::OnePassEscaper(escaping, writes_after);
  }
  static tmpl::Surround Before(std::string_view text) { return {text, {}}; }
  const tmpl::WholeTextEscaper html_ = Escaper({tmpl::Step::Html});
  const tmpl::WholeTextEscaper html_then_text_ = Escaper({tmpl::Step::Html}, true);
  const tmpl::WholeTextEscaper url_ = Escaper({tmpl::Step::UrlNormalize, tmpl::Step::Html});
  Read read_;
  const util::PaddedText kHead =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  const tmpl::Surround kTitle = Before("  <title>");
  const tmpl::Surround kHeading = Before("</title>\n  <link rel=\"stylesheet\" href=\"/ui/style.css\">\n"
      "  <script src=\"/ui/app.js\" defer></script>\n</head>\n<body>\n  <header class=\"site\">\n"
      "    <img class=\"logo\" src=\"/ui/logo.svg\" alt=\"\" width=\"48\" height=\"48\">\n    <h1>");
  const tmpl::Surround kSignedIn = Before("</h1>\n    <nav class=\"account\"><span class=\"signed-in\">Signed in as <strong>");
  const util::PaddedText kAfterUserName = "</strong>";
  const tmpl::Surround kRole = Before(" <span class=\"role\">");
  const util::PaddedText kAfterRole = "</span>";
  const util::PaddedText kAfterSignedIn = "</span>";
  const util::PaddedText kSignedOut = "</h1>\n    <nav class=\"account\"><span class=\"signed-out\">Not signed in</span>";
  const util::PaddedText kPagesHeading =
      "</nav>\n  </header>\n  <main>\n    <section class=\"pages\">\n      <h2>Pages";
  const tmpl::Surround kIn = Before(" in ");
  const util::PaddedText kAfterPagesHeading = "</h2>";
  const tmpl::Surround kArticle = Before("\n      <article class=\"page\" data-id=\"");
  const tmpl::Surround kLink = Before("\">\n        <h3><a href=\"/");
  const tmpl::Surround kAfterLink = Before("\">");
  const tmpl::Surround kByline = Before("</a></h3>\n        <p class=\"byline\">by ");
  const tmpl::Surround kMiddot = Before(" &middot; ");
  const util::PaddedText kAfterByline = "</p>";
  const tmpl::Surround kTagSpan = Before("<span class=\"tag tag-");
  const tmpl::Surround kTagNameInSpan{"\">", "</span>"};
  const util::PaddedText kAfterArticle = "\n      </article>";
  const util::PaddedText kNoPages = "\n      <p class=\"empty\">No pages in the archive yet.</p>";
  const util::PaddedText kActiveHeading =
      "\n    </section>\n    <section class=\"tags\">\n      <div class=\"tag-list\">\n"
      "        <h2>Active tags</h2>";
  const util::PaddedText kList = "\n        <ul>";
  const tmpl::Surround kTagItem = Before("<li class=\"tag tag-");
  const tmpl::Surround kTagNameInItem{"\">", "</li>"};
  const util::PaddedText kAfterList = "</ul>";
  const util::PaddedText kNoActiveTags = "\n        <p class=\"empty\">No active tags.</p>";
  const util::PaddedText kFavoriteHeading =
      "\n      </div>\n      <div class=\"tag-list\">\n        <h2>Favourite tags</h2>";
  const util::PaddedText kNoFavoriteTags = "\n        <p class=\"empty\">No favourite tags.</p>";
  const util::PaddedText kTail =
      "\n      </div>\n    </section>\n\n  </main>\n  <footer class=\"site\">\n"
      "    <p>An archive kept by its writers. Sign-in uses your wiki account.</p>\n  </footer>\n"
      "</body>\n</html>\n";
};

// Writes the templates into a temporary folder and registers the index page from it.
struct Site {
  Site() {
    char pattern[] = "/tmp/quillnest-render-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    fs::create_directories(dir / "view/templates/base");
    std::ofstream(dir / "view/templates/index.tmpl") << kIndex;
    std::ofstream(dir / "view/templates/base/default.tmpl") << kBase;
    view::InitAt(dir.string());
    model = Model();
    plain_model = PlainFields::From(model);
    http::ResponseRecorder rec;
    view::Render(rec, "index", 200, model);
    page = rec.body();
    // The hand-written page must be the rendered one, also for a visitor who is not
    // signed in, a category, and no pages or tags.
    Value empty = Value::Record()
                      .Set("UserLoggedIn", false)
                      .Set("ViewTitle", "Index")
                      .Set("Category", "Fiction")
                      .Set("Headers", Value::List())
                      .Set("ActiveTags", Value::List())
                      .Set("FavoriteTags", Value::List());
    for (const Value* data : {&model, &empty}) {
      http::ResponseRecorder rendered;
      view::Render(rendered, "index", 200, *data);
      tmpl::Output out, plain;
      hand_written.Write(*data, out);
      plain_written.Write(PlainFields::From(*data), plain);
      if (out.view() != rendered.body() || plain.view() != rendered.body()) {
        std::fprintf(stderr, "a hand-written page differs from the rendered one\n");
        std::abort();
      }
    }
  }
  ~Site() { fs::remove_all(dir); }
  fs::path dir;
  Value model;
  PlainFields::Page plain_model;
  std::string page;
  HandWrittenIndex<ValueFields> hand_written;
  HandWrittenIndex<PlainFields> plain_written;
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_RenderIndex(benchmark::State& state) {
  Site& site = TheSite();
  http::ResponseRecorder rec;
  for (auto _ : state) {
    rec.clear_body();
    view::Render(rec, "index", 200, site.model);
    benchmark::DoNotOptimize(rec.body().data());
  }
  if (rec.body() != site.page) state.SkipWithError("rendered page differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.page.size()));
  state.counters["page_bytes"] = static_cast<double>(site.page.size());
}

template <auto Writer, auto Model>
void BM_WriteByHand(benchmark::State& state) {
  Site& site = TheSite();
  tmpl::Output out;
  for (auto _ : state) {
    out.clear();
    (site.*Writer).Write(site.*Model, out);
    benchmark::DoNotOptimize(out.view().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.page.size()));
}

void BM_WritePreRendered(benchmark::State& state) {
  Site& site = TheSite();
  http::ResponseRecorder rec;
  for (auto _ : state) {
    rec.clear_body();
    rec.WriteHeader(200);
    rec.Write(site.page);
    benchmark::DoNotOptimize(rec.body().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.page.size()));
}

// A TCP connection over loopback whose far end a thread reads and throws away, so that
// the writer's sends never wait for room.
class DrainedConnection {
 public:
  DrainedConnection() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    writer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(writer_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    reader_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (reader_ < 0) std::abort();
    const int on = 1;
    ::setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The reader polls rather than sleeping in read(2): waking a sleeping reader costs
    // the sender a wake-up that depends on how long the reader slept (on a virtual
    // machine, an interrupt to an idle CPU), which would charge the slower loop more.
    ::fcntl(reader_, F_SETFL, ::fcntl(reader_, F_GETFL) | O_NONBLOCK);
    PinReaderApart();
    drain_ = std::thread([fd = reader_] {
      char sink[64 * 1024];
      while (true) {
        const ssize_t got = ::read(fd, sink, sizeof sink);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
        if (got < 0) ::sched_yield();  // gives the CPU up only to a thread waiting for it
      }
    });
    if (reader_cpu_ >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(reader_cpu_, &one);
      ::pthread_setaffinity_np(drain_.native_handle(), sizeof one, &one);
    }
  }
  ~DrainedConnection() {
    ::shutdown(writer_, SHUT_WR);
    drain_.join();
    ::close(writer_);
    ::close(reader_);
  }
  int socket() const { return writer_; }

 private:
  // Given two CPUs or more, the writing thread keeps the first and the reader the last,
  // so that the two never take turns on one CPU.
  void PinReaderApart() {
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
    int first = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (first < 0) first = cpu;
      reader_cpu_ = cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
  }

  int writer_ = -1;
  int reader_ = -1;
  int reader_cpu_ = -1;
  std::thread drain_;
};

// The same pair through the server's own response writer on a real connection: what a
// request for the page costs from the first byte of the answer to the last send.
bool SendRendered(const Site& site, int socket) {
  http::ConnectionWriter writer({.socket = socket});
  view::Render(writer, "index", 200, site.model);
  return writer.Finish();
}

template <auto Writer, auto Model>
bool SendHandWritten(const Site& site, int socket) {
  thread_local tmpl::Output out;
  out.clear();
  (site.*Writer).Write(site.*Model, out);
  http::ConnectionWriter writer({.socket = socket});
  writer.WriteHeader(200);
  writer.WriteBuffer(out);  // as the engine hands its page over
  return writer.Finish();
}

bool SendPreRendered(const Site& site, int socket) {
  http::ConnectionWriter writer({.socket = socket});
  writer.WriteHeader(200);
  writer.Write(site.page);
  return writer.Finish();
}

template <bool (*Send)(const Site&, int)>
void BM_ToConnection(benchmark::State& state) {
  Site& site = TheSite();
  DrainedConnection connection;
  for (auto _ : state) {
    if (!Send(site, connection.socket())) state.SkipWithError("the connection failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * site.page.size()));
}

double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The rendered, pre-rendered and hand-written answers in turn, each timed on its own, so
// that all meet the same moments of a machine whose speed drifts (as a shared virtual
// machine's does) rather than following one another; the order rotates. Counters: the
// median time of each, the ratio of the rendered median to the pre-rendered one, and the
// same ratio for the hand-written pages: over the view model (which no engine over these
// values can beat) and over plain structs (which no engine can beat).
void BM_RenderedAgainstPreRenderedToConnection(benchmark::State& state) {
  Site& site = TheSite();
  DrainedConnection connection;
  constexpr std::array<bool (*)(const Site&, int), 4> kSends = {
      SendRendered, SendPreRendered, SendHandWritten<&Site::hand_written, &Site::model>,
      SendHandWritten<&Site::plain_written, &Site::plain_model>};
  std::array<std::vector<double>, kSends.size()> times;
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSends.size(); ++i) {
      const std::size_t which = (first + i) % kSends.size();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = kSends[which](site, connection.socket());
      const auto took = std::chrono::steady_clock::now() - start;
      times[which].push_back(std::chrono::duration<double, std::nano>(took).count());
      if (!ok) state.SkipWithError("the connection failed");
    }
    first = (first + 1) % kSends.size();
  }
  const double rendered_ns = Median(times[0]), pre_rendered_ns = Median(times[1]), hand_written_ns = Median(times[2]),
               plain_ns = Median(times[3]);
  state.counters["rendered_ns"] = rendered_ns;
  state.counters["prerendered_ns"] = pre_rendered_ns;
  state.counters["handwritten_ns"] = hand_written_ns;
  state.counters["ratio"] = rendered_ns / pre_rendered_ns;
  state.counters["handwritten_ratio"] = hand_written_ns / pre_rendered_ns;
  state.counters["plain_ns"] = plain_ns;
  state.counters["plain_ratio"] = plain_ns / pre_rendered_ns;
}

BENCHMARK(BM_RenderIndex);
BENCHMARK(BM_WriteByHand<&Site::hand_written, &Site::model>)->Name("BM_WriteHandWritten");
BENCHMARK(BM_WriteByHand<&Site::plain_written, &Site::plain_model>)->Name("BM_WritePlainStructs");
BENCHMARK(BM_WritePreRendered);
BENCHMARK(BM_ToConnection<SendRendered>)->Name("BM_RenderIndexToConnection")->UseRealTime();
BENCHMARK(BM_ToConnection<SendPreRendered>)->Name("BM_WritePreRenderedToConnection")->UseRealTime();
BENCHMARK(BM_RenderedAgainstPreRenderedToConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
