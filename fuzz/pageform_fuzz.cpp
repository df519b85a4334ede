// The pages' forms as a writer's browser sends them, through the whole request path: a
// real http::Server on 127.0.0.1 in this process serves the pages controller with the
// sample templates, signed in as a member, against a private MariaDB. The input's first
// byte picks the form (new page, edit, restore), the encoding (URL-encoded, multipart,
// text, none) and whether the form's token and base revision go first; the rest is the
// body. Invariants, beside those of every loopback target (an answer or a close within a
// bound, a well-formed header block): the answer is one of the forms' statuses, never a
// server error; a form that is refused stores nothing, and one that is not URL-encoded is
// refused (415) rather than read as a form without fields; and no byte sequence that only
// a writer's text can hold ("q<z", "q\"z", "q'z": no template puts such a character
// between these letters) comes back unescaped.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "controllers/pagescontroller.hpp"
#include "controllers/wikiauth.hpp"
#include "db/db.hpp"
#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "loopback_exchange.hpp"
#include "model/page.hpp"
#include "model/page_store.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/router.hpp"
#include "server/server.hpp"
#include "support/mariadb_server.hpp"
#include "view/renderer.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kBoundary = "qzBoundary";

std::int64_t Count(db::DB& handle, std::string_view sql) {
  auto rows = handle.Query(sql);
  if (!rows || !rows->Next()) fuzz::Fail("database", sql);
  std::int64_t n = 0;
  if (rows->Scan(n)) fuzz::Fail("database scan", sql);
  return n;
}

struct Fixture {
  fuzz::TempFolder folder;
  std::unique_ptr<testsupport::MariaDBServer> mariadb;
  std::shared_ptr<db::DB> admin;
  router::Router router;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;
  std::string page_id;
  std::string cookie;

  Fixture() {
    auto created = testsupport::MariaDBServer::Create();
    if (!created) fuzz::Fail("MariaDB", created.error().message);
    mariadb = std::move(created).value();
    admin = std::move(db::Open(mariadb->AdminOptions())).value();
    if (!admin->Exec("INSERT INTO quillnest.`user` (id, role) VALUES ('fuzzer', 'member')"))
      fuzz::Fail("user", "");

    std::filesystem::copy(std::filesystem::path(QUILLNEST_SOURCE_DIR) / "view", folder.path() / "view",
                          std::filesystem::copy_options::recursive);
    server::Main.DB = std::move(db::Open(mariadb->ClientOptions())).value();
    server::Main.Config.Pages.SavesPerMinute = -1;  // every input may save
    view::InitAt(folder.path().string());
    model::Init();
    controllers::InitPagesController();
    router::auth::Register(std::make_shared<controllers::WikiAthenticator>());
    router.Mount("/", controllers::PagesController);

    model::PageDraft draft;
    draft.Name = "A page to edit";
    draft.Body = "Its text.";
    auto made = model::CreatePage(draft, "fuzzer");
    if (!made || made->kind != model::SaveOutcome::Kind::kSaved) fuzz::Fail("first page", "");
    page_id = made->page.header.ID;
    cookie = "sessid=" + router::auth::OpenSession("wiki:fuzzer")->ID + "; csrf=" + std::string(kToken);

    http::ServerOptions options;
    options.read_timeout = 2s;
    options.write_timeout = 2s;
    options.idle_timeout = 1s;
    options.max_body_bytes = 64 << 10;
    // The form limit of the real server, scaled down with the body limit.
    options.body_limit = [this](std::string_view path) {
      return router.BodyLimit(path) ? std::size_t{32 << 10} : std::size_t{64 << 10};
    };
    server = std::make_unique<http::Server>("127.0.0.1:0", router.Handler(), options);
    port = fuzz::ServeUntilExit(*server);
  }

  std::int64_t CurrentRevision() {
    return Count(*admin, "SELECT current FROM quillnest.`page` WHERE id='" + page_id + "'");
  }
};

Fixture& Instance() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

bool Unescaped(std::string_view output) {
  for (std::string_view probe : {"q<z", "q\"z", "q'z"}) {
    if (output.find(probe) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& fixture = Instance();
  const std::uint8_t choice = data[0];
  std::string_view body = fuzz::AsText(data + 1, size - 1);

  const int form = choice % 3;
  const int encoding = (choice / 3) % 4;  // 0, 1: URL-encoded; 2: multipart; 3: text or none
  const bool token_first = (choice & 0x40) != 0;
  const bool base_first = (choice & 0x80) != 0;
  const std::string target = form == 0   ? "/pages/new"
                             : form == 1 ? "/pages/" + fixture.page_id + "/edit"
                                         : "/pages/" + fixture.page_id + "/restore";
  std::string sent;
  if (encoding <= 1) {
    if (token_first) sent += "csrf=" + std::string(kToken) + "&";
    if (base_first) sent += "base=" + std::to_string(fixture.CurrentRevision()) + "&";
  }
  sent += body;
  std::string type;
  if (encoding <= 1) type = "Content-Type: application/x-www-form-urlencoded\r\n";
  if (encoding == 2) type = "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n";
  if (encoding == 3 && token_first) type = "Content-Type: text/plain\r\n";

  const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + fixture.cookie +
                              "\r\n" + type + "Content-Length: " + std::to_string(sent.size()) +
                              "\r\nConnection: close\r\n\r\n" + sent;
  const std::int64_t revisions_before =
      Count(*fixture.admin, "SELECT COUNT(*) FROM quillnest.`page_revision`");
  std::string output;
  if (!fuzz::Exchange(fixture.port, request, output)) fuzz::Fail("no answer and no close in time", request);
  static const bool show = std::getenv("QUILLNEST_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "<<<\n%s\n>>>\n%s\n", request.c_str(), output.c_str());
  fuzz::CheckResponses(request, output);

  FUZZ_CHECK(output.size() >= 12, request);
  const int status = std::stoi(output.substr(9, 3));
  const std::int64_t revisions_after =
      Count(*fixture.admin, "SELECT COUNT(*) FROM quillnest.`page_revision`");
  FUZZ_CHECK(status == 303 || status == 400 || status == 403 || status == 404 || status == 409 ||
                 status == 413 || status == 415,
             request + "\n---\n" + output);
  // A save stores one revision at most (none when it was there already); a refusal none.
  FUZZ_CHECK(revisions_after - revisions_before <= (status == 303 ? 1 : 0), request);
  FUZZ_CHECK(revisions_after >= revisions_before, request);
  const bool url_encoded = encoding <= 1 || (encoding == 3 && !token_first && sent.empty());
  if (!url_encoded) FUZZ_CHECK(status == 415, request + "\n---\n" + output);
  FUZZ_CHECK(!Unescaped(output), request + "\n---\n" + output);
  return 0;
}
