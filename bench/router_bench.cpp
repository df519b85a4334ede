// Dispatch through a router of 20 function routes: a request for the last route (every
// earlier prefix is tried and refused first) and one that no route takes (the 404).
// Each iteration serves a fresh copy of a prepared request into a fresh recorder, as the
// server hands every request its own; BM_PrepareOnly measures that copy alone.
#include <benchmark/benchmark.h>

#include <string>

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "router/router.hpp"

namespace {

constexpr int kRoutes = 20;

const router::Router& TwentyRoutes() {
  static const router::Router table = [] {
    router::Router r;
    for (int i = 0; i < kRoutes; ++i) {
      r.Function("/section" + std::to_string(i) + "/",
                 [](std::string_view, http::ResponseWriter& w, http::Request&, router::auth::User*) {
                   w.Header().Set("Content-Type", "text/plain; charset=utf-8");
                   w.Write("ok");
                   return true;
                 });
    }
    return r;
  }();
  return table;
}

http::Request Prepared(std::string path) {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.raw_query = "page=2&sort=name";
  req.target = path + "?" + req.raw_query;
  req.header.Add("Host", "127.0.0.1:8080");
  req.header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0");
  req.header.Add("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  req.header.Add("Accept-Language", "en-GB,en;q=0.5");
  req.header.Add("Accept-Encoding", "gzip, deflate, br");
  req.header.Add("Connection", "keep-alive");
  req.remote_address = "127.0.0.1:51234";
  return req;
}

void Serve(benchmark::State& state, const std::string& path, int want_status) {
  const router::Router& table = TwentyRoutes();
  const http::Request prepared = Prepared(path);
  for (auto _ : state) {
    http::Request req = prepared;
    http::ResponseRecorder w;
    table.ServeHTTP(w, req);
    if (w.status() != want_status) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(w.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatchLastRoute(benchmark::State& state) {
  Serve(state, "/section" + std::to_string(kRoutes - 1) + "/items/42", 200);
}
BENCHMARK(BM_DispatchLastRoute);

void BM_DispatchNotFound(benchmark::State& state) { Serve(state, "/nowhere/at/all", 404); }
BENCHMARK(BM_DispatchNotFound);

void BM_PrepareOnly(benchmark::State& state) {
  const http::Request prepared = Prepared("/section19/items/42");
  for (auto _ : state) {
    http::Request req = prepared;
    http::ResponseRecorder w;
    benchmark::DoNotOptimize(req.path.data());
    benchmark::DoNotOptimize(&w);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrepareOnly);

}  // namespace

BENCHMARK_MAIN();
