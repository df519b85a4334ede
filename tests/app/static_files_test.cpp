// The program's /ui/ route with a Cache-Control setting, entity tags and a compressed sibling.
#include "app/app_fixture.hpp"
#include "support/requests.hpp"

namespace apptest {
namespace {

// Fetches one URL three times, with different request headers: plainly, with the tag just
// received, and accepting gzip.
TEST_F(AppFixture, UiFilesCarryCacheControlAndEntityTags) {
  CopySampleSite();
  // The sibling holds plain text on purpose: finding exactly these bytes in the body shows that
  // the stored file was sent as it is, not compressed on the fly.
  WriteFile(site() / "ui/app.js.gz", "not really gzip");
  const int port = StartSampleSite(R"(,"uiCacheControl":"public, max-age=600")");
  ASSERT_NE(port, 0);
  auto get = [&](const std::string& headers) {
    return testsupport::Fetch(static_cast<std::uint16_t>(port),
                              testsupport::OneShot("GET", "/ui/app.js", headers));
  };
  auto plain = get("");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->headers.Get("Cache-Control").value_or(""), "public, max-age=600");
  const std::string tag(plain->headers.Get("ETag").value_or(""));
  ASSERT_FALSE(tag.empty());
  // The tag goes back exactly as received, quotes included, so it must match and give 304.
  auto again = get("If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->headers.Get("Cache-Control").value_or(""), "public, max-age=600");
  auto zipped = get("Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(zipped);
  EXPECT_EQ(zipped->body, "not really gzip");
  EXPECT_EQ(zipped->headers.Get("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(zipped->headers.Get("Vary").value_or(""), "Accept-Encoding");
  // The type is that of app.js, not of the .gz file whose bytes are sent.
  EXPECT_EQ(zipped->headers.Get("Content-Type").value_or(""), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace apptest
