// gzip compression of answers on their way to another writer.
#include "http/gzip_writer.hpp"

#include <gtest/gtest.h>

#include "http/recorder.hpp"
#include "support/gunzip.hpp"

namespace http {
namespace {

using testsupport::Gunzip;

// The doctype at the start lets the type be sniffed as HTML when a test sets none. The repetitive
// rows compress well.
std::string Page(std::size_t rows) {
  std::string page = "<!DOCTYPE html>\n<html><body><ul>\n";
  for (std::size_t i = 0; i < rows; ++i) page += "<li>entry number " + std::to_string(i) + "</li>\n";
  return page + "</ul></body></html>\n";
}

TEST(GzipWriterTest, LargeHtmlIsCompressedAsItStreams) {
  const std::string page = Page(5000);  // about 120 KB, more than one output buffer
  ResponseRecorder inner;
  GzipWriter gzip(inner, 1);
  gzip.Header().Set("Vary", "Accept-Encoding");
  gzip.WriteHeader(201);
  for (std::size_t at = 0; at < page.size(); at += 700) gzip.Write(std::string_view(page).substr(at, 700));
  EXPECT_TRUE(gzip.compressing());
  // Taken before Finish, so a nonzero size proves that compressed bytes are passed on during the
  // writes and not held until the end.
  const std::size_t before_finish = inner.body().size();
  EXPECT_GT(before_finish, 0u) << "output leaves before the end of the page";
  // Finish has to come before the body is unpacked, because a gzip stream is complete only with
  // its closing checksum and length.
  ASSERT_TRUE(gzip.Finish());
  EXPECT_EQ(inner.status(), 201);
  EXPECT_EQ(inner.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(inner.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_LT(inner.body().size(), page.size() / 4);
  EXPECT_EQ(Gunzip(inner.body()), page);
}

TEST(GzipWriterTest, OtherAnswersPassUnchanged) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Page(10) is 293 bytes and Page(100) is 2543. A status of 0 means that WriteHeader is not
  // called at all.
  const std::vector<Case> cases = {
      {"under the minimum", Page(10), {}, 200},
      {"plain text", std::string(5000, 'x'), {}, 200},
      {"typed as text", Page(100), {{"Content-Type", "text/plain; charset=utf-8"}}, 200},
      {"own length", Page(100), {{"Content-Length", std::to_string(Page(100).size())}}, 200},
      {"own coding", Page(100), {{"Content-Encoding", "br"}}, 200},
      {"not modified", "", {}, 304},
      {"nothing written", "", {}, 0},
  };
  for (const Case& c : cases) {
    ResponseRecorder inner;
    {
      // The writer is destroyed before `inner` is checked, so anything its destructor added would
      // show up as well.
      GzipWriter gzip(inner, 6);
      for (const auto& [name, value] : c.headers) gzip.Header().Set(name, value);
      if (c.status) gzip.WriteHeader(c.status);
      if (!c.body.empty()) gzip.Write(c.body);
      EXPECT_TRUE(gzip.Finish()) << c.name;
      EXPECT_FALSE(gzip.compressing()) << c.name;
    }
    EXPECT_EQ(inner.body(), c.body) << c.name;
    // With nothing written, Finish must not produce a header of its own.
    EXPECT_EQ(inner.wrote_header(), c.status != 0) << c.name;
    if (c.status) {
      EXPECT_EQ(inner.status(), c.status) << c.name;
    }
    // The handler's own "br" has to stay, so this case is exempt. Making a std::string compares
    // the text and not two pointers.
    if (c.name != std::string("own coding")) {
      EXPECT_FALSE(inner.headers().Has("Content-Encoding")) << c.name;
    }
  }
}

}  // namespace
}  // namespace http
