// The program entry: start-up in its fixed order on the main thread, then serving.
#include <csignal>
#include <memory>

#include "controllers/listcontroller.hpp"
#include "controllers/signincontroller.hpp"
#include "controllers/wikiauth.hpp"
#include "model/page.hpp"
#include "router/auth/list.hpp"
#include "server/server.hpp"
#include "view/renderer.hpp"

int main() {
  // A peer that goes away mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The session store and the authenticator registry start empty as statics.
  server::init();                      // configuration, then the database handle
  view::Init();                        // the template root and the index page's templates
  model::Init();                       // the earliest page date
  controllers::InitListController();   // the index page's route
  controllers::InitSignInController(); // the sign-in page's templates, when present, and routes

  router::auth::Register(std::make_shared<controllers::WikiAthenticator>());
  server::Main.Router.Mount("/", controllers::ListController);
  server::Main.Router.Static("/ui/", server::Main.Config.Server.UI);
  // After the routes above, so that their positions stay as they are.
  server::Main.Router.Mount("/", controllers::SignInController);

  server::Main.Start();
  return 0;
}
