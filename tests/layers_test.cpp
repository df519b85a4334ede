// Each layer of src/ includes only its own headers and those of the layers below it, as
// the Layout of docs/architecture.md draws them: a file that includes a header of a higher
// layer (or of a platform layer beside its own) fails here, with the file and the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The layers each layer builds on directly; the layers below those are allowed too.
const std::map<std::string, std::set<std::string>> kBuildsOn = {
    {"util", {}},
    {"http", {"util"}},
    {"db", {"util"}},
    {"template", {"util"}},
    {"wiki", {"util"}},
    {"router", {"http"}},
    {"server", {"router", "db"}},
    {"view", {"template", "router"}},
    {"model", {"server", "db"}},
    {"viewmodel", {"model", "template"}},
    {"controllers", {"viewmodel", "view", "server", "router", "db", "wiki"}},
    {"main", {"controllers", "view", "model", "router", "server"}},
};

// The layers a layer may include: itself and all that it builds on, directly or not.
std::set<std::string> Allowed(const std::string& layer) {
  std::set<std::string> allowed{layer};
  std::vector<std::string> todo{layer};
  while (!todo.empty()) {
    const std::string next = todo.back();
    todo.pop_back();
    for (const std::string& below : kBuildsOn.at(next)) {
      if (allowed.insert(below).second) todo.push_back(below);
    }
  }
  return allowed;
}

// The includes of files under `src` that break the layering, as "file:line: text".
std::vector<std::string> Violations(const fs::path& src) {
  static const std::regex include(R"(^\s*#\s*include\s*"([^"/]+)/)");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string layer = relative.has_parent_path() ? relative.begin()->string() : relative.stem().string();
    if (kBuildsOn.count(layer) == 0) {
      found.push_back(relative.string() + ": in no layer");
      continue;
    }
    const std::set<std::string> allowed = Allowed(layer);
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (std::regex_search(line, match, include) && allowed.count(match[1]) == 0) {
        found.push_back(relative.string() + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Layers, NoFileIncludesAHigherLayer) {
  const std::vector<std::string> found = Violations(fs::path(QUILLNEST_SOURCE_DIR) / "src");
  EXPECT_TRUE(found.empty()) << Joined(found);
}

// The check itself, on a small tree: a platform layer that includes the router, one that
// includes another platform layer, and includes that are allowed.
TEST(Layers, TheCheckFindsWhatBreaksTheLayering) {
  const fs::path root = fs::temp_directory_path() / ("quillnest-layers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [&](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("db/pool.cpp", "#include <string>\n#include \"db/pool.hpp\"\n#include \"router/router.hpp\"\n");
  write("wiki/client.hpp", "#include \"util/error.hpp\"\n  #  include \"http/request.hpp\"\n");
  write("controllers/list.cpp", "#include \"wiki/client.hpp\"\n#include \"util/log.hpp\"\n");
  write("main.cpp", "#include \"controllers/list.hpp\"\n");
  std::vector<std::string> found = Violations(root);
  std::sort(found.begin(), found.end());
  fs::remove_all(root);
  EXPECT_EQ(found, (std::vector<std::string>{"db/pool.cpp:3: #include \"router/router.hpp\"",
                                             "wiki/client.hpp:2:   #  include \"http/request.hpp\""}));
}

}  // namespace
