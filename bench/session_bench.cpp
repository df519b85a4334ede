// Session lookups from 1, 2, 4 and 8 threads at once. Each thread looks up sessions of
// its own (as requests of different visitors do), so what the threads share is the
// store and its lock. Sessions are fresh, so no lookup takes the lock exclusively.
// The rate is items_per_second over wall time: compare the 8-thread line with the
// 1-thread one to see how far lookups run side by side.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/auth/session.hpp"

namespace {

constexpr int kSessions = 512;
constexpr int kPerThread = 16;

const std::vector<std::string>& StoredIDs() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kSessions; ++i) {
      out.push_back(router::auth::OpenSession("wiki:user" + std::to_string(i))->ID);
    }
    return out;
  }();
  return ids;
}

void BM_FindSession(benchmark::State& state) {
  const auto& ids = StoredIDs();
  const std::size_t first = static_cast<std::size_t>(state.thread_index()) * kPerThread;
  std::size_t next = 0;
  for (auto _ : state) {
    auto session = router::auth::FindSession(ids[first + next]);
    benchmark::DoNotOptimize(session.get());
    next = next + 1 == kPerThread ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindSession)->Setup([](const benchmark::State&) { StoredIDs(); })
    ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Every thread presents the same session: its reference count is shared too.
void BM_FindSameSession(benchmark::State& state) {
  const std::string& id = StoredIDs().front();
  for (auto _ : state) {
    auto session = router::auth::FindSession(id);
    benchmark::DoNotOptimize(session.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindSameSession)->Setup([](const benchmark::State&) { StoredIDs(); })
    ->Threads(1)->Threads(8)->UseRealTime();

void BM_FindUnknownSession(benchmark::State& state) {
  StoredIDs();
  const std::string id(32, '0');
  for (auto _ : state) benchmark::DoNotOptimize(router::auth::FindSession(id).get());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindUnknownSession)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
