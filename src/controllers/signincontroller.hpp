#pragma once
// Signing in and out from the browser: the sign-in page and form at /auth/signin, and
// the sign-out form's target at /auth/signout.
#include "router/router.hpp"

namespace controllers {

// Holds the one function route at "/auth/"; the program entry mounts it at "/" after
// the specified routes.
extern router::Router SignInController;

// Registers the sign-in page's templates when the site has them (a failure is kept
// for the page's answers, not reported now) and adds the route to SignInController.
void InitSignInController();

}  // namespace controllers
