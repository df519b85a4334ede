/*
 * Runs tables of inputs through the path functions, which work on text alone: none of the paths
 * has to exist. Each failure message repeats the call, so a broken row can be told from its
 * neighbours.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace util::path {
namespace {

struct CleanCase {
  std::string in;
  std::string out;
};

// A ".." removes the name before it. Where none is left, a relative path keeps it ("a/../../b"
// becomes "../b") and a rooted one drops it ("/a/../../b" becomes "/b").
TEST(PathClean, Table) {
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b///c", "a/b/c"},
      {"///a", "/a"},
      {"a/./b/.", "a/b"},
      {"./a", "a"},
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"a/..b/c..", "a/..b/c.."},  // dots inside a name are no segment of their own
      {"...", "..."},
      {"a/b", "a/b"},  // already clean, as most paths are
      {"/ui/style.css", "/ui/style.css"},
      {"a/.b/c", "a/.b/c"},
      {"/tmp/work/../quillnest.json", "/tmp/quillnest.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << "Clean(\"" << c.in << "\")";
  }
}

struct JoinCase {
  std::string a;
  std::string b;
  std::string out;
};

// The joined path is cleaned too, and an empty part adds no slash. A second part starting with "/"
// still goes below the first. Two empty parts give "", although Clean turns "" into ".".
TEST(PathJoin, Table) {
  const JoinCase cases[] = {
      {"/home/ann", ".config/orvane/quillnest.json", "/home/ann/.config/orvane/quillnest.json"},
      {"/home/ann/", "/x", "/home/ann/x"},
      {"", ".config/orvane/quillnest.json", ".config/orvane/quillnest.json"},
      {"", "./a//b/", "a/b"},
      {"", "../quillnest.json", "../quillnest.json"},
      {"/", "quillnest.json", "/quillnest.json"},
      {"/", "../quillnest.json", "/quillnest.json"},
      {"/srv/app", "../quillnest.json", "/srv/quillnest.json"},
      {"srv/app", "../../../x", "../x"},
      {"a", "", "a"},
      {"a/./", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.a, c.b), c.out) << "Join(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

// Slashes at the end do not count, so "/a/b/" gives "b"; a path of slashes alone gives "/".
TEST(PathBase, Table) {
  const CleanCase cases[] = {
      {"base/default.tmpl", "default.tmpl"},
      {"index.tmpl", "index.tmpl"},
      {"/a/b/", "b"},
      {"/", "/"},
      {"//", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.out) << "Base(\"" << c.in << "\")";
  }
}

}  // namespace
}  // namespace util::path
