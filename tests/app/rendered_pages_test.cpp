// The headers and compression of the program's rendered pages.
#include "app/app_fixture.hpp"
#include "support/gunzip.hpp"
#include "support/requests.hpp"

namespace apptest {
namespace {

using testsupport::Gunzip;

// Each test starts the program with its own server settings, so the port is passed to Get instead
// of being kept in the fixture.
class RenderedPagesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The copy has to come before the write below: without an overwrite option it fails on a file
    // that already exists.
    CopySampleSite();
    // A page well beyond the compression threshold.
    WriteFile(site() / "view/templates/index.tmpl",
              "{{define \"content\"}}<p>" + std::string(3000, 'w') + "</p>{{end}}");
  }
  std::optional<testsupport::RawResponse> Get(int port, const std::string& headers = "") {
    return testsupport::Fetch(static_cast<std::uint16_t>(port),
                              testsupport::OneShot("GET", "/", headers));
  }
};

TEST_F(RenderedPagesTest, GzipForClientsThatAcceptItWithSecurityHeaders) {
  const int port = StartSampleSite(R"(,"securityHeaders":true)");
  ASSERT_NE(port, 0);
  auto plain = Get(port);
  // The client offers br as well; the answer must still be gzip.
  auto zipped = Get(port, "Accept-Encoding: gzip, br\r\n");
  ASSERT_TRUE(plain && zipped);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->headers.Has("Content-Encoding"));
  EXPECT_EQ(zipped->headers.Get("Content-Encoding").value_or(""), "gzip");
  // Both requests render the same page, so unpacking the one must give exactly the other.
  EXPECT_EQ(Gunzip(zipped->body), plain->body);
  // A run of 3000 equal letters shrinks to a few bytes, so half the size is a generous bound.
  EXPECT_LT(zipped->body.size(), plain->body.size() / 2);
  for (const auto* r : {&*plain, &*zipped}) {
    // The uncompressed answer needs Vary too; without it a shared cache could hand one stored
    // encoding to every client.
    EXPECT_EQ(r->headers.Get("Vary").value_or(""), "Accept-Encoding");
    EXPECT_EQ(r->headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r->headers.Get("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r->headers.Get("Referrer-Policy").value_or(""), "same-origin");
    EXPECT_EQ(r->headers.Get("X-Frame-Options").value_or(""), "DENY");
    EXPECT_EQ(r->headers.Get("Content-Security-Policy").value_or(""),
              "default-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; "
              "object-src 'none'");
  }
  // The 404 of the router keeps its own headers.
  auto missing = testsupport::Fetch(static_cast<std::uint16_t>(port), testsupport::Get("/a/b"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->headers.Has("Content-Security-Policy"));
}

TEST_F(RenderedPagesTest, SettingsTurnCompressionOffAndChooseThePolicy) {
  const int port = StartSampleSite(R"(,"gzip":false,"securityHeaders":true,"contentSecurityPolicy":"default-src 'none'")");
  ASSERT_NE(port, 0);
  // The client accepts gzip here, so a plain answer can only come from the setting. Vary goes as
  // well, since the answer no longer depends on what the client accepts.
  auto r = Get(port, "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->headers.Has("Content-Encoding"));
  EXPECT_FALSE(r->headers.Has("Vary"));
  EXPECT_NE(r->body.find(std::string(3000, 'w')), std::string::npos);
  // The configured policy replaces the default one whole; nothing is merged into it.
  EXPECT_EQ(r->headers.Get("Content-Security-Policy").value_or(""), "default-src 'none'");
}

TEST_F(RenderedPagesTest, WithoutSettingsNoSecurityHeaders) {
  const int port = StartSampleSite();
  ASSERT_NE(port, 0);
  auto r = Get(port);
  ASSERT_TRUE(r);
  // These are the headers that the first test demands; without the setting none of them may
  // appear.
  for (const char* name : {"Content-Security-Policy", "X-Frame-Options", "Referrer-Policy", "X-Content-Type-Options"}) {
    EXPECT_FALSE(r->headers.Has(name)) << name;
  }
}

}  // namespace
}  // namespace apptest
