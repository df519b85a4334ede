#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config_test_support.hpp"
#include "server/config.hpp"
#include "support/process_guards.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace server {
namespace {

constexpr const char* kSystemFile = "/etc/orvane/quillnest.json";

// Each test moves into its own tree; the working directory, PWD and HOME are
// put back afterwards.
class ConfigSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tree_.MakeFolder("work");
    app_ = tree_.MakeFolder("work/app");
    home_ = tree_.MakeFolder("home");
    Enter(app_);
    ::setenv("HOME", home_.c_str(), 1);
  }

  // Makes `folder` the working directory under that name (the logical path).
  static void Enter(const std::string& folder) {
    ASSERT_EQ(::chdir(folder.c_str()), 0) << folder;
    ::setenv("PWD", folder.c_str(), 1);
  }

  // The search list with the system-wide place moved into the tree: that place
  // is fixed and outside a test's reach. `first` stands in for it.
  static std::vector<std::string> ListWithFirst(const std::string& first) {
    std::vector<std::string> list = ConfigSearchList();
    list.front() = first;
    return list;
  }

  testing::TempTree tree_;
  std::string work_, app_, home_;
  // Declared after the tree, so they put things back before it is removed.
  testsupport::WorkingDirectoryGuard cwd_;
  testsupport::EnvironmentGuard env_{"PWD", "HOME"};
};

TEST_F(ConfigSearch, ListsTheFourPlacesInOrder) {
  const std::vector<std::string> expected = {
      kSystemFile,
      home_ + "/.config/orvane/quillnest.json",
      app_ + "/quillnest.json",
      work_ + "/quillnest.json",
  };
  EXPECT_EQ(ConfigSearchList(), expected);

  ::setenv("HOME", (home_ + "//").c_str(), 1);
  EXPECT_EQ(ConfigSearchList()[1], home_ + "/.config/orvane/quillnest.json");
}

TEST_F(ConfigSearch, HomeUnsetOrEmptyGivesRelativePlace) {
  ::unsetenv("HOME");
  EXPECT_EQ(ConfigSearchList()[1], ".config/orvane/quillnest.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(ConfigSearchList()[1], ".config/orvane/quillnest.json");
}

TEST_F(ConfigSearch, RootWorkingDirectoryHasNoParent) {
  Enter("/");
  const std::vector<std::string> list = ConfigSearchList();
  EXPECT_EQ(list[2], "/quillnest.json");
  EXPECT_EQ(list[3], "/quillnest.json");
}

// The parent is taken lexically from the working directory as PWD spells it,
// not from the folder a symbolic link leads to.
TEST_F(ConfigSearch, ParentOfLogicalWorkingDirectory) {
  const std::string linked = tree_.MakeFolder("elsewhere/inner");
  const std::string link = tree_.Path("work/link");
  std::filesystem::create_directory_symlink(linked, link);
  Enter(link);
  const std::vector<std::string> list = ConfigSearchList();
  EXPECT_EQ(list[2], link + "/quillnest.json");
  EXPECT_EQ(list[3], work_ + "/quillnest.json");
}

TEST_F(ConfigSearch, NoFileAnywhereNamesEveryPlace) {
  if (access(kSystemFile, F_OK) == 0) GTEST_SKIP() << kSystemFile << " exists on this host";
  Config config;
  const util::Status status = config.Load(ConfigSearchList());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message, "No configuration files found in either: /etc/orvane/quillnest.json," + home_ +
                                 "/.config/orvane/quillnest.json," + app_ + "/quillnest.json," + work_ +
                                 "/quillnest.json");

  const util::Status none = config.Load({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "No configuration files found in either: ");
  EXPECT_EQ(config, Config{});
}

// Places that cannot be opened are passed over. The tests run as root, whom
// file permissions do not stop, so the places are made unopenable otherwise:
// the first is a dangling symbolic link, the second lies under a HOME that is
// a regular file.
TEST_F(ConfigSearch, UnopenablePlacesArePassedOver) {
  const std::string dangling = tree_.Path("etc-quillnest.json");
  std::filesystem::create_symlink(tree_.Path("missing/quillnest.json"), dangling);
  ::setenv("HOME", tree_.Write("home-is-a-file", "{}").c_str(), 1);
  tree_.Write("work/app/quillnest.json", R"({"view":{"title":"third"}})");
  tree_.Write("work/quillnest.json", R"({"view":{"title":"fourth"}})");

  Config config;
  const util::Status status = config.Load(ListWithFirst(dangling));
  EXPECT_THAT(status, IsOk());
  EXPECT_EQ(config.View.Title, "third");
}

TEST_F(ConfigSearch, EarlierPlaceWins) {
  tree_.Write("home/.config/orvane/quillnest.json", R"({"view":{"title":"home"}})");
  tree_.Write("work/app/quillnest.json", R"({"view":{"title":"third"}})");
  Config config;
  EXPECT_FALSE(config.Load(ListWithFirst(tree_.Path("absent.json"))));
  EXPECT_EQ(config.View.Title, "home");
}

TEST_F(ConfigSearch, ParentFolderIsTheLastPlace) {
  tree_.Write("work/quillnest.json", R"({"server":{"port":8080}})");
  Config config;
  EXPECT_FALSE(config.Load(ListWithFirst(tree_.Path("absent.json"))));
  EXPECT_EQ(config.Server.Port, 8080);
}

// With HOME unset the second place is relative, so it is found under the
// working directory, ahead of the third place.
TEST_F(ConfigSearch, HomeUnsetFindsRelativePlace) {
  ::unsetenv("HOME");
  tree_.Write("work/app/.config/orvane/quillnest.json", R"({"view":{"title":"relative home"}})");
  tree_.Write("work/app/quillnest.json", R"({"view":{"title":"third"}})");
  Config config;
  EXPECT_FALSE(config.Load(ListWithFirst(tree_.Path("absent.json"))));
  EXPECT_EQ(config.View.Title, "relative home");
}

// A folder opens like a file; reading it fails, and that failure is the
// outcome: the valid file in the parent is never read.
TEST_F(ConfigSearch, FolderNamedLikeTheFileStopsTheSearch) {
  const std::string folder = tree_.MakeFolder("work/app/quillnest.json");
  tree_.Write("work/quillnest.json", R"({"view":{"title":"parent"}})");
  Config config;
  const util::Status status = config.Load(ListWithFirst(tree_.Path("absent.json")));
  ASSERT_TRUE(status);
  EXPECT_NE(status->message.find(folder), std::string::npos) << status->message;
  EXPECT_EQ(config, Config{});
}

TEST_F(ConfigSearch, EmptyObjectOrNullLeavesEverySettingEmpty) {
  for (const char* text : {"{}", "null", "{}\n"}) {
    SCOPED_TRACE(text);
    tree_.Write("work/app/quillnest.json", text);
    Config config;
    const util::Status status = config.Load(ListWithFirst(tree_.Path("absent.json")));
    EXPECT_THAT(status, IsOk());
    EXPECT_EQ(config, Config{});
  }
}

}  // namespace
}  // namespace server
