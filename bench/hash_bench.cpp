// Insert and look up 100k and 1M distinct random 4-byte keys in each of the system's
// general hashes and in std::unordered_map, all in one run, then print each
// table's time as a ratio to std::unordered_map. Tables start empty (no
// pre-sizing), so growth is part of the cost. Information for tuning; there
// is no goal yet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/base/hash32.h"
#include "foundation/containers/bb_hash.h"
#include "foundation/containers/zo_ehash.h"
#include "foundation/containers/zo_hash.h"

namespace
{

constexpr size_t kMaxKeys = 1000000;

const std::vector<uint32_t> &keys()
{
    static const std::vector<uint32_t> k = [] {
        std::mt19937 rng(20240601);
        std::unordered_set<uint32_t> seen;
        std::vector<uint32_t> out;
        out.reserve(kMaxKeys);
        while (out.size() < kMaxKeys) {
            const uint32_t v = rng();
            if (seen.insert(v).second) {
                out.push_back(v);
            }
        }
        return out;
    }();
    return k;
}

// The first n keys of the shared set.
std::span<const uint32_t> firstKeys(const benchmark::State &state)
{
    return std::span<const uint32_t>(keys()).first(static_cast<size_t>(state.range(0)));
}

void finish(benchmark::State &state, size_t found)
{
    if (found != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("lookups missed keys");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}

void BM_StdUnorderedMap(benchmark::State &state)
{
    const auto k = firstKeys(state);
    size_t found = 0;
    for (auto _ : state) {
        std::unordered_map<uint32_t, const void *> m;
        for (const uint32_t &key : k) {
            m.emplace(key, &key);
        }
        found = 0;
        for (const uint32_t &key : k) {
            found += m.find(key)->second == &key;
        }
        benchmark::DoNotOptimize(found);
    }
    finish(state, found);
}

void BM_ZoHash(benchmark::State &state)
{
    const auto k = firstKeys(state);
    size_t found = 0;
    for (auto _ : state) {
        ZoHash *t = zoHashConstruct("bench", 0, sizeof(uint32_t));
        for (const uint32_t &key : k) {
            zoHashInsert(t, const_cast<uint32_t *>(&key), const_cast<uint32_t *>(&key));
        }
        found = 0;
        for (const uint32_t &key : k) {
            uint32_t probe = key;
            const ZoHashElement *e = zoHashGetFirstElementWithKey(t, &probe);
            found += e != nullptr && e->value == &key;
        }
        benchmark::DoNotOptimize(found);
        zoHashDestruct(t, nullptr, nullptr);
    }
    finish(state, found);
}

uint32_t jenkinsHash(const void *key, uint32_t keyLength)
{
    return zoHash32(key, keyLength);
}

// bbHash stores a copy of the key and an 8-byte value (the key's address).
// Its default hash XORs one value per byte, which for any key is a function
// of the XOR of all its bytes: at most 256 distinct hashes, so its chains grow
// with the table and the run is quadratic. Hence the smaller count for it,
// and a second run with lookup2 in its place to show the table itself.
void runBbHash(benchmark::State &state, BbHashFunc hash)
{
    const auto k = firstKeys(state);
    size_t found = 0;
    for (auto _ : state) {
        bbHash *t = nullptr;
        bbHashConstruct(&t, "bench", 0);
        if (hash != nullptr) {
            bbHashOverrideHashFunc(t, hash);
        }
        for (const uint32_t &key : k) {
            const uint32_t *p = &key;
            bbHashInsert(t, &key, sizeof key, &p, sizeof p);
        }
        found = 0;
        for (const uint32_t &key : k) {
            void *v = nullptr;
            if (bbHashFind(t, &key, sizeof key, &v, nullptr) == 0) {
                found += *static_cast<const uint32_t *const *>(v) == &key;
            }
        }
        benchmark::DoNotOptimize(found);
        bbHashDestruct(t, nullptr, nullptr);
    }
    finish(state, found);
}

void BM_BbHashDefaultHash(benchmark::State &state)
{
    runBbHash(state, nullptr);
}

void BM_BbHashLookup2(benchmark::State &state)
{
    runBbHash(state, jenkinsHash);
}

void BM_ZoEhash(benchmark::State &state)
{
    const auto k = firstKeys(state);
    size_t found = 0;
    for (auto _ : state) {
        ZoEhash *t = zoEhashConstruct(0);
        for (const uint32_t &key : k) {
            zoEhashInsert(t, &key, sizeof key, const_cast<uint32_t *>(&key));
        }
        found = 0;
        for (const uint32_t &key : k) {
            found += zoEhashLookup(t, &key, sizeof key) == &key;
        }
        benchmark::DoNotOptimize(found);
        zoEhashDestruct(t, nullptr);
    }
    finish(state, found);
}

constexpr int64_t kSmall = 100000;
constexpr int64_t kLarge = static_cast<int64_t>(kMaxKeys);

BENCHMARK(BM_StdUnorderedMap)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ZoHash)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BbHashLookup2)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BbHashDefaultHash)->Arg(kSmall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZoEhash)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's time per iteration, by key count, for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (!r.error_occurred && r.iterations > 0) {
                const std::string name = r.run_name.function_name;
                const long count = std::stol(r.run_name.args);
                times[count][name] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<long, std::map<std::string, double>> times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    keys(); // build the key set outside the timed runs
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto &[count, byName] : reporter.times) {
        const auto base = byName.find("BM_StdUnorderedMap");
        if (base == byName.end() || base->second <= 0) {
            continue;
        }
        printf("\ninsert+lookup of %ld keys, time relative to std::unordered_map:\n", count);
        for (const auto &[name, seconds] : byName) {
            printf("  %-24s %9.1f ms  x%.2f\n", name.c_str(), seconds * 1e3,
                   seconds / base->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
