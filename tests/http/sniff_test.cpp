/*
 * Feeds byte strings to DetectContentType and compares the media type it returns. One table covers
 * text, markup and binary signatures, while a second test pins how far into the data the function
 * looks.
 */
#include "http/sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string data;
    std::string_view type;
  };
  // Entries with a NUL byte take the s suffix, because a string built from a plain literal ends at
  // the first NUL. Letters that are also hex digits are escaped after a hex escape: \x00 followed
  // by a bare A would be read as one longer escape, so AVI starts with \x41.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9\n\tx\x1b", "text/plain; charset=utf-8"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"text then \x00 zero"s, "application/octet-stream"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \r\n<HTML>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<b >x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<body", "text/plain; charset=utf-8"},  // no byte ends the tag
      {"<bodyx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"GIF87a...", "image/gif"},
      {"\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"\x00\x00\x00\x1c\x66typisom\x00\x00\x02\x00isomiso2mp41"s, "video/mp4"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"\x00\x61sm\x01\x00"s, "application/wasm"},
  };
  for (const auto& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so a failing binary case can be told from
    // the others.
    EXPECT_EQ(DetectContentType(c.data), c.type) << testing::PrintToString(c.data);
  }
}

// The NUL sits at index kSniffLength in the first input, one past the window, and the result stays
// text. In the second it sits at kSniffLength - 1, the last byte looked at, and turns the result
// binary.
TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(DetectContentType(text + std::string(1, '\x00')), "text/plain; charset=utf-8");
  std::string binary(kSniffLength - 1, 'a');
  EXPECT_EQ(DetectContentType(binary + std::string(1, '\x00')), "application/octet-stream");
}

}  // namespace
}  // namespace http
