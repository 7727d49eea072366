// Cost of the statistics tree on its three paths: an owner counting (beside a
// bare relaxed atomic add), one poll of a tree of N records, and one console
// display of N nodes without the 10 ms line pause (with it, a display costs
// 10 ms per node by design, which holds the I/O thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "mechs/stat_console.h"
#include "mechs/zo_stat.h"

namespace
{

// N records under "bench": counters, rates and watchdogs in turn, ten per
// group node.
class BenchTree
{
  public:
    explicit BenchTree(int count) : stats_(static_cast<size_t>(count))
    {
        for (int i = 0; i < count; ++i) {
            std::string group = "bench.g" + std::to_string(i / 10);
            ZoStatNode *node = zoStatisticMkPath(nullptr, group.c_str());
            uint32_t kind = i % 3 == 0 ? zoStatCounter : i % 3 == 1 ? zoStatRate : zoStatWatchdog;
            zoStatisticSetValue(&stats_[static_cast<size_t>(i)], 1, 1u << 30);
            zoStatisticAttach(node, zoStatParent, nullptr, static_cast<uint32_t>(i), 0, kind,
                              &stats_[static_cast<size_t>(i)]);
        }
    }
    ~BenchTree()
    {
        zoStatisticsShutdown();
    }

  private:
    std::vector<ZoStatistic> stats_;
};

void BM_OwnerAdd(benchmark::State &state)
{
    ZoStatistic stat{};
    zoStatisticAttach(zoStatisticMkPath(nullptr, "owner"), zoStatParent, "count", 0, 0,
                      zoStatCounter, &stat);
    for (auto _ : state) {
        if (zoStatisticEnabled(&stat)) {
            zoStatisticAdd(&stat, 1);
        }
    }
    benchmark::DoNotOptimize(zoStatisticGetValue(&stat, 0));
    zoStatisticsShutdown();
}
BENCHMARK(BM_OwnerAdd);

void BM_BareAtomicAdd(benchmark::State &state)
{
    std::atomic<uint32_t> word{0};
    for (auto _ : state) {
        word.fetch_add(1, std::memory_order_relaxed);
    }
    benchmark::DoNotOptimize(word.load());
}
BENCHMARK(BM_BareAtomicAdd);

void BM_Poll(benchmark::State &state)
{
    BenchTree tree(static_cast<int>(state.range(0)));
    ZoStatistics *root = zoStatisticsGetRoot();
    for (auto _ : state) {
        zoStatisticsPoll(root, 1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Poll)->Arg(1000)->Arg(10000);

int discard(ZoDebugResponse *)
{
    return 0;
}

void BM_ConsoleValues(benchmark::State &state)
{
    BenchTree tree(static_cast<int>(state.range(0)));
    uint32_t pause = zoStatisticsSetLinePause(0);
    char block[1024];
    ZoDebugResponse response = {discard, nullptr, sizeof(block), block};
    char w0[] = "stats", w1[] = "val", w2[] = "bench";
    char *argv[] = {w0, w1, w2, nullptr};
    for (auto _ : state) {
        zoStatisticsValGet(zoStatisticsGetUserData(), 3, argv, &response);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    zoStatisticsSetLinePause(pause);
}
BENCHMARK(BM_ConsoleValues)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
