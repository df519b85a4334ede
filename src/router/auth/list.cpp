#include "router/auth/list.hpp"

#include <vector>

namespace router::auth {
namespace {

// Written only during start-up, before the server accepts requests; read without a
// lock afterwards.
std::vector<std::shared_ptr<Authenticator>>& methods() {
  static std::vector<std::shared_ptr<Authenticator>> registry;
  return registry;
}

}  // namespace

void Register(std::shared_ptr<Authenticator> method) { methods().push_back(std::move(method)); }

Authenticator* FindAuthenticator(std::string_view id) {
  for (const auto& method : methods()) {
    if (method->ID() == id) return method.get();
  }
  return nullptr;
}

util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid) {
  auto colon = fullid.find(':');
  Authenticator* method =
      colon == std::string_view::npos ? nullptr : FindAuthenticator(fullid.substr(0, colon));
  if (method == nullptr) return util::MakeError("auth: auther not found");
  return method->Find(fullid.substr(colon + 1));
}

void ClearRegistry() { methods().clear(); }

}  // namespace router::auth
