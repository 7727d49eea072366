// Device-protocol codec throughput beside the set text that carries the
// same content between the suite's servers: a device hello of 19 fields,
// and a 400-row root virtual-system table (serial, name, two numbers a row).
// Encoding ends with the bytes in a send buffer; decoding ends with the
// request (or tree) freed. After the runs the program prints set text time /
// codec time for each; the goal is at least 2 for each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"
#include "session/bvp/bvp_decode.h"
#include "session/bvp/bvp_encode.h"
#include "session/bvp/bvp_response_cache.h"

namespace {

// Times two encodings of the same content against each other. kHello and vsysRows are the shared
// sources: helloList and vsysTable turn them into argument lists for the codec, helloSet and
// vsysSet into set trees for the text form. The codec benchmarks send through Outbox, which either
// counts bytes for the encode loops or keeps messages that the decode loops parse again.
// FastestReporter collects times by function name while the runs go on, and main pairs those names
// afterwards, so a renamed benchmark must also be renamed in main's table.
constexpr int kRows = 400;

// One field, usable by both encodings. helloList picks the argument type from code: 0 gives a byte
// and 2 an int, both from number, while other codes give a string from text. helloSet ignores code
// and takes text unless it is null. A row with code 4 or 7 therefore needs a non-null text,
// because strlen reads it, and a numeric row needs a null text or the two forms would carry
// different values.
struct HelloField {
    const char *name;
    int code;
    const char *text;
    int number;
};

// The (35, 8) hello: byte, serial, byte, ints and texts.
const HelloField kHello[] = {
    {"kind", 0, nullptr, 1},
    {"serial", 7, "KX-2201-00412-A", 0},
    {"haMode", 0, nullptr, 0},
    {"deviceId", 2, nullptr, 4711},
    {"domainId", 2, nullptr, 3},
    {"platform", 4, "kvx-edge 5200", 0},
    {"cpuCount", 2, nullptr, 8},
    {"memoryMb", 2, nullptr, 16384},
    {"diskMb", 2, nullptr, 256000},
    {"osVersion", 4, "7.2.1 (build 3310)", 0},
    {"hostname", 4, "edge-rack12-fw01", 0},
    {"model", 4, "5200-HA", 0},
    {"buildDate", 4, "2026-11-30", 0},
    {"signature", 4, "sig-2026.12.01-0412", 0},
    {"vsysCount", 2, nullptr, 12},
    {"licenseDays", 2, nullptr, 365},
    {"timezone", 4, "Europe/Berlin", 0},
    {"mgmtAddress", 4, "10.20.30.40", 0},
    {"contact", 4, "noc@example.net", 0},
};

struct VsysRow {
    std::string serial;
    std::string name;
    int id;
    int type;
};

std::vector<VsysRow> vsysRows()
{
    std::vector<VsysRow> rows;
    for (int i = 0; i < kRows; i++) {
        // Row 5 becomes "KX-2201-10005", "vsys-5", 5, 2. Starting the serials at 10000 keeps them
        // at 13 characters for the whole table, so rows differ in length only through the name and
        // the numbers.
        rows.push_back({"KX-2201-" + std::to_string(10000 + i), "vsys-" + std::to_string(i), i, i % 3});
    }
    return rows;
}

BvpArgList *helloList()
{
    BvpArgList *list = created_arg_list();
    for (const HelloField &f : kHello) {
        if (f.code == 0) {
            set_byte_arg_to_list(list, f.number);
        } else if (f.code == 2) {
            set_int_arg_to_list(list, f.number);
        } else {
            // The length is passed without the terminating zero. Code 7 (the serial) takes this
            // path as well as code 4.
            set_string_arg_to_list(list, f.text, int32_t(strlen(f.text)));
        }
    }
    return list;
}

// Builds a list of lists, one inner list for each row. The rows are not destroyed here: callers
// release the finished table through destroy_arg_list_of_lists, not destroy_arg_list as for the
// flat hello.
BvpArgList *vsysTable()
{
    BvpArgList *table = created_arg_list();
    for (const VsysRow &r : vsysRows()) {
        BvpArgList *row = created_arg_list();
        set_string_arg_to_list(row, r.serial.data(), int32_t(r.serial.size()));
        set_string_arg_to_list(row, r.name.data(), int32_t(r.name.size()));
        set_int_arg_to_list(row, r.id);
        set_int_arg_to_list(row, r.type);
        set_list_arg_to_list_of_lists(table, row);
    }
    return table;
}

ZoSet *helloSet()
{
    ZoSet *set = zoSetConstruct("deviceHello", 0);
    for (const HelloField &f : kHello) {
        // Numbers travel as decimal text in a set, so deviceId 4711 becomes "4711"; the cost of
        // that conversion falls outside the timed loops, which start from the finished tree.
        const std::string value = f.text != nullptr ? f.text : std::to_string(f.number);
        zoSetInsert(set, f.name, value.c_str());
    }
    return set;
}

ZoSet *vsysSet()
{
    ZoSet *set = zoSetConstruct("rootVsys", 0);
    ZoSet *rows = zoSetConstruct("rows", 0);
    for (const VsysRow &r : vsysRows()) {
        ZoSet *row = zoSetConstruct("vsys", 0);
        zoSetInsert(row, "serial", r.serial.c_str());
        zoSetInsert(row, "name", r.name.c_str());
        zoSetInsert(row, "id", std::to_string(r.id).c_str());
        zoSetInsert(row, "type", std::to_string(r.type).c_str());
        // Rows are appended without a name of their own, then the whole group goes in under
        // "rows". Callers destruct just the root set.
        zoSetAppendSet(rows, nullptr, row);
    }
    zoSetInsertSet(set, "rows", rows);
    return set;
}

// Where a sender puts the messages: one preallocated buffer, as a plug
// buffer would be.
struct Outbox {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 1024);
    size_t used = 0;
    std::vector<std::vector<uint8_t>> kept;
    bool keep = false;

    // Static so that it can be passed as a plain function pointer; the Outbox comes back through
    // command. Each message is written at the start of bytes, so the 64 KiB bound one message and
    // not a whole table, while used adds up the lengths of the messages sent since it was last
    // reset.
    static int send(BvBvpMessage *m, void *command, int *status)
    {
        Outbox *o = static_cast<Outbox *>(command);
        memcpy(o->bytes.data(), m->buffer, m->usedLength);
        o->used += m->usedLength;
        // The next message overwrites bytes, so a caller that wants to parse the messages later
        // needs separate copies.
        if (o->keep) {
            o->kept.emplace_back(m->buffer, m->buffer + m->usedLength);
        }
        *status = 0;
        return 0;
    }
};

// The pair written (35, 8) at kHello appears here with 8 first and 35 last; the table's pair
// follows the same order.
const BvpOid kHelloOid{8, 0, 35};
const BvpOid kVsysOid{8, 0, 29};

// Returns the messages in the order they were sent, which may be several for one list. They are
// copies, prepared before the timed loops of the decode benchmarks; the list stays with the
// caller.
std::vector<std::vector<uint8_t>> encoded(const BvpOid &oid, BvpArgList *list)
{
    Outbox out;
    out.keep = true;
    int status;
    BvpCreateSetRequest(&oid, 1, list, Outbox::send, &out, &status);
    return out.kept;
}

// Builds the set request over and over into the outbox.
void encodeLoop(benchmark::State &state, const BvpOid &oid, const BvpArgList *list)
{
    // Looked up once before the loop, so the timing covers building and sending but not the
    // lookup.
    BvpApiType *t = get_bvp_api_type(&oid);
    Outbox out;
    int status;
    for (auto _ : state) {
        // Without this reset, used would grow over the whole run. With it, used holds the bytes of
        // one iteration after the loop, and multiplying by the iteration count gives the total.
        out.used = 0;
        BvpCreateMultiPdu(&oid, t, 1, list, BVP_PDU_SET, Outbox::send, &out, &status);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * out.used));
    destroy_bvp_api_type(t);
}

void BM_BvpEncodeHello(benchmark::State &state)
{
    BvpArgList *list = helloList();
    encodeLoop(state, kHelloOid, list);
    destroy_arg_list(list);
}

void BM_BvpDecodeHello(benchmark::State &state)
{
    BvpArgList *list = helloList();
    // Takes the first message as the complete hello, which is why the parse below passes no
    // response cache.
    const std::vector<uint8_t> m = encoded(kHelloOid, list)[0];
    for (auto _ : state) {
        BvBvpRequest *r = ParseBvpMessage(m.data(), uint32_t(m.size()), nullptr, 0);
        benchmark::DoNotOptimize(r);
        bvBvpRequestDestruct(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * m.size()));
    destroy_arg_list(list);
}

void BM_BvpEncodeTable(benchmark::State &state)
{
    BvpArgList *table = vsysTable();
    encodeLoop(state, kVsysOid, table);
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
    destroy_arg_list_of_lists(table);
}

void BM_BvpDecodeTable(benchmark::State &state)
{
    BvpArgList *table = vsysTable();
    const std::vector<std::vector<uint8_t>> messages = encoded(kVsysOid, table);
    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    size_t bytes = 0;
    for (const auto &m : messages) {
        bytes += m.size();
    }
    for (auto _ : state) {
        BvBvpRequest *r = nullptr;
        for (const auto &m : messages) {
            // The messages of one table go in with the same cache and the same last argument, in
            // sending order. Each call overwrites r, so the result of the last message is what
            // gets checked: it must hold the 400 rows collected from the whole sequence. The cache
            // lives on into the next iteration.
            r = ParseBvpMessage(m.data(), uint32_t(m.size()), cache, 7);
        }
        if (r == nullptr || get_arg_list_count(r->argList) != kRows) {
            // SkipWithError marks the run as failed but does not leave the loop, so the break is
            // needed.
            state.SkipWithError("table not reassembled");
            break;
        }
        bvBvpRequestDestruct(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["messages"] = double(messages.size());
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
    bvBvpResponseCacheDestruct(cache);
    destroy_arg_list_of_lists(table);
}

// Takes over the set and destructs it at the end, so callers can pass a fresh tree directly. The
// timed work is two passes over the tree, one to find the size and one to write the text; the 1
// MiB buffer is allocated once and must hold that size.
void renderSet(benchmark::State &state, ZoSet *set)
{
    std::vector<char> buffer(1 << 20);
    size_t size = 0;
    for (auto _ : state) {
        zoSetToStrEvalSize(set, &size);
        zoSetToStrProcess(set, buffer.data(), size);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    zoSetDestruct(set);
}

void parseSet(benchmark::State &state, ZoSet *set)
{
    char *text = nullptr;
    zoSetToStr(set, &text);
    // The tree has served its purpose once the text exists; the loop parses that same text each
    // time. parseSet owns the set it was given, as renderSet does.
    zoSetDestruct(set);
    for (auto _ : state) {
        ZoSet *parsed = zoSetFromBuf(text, 0, 0, 0, nullptr);
        benchmark::DoNotOptimize(parsed);
        zoSetDestruct(parsed);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * strlen(text)));
    bvFree(text);
}

void BM_SetTextRenderHello(benchmark::State &state)
{
    renderSet(state, helloSet());
}

void BM_SetTextParseHello(benchmark::State &state)
{
    parseSet(state, helloSet());
}

void BM_SetTextRenderTable(benchmark::State &state)
{
    renderSet(state, vsysSet());
}

void BM_SetTextParseTable(benchmark::State &state)
{
    parseSet(state, vsysSet());
}

// Repeated, and compared by each one's fastest repetition: the machine is
// shared, and the slower runs measure the neighbours.
BENCHMARK(BM_BvpEncodeHello)->Repetitions(5);
BENCHMARK(BM_SetTextRenderHello)->Repetitions(5);
BENCHMARK(BM_BvpDecodeHello)->Repetitions(5);
BENCHMARK(BM_SetTextParseHello)->Repetitions(5);
BENCHMARK(BM_BvpEncodeTable)->Repetitions(5);
BENCHMARK(BM_SetTextRenderTable)->Repetitions(5);
BENCHMARK(BM_BvpDecodeTable)->Repetitions(5);
BENCHMARK(BM_SetTextParseTable)->Repetitions(5);

// The fastest repetition of each benchmark, in seconds per iteration.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation; these are left out, since a standard deviation would easily pass as the
            // fastest time.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The full benchmark name carries a repetition suffix. The function name alone
                // gives the five repetitions one key, and it is the key main looks up.
                const std::string name = run.run_name.function_name;
                const double t = run.real_accumulated_time / double(run.iterations);
                const auto it = seconds.find(name);
                // The end() test is needed for the first repetition: reading through operator[]
                // would insert 0, which no later time could beat.
                if (it == seconds.end() || t < it->second) {
                    seconds[name] = t;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    bvBvpDictInit();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so what remains is a mistyped or
    // unsupported option.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    FastestReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const struct {
        const char *what;
        const char *codec;
        const char *set;
    } pairs[] = {
        {"hello encode", "BM_BvpEncodeHello", "BM_SetTextRenderHello"},
        {"hello decode", "BM_BvpDecodeHello", "BM_SetTextParseHello"},
        {"400-row table encode", "BM_BvpEncodeTable", "BM_SetTextRenderTable"},
        {"400-row table decode", "BM_BvpDecodeTable", "BM_SetTextParseTable"},
    };
    for (const auto &p : pairs) {
        const auto codec = reporter.seconds.find(p.codec);
        const auto set = reporter.seconds.find(p.set);
        // A benchmark filter on the command line can leave one side without a time. The pair is
        // then dropped, as a ratio needs both.
        if (codec == reporter.seconds.end() || set == reporter.seconds.end()) {
            continue;
        }
        // A higher ratio favours the codec: 3000 ns of set text against 1200 ns of codec gives
        // 2.50, which meets the goal.
        std::printf("%-22s set text %9.0f ns, codec %9.0f ns: set text / codec = %.2f (goal 2)\n",
                    p.what, set->second * 1e9, codec->second * 1e9, set->second / codec->second);
    }
    benchmark::Shutdown();
    return 0;
}
