#pragma once
// The process-wide registry of sign-in methods, filled at start-up and only read after.
#include <memory>
#include <string_view>

#include "router/auth/handler.hpp"
#include "router/auth/user.hpp"

namespace router::auth {

// Appends to the registry; no check for duplicates. Start-up only.
void Register(std::shared_ptr<Authenticator> method);
// The first registered authenticator whose ID equals `id` exactly, or null.
Authenticator* FindAuthenticator(std::string_view id);
// Resolves "authenticator:user". No authenticator with that ID (or no ":" at all):
// no user and the error "auth: auther not found". An unknown user: no user, no error.
util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid);
// Empties the registry (tests only).
void ClearRegistry();

}  // namespace router::auth
