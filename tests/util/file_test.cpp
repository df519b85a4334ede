/*
 * Reads real files from a fresh temporary folder and checks the bytes returned as well as the
 * error text, which names the failing step, the path and the system's reason.
 */
#include "util/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/status_matchers.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, ReadsTheWholeFileAndSaysWhichStepFailed) {
  // mkdtemp writes the final name over the XXXXXX, so the pattern is a writable string and the
  // folder is taken from it only afterwards.
  std::string pattern = (fs::temp_directory_path() / "file-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // Larger than one read, with a NUL inside.
  std::string content(40000, 'x');
  content[123] = '\0';
  // The unnamed stream is closed at the end of this statement, so the content is in the file
  // before it is read.
  std::ofstream(folder / "f", std::ios::binary) << content;

  auto read = ReadFile((folder / "f").string());
  ASSERT_THAT(read, testsupport::IsOk());
  EXPECT_EQ(read.value(), content);

  const std::string missing = (folder / "missing").string();
  auto absent = ReadFile(missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message, "open " + missing + ": No such file or directory");
  // A folder opens like a file; reading it is what fails.
  auto directory = ReadFile(folder.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "read " + folder.string() + ": Is a directory");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace util
