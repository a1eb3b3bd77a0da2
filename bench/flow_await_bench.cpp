// What the check of a flow's ticket adds to one await: `co_await alive(task)`
// beside a bare `co_await task`, both on a task that is ready at once, so
// that the figure is the await's own cost and not a scheduler's.
#include <benchmark/benchmark.h>

#include "app/services/user_intent.h"
#include "async/task.h"

namespace {

constexpr int kAwaits = 1000;

async::Task<int> ready(int v) {
    co_return v;
}

async::Task<long> bare() {
    long sum = 0;
    for (int i = 0; i < kAwaits; ++i) sum += co_await ready(i);
    co_return sum;
}

async::Task<long> checked(const UserIntent::Flow& alive) {
    long sum = 0;
    for (int i = 0; i < kAwaits; ++i) sum += co_await alive(ready(i));
    co_return sum;
}

void BM_AwaitReadyTaskBare(benchmark::State& state) {
    for (auto _ : state) {
        auto t = bare();
        benchmark::DoNotOptimize(t.isReady());
    }
    state.SetItemsProcessed(state.iterations() * kAwaits);
}
BENCHMARK(BM_AwaitReadyTaskBare);

void BM_AwaitReadyTaskChecked(benchmark::State& state) {
    UserIntent intent;
    const UserIntent::Flow alive(intent, QStringLiteral("Bench"));
    for (auto _ : state) {
        auto t = checked(alive);
        benchmark::DoNotOptimize(t.isReady());
    }
    state.SetItemsProcessed(state.iterations() * kAwaits);
}
BENCHMARK(BM_AwaitReadyTaskChecked);

}  // namespace
