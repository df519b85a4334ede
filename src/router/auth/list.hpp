#pragma once
// The process-wide registry of sign-in methods, filled at start-up and only read after.
#include <chrono>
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
// A lookup whose authenticator called FindFailed: that error.
// With a user cache, each caller still gets a user of its own.
util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid);
// The same; a user from the cache is copied into `reuse`, a user its owner is done
// with, rather than into a new one.
util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid, std::unique_ptr<User> reuse);
// For an authenticator's Find, on the thread that runs it: the lookup failed (the store
// of users did not answer), which is not the same as finding no such user. FindUser then
// gives `error` rather than no user, and keeps nothing in the user cache.
void FindFailed(util::Error error);
// Empties the registry and the user cache (tests only).
void ClearRegistry();

// Keeps what FindUser found (a user, or none) for `keep` per full user ID, so that a
// signed-in request need not ask the authenticator each time; zero (the default) asks
// it on every call. Start-up only. A change made to a user elsewhere shows after at most
// that time.
void SetUserCacheTime(std::chrono::milliseconds keep);
// Drops what the cache holds for a full user ID (at sign-in and sign-out).
void ForgetUser(std::string_view fullid);

}  // namespace router::auth
