// Syslog recording on one core: logger-style RFC 5424 lines (about 300
// bytes, 5 to 10 structured-data parameters) wrapped in a device's
// rpc-reply stream and cut into 4 KiB chunks, through the device's parser
// and recordHviMsg into appended records of the recorder's open day; beside
// the parse-only rate (the parser and the line parse alone) on the same
// lines in the same run. Then the cost per record of the user and address
// correlation step.
// Goal: at least 100,000 recorded lines/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "foundation/sys/zo_thread.h"
#include "logdb/bv_log_db_append.h"
#include "logrecorder/hvi_msg_record.h"
#include "logrecorder/hvi_syslog_parser.h"
#include "logrecorder/log_correlation.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

namespace {

// One benchmark iteration of the stream runs feeds all these lines, so main divides by this count
// to get a rate.
constexpr size_t lineCount = 2000;
constexpr size_t chunkSize = 4096;
// Passed with every chunk; it has to be the family whose mapping loadMapping writes, or the
// parameters would not land on fields.
constexpr uint32_t family = 4;
// Parallel to the fields array in loadMapping: entry i here maps to entry i there, so both must
// change together. A line uses the first 5 to 10 of these names, in order.
const char *const paramNames[] = {"src", "dst", "sport", "dport", "proto", "rule",
                                  "user", "bytesIn", "bytesOut", "policy-name"};

// The fixed seed makes the lines the same in every run, so rates from different runs compare the
// same input.
std::vector<std::string> makeLines()
{
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < lineCount; i++) {
        char head[160];
        snprintf(head, sizeof head,
                 "<%u>1 2026-12-17T02:%02u:%02u.%06u+00:00 fw-%03u.example.net pelixd %u "
                 "TRAFFIC_%u [traffic@32473",
                 unsigned(rng() % 192), unsigned(rng() % 60), unsigned(rng() % 60),
                 unsigned(rng() % 1000000), unsigned(rng() % 1000), unsigned(rng() % 65536),
                 unsigned(rng() % 8));
        std::string line = head;
        const size_t params = 5 + rng() % 6;
        for (size_t p = 0; p < params; p++) {
            char value[48];
            snprintf(value, sizeof value, "10.%u.%u.%u", unsigned(rng() % 256),
                     unsigned(rng() % 256), unsigned(rng() % 256));
            line += std::string(" ") + paramNames[p] + "=\"" + value + "\"";
        }
        line += "] session closed by policy; inspected";
        // Padding goes in steps of 3 characters, so a line of 298 ends at 301. Lines that are
        // already 300 or longer stay as they are.
        while (line.size() < 300) {
            line += " ok";
        }
        out.push_back(line);
    }
    return out;
}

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
        for (char c : l) {
            // The priority in angle brackets would read as a tag inside the XML, so <191>1 is sent
            // as &lt;191&gt;1.
            s += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        }
        s += "</data>\n";
    }
    s += "</syslog></rpc-reply>\n";
    std::vector<std::string> chunks;
    // The cut ignores line and tag borders, so a tag, an escape or a line may be split over two
    // chunks and the parser has to carry its state across calls. The last chunk may be shorter.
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

// Filled by the callbacks and reset by feedStream, which uses them to check that no line went
// missing.
size_t received;
size_t recorded;

// The parse-only callback: it counts messages that are not empty and stores nothing.
int countOnly(HviSyslogMsg *m, const HviDeviceIdentity *)
{
    received += m->msgLength > 0;
    return 0;
}

int record(HviSyslogMsg *m, const HviDeviceIdentity *device)
{
    received++;
    // A result of 0 means the record was stored; other results leave recorded behind received,
    // which feedStream reports as an error.
    recorded += recordHviMsg(m, device) == 0;
    return 0;
}

// dispatch stays attached to the parser for the whole run and forwards to this pointer, so
// switching benchmarks needs no detaching and both pay for the same extra call.
HviRecorderCallback activeCallback = countOnly;

int dispatch(HviSyslogMsg *m, const HviDeviceIdentity *device)
{
    return activeCallback(m, device);
}

void feedStream(benchmark::State &state, HviRecorderCallback callback)
{
    activeCallback = callback;
    // The handler takes a writable buffer, so each chunk is copied here first and the shared
    // chunks stay unchanged for the next iteration. Both stream benchmarks pay for the copy.
    std::vector<char> buf(chunkSize);
    // The library may call a benchmark several times while it looks for an iteration count, so the
    // counters must start again on each call.
    received = 0;
    recorded = 0;
    for (auto _ : state) {
        for (const std::string &c : chunks()) {
            memcpy(buf.data(), c.data(), c.size());
            devDaemonHviLogMsgHandler(1, 2, family, buf.data(), uint32_t(c.size()));
        }
    }
    // 10 iterations must give 20000 received lines. The recorded count is checked only for the
    // recording run, since countOnly never raises it.
    if (received != state.iterations() * lines().size() ||
        (callback == record && recorded != received)) {
        state.SkipWithError("a line was lost");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * lines().size()));
}

void BM_ParseOnly(benchmark::State &state)
{
    feedStream(state, countOnly);
}

void BM_ParseAndRecord(benchmark::State &state)
{
    feedStream(state, record);
}

// The correlation step of one qualifying record: 500 users at 4 addresses
// each, with a request draining the pairs every 1,000 records.
void BM_CorrelationStep(benchmark::State &state)
{
    BvLogCoreData core{};
    BvLog log{};
    log.coreData = &core;
    log.roleStr = "admin";
    char users[500][16];
    for (int i = 0; i < 500; i++) {
        snprintf(users[i], sizeof users[i], "user%03d", i);
    }
    uint32_t n = 0;
    for (auto _ : state) {
        bvLogCoreSet32(&core, BV_LOG_OFF_SRC_ADDR, 0x0A000001 + (n & 3));
        bvLogCoreSet32(&core, BV_LOG_OFF_TIME_GENERATED, n);
        log.userStr = users[(n >> 2) % 500];
        setTheCorrelationInfo(&log);
        if (++n % 1000 == 0) {
            ZoSet *set = nullptr;
            // The set handed back belongs to the caller and must be destroyed here. The cost of
            // draining is spread over the 1000 records before it.
            if (getTheCorrelationInfo(&set) == 0 && set != nullptr) {
                zoSetDestruct(set);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

std::string makeRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "hvirecbench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    return pattern;
}

// The first call creates the directory and later calls return the same path, so the mapping, the
// recorder and the final cleanup agree on it.
const std::string &root()
{
    static const std::string r = makeRoot();
    return r;
}

// Family 4's mapping: every parameter name of the lines onto a field.
void loadMapping()
{
    const std::string dir = root() + "/DevSvr/var/update/qrm/logging/urv-tc";
    std::filesystem::create_directories(dir);
    std::ofstream f(dir + "/logging-field-mappings.xml");
    const char *fields[] = {"srcAddr", "dstAddr", "srcPort", "dstPort", "protocolEnum",
                            "ruleNumber", "userStr", "bytesIn", "bytesOut", "uriStr"};
    f << "<logging-field-mappings>\n";
    for (size_t i = 0; i < 10; i++) {
        f << "<field-mapping><field-tag>" << paramNames[i] << "</field-tag><map-to-field-tag>"
          << fields[i] << "</map-to-field-tag></field-mapping>\n";
    }
    f << "<catsubcat-field-mapping>\n";
    // One entry for each message id that makeLines can produce, TRAFFIC_0 to TRAFFIC_7.
    for (int i = 0; i < 8; i++) {
        f << "<enum><msgid-tag>TRAFFIC_" << i
          << "</msgid-tag><map-to-category_enum-tag>2</map-to-category_enum-tag>"
          << "<map-to-subcategory_enum-tag>" << i << "</map-to-subcategory_enum-tag></enum>\n";
    }
    f << "</catsubcat-field-mapping></logging-field-mappings>\n";
    // The file must be flushed and BVROOT set before the converter is initialized, as it finds the
    // mapping through them.
    f.close();
    setenv("BVROOT", root().c_str(), 1);
    initializeSyslogConverter();
}

} // namespace

int main(int argc, char **argv)
{
    LevelScope quiet(hviLogAdaptorLinkSupport_level, 0);
    LevelScope quietRecorder(logRecorderLinkSupport_level, 0);
    LevelScope quietDb(logDbLinkSupport_level, 0);
    // Created only if nothing has made it yet, so an existing mutex is not replaced.
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    loadMapping();
    const std::string base = root() + "/recorder";
    std::filesystem::create_directories(base + "/var");
    // The configuration turns correlation on and has to be on disk before the recorder starts.
    std::ofstream(base + "/var/devSvr.cfg") << "devSvrManager.qyv_correlation_enabled 1\n";
    logRecorderSetBaseDir(base.c_str());
    // The low 24 bits of the pid go under a fixed top byte, so runs side by side normally get
    // separate rings: pid 4660 (0x1234) gives 0x5C001234.
    logRecorderSetRingKey(static_cast<key_t>(0x5C000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF)));
    if (logRecorderStartup() != 0) {
        fprintf(stderr, "recorder start-up failed\n");
        return 1;
    }
    DDLogRecorder *recorder = DDLogRecorderConstruct(1, nullptr, 0);
    if (recorder == nullptr) {
        fprintf(stderr, "recorder construction failed\n");
        return 1;
    }
    logRecordeTimerGroupProcessingDestructThread();
    initHviSyslogParser();
    // The direct recording callback is replaced by dispatch. Left attached, it would record during
    // the parse-only run and store each line twice in the other.
    detachRecorderCallback(recordHviMsg);
    attachRecorderCallback(dispatch);

    // These names are the keys used to look up the times below, so they must match exactly.
    benchmark::RegisterBenchmark("ParseOnly", BM_ParseOnly);
    benchmark::RegisterBenchmark("ParseAndRecord", BM_ParseAndRecord);
    benchmark::RegisterBenchmark("CorrelationStep", BM_CorrelationStep);
    benchmark::Initialize(&argc, argv);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double n = double(lines().size());
    const double parse = reporter.seconds["ParseOnly"];
    const double full = reporter.seconds["ParseAndRecord"];
    const double corr = reporter.seconds["CorrelationStep"];
    // A benchmark left out by a command-line filter has no time, and the test also avoids a
    // division by zero.
    if (parse > 0 && full > 0) {
        // Seconds are per iteration of 2000 lines, so 0.02 s is 100000 lines/s. The share of the
        // parse-only rate is parse / full, as the line count cancels out: 5 ms against 20 ms gives
        // 0.250.
        printf("\nparse only         %10.0f lines/s\n", n / parse);
        printf("parse and record   %10.0f lines/s (goal 100000: %s), %.3f of the parse-only rate\n",
               n / full, n / full >= 100000 ? "met" : "MISSED", parse / full);
    }
    if (corr > 0) {
        // One iteration of this benchmark is one record, so its time needs no division.
        printf("correlation step   %10.1f ns per record\n", corr * 1e9);
    }
    // Tear down from the callback back to the recorder's start-up, and remove the directory last,
    // once the recorder no longer has files there.
    detachRecorderCallback(dispatch);
    destructHviSyslogParser();
    destructSyslogConvertor();
    DDLogRecorderDestruct(recorder);
    logRecorderShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
    benchmark::Shutdown();
    return 0;
}
