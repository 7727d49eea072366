// Syslog intake on one core: logger-style RFC 5424 lines (about 300 bytes,
// 5 to 10 structured-data parameters) wrapped in a device's rpc-reply stream
// and cut into 4 KiB chunks, through the device's parser and the line parse;
// beside a minimal baseline in the same run, a strtok-style split of the
// same plain lines into the RFC 5424 fields; and once more with every
// parameter converted through a family's mapping table.
// Goal: at least 300,000 lines/s through the parser and the line parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "logdb/bv_log.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

namespace
{

constexpr size_t lineCount = 2000;
constexpr size_t chunkSize = 4096;
// Index i here pairs with entry i of the field list in loadMapping, so the two must keep the same
// order and length.
const char *const paramNames[] = {"src", "dst", "sport", "dport", "proto", "rule",
                                  "user", "bytesIn", "bytesOut", "policy-name"};

std::vector<std::string> makeLines()
{
    // The seed is fixed, so one build produces the same lines on every run.
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < lineCount; i++) {
        char head[160];
        // The priority stays within 0 to 191, the RFC 5424 range (23 * 8 + 7 = 191). The message
        // id runs from TRAFFIC_0 to TRAFFIC_7, the eight that loadMapping defines.
        snprintf(head, sizeof head,
                 "<%u>1 2026-12-17T02:%02u:%02u.%06u+00:00 fw-%03u.example.net pelixd %u "
                 "TRAFFIC_%u [traffic@32473",
                 unsigned(rng() % 192), unsigned(rng() % 60), unsigned(rng() % 60),
                 unsigned(rng() % 1000000), unsigned(rng() % 1000), unsigned(rng() % 65536),
                 unsigned(rng() % 8));
        std::string line = head;
        // Gives 5 to 10; the upper end is the size of paramNames, so the index below stays in
        // range.
        const size_t params = 5 + rng() % 6;
        for (size_t p = 0; p < params; p++) {
            char value[48];
            snprintf(value, sizeof value, "10.%u.%u.%u", unsigned(rng() % 256),
                     unsigned(rng() % 256), unsigned(rng() % 256));
            line += std::string(" ") + paramNames[p] + "=\"" + value + "\"";
        }
        line += "] session closed by policy; inspected";
        // Padding goes in steps of three bytes, so a short line ends at 300 to 302 bytes; a line
        // that is already longer stays as it is.
        while (line.size() < 300) {
            line += " ok";
        }
        out.push_back(line);
    }
    return out;
}

// Built once at the first call and then shared, so that each benchmark works on identical lines.
const std::vector<std::string> &lines()
{
    static const std::vector<std::string> l = makeLines();
    return l;
}

std::vector<std::string> makeChunks()
{
    std::string s = "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\"><syslog>";
    for (const std::string &l : lines()) {
        s += "<data>";
        // The lines carry markup characters themselves: a leading <13>1 has to travel as
        // &lt;13&gt;1 or it would read as a tag.
        for (char c : l) {
            s += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        }
        s += "</data>\n";
    }
    s += "</syslog></rpc-reply>\n";
    std::vector<std::string> chunks;
    // The cut ignores tags and entities, so a line, or even one &lt;, can be split over two chunks
    // and the parser has to carry its state from call to call. The last chunk may be shorter.
    for (size_t at = 0; at < s.size(); at += chunkSize) {
        chunks.push_back(s.substr(at, chunkSize));
    }
    return chunks;
}

const std::vector<std::string> &chunks()
{
    static const std::vector<std::string> c = makeChunks();
    return c;
}

// Messages seen since feedStream last reset it; both callbacks add to it.
size_t received;

int countOnly(HviSyslogMsg *m, const HviDeviceIdentity *)
{
    received += m->msgLength > 0;
    return 0;
}

// The conversion the recorder does per message: category from the msgid,
// each structured-data parameter through the family's field table.
int convert(HviSyslogMsg *m, const HviDeviceIdentity *device)
{
    // The record and the parts it points to live on this stack frame and start zeroed for each
    // message, so nothing carries over from the message before.
    BvLogCoreData core{};
    BvLogNatData nat{};
    BvLogAcctingData acct{};
    BvLogIPv6 v6[4]{};
    BvLog log{};
    log.coreData = &core;
    log.natData = &nat;
    log.acctingData = &acct;
    log.srcAddrv6 = &v6[0];
    log.dstAddrv6 = &v6[1];
    log.natSrcAddrv6 = &v6[2];
    log.natDstAddrv6 = &v6[3];
    char misc[512];
    misc[0] = '\0';
    HviSyslogRecord rec{&log, misc, sizeof misc};
    msgIdToBvLog(m->msgId, &rec, device->family);
    char values[512];
    // Values are laid one after another in this buffer, each with its own terminator, so a later
    // value does not overwrite an earlier one.
    char *out = values;
    // The first space ends the element's id, as in [traffic@32473 src=..., and is where the first
    // parameter starts.
    const char *p = strchr(m->structuredData, ' ');
    // Each pass takes one name="value" pair and leaves p just after the closing quote. A space
    // there means another parameter; the closing bracket ends the loop.
    while (p != nullptr && *p == ' ') {
        const char *eq = strchr(p + 1, '=');
        if (eq == nullptr || eq[1] != '"') {
            break;
        }
        char name[64];
        // A name longer than 63 characters is cut to fit with its terminator.
        const size_t nameLength = std::min<size_t>(size_t(eq - p - 1), sizeof name - 1);
        memcpy(name, p + 1, nameLength);
        name[nameLength] = '\0';
        const char *end = strchr(eq + 2, '"');
        // end - eq is the value's length plus two, which leaves room for the terminator. A value
        // that does not fit ends the conversion, but the message is still counted.
        if (end == nullptr || out + (end - eq) >= values + sizeof values) {
            break;
        }
        memcpy(out, eq + 2, size_t(end - eq - 2));
        out[end - eq - 2] = '\0';
        syslogToBvLog(name, &rec, out, device->family);
        out += end - eq - 1;
        p = end + 1;
    }
    received++;
    benchmark::DoNotOptimize(core);
    return 0;
}

HviRecorderCallback activeCallback = countOnly;

// Attached once in main; feedStream chooses the real callback through activeCallback, so the
// parser's registration never changes between benchmarks.
int dispatch(HviSyslogMsg *m, const HviDeviceIdentity *device)
{
    return activeCallback(m, device);
}

void feedStream(benchmark::State &state, HviRecorderCallback callback)
{
    activeCallback = callback;
    std::vector<char> buf(chunkSize);
    size_t bytes = 0;
    for (const std::string &c : chunks()) {
        bytes += c.size();
    }
    // The library may call a benchmark function several times with growing iteration counts, so
    // the count starts afresh on each call.
    received = 0;
    for (auto _ : state) {
        for (const std::string &c : chunks()) {
            // The handler writes into its chunk, as into a receive buffer.
            memcpy(buf.data(), c.data(), c.size());
            devDaemonHviLogMsgHandler(1, 2, 7, buf.data(), uint32_t(c.size()));
        }
    }
    // Each pass must deliver each line exactly once: three passes need 6,000 messages, and a
    // surplus fails the run just as a shortfall does.
    if (received != state.iterations() * lines().size()) {
        state.SkipWithError("a line was lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * lines().size()));
    // Counts the bytes of the escaped reply stream, markup included, not those of the plain lines.
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_ParserAndLine(benchmark::State &state)
{
    feedStream(state, countOnly);
}

void BM_ParserLineAndConvert(benchmark::State &state)
{
    feedStream(state, convert);
}

// The least any intake must do: find the fields of each plain line.
void BM_Baseline(benchmark::State &state)
{
    size_t found = 0;
    for (auto _ : state) {
        for (const std::string &l : lines()) {
            // "<PRI>1", TIMESTAMP, HOSTNAME, APP-NAME, PROCID, MSGID,
            // STRUCTURED-DATA, MSG
            const char *fields[8];
            const char *p = l.c_str();
            fields[0] = p;
            // Six spaces separate the first seven fields, and the generated lines always have
            // them, so the result of strchr is not tested.
            for (int f = 1; f < 7; f++) {
                p = strchr(p, ' ');
                fields[f] = ++p;
            }
            // The bracket and space that close the structured data cannot occur earlier, since the
            // values hold only digits and dots.
            p = strstr(p, "] ");
            fields[7] = p ? p + 2 : l.c_str() + l.size();
            benchmark::DoNotOptimize(fields);
            found += fields[7] != nullptr;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * lines().size()));
    benchmark::DoNotOptimize(found);
}

// Family 7's mapping: every parameter name of the lines onto a field.
void loadMapping()
{
    // A static, so the directory is made once and the exit handler below can use it without a
    // capture. mkdtemp replaces the X characters in place.
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "syslogbench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        return pattern;
    }();
    const std::string dir = root + "/DevSvr/var/update/qrm/logging/pelix";
    std::filesystem::create_directories(dir);
    std::ofstream f(dir + "/logging-field-mappings.xml");
    const char *fields[] = {"srcAddr", "dstAddr", "srcPort", "dstPort", "protocolEnum",
                            "ruleNumber", "userStr", "bytesIn", "bytesOut", "miscStr"};
    f << "<logging-field-mappings>\n";
    for (size_t i = 0; i < 10; i++) {
        f << "<field-mapping><field-tag>" << paramNames[i] << "</field-tag><map-to-field-tag>"
          << fields[i] << "</map-to-field-tag></field-mapping>\n";
    }
    f << "<catsubcat-field-mapping>\n";
    // TRAFFIC_3, for example, maps to category 2 and subcategory 3.
    for (int i = 0; i < 8; i++) {
        f << "<enum><msgid-tag>TRAFFIC_" << i
          << "</msgid-tag><map-to-category_enum-tag>2</map-to-category_enum-tag>"
          << "<map-to-subcategory_enum-tag>" << i << "</map-to-subcategory_enum-tag></enum>\n";
    }
    f << "</catsubcat-field-mapping></logging-field-mappings>\n";
    // The file is closed, and so written out, and BVROOT is set before the converter is
    // initialized.
    f.close();
    setenv("BVROOT", root.c_str(), 1);
    initializeSyslogConverter();
    // Registered after root was built, so it runs before root is destroyed.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
}

} // namespace

int main(int argc, char **argv)
{
    LevelScope quiet(hviLogAdaptorLinkSupport_level, 0);
    initHviSyslogParser();
    // The parser, its callback and the mapping must all be in place before the first benchmark
    // feeds a chunk.
    attachRecorderCallback(dispatch);
    loadMapping();
    benchmark::RegisterBenchmark("Baseline", BM_Baseline);
    benchmark::RegisterBenchmark("ParserAndLine", BM_ParserAndLine);
    benchmark::RegisterBenchmark("ParserLineAndConvert", BM_ParserLineAndConvert);
    benchmark::Initialize(&argc, argv);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    size_t bytes = 0;
    for (const std::string &l : lines()) {
        bytes += l.size();
    }
    const double n = double(lines().size());
    // Results are looked up by name, so these strings must match the registered ones.
    const double base = reporter.seconds["Baseline"];
    const double parse = reporter.seconds["ParserAndLine"];
    const double conv = reporter.seconds["ParserLineAndConvert"];
    printf("\n%zu lines, %.0f bytes per line on average, in %zu chunks of %zu bytes\n",
           lines().size(), double(bytes) / n, chunks().size(), chunkSize);
    // Skips the table unless all three figures are above zero, as they are divisors below.
    if (base > 0 && parse > 0 && conv > 0) {
        printf("baseline split     %10.0f lines/s\n", n / base);
        // The reported time is for one pass over all the lines, so n / parse is lines per second
        // and base / parse is the ratio of the two rates: 2 ms against 5 ms prints 0.400. A missed
        // goal is only printed; the exit status stays 0.
        printf("parser + line      %10.0f lines/s (goal 300000: %s), %.3f of the baseline's rate\n",
               n / parse, n / parse >= 300000 ? "met" : "MISSED", base / parse);
        printf("with conversion    %10.0f lines/s\n", n / conv);
    }
    destructHviSyslogParser();
    destructSyslogConvertor();
    benchmark::Shutdown();
    return 0;
}
