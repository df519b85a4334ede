/*
 * Runs requests through a Router with one Resource under /tags and checks which handler answered,
 * with what ID, or how the request was refused. The handlers write their own name both into a
 * shared Calls object and into the response, so the body shows the choice and Calls shows whether
 * a handler ran at all. Responses go to an in-memory recorder, with no server involved. One test
 * covers anonymous requests by table, the other a session cookie resolved through a registered
 * authenticator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/recorder.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/resource.hpp"
#include "router/router.hpp"
#include "support/fake_authenticator.hpp"
#include "support/auth_guards.hpp"

namespace {

// Records which handler a request reached, with what ID.
struct Calls {
  std::string last;
  router::Resource* resource = nullptr;
};

// The handlers keep a reference to calls, so that object must outlive the resource and the router
// holding it.
std::shared_ptr<router::Resource> RecordingResource(Calls& calls) {
  auto note = [&calls](std::string what) {
    return [&calls, what](http::ResponseWriter& w, http::Request&, router::auth::User*) {
      calls.last = what;
      w.Write(what);
    };
  };
  // The parentheses make an empty ID visible: PUT on /tags, which has none, gives "update()".
  auto note_id = [&calls](std::string what) {
    return [&calls, what](http::ResponseWriter& w, http::Request&, std::string_view id,
                          router::auth::User*) {
      calls.last = what + "(" + std::string(id) + ")";
      w.Write(calls.last);
    };
  };
  return router::NewResource(note("list"), note("create"), note_id("get"), note_id("update"),
                             note_id("delete"));
}

// Rows fill these fields by position, and the two flags stand side by side as plain bools, so
// swapping them still compiles.
struct Case {
  std::string method;
  std::string path;  // decoded, as the server hands it over
  std::string x_method;
  bool private_read;
  bool private_write;
  int status;
  std::string body;  // the handler's output, or the refusal text
};

TEST(ResourceTest, RoutingTable) {
  // The ID is what follows the prefix, less one leading slash: /tags/abc/ leaves "abc/" and
  // /tags//abc leaves "/abc", both refused for the slash still in them, while /tagsabc leaves
  // "abc" and passes.
  const std::vector<Case> cases = {
      {"GET", "/tags", "", false, false, 200, "list"},
      {"GET", "/tags/", "", false, false, 200, "list"},
      {"GET", "/tags/abc", "", false, false, 200, "get(abc)"},
      {"GET", "/tags/abc/", "", false, false, 400, "Invalid ID: abc/"},
      {"GET", "/tags//abc", "", false, false, 400, "Invalid ID: /abc"},
      {"GET", "/tagsabc", "", false, false, 200, "get(abc)"},
      {"GET", "/tags/a/b", "", false, false, 400, "Invalid ID: a/b"},  // an encoded %2F decodes to this
      {"OPTIONS", "/tags/a/b", "", false, false, 400, "Invalid ID: a/b"},
      {"POST", "/tags", "", false, false, 200, "create"},
      {"POST", "/tags/abc", "", false, false, 400, "ID not allowed in POST"},
      {"PUT", "/tags", "", false, false, 200, "update()"},
      {"PATCH", "/tags/abc", "", false, false, 200, "update(abc)"},
      {"DELETE", "/tags", "", false, false, 200, "delete()"},
      {"DELETE", "/tags/abc", "", false, false, 200, "delete(abc)"},
      {"POST", "/tags/abc", "PATCH", false, false, 200, "update(abc)"},
      {"HEAD", "/tags", "", false, false, 200, ""},
      {"OPTIONS", "/tags", "", false, false, 200, ""},
      {"get", "/tags", "", false, false, 200, ""},
      {"GET", "/TAGS/Abc", "", false, false, 200, "get(Abc)"},
      // The flags: refusal comes before the ID checks of the method.
      {"GET", "/tags", "", true, false, 401, "Not logged in"},
      {"GET", "/tags/abc", "", true, false, 401, "Not logged in"},
      {"POST", "/tags", "", true, false, 200, "create"},
      {"POST", "/tags/abc", "", false, true, 401, "Not logged in"},
      {"PUT", "/tags/abc", "", false, true, 401, "Not logged in"},
      {"DELETE", "/tags/abc", "", false, true, 401, "Not logged in"},
      {"GET", "/tags/abc", "", false, true, 200, "get(abc)"},
      {"OPTIONS", "/tags", "", true, true, 200, ""},
      {"GET", "/tags/a/b", "", true, true, 400, "Invalid ID: a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " X-Method:" + c.x_method);
    // A new resource and router for each row keep flags and recorded calls from leaking into the
    // next one.
    Calls calls;
    auto resource = RecordingResource(calls);
    resource->PrivateRead = c.private_read;
    resource->PrivateWrite = c.private_write;
    router::Router r;
    r.Route("/tags", resource);

    http::Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    if (!c.x_method.empty()) req.header.Set("X-Method", c.x_method);
    http::ResponseRecorder w;
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // The index is expected on refusals too, because the route was found even where the resource
    // turned the request down.
    EXPECT_EQ(w.headers().Get("X-Route-Index").value_or("?"), "0");
    if (c.status >= 400) {
      EXPECT_EQ(w.headers().Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_TRUE(calls.last.empty()) << "no handler runs after a refusal";
    }
  }
}

// A signed-in visitor passes both flags.
TEST(ResourceTest, SignedInUserPassesThePrivateFlags) {
  testsupport::AuthRegistryGuard registry;
  testsupport::SessionStoreGuard sessions;
  // The authenticator's ID "t" is the part before the colon in "t:alice". The name after it must
  // be one it knows, or the request would count as not logged in.
  router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
      "t", std::map<std::string, router::auth::UserData>{{"alice", {}}}));
  auto session = router::auth::OpenSession("t:alice");

  Calls calls;
  auto resource = RecordingResource(calls);
  resource->PrivateRead = resource->PrivateWrite = true;
  router::Router r;
  r.Route("/tags", resource);
  for (std::string method : {"GET", "DELETE"}) {
    http::Request req;
    req.method = method;
    req.path = req.target = "/tags/x";
    req.header.Set("Cookie", "sessid=" + session->ID);
    http::ResponseRecorder w;
    r.ServeHTTP(w, req);
    EXPECT_EQ(w.status(), 200) << method;
  }
  // Both rounds share calls, so this sees just the later one; the GET is covered by its status
  // alone.
  EXPECT_EQ(calls.last, "delete(x)");
}

}  // namespace
