// Content-type detection over the first bytes of an HTML page, of plain UTF-8 text and of
// binary data (a PNG signature, and bytes that match no signature).
#include <benchmark/benchmark.h>

#include <string>

#include "http/sniff.hpp"

namespace {

// Appends whole copies and then cuts to exactly size bytes, so the last copy may end
// mid-character. The piece must not be empty, or the loop would never end.
std::string Repeat(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out.append(piece);
  out.resize(size);
  return out;
}

void Detect(benchmark::State& state, const std::string& data, std::string_view want) {
  // Checked once before the timed loop, so a wrong answer is reported as an error instead of being
  // timed.
  if (http::DetectContentType(data) != want) {
    state.SkipWithError("unexpected content type");
    return;
  }
  for (auto _ : state) {
    auto type = http::DetectContentType(data);
    benchmark::DoNotOptimize(type.data());
  }
  // Counts at most kSniffLength bytes per iteration; counting the whole 8192-byte page would
  // inflate the rate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(
                                                   std::min(data.size(), http::kSniffLength)));
}

void BM_SniffHtml(benchmark::State& state) {
  // Static, because the library may call the function several times while it settles the iteration
  // count.
  static const std::string page = Repeat(
      "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <title>Index - Quillnest Archive</title>\n", 8192);
  Detect(state, page, "text/html; charset=utf-8");
}
BENCHMARK(BM_SniffHtml);

void BM_SniffPlainText(benchmark::State& state) {
  static const std::string text = Repeat(
      "Chapter one. The archive opened at dawn, and the writers came in one by one, "
      "each with a page \xE2\x80\x94 or two \xE2\x80\x94 under the arm.\n", 8192);
  Detect(state, text, "text/plain; charset=utf-8");
}
BENCHMARK(BM_SniffPlainText);

void BM_SniffPng(benchmark::State& state) {
  // The explicit 16 (8 signature, 4 length, 4 type bytes) keeps the NULs, where a plain C string
  // would end.
  static const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(4096, '\x01');
  Detect(state, png, "image/png");
}
BENCHMARK(BM_SniffPng);

void BM_SniffUnknownBinary(benchmark::State& state) {
  std::string bytes(4096, '\0');
  unsigned state_word = 12345;
  for (auto& c : bytes) {
    state_word = state_word * 1103515245u + 12345u;
    // Takes bits 16 to 23, since this generator's lowest bits repeat quickly: bit 0 merely
    // alternates.
    c = static_cast<char>(state_word >> 16);
  }
  bytes[0] = '\x02';  // no signature starts with it
  Detect(state, bytes, "application/octet-stream");
}
BENCHMARK(BM_SniffUnknownBinary);

}  // namespace

BENCHMARK_MAIN();
