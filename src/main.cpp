// The program entry: start-up in its fixed order on the main thread, then serving.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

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
#include "view/renderer.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: quillnest [--help | --version]\n"
    "\n"
    "Serves the archive over HTTP until it is stopped. Start it from the folder that\n"
    "holds view/templates/. It reads its settings from the first of these files that\n"
    "opens: /etc/orvane/quillnest.json, $HOME/.config/orvane/quillnest.json,\n"
    "quillnest.json in the working directory, and quillnest.json in its parent.\n"
    "It logs to standard error. SIGTERM or SIGINT stops it once the requests in\n"
    "flight have finished (server.stopTimeout seconds at most, 10 by default); a\n"
    "second signal stops it at once.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the program starts; these two only print.
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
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
