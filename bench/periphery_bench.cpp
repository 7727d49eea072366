// The periphery containers on their hot paths: persistent-hash inserts and
// lookups (mapped memory only), the priority tree and the red-black tree
// beside their std:: counterparts, the TaiChiQueue's enqueue and drain under
// one mutex, and the thread pacer's admission with a hand-over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/containers/tai_chi_queue.h"
#include "foundation/containers/zo_persistent_hash.h"
#include "foundation/containers/zo_prio_tree.h"
#include "foundation/containers/zo_red_black_tree.h"
#include "mechs/zo_thread_pace.h"

namespace
{

std::string scratchFile()
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kvx_periphery_bench.XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    // Only the unique name is wanted: the file is removed so that the hash starts without an
    // existing one.
    unlink(pattern);
    return pattern;
}

// Counting from 100000 keeps the keys equally long: for n = 100000 they run from device-100000 to
// device-199999, 13 bytes each.
std::vector<std::string> deviceKeys(size_t n)
{
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; i++) {
        keys.push_back("device-" + std::to_string(100000 + i));
    }
    return keys;
}

void BM_PersistentHashInsert(benchmark::State &state)
{
    const auto keys = deviceKeys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Each pass fills a new table. Creating and removing it happens with the clock stopped, so
        // the time covers the inserts alone.
        state.PauseTiming();
        std::string path = scratchFile();
        zoPersistentHash *t = nullptr;
        zoPersistentHashConstruct(&t, path.c_str(), 1, 1);
        state.ResumeTiming();
        for (const auto &k : keys) {
            uint32_t v = 0;
            zoPersistentHashInsert(t, k.data(), k.size(), &v, sizeof(v));
        }
        state.PauseTiming();
        zoPersistentHashDestruct(t);
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PersistentHashInsert)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PersistentHashFind(benchmark::State &state)
{
    const auto keys = deviceKeys(100000);
    std::string path = scratchFile();
    zoPersistentHash *t = nullptr;
    zoPersistentHashConstruct(&t, path.c_str(), 1, 1);
    for (const auto &k : keys) {
        uint32_t v = 0;
        zoPersistentHashInsert(t, k.data(), k.size(), &v, sizeof(v));
    }
    size_t i = 0;
    for (auto _ : state) {
        // Walks the keys in insertion order and starts over at the end, so each lookup is for a
        // key that was inserted.
        const auto &k = keys[i++ % keys.size()];
        void *v = nullptr;
        uint32_t len = 0;
        benchmark::DoNotOptimize(zoPersistentHashFind(t, k.data(), k.size(), &v, &len));
    }
    state.SetItemsProcessed(state.iterations());
    zoPersistentHashDestruct(t);
    unlink(path.c_str());
}
BENCHMARK(BM_PersistentHashFind);

void BM_PrioTree(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    ZoPrioTree *tree = zoPrioTreeConstruct();
    // The tree works on these nodes in place, so the vector gets its full size here and must not
    // grow while they are attached.
    std::vector<zoPrioNode> nodes(n);
    for (auto &node : nodes) {
        zoPrioNodeAttach(tree, &node, nullptr);
    }
    // The same seed and range as in the std::priority_queue run, so both get the same sequence of
    // priorities.
    std::mt19937_64 rng(1);
    for (auto &node : nodes) {
        zoPrioNodeInsert(&node, static_cast<int64_t>(rng() % 1000000));
    }
    for (auto _ : state) {
        // The first node is taken out and put back with a new priority, so the tree holds n nodes
        // at the start of each pass.
        zoPrioNode *first = zoPrioTreeFirstNode(tree);
        zoPrioNodeDeque(first);
        zoPrioNodeInsert(first, static_cast<int64_t>(rng() % 1000000));
    }
    state.SetItemsProcessed(state.iterations());
    // The nodes belong to the vector, so they are detached before the tree is destroyed.
    for (auto &node : nodes) {
        zoPrioNodeDetach(&node);
    }
    zoPrioTreeDestruct(tree);
}
BENCHMARK(BM_PrioTree)->Arg(1000)->Arg(100000);

void BM_StdPriorityQueue(benchmark::State &state)
{
    // std::greater puts the smallest value on top; the default order would give the largest.
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> q;
    std::mt19937_64 rng(1);
    for (int i = 0; i < state.range(0); i++) {
        q.push(static_cast<int64_t>(rng() % 1000000));
    }
    for (auto _ : state) {
        q.pop();
        q.push(static_cast<int64_t>(rng() % 1000000));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdPriorityQueue)->Arg(1000)->Arg(100000);

void BM_RedBlackInsertRemove(benchmark::State &state)
{
    ZoRedBlackTree *tree = zoRedBlackTreeConstruct("bench");
    std::mt19937 rng(2);
    for (int i = 0; i < state.range(0); i++) {
        uint32_t k = rng();
        zoRedBlackTreeInsert(tree, &k, &i, sizeof(k), sizeof(i));
    }
    for (auto _ : state) {
        // One insert and one removal of the minimum per pass keep the size steady, so the cost is
        // that of a tree with about 100,000 entries.
        uint32_t k = rng();
        int v = 0;
        zoRedBlackTreeInsert(tree, &k, &v, sizeof(k), sizeof(v));
        zoRedBlackTreeRemove(tree, zoRedBlackTreeGetMin(tree), nullptr, nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
    zoRedBlackTreeDestruct(tree, nullptr, nullptr);
}
BENCHMARK(BM_RedBlackInsertRemove)->Arg(100000);

void BM_StdMultimapInsertRemove(benchmark::State &state)
{
    // A multimap keeps repeated keys, so the size stays exact: 100,000 random 32-bit keys contain
    // about one equal pair on average.
    std::multimap<uint32_t, int> m;
    std::mt19937 rng(2);
    for (int i = 0; i < state.range(0); i++) {
        m.emplace(rng(), i);
    }
    for (auto _ : state) {
        m.emplace(rng(), 0);
        m.erase(m.begin());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMultimapInsertRemove)->Arg(100000);

void BM_TaiChiQueue(benchmark::State &state)
{
    TaiChiQueue *q = taiChiQueueConstruct(8000, 1);
    ZoMutex *mutex = zoMutexConstruct();
    static char msg;
    // Every message is the same static byte, which must not be freed, so the destroy hook is
    // cleared.
    q->messages->destroy = nullptr;
    for (auto _ : state) {
        // A batch of 1,000 inserts is followed by one drain, so an item in the result is one
        // message put in and taken out. With a single thread the mutex is never contended.
        for (int i = 0; i < 1000; i++) {
            taiChiQueueInsertMsgWithLock(q, &msg, mutex, 0);
        }
        taiChiQueueGetMsgsWithLock(
            q, mutex, [](void *, void *) {}, nullptr, 0);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    zoMutexDestruct(mutex);
    taiChiQueueDestruct(q);
}
BENCHMARK(BM_TaiChiQueue);

void BM_PacerUncontended(benchmark::State &state)
{
    // One thread against a maximum of 4 never has to wait, so this is the bare cost of entering
    // and leaving.
    ZoThreadPace *p = zoThreadPaceConstruct(4);
    for (auto _ : state) {
        zoThreadPaceEnter(p, 0);
        zoThreadPaceExit(p);
    }
    state.SetItemsProcessed(state.iterations());
    zoThreadPaceDestruct(p);
}
BENCHMARK(BM_PacerUncontended);

// Eight threads around a maximum of 2: every admission beyond the first two
// goes through a hand-over.
void BM_PacerHandOver(benchmark::State &state)
{
    // Static because all eight threads run this function and must share one pacer.
    static ZoThreadPace *p = nullptr;
    if (state.thread_index() == 0) {
        p = zoThreadPaceConstruct(2);
    }
    // The library holds all threads at the start and at the end of this loop, so thread 0 has
    // built the pacer before anyone enters it and destroys it after everyone has left.
    for (auto _ : state) {
        // Only an admission that returned 1 is given back; any other result holds no place to
        // release.
        if (zoThreadPaceEnter(p, 60) == 1) {
            zoThreadPaceExit(p);
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Destroyed by the last run of the benchmark only when idle.
        zoThreadPaceDestruct(p);
    }
}
// Waiting threads use hardly any processor time, so the rate is taken from wall-clock time.
BENCHMARK(BM_PacerHandOver)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
