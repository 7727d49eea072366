// Cost of a trace line: suppressed by the level word (one comparison), and
// written to a back end that discards it (lock, formatting, hand-over), from
// one and several threads at once.
#include <benchmark/benchmark.h>

#include "foundation/base/printer.h"

namespace {

int discard(ZoPrinterLevel, const char *, unsigned, const char *text, unsigned length, void *)
{
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(length);
    return 1;
}

const BvPrinterFuncs discardFuncs = {nullptr, discard, nullptr};

ZoLevelWord benchLevel{ZO_PRINTER_WARN};

void BM_TraceSuppressed(benchmark::State &state)
{
    for (auto _ : state) {
        ZO_TRACE(benchLevel, ZO_PRINTER_DEBUG, "device %u sent %d bytes on %s\n", 17u, 1500,
                 "link");
    }
}
BENCHMARK(BM_TraceSuppressed)->Threads(1)->Threads(4);

void BM_TraceWritten(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        bvPrinterStartup(&discardFuncs);
    }
    for (auto _ : state) {
        ZO_TRACE(benchLevel, ZO_PRINTER_ERROR, "device %u sent %d bytes on %s\n", 17u, 1500,
                 "link");
    }
    if (state.thread_index() == 0) {
        bvPrinterShutdown();
    }
}
BENCHMARK(BM_TraceWritten)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
