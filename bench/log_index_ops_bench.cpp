// Index operation trees stepping real field index files, beside the plain
// algorithms over the same ids held in sorted vectors (same run): a union
// of the lists of 1,000 keys against a std::priority_queue k-way merge, and
// an intersection of two unions against two merges and a
// std::set_intersection. 16 chunks of 262,144 record ids; keys come in runs
// of 1 to 8 records, as traffic from one source does. Goal: the trees give
// at least 0.5 of the baseline's ids/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "logdb/zo_log_db_index.h"
#include "logdb/zo_log_db_ixop.h"

namespace
{

constexpr uint32_t numChunks = 16;
constexpr uint32_t chunkIds = 262144;
constexpr uint16_t srcKeys = 2000;  // the union takes keys 0..999
constexpr uint16_t dstKeys = 1000;  // the second union takes keys 0..499

struct Day {
    std::string dir;
    // [chunk][key] -> sorted ids, per field.
    std::vector<std::vector<std::vector<uint32_t>>> src, dst;
};

void writeField(const std::string &dir, const char *field, uint16_t keys, unsigned seed,
                std::vector<std::vector<std::vector<uint32_t>>> &ids)
{
    std::mt19937 rng(seed);
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    zoLogDbAttachFile(w, field, dir.c_str(), ZO_LOGDB_INDEX_MODE_WRITE, 0);
    ids.assign(numChunks, std::vector<std::vector<uint32_t>>(keys));
    for (uint32_t c = 0; c < numChunks; c++) {
        zoLogDbIndexStartNewChunk(w);
        uint16_t key = 0;
        uint32_t run = 0;
        for (uint32_t id = c * chunkIds; id < (c + 1) * chunkIds; id++) {
            if (run == 0) {
                key = static_cast<uint16_t>(rng() % keys);
                run = 1 + rng() % 8;
            }
            run--;
            zoLogDbIndexAddKeyedRecordId(w, 2, &key, id);
            ids[c][key].push_back(id);
        }
        zoLogDbIndexWriteChunk(w, nullptr);
        zoLogDbIndexReleaseChunk(w);
    }
    zoLogDbIndexDestruct(w);
}

Day &day()
{
    static Day d = [] {
        Day out;
        out.dir = (std::filesystem::temp_directory_path() / "kvx_ixop_bench").string();
        std::filesystem::remove_all(out.dir);
        std::filesystem::create_directories(out.dir);
        writeField(out.dir, "srcPort", srcKeys, 1, out.src);
        writeField(out.dir, "dstPort", dstKeys, 2, out.dst);
        return out;
    }();
    return d;
}

ZoLogDbIXOP *tree(bool intersect)
{
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    const uint16_t lo = 0, srcHi = 999, dstHi = 499;
    zoLogDbIXOPAddIndexRange(zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION), "srcPort", 2, &lo, 2, &srcHi);
    if (intersect) {
        zoLogDbIXOPAddIndexRange(zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION), "dstPort", 2, &lo, 2, &dstHi);
    }
    top = zoLogDbIXOPoptimize(top);
    zoLogDbIXOPBindDay(top, day().dir.c_str());
    return top;
}

void BM_Tree(benchmark::State &state, bool intersect)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    ZoLogDbIXOP *top = tree(intersect);
    uint64_t ids = 0;
    for (auto _ : state) {
        for (uint32_t c = 0; c < numChunks; c++) {
            zoLogDbIXOPBindChunk(top, c, chunkIds, c * chunkIds, (c + 1) * chunkIds - 1);
            uint32_t a = 0, b = 0, n = 0;
            while ((n = zoLogDbIXOPGetRange(top, &a, &b)) != 0) {
                ids += n;
            }
        }
    }
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsRate);
    zoLogDbIXOPDestruct(top);
}

// k-way merge of the keys' sorted id lists into out.
void merge(const std::vector<std::vector<uint32_t>> &lists, size_t keys, std::vector<uint32_t> &out)
{
    using Head = std::pair<uint32_t, uint32_t>; // id, list
    std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
    std::vector<size_t> pos(keys, 0);
    for (uint32_t k = 0; k < keys; k++) {
        if (!lists[k].empty()) {
            heap.emplace(lists[k][0], k);
        }
    }
    out.clear();
    while (!heap.empty()) {
        const auto [id, k] = heap.top();
        heap.pop();
        out.push_back(id);
        if (++pos[k] < lists[k].size()) {
            heap.emplace(lists[k][pos[k]], k);
        }
    }
}

void BM_Baseline(benchmark::State &state, bool intersect)
{
    const Day &d = day();
    std::vector<uint32_t> a, b, both;
    uint64_t ids = 0;
    for (auto _ : state) {
        for (uint32_t c = 0; c < numChunks; c++) {
            merge(d.src[c], 1000, a);
            if (!intersect) {
                ids += a.size();
                continue;
            }
            merge(d.dst[c], 500, b);
            both.clear();
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
            ids += both.size();
        }
        benchmark::DoNotOptimize(ids);
    }
    state.counters["ids/s"] = benchmark::Counter(static_cast<double>(ids), benchmark::Counter::kIsRate);
}

} // namespace

int main(int argc, char **argv)
{
    for (bool intersect : {false, true}) {
        const std::string what = intersect ? "Intersection" : "Union";
        benchmark::RegisterBenchmark((what + "Tree").c_str(), BM_Tree, intersect)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((what + "Baseline").c_str(), BM_Baseline, intersect)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    day();
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both sides yield the same ids, so the ratio of times is the ratio of
    // ids/s.
    for (const char *what : {"Union", "Intersection"}) {
        const double tree = reporter.seconds[std::string(what) + "Tree"];
        const double base = reporter.seconds[std::string(what) + "Baseline"];
        if (tree > 0 && base > 0) {
            printf("%-12s tree %8.2f ms, baseline %8.2f ms per 16 chunks: %.2f of the baseline's ids/s "
                   "(goal 0.5: %s)\n",
                   what, tree * 1e3, base * 1e3, base / tree, base / tree >= 0.5 ? "met" : "MISSED");
        }
    }
    std::filesystem::remove_all(day().dir);
    benchmark::Shutdown();
    return 0;
}
