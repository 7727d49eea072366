// Set text throughput: reading (building the tree) and writing (the two-pass
// size-then-write that the session layer uses) of a realistic request, and
// expat reading the XML form of the same tree in the same run as the
// reference. At the end the program prints how the set text reader compares
// with expat on the same content (time per tree), and then paired trials of
// the reader (read and free) against expat on plain XML of the same content
// (escaped text, no CDATA, the parser reused), once only counting what it
// sees and once building the identical tree.
//
// The request: a database update naming a device, with a header of leaf
// values (some quoted: paths, addresses, free text) and a list of interface
// records, each an anonymous member of ten attributes.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/set_xml_writer.h"
#include "mechs/set/zo_set.h"

namespace {

ZoSet *makeRequest(int records)
{
    ZoSet *req = zoSetConstruct("saveDeviceConnInfo", 0);
    zoSetInsert(req, "deviceId", "4711");
    zoSetInsert(req, "domainId", "3");
    zoSetInsert(req, "serialNumber", "KX-2201-00412-A");
    zoSetInsert(req, "platform", "kvx-edge 5200");
    zoSetInsert(req, "osVersion", "7.2.1 (build 3310)");
    zoSetInsert(req, "logDir", "/var/log/devices/4711");
    zoSetInsert(req, "publicKey",
                "30818902818100c4a1f0e29b7d5c3e8a6f1b2d4c9e7a5b3f1d8c6e4a2b0f9d7c5e3a1b8f6d4c2e0");
    ZoSet *list = zoSetConstruct("interfaces", 0);
    for (int i = 0; i < records; i++) {
        ZoSet *rec = zoSetConstruct("interface", 0);
        const std::string n = std::to_string(i);
        zoSetInsert(rec, "index", n.c_str());
        zoSetInsert(rec, "name", ("eth" + n).c_str());
        zoSetInsert(rec, "address", ("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
        zoSetInsert(rec, "netmask", "255.255.255.0");
        zoSetInsert(rec, "mtu", "1500");
        zoSetInsert(rec, "state", i % 3 == 0 ? "down" : "up");
        zoSetInsert(rec, "zone", i % 2 == 0 ? "trust" : "untrust");
        zoSetInsert(rec, "description", ("uplink to rack " + n + ", port " + std::to_string(i % 48)).c_str());
        zoSetInsert(rec, "mac", "00:1b:21:3a:4f:5c");
        zoSetInsert(rec, "lastChange", "1718102400");
        zoSetAppendSet(list, nullptr, rec);
    }
    zoSetInsertSet(req, "interfaces", list);
    return req;
}

int countSets(ZoSet *set)
{
    int n = 1;
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    ZoSet *child;
    while (zoSetIterNext(&it, nullptr, &child) == 0) {
        n += countSets(child);
    }
    return n;
}

// The XML form with every value as plain escaped text: an element per
// attribute (anonymous ones "__"), the set's name as its first text.
void escapeInto(std::string &out, const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            out += *p;
        }
    }
}

void plainXmlInto(std::string &out, ZoSet *set, const char *element)
{
    out += '<';
    out += element;
    out += '>';
    if (const char *name = zoSetName(set)) {
        escapeInto(out, name);
    }
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    const char *attr = nullptr;
    ZoSet *child = nullptr;
    while (zoSetIterNext(&it, &attr, &child) == 0) {
        plainXmlInto(out, child, attr != nullptr && attr[0] != '\0' ? attr : "__");
    }
    out += "</";
    out += element;
    out += '>';
}

struct Fixture {
    std::string text;
    std::string xml;
    std::string plainXml;
    int sets = 0;
};

const Fixture &fixture(int records)
{
    static std::map<int, Fixture> all;
    Fixture &f = all[records];
    if (f.sets == 0) {
        ZoSet *req = makeRequest(records);
        char *t = nullptr;
        char *x = nullptr;
        zoSetToStr(req, &t);
        zoSetToXmlStr(req, &x);
        f.text = t;
        f.xml = x;
        f.sets = countSets(req);
        plainXmlInto(f.plainXml, req, "__");
        bvFree(t);
        bvFree(x);
        zoSetDestruct(req);
    }
    return f;
}

void report(benchmark::State &state, size_t bytes, int sets)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["sets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * sets, benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
}

// Trees read per timed iteration, so that stopping the clock to free them
// costs little against the reading.
int batchOf(int records)
{
    return records >= 1000 ? 1 : 64;
}

// Reading: the tree is built; freeing it is left out of the time.
void BM_SetTextParse(benchmark::State &state)
{
    const Fixture &f = fixture(static_cast<int>(state.range(0)));
    const int batch = batchOf(static_cast<int>(state.range(0)));
    std::vector<ZoSet *> sets(static_cast<size_t>(batch));
    for (auto _ : state) {
        for (ZoSet *&set : sets) {
            set = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
        }
        benchmark::DoNotOptimize(sets.data());
        state.PauseTiming();
        for (ZoSet *set : sets) {
            zoSetDestruct(set);
        }
        state.ResumeTiming();
    }
    report(state, f.text.size() * static_cast<size_t>(batch), f.sets * batch);
    state.counters["ns/tree"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * batch,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What a receiver pays in all: read the tree, then free it.
void BM_SetTextParseAndFree(benchmark::State &state)
{
    const Fixture &f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ZoSet *set = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
        benchmark::DoNotOptimize(set);
        zoSetDestruct(set);
    }
    report(state, f.text.size(), f.sets);
}

// Writing as the session layer does: size pass, then straight into the
// message buffer.
void BM_SetTextRender(benchmark::State &state)
{
    const Fixture &f = fixture(static_cast<int>(state.range(0)));
    ZoSet *set = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
    std::vector<char> buffer(f.text.size() + 2);
    for (auto _ : state) {
        size_t size = 0;
        zoSetToStrEvalSize(set, &size);
        zoSetToStrProcess(set, buffer.data(), size);
        benchmark::DoNotOptimize(buffer.data());
    }
    zoSetDestruct(set);
    report(state, f.text.size(), f.sets);
}

void BM_SetXmlRender(benchmark::State &state)
{
    const Fixture &f = fixture(static_cast<int>(state.range(0)));
    ZoSet *set = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
    for (auto _ : state) {
        char *xml = nullptr;
        zoSetToXmlStr(set, &xml);
        benchmark::DoNotOptimize(xml);
        bvFree(xml);
    }
    zoSetDestruct(set);
    report(state, f.xml.size(), f.sets);
}

// The reference: expat reading the XML form of the same tree, with handlers
// that only count what they see.
struct ExpatCounts {
    long elements = 0;
    long textBytes = 0;
};

void BM_ExpatParseXml(benchmark::State &state)
{
    const Fixture &f = fixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ExpatCounts counts;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &counts);
        XML_SetElementHandler(
            parser, [](void *u, const XML_Char *, const XML_Char **) { static_cast<ExpatCounts *>(u)->elements++; },
            [](void *, const XML_Char *) {});
        XML_SetCharacterDataHandler(parser, [](void *u, const XML_Char *, int len) {
            static_cast<ExpatCounts *>(u)->textBytes += len;
        });
        if (XML_Parse(parser, f.xml.data(), static_cast<int>(f.xml.size()), 1) != XML_STATUS_OK) {
            state.SkipWithError("expat refused the XML form");
        }
        XML_ParserFree(parser);
        benchmark::DoNotOptimize(counts);
    }
    report(state, f.xml.size(), f.sets);
}

// ---- paired trials on plain XML ----

// expat kept for the whole run and reset between documents, as a server
// would keep one per connection.
struct ReusedExpat {
    XML_Parser parser = XML_ParserCreate(nullptr);
    ~ReusedExpat() { XML_ParserFree(parser); }
};

bool expatCount(ReusedExpat &x, const std::string &xml, ExpatCounts *counts)
{
    XML_ParserReset(x.parser, nullptr);
    XML_SetUserData(x.parser, counts);
    XML_SetElementHandler(
        x.parser, [](void *u, const XML_Char *, const XML_Char **) { static_cast<ExpatCounts *>(u)->elements++; },
        [](void *, const XML_Char *) {});
    XML_SetCharacterDataHandler(x.parser, [](void *u, const XML_Char *, int len) {
        static_cast<ExpatCounts *>(u)->textBytes += len;
    });
    return XML_Parse(x.parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
}

// expat doing the reader's work: the same tree, set by set, from the
// plain XML form.
struct TreeBuilder {
    struct Open {
        ZoSet *set;          // made once the name is complete
        std::string name;    // the set's name so far
        std::string attr;    // the element: the attribute name in the parent
    };
    std::vector<Open> stack;
    ZoSet *root = nullptr;
    bool failed = false;

    // The set of the innermost open element, made on first need.
    ZoSet *materialize(Open &o, ZoSet *parent)
    {
        if (o.set == nullptr) {
            o.set = zoSetConstructWithSize(o.name.empty() ? nullptr : o.name.data(), o.name.size(), 0);
            if (o.set == nullptr) {
                failed = true;
                return nullptr;
            }
            if (parent == nullptr) {
                root = o.set;
            } else if ((o.attr == "__" ? zoSetAppendSet(parent, nullptr, o.set)
                                       : zoSetAppendSetWithSize(parent, o.attr.data(), o.set,
                                                                static_cast<int>(o.attr.size()))) != 0) {
                zoSetDestruct(o.set);
                failed = true;
                return nullptr;
            }
        }
        return o.set;
    }
    ZoSet *parentOf(size_t depth) { return depth == 0 ? nullptr : stack[depth - 1].set; }
    static void start(void *u, const XML_Char *name, const XML_Char **)
    {
        auto *b = static_cast<TreeBuilder *>(u);
        if (!b->stack.empty()) {
            b->materialize(b->stack.back(), b->parentOf(b->stack.size() - 1));
        }
        b->stack.push_back(Open{nullptr, {}, name});
    }
    static void end(void *u, const XML_Char *)
    {
        auto *b = static_cast<TreeBuilder *>(u);
        b->materialize(b->stack.back(), b->parentOf(b->stack.size() - 1));
        b->stack.pop_back();
    }
    static void text(void *u, const XML_Char *s, int len)
    {
        static_cast<TreeBuilder *>(u)->stack.back().name.append(s, static_cast<size_t>(len));
    }
};

ZoSet *expatBuild(ReusedExpat &x, const std::string &xml)
{
    TreeBuilder b;
    b.stack.reserve(16);
    XML_ParserReset(x.parser, nullptr);
    XML_SetUserData(x.parser, &b);
    XML_SetElementHandler(x.parser, TreeBuilder::start, TreeBuilder::end);
    XML_SetCharacterDataHandler(x.parser, TreeBuilder::text);
    if (XML_Parse(x.parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK || b.failed) {
        zoSetDestruct(b.root);
        return nullptr;
    }
    return b.root;
}

void pairedReaderTrials()
{
    using bench_support::nsPerCall;
    using bench_support::TrialFigures;
    bench_support::printPairedHeader("set text reader vs expat on plain XML (docs/s)",
                                     "set text reader", "expat");
    ReusedExpat x;
    for (int records : {20, 10000}) {
        const Fixture &f = fixture(records);
        // Sanity: the expat-built tree is the reader's tree.
        {
            ZoSet *fromText = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
            ZoSet *fromXml = expatBuild(x, f.plainXml);
            char *a = nullptr;
            char *b = nullptr;
            zoSetToStr(fromText, &a);
            zoSetToStr(fromXml, &b);
            if (a == nullptr || b == nullptr || strcmp(a, b) != 0) {
                std::printf("expat-built tree differs from the reader's: equal-work figures void\n");
            }
            bvFree(a);
            bvFree(b);
            zoSetDestruct(fromText);
            zoSetDestruct(fromXml);
        }
        const double minSeconds = records >= 1000 ? 0.25 : 0.05;
        auto rate = [](double ns) { return TrialFigures{1e9 / ns}; };
        const auto readAndFree = [&] {
            return rate(nsPerCall(
                [&] {
                    ZoSet *set = zoSetFromBuf(f.text.c_str(), 0, 0, 0, nullptr);
                    benchmark::DoNotOptimize(set);
                    zoSetDestruct(set);
                },
                minSeconds));
        };
        const auto expatCounting = [&] {
            return rate(nsPerCall(
                [&] {
                    ExpatCounts counts;
                    expatCount(x, f.plainXml, &counts);
                    benchmark::DoNotOptimize(counts);
                },
                minSeconds));
        };
        const auto expatBuilding = [&] {
            return rate(nsPerCall(
                [&] {
                    ZoSet *set = expatBuild(x, f.plainXml);
                    benchmark::DoNotOptimize(set);
                    zoSetDestruct(set);
                },
                minSeconds));
        };
        const std::string label = std::to_string(records) + " records, " +
                                  std::to_string(f.plainXml.size() / 1024) + " KiB XML";
        bench_support::printPaired(label + " read+free", "vs counting", bench_support::pairedTrials(readAndFree, expatCounting)[0]);
        bench_support::printPaired(label + " read+free", "vs same tree", bench_support::pairedTrials(readAndFree, expatBuilding)[0]);
    }
    std::printf("Goals: large reply read+free at least 1.0x expat counting; typical request at least 1.5x\n");
}

// 20 records: a typical request (a few KB); 10,000: a large reply (~1.6 MB).
BENCHMARK(BM_SetTextParse)->Arg(20)->Arg(10000);
BENCHMARK(BM_SetTextParseAndFree)->Arg(20)->Arg(10000);
BENCHMARK(BM_ExpatParseXml)->Arg(20)->Arg(10000);
BENCHMARK(BM_SetTextRender)->Arg(20)->Arg(10000);
BENCHMARK(BM_SetXmlRender)->Arg(20)->Arg(10000);

// Keeps each benchmark's time per tree (the median when the runs are
// repeated) so that the comparison can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            const double perTree = run.GetAdjustedRealTime() / batch(name);
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[name] = perTree;
                medians.insert(name);
            } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
                times[name] = perTree;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    static double batch(const std::string &name)
    {
        const int records = std::stoi(name.substr(name.rfind('/') + 1));
        return name.rfind("BM_SetTextParse/", 0) == 0 ? batchOf(records) : 1;
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int records : {20, 10000}) {
        std::string arg = "/";
        arg += std::to_string(records);
        const auto parse = reporter.times.find("BM_SetTextParse" + arg);
        const auto parseFree = reporter.times.find("BM_SetTextParseAndFree" + arg);
        const auto expat = reporter.times.find("BM_ExpatParseXml" + arg);
        if (parse == reporter.times.end() || expat == reporter.times.end()) {
            continue;
        }
        const Fixture &f = fixture(records);
        std::printf("%d records (%d sets; text %zu bytes, XML %zu bytes): expat time / set text "
                    "reader time = %.2f (tree built), %.2f (built and freed)\n",
                    records, f.sets, f.text.size(), f.xml.size(), expat->second / parse->second,
                    parseFree != reporter.times.end() ? expat->second / parseFree->second : 0.0);
    }
    if (getenv("KVX_BENCH_NO_PAIRS") == nullptr) {
        pairedReaderTrials();
    }
    benchmark::Shutdown();
    return 0;
}
