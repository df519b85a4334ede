/*
 * Guesses a media type from the first bytes of some content. The tests run in a fixed order and
 * the first match wins: HTML openings, a first signature table, the MP4 box check, a second table,
 * and last a scan for binary bytes. That scan settles whatever is left, so every input gets a
 * type. The returned views refer to string literals and stay valid after the input is gone.
 */
#include "http/sniff.hpp"

#include <array>
#include <cstdint>

namespace http {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Binary data bytes: control characters other than TAB, LF, FF, CR and ESC.
bool IsBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Changes ASCII letters only and leaves other bytes alone, whatever the locale.
unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

std::string_view SkipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  // For data that is all whitespace, i equals the size and the result is an empty view.
  return data.substr(i);
}

// An HTML opening, compared without regard to ASCII case and ended by a space or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // The extra byte is the terminator, so input that stops right after the tag does not match: "<B"
  // fails where "<B>" passes.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (Upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  // The terminator keeps short tags from claiming longer ones: "<BR>" has 'R' here when tested
  // against "<B", so the order of the tags does not matter.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A byte pattern where "mask" (if given) selects which bits of each byte must agree.
struct Signature {
  // Bits that the mask clears must be zero here too, or the entry can never match.
  std::string_view pattern;
  // When given, it must be as long as the pattern, because Matches indexes both with the same
  // position.
  std::string_view mask;  // empty: every bit counts
  bool skip_whitespace;
  std::string_view type;
};

bool Matches(std::string_view data, const Signature& s) {
  if (s.skip_whitespace) data = SkipWhitespace(data);
  if (data.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char mask = s.mask.empty() ? 0xff : static_cast<unsigned char>(s.mask[i]);
    // Only the data is masked. In the WEBP entry bytes 4 to 7 have mask 00, so any value there
    // becomes 0 and equals the pattern's 0.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

// Letters must be upper case, since MatchesHtmlTag raises only the data before comparing.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

// Checked in order after the HTML openings; the first match decides.
const std::array kSignatures = {
    Signature{"<?xml"sv, {}, true, "text/xml; charset=utf-8"sv},
    Signature{"%PDF-"sv, {}, false, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, false, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, {}, false, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, {}, false, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, {}, false, kPlainUtf8},
    Signature{"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"sv},
    Signature{"BM"sv, {}, false, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, false, "image/gif"sv},
    Signature{"GIF89a"sv, {}, false, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              false, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, false, "image/jpeg"sv},
    Signature{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              false, "audio/aiff"sv},
    Signature{"ID3"sv, {}, false, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, {}, false, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              false, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              false, "audio/wave"sv},
};

// Checked after the MP4 test.
const std::array kLateSignatures = {
    // Embedded OpenType: 34 bytes of anything, then "LP".
    Signature{std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
              std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
              false, "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, {}, false, "font/ttf"sv},
    Signature{"OTTO"sv, {}, false, "font/otf"sv},
    Signature{"ttcf"sv, {}, false, "font/collection"sv},
    Signature{"wOFF"sv, {}, false, "font/woff"sv},
    Signature{"wOF2"sv, {}, false, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, {}, false, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, false, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"sv},
    Signature{"\x00\x61\x73\x6D"sv, {}, false, "application/wasm"sv},
};

// The caller must make sure that four bytes exist from `at`. The bytes 00 00 00 18 give 24; the
// unsigned cast keeps bytes above 0x7f from being sign-extended.
std::uint32_t BigEndian32(std::string_view data, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view data) {
  // Twelve bytes hold the box size, the type "ftyp" and the major brand.
  if (data.size() < 12) return false;
  std::uint32_t box_size = BigEndian32(data, 0);
  // The whole box must lie within the data at hand, which DetectContentType has already shortened;
  // this also keeps the brand loop in range.
  if (box_size % 4 != 0 || data.size() < box_size || box_size < 12) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands take four bytes each. With a box size of 24 the loop looks at offsets 8, 16 and 20,
  // passing over 12.
  for (std::size_t i = 8; i + 3 <= box_size; i += 4) {
    if (i == 12) continue;  // the minor version, not a brand
    // Three bytes are compared, so "mp41" and "mp42" both count.
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Bytes past the limit affect no test, so a binary byte there does not change the answer.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(data, tag)) return kHtml;
  }
  for (const Signature& s : kSignatures) {
    if (Matches(data, s)) return s.type;
  }
  // Must come before the late table, whose first entry accepts any 34 bytes followed by "LP" and
  // could otherwise claim an MP4 file.
  if (IsMp4(data)) return "video/mp4";
  for (const Signature& s : kLateSignatures) {
    if (Matches(data, s)) return s.type;
  }
  for (unsigned char c : data) {
    if (IsBinaryDataByte(c)) return kOctetStream;
  }
  // Empty input ends up here as well: it matches no signature and has no byte to scan.
  return kPlainUtf8;
}

}  // namespace http
