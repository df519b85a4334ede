// The program entry: start-up in its fixed order on the main thread, then serving.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controllers/feedscontroller.hpp"
#include "controllers/listcontroller.hpp"
#include "controllers/pagesapicontroller.hpp"
#include "controllers/pagescontroller.hpp"
#include "controllers/signincontroller.hpp"
#include "controllers/tagadmincontroller.hpp"
#include "controllers/tagpagescontroller.hpp"
#include "controllers/tagscontroller.hpp"
#include "controllers/wikiauth.hpp"
#include "model/page.hpp"
#include "router/auth/list.hpp"
#include "server/server.hpp"
#include "util/wd.hpp"
#include "view/renderer.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillnest [--check | --help | --version]\n"
    "\n"
    "Serves the archive over HTTP until it is stopped. Start it from the folder that\n"
    "holds view/templates/. It reads its settings from the first of these files that\n"
    "opens: /etc/orvane/quillnest.json, $HOME/.config/orvane/quillnest.json,\n"
    "quillnest.json in the working directory, and quillnest.json in its parent.\n"
    "It logs to standard error. SIGTERM or SIGINT stops it once the requests in\n"
    "flight have finished (server.stopTimeout seconds at most, 10 by default); a\n"
    "second signal stops it at once.\n"
    "\n"
    "  --check    read the configuration and the templates as start-up does, say\n"
    "             what was found and what is wrong, and exit (0: it would start)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// quillnest --check: what start-up would read, read the same way, without listening or
// opening anything. What was found goes to standard output, what is wrong to standard
// error; exit status 0 when the program would start, 1 when not.
int Check() {
  auto config = server::CheckConfig();
  if (!config.ok()) {
    std::fprintf(stderr, "quillnest: %s\n", config.error().message.c_str());
    return 1;
  }
  std::printf("quillnest: configuration %s\n", config->path.c_str());
  for (const auto& line : config->found) std::printf("quillnest: %s\n", line.c_str());
  view::InitRoot(util::WorkingDirectory());
  if (auto failure = view::TryRegister("index", "base/default")) {
    std::fprintf(stderr, "quillnest: the index page's templates: %s\n", failure->message.c_str());
    return 1;
  }
  std::vector<std::string> warnings = config->warnings;
  std::string pages = "index";
  if (auto failure = view::TryRegister("signin", "base/default")) {
    warnings.push_back("the sign-in page's templates: " + failure->message +
                       ": /auth/signin will answer 503");
  } else {
    pages += ", signin";
  }
  std::printf("quillnest: templates in %s: %s\n", view::RootPath().c_str(), pages.c_str());
  for (const auto& warning : warnings) std::fprintf(stderr, "quillnest: warning: %s\n", warning.c_str());
  std::string summary = "quillnest: the configuration and the templates are fine";
  if (!warnings.empty()) {
    summary += " (" + std::to_string(warnings.size()) + (warnings.size() == 1 ? " warning)" : " warnings)");
  }
  std::printf("%s\n", summary.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the program starts; these two only print.
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (argc == 2 && argument == "--check") return Check();
    if (argc == 2 && argument == "--version") {
      std::printf("quillnest %s\n", QUILLNEST_VERSION);
      return 0;
    }
    std::fprintf(stderr, "quillnest: unknown argument \"%s\"; see quillnest --help\n",
                 argc == 2 ? argv[1] : argv[argc - 1]);
    return 2;
  }

  // A peer that goes away mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The session store and the authenticator registry start empty as statics.
  server::init();                      // configuration, then the database handle
  view::Init();                        // the template root and the index page's templates
  model::Init();                       // the earliest page date
  controllers::InitListController();   // the index page's route
  controllers::InitSignInController(); // the sign-in page's templates, when present, and routes
  controllers::InitTagsController();   // the tag API
  controllers::InitTagAdminController();  // the tag admin page's templates, when present, and route
  controllers::InitPagesController();  // the pages' templates, when present, and routes
  controllers::InitTagPagesController();  // a tag's page's template, when present, and route
  controllers::InitFeedsController();     // the feeds and the feed token
  controllers::InitPagesAPIController();  // the pages as JSON

  router::auth::Register(std::make_shared<controllers::WikiAthenticator>());
  server::Main.Router.Mount("/", controllers::ListController);
  const auto& settings = server::Main.Config.Server;
  view::PageOptions pages;
  if (settings.SecurityHeaders) pages.headers = view::SecurityHeaders(settings.ContentSecurityPolicy);
  if (settings.Gzip) pages.gzip_level = settings.GzipLevel >= 1 && settings.GzipLevel <= 9 ? static_cast<int>(settings.GzipLevel) : 1;
  view::SetPageOptions(std::move(pages));
  http::FileOptions files{.cache_control = settings.UICacheControl};
  if (settings.UIRecheckSeconds > 0) files.lookup_valid = std::chrono::seconds(settings.UIRecheckSeconds);
  server::Main.Router.Static("/ui/", settings.UI, std::move(files));
  // After the routes above, so that their positions stay as they are.
  server::Main.Router.Mount("/", controllers::SignInController);
  server::Main.Router.Mount("/", controllers::TagsController);
  server::Main.Router.Mount("/", controllers::TagAdminController);
  server::Main.Router.Mount("/", controllers::PagesController);
  server::Main.Router.Mount("/", controllers::TagPagesController);
  server::Main.Router.Mount("/", controllers::FeedsController);
  server::Main.Router.Mount("/", controllers::PagesAPIController);

  server::Main.Start();
  return 0;
}
