// Decoding and encoding of binary log records, beside a plain copy of the
// same bytes in the same run. The corpus is the deterministic generator's
// first 20,000 records (every variable-data kind, NAT, accounting, IPv6,
// both packet forms, strings of 0 to 254 characters), about 14 MB, so it is
// read from memory rather than cache, as a recorder's batches are; the
// first 1,000 records (about 0.7 MB) give the cache-resident rate. Goal:
// decoding runs at least 0.25 of the copy's records per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "logdb/bv_log.h"
#include "logdb/bv_log_gen_test_util.h"

namespace
{

constexpr size_t corpusSize = 20000;
constexpr size_t cachedSize = 1000;

std::vector<BvLogGenRecord> &corpus()
{
    static std::vector<BvLogGenRecord> c = bvLogGenCorpus(corpusSize, 1);
    return c;
}

// The first n records of the corpus.
std::span<BvLogGenRecord> records(const benchmark::State &state)
{
    return std::span<BvLogGenRecord>(corpus()).first(static_cast<size_t>(state.range(0)));
}

// Decoded forms of the records the encoder writes (it refuses the empty
// kind and the by-reference capture, which only devices send).
const std::vector<BvLog> &encodable()
{
    static const std::vector<BvLog> logs = [] {
        std::vector<BvLog> out;
        LevelScope quiet(logDbLinkSupport_level, 0);
        std::vector<uint32_t> probe(BV_LOG_MAX_LEN / 4 + 1);
        for (BvLogGenRecord &r : corpus()) {
            BvLog log{};
            uint32_t len = 0;
            if (bvLogDecode(r.data(), r.length, &log) == 1 &&
                bvLogEncode(1, &log, probe.data(), BV_LOG_MAX_LEN, &len) == 1) {
                out.push_back(log);
            }
        }
        return out;
    }();
    return logs;
}

void finish(benchmark::State &state, size_t records, size_t bytes)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

size_t bytesOf(std::span<BvLogGenRecord> recs)
{
    size_t n = 0;
    for (const BvLogGenRecord &r : recs) {
        n += r.length;
    }
    return n;
}

void BM_Copy(benchmark::State &state)
{
    std::vector<uint32_t> out(BV_LOG_MAX_LEN / 4 + 1);
    const std::span<BvLogGenRecord> recs = records(state);
    for (auto _ : state) {
        for (const BvLogGenRecord &r : recs) {
            memcpy(out.data(), r.data(), r.length);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    finish(state, recs.size(), bytesOf(recs));
}

void BM_Decode(benchmark::State &state)
{
    size_t ok = 0;
    const std::span<BvLogGenRecord> recs = records(state);
    for (auto _ : state) {
        for (BvLogGenRecord &r : recs) {
            BvLog log;
            ok += bvLogDecode(r.data(), r.length, &log) == 1;
            benchmark::DoNotOptimize(log);
        }
    }
    if (ok != state.iterations() * recs.size()) {
        state.SkipWithError("a corpus record did not decode");
    }
    finish(state, recs.size(), bytesOf(recs));
}

void BM_Encode(benchmark::State &state, int byteOrder)
{
    std::vector<uint32_t> out(BV_LOG_MAX_LEN / 4 + 1);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const BvLog &log : encodable()) {
            uint32_t len = 0;
            bvLogEncode(byteOrder, &log, out.data(), BV_LOG_MAX_LEN, &len);
            bytes += len;
            benchmark::ClobberMemory();
        }
    }
    finish(state, encodable().size(), bytes);
}

} // namespace

int main(int argc, char **argv)
{
    for (int64_t n : {int64_t{cachedSize}, int64_t{corpusSize}}) {
        benchmark::RegisterBenchmark("Copy", BM_Copy)->Arg(n);
        benchmark::RegisterBenchmark("Decode", BM_Decode)->Arg(n);
    }
    benchmark::RegisterBenchmark("EncodeHostOrder", BM_Encode, 1);
    benchmark::RegisterBenchmark("EncodeSwapped", BM_Encode, 0);
    benchmark::Initialize(&argc, argv);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto perRecord = [&](const std::string &name, size_t n) {
        return reporter.seconds[name] / static_cast<double>(n);
    };
    printf("\n%zu records, %zu bytes (%zu encodable)\n", corpus().size(),
           bytesOf(std::span<BvLogGenRecord>(corpus())), encodable().size());
    for (size_t n : {cachedSize, corpusSize}) {
        char copyName[32];
        char decodeName[32];
        snprintf(copyName, sizeof copyName, "Copy/%zu", n);
        snprintf(decodeName, sizeof decodeName, "Decode/%zu", n);
        const double copy = perRecord(copyName, n);
        const double decode = perRecord(decodeName, n);
        if (copy > 0 && decode > 0) {
            printf("%5zu records: copy %6.1f ns, decode %6.1f ns per record: %.2f of the copy's "
                   "records/s (goal 0.25: %s)\n",
                   n, copy * 1e9, decode * 1e9, copy / decode, copy / decode >= 0.25 ? "met" : "MISSED");
        }
    }
    for (const char *name : {"EncodeHostOrder", "EncodeSwapped"}) {
        printf("%-16s %6.1f ns per record\n", name, perRecord(name, encodable().size()) * 1e9);
    }
    benchmark::Shutdown();
    return 0;
}
