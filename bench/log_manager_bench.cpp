// The log manager's getLogs rendering against the raw query it rides on, in
// the same run over the same records: three days of the generator's records
// (every variable-data kind, NAT, accounting, IPv6, packet sections).
//
// Each reads every record once, a page of 1,000 records per query, as a
// client pages through logs:
//
//   RawQuery     the day query handing each record to a counting callback
//   IntoSets     the same query appending each record's set (55 values and
//                the variable data) to one log list
//   IntoSetText  IntoSets, then the list written as set text
//   Request      whole getLogs requests through the dispatch: query built
//                from the request set, reply set, reply written as set text
//
// Goal: at least 100,000 records/s into set text on one core (55 formatted
// values and set inserts per record, some 5-10 us). Printed: records/s of
// each and their ratios to the raw query's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "bench/bench_support.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/process_frame.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_query.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_db_utils.h"
#include "mechs/property_file.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"

namespace
{

constexpr uint32_t kPerDay = 20000;
constexpr ZoDayId kDays[] = {20260114, 20260115, 20260116};
constexpr uint64_t kRecords = kPerDay * 3;

struct Fixture {
    std::string root;
    ZoLogDb *db = nullptr;

    Fixture()
    {
        LevelScope quiet(logDbLinkSupport_level, 0);
        root = (std::filesystem::temp_directory_path() / ("kvx_logmgr_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(root + "/DevSvr/var");
        std::filesystem::create_directories(root + "/logs");
        std::ofstream(root + "/DevSvr/var/devSvr.cfg") << "logManager.archiveType 0\n";
        setenv("BVROOT", root.c_str(), 1);
        zoSetBaseDir(ZO_APP_DEV_SVR);
        BvLogGenerator gen(9);
        for (ZoDayId day : kDays) {
            logmgrtest::DayWriter w(root + "/logs", day);
            const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(day));
            for (uint32_t n = 0; n < kPerDay; n++) {
                w.appendGenerated(gen, base + n);
            }
            w.finish();
        }
        db = zoLogDbConstruct((root + "/logs").c_str());
        zoPropertyFileStart();
        zoLogDbUtilsStart();
        zoLogDbUtilsInit(db, nullptr, nullptr);
    }
    ~Fixture()
    {
        zoLogDbUtilsExit();
        zoLogDbUtilsStop();
        zoLogDbDestruct(db);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

// Clients page through logs; a page's sets stay within the caches, where
// one reply of every record would cost the memory of 60,000 logs' sets.
constexpr uint32_t kPage = 1000;

// Runs fn over every page of every day.
template <typename Fn>
void forEachPage(Fn &&fn)
{
    for (ZoDayId day : kDays) {
        for (uint32_t first = 0; first < kPerDay; first += kPage) {
            ZoLogDbQuery *q = zoLogDbQueryConstruct();
            zoLogDbQuerySetDirEnum(q, ZO_LOGDB_QUERY_FORWARD);
            zoLogDbQuerySetStartDayId(q, day);
            zoLogDbQuerySetStartRecordId(q, first);
            zoLogDbQuerySetStopDayId(q, day);
            zoLogDbQuerySetStopRecordId(q, 0xFFFFFFFF);
            q->numResponses = kPage;
            fn(q);
            zoLogDbQueryDestruct(q);
        }
    }
}

int countHit(BvLogDbQueryHolder *, BvLogDbLog *, void *user)
{
    ++*static_cast<uint64_t *>(user);
    return 1;
}

int appendHit(BvLogDbQueryHolder *, BvLogDbLog *log, void *user)
{
    return zoLogDbUtilsAppendLogToSet(static_cast<ZoSet *>(user), log) == 0 ? 1 : 0;
}

void rate(benchmark::State &state, uint64_t records)
{
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

void BM_RawQuery(benchmark::State &state)
{
    Fixture &f = fixture();
    LevelScope quiet(logDbLinkSupport_level, 0);
    uint64_t hits = 0;
    for (auto _ : state) {
        forEachPage([&](ZoLogDbQuery *q) { zoLogDbDoQueryWithCallback(f.db, q, countHit, &hits); });
    }
    rate(state, hits);
}

void BM_IntoSets(benchmark::State &state, bool text)
{
    Fixture &f = fixture();
    LevelScope quiet(logDbLinkSupport_level, 0);
    LevelScope quietUtils(logDbUtilsLinkSupport_level, 0);
    uint64_t records = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        forEachPage([&](ZoLogDbQuery *q) {
            ZoSet *logs = zoSetConstruct(nullptr, 0);
            zoLogDbDoQueryWithCallback(f.db, q, appendHit, logs);
            records += static_cast<uint64_t>(zoSetNAttrs(logs, nullptr));
            if (text) {
                char *out = nullptr;
                zoSetToStr(logs, &out);
                bytes += out != nullptr ? strlen(out) : 0;
                bvFree(out);
            }
            zoSetDestruct(logs);
        });
    }
    rate(state, records);
    if (text) {
        state.counters["bytes/record"] = static_cast<double>(bytes) / static_cast<double>(records);
    }
}

void BM_Request(benchmark::State &state)
{
    fixture();
    LevelScope quiet(logDbLinkSupport_level, 0);
    LevelScope quietUtils(logDbUtilsLinkSupport_level, 0);
    std::vector<ZoSet *> requests;
    for (ZoDayId day : kDays) {
        for (uint32_t first = 0; first < kPerDay; first += kPage) {
            const std::string text = "(logManager :command (getLogs) :request (:direction (forward)"
                                     " :numberToReturn (" + std::to_string(kPage) + ") :startDay (" +
                                     std::to_string(day) + ") :startRecordNum (" + std::to_string(first) +
                                     ") :stopDay (" + std::to_string(day) + ")))";
            requests.push_back(zoSetFromBuf(text.c_str(), 0, 0, 0, nullptr));
        }
    }
    uint64_t records = 0;
    for (auto _ : state) {
        for (ZoSet *request : requests) {
            ZoSet *reply = nullptr;
            zoLogDbUtilsProcessRequestSet(nullptr, nullptr, request, &reply);
            records += static_cast<uint64_t>(zoSetNAttrs(zoSetGet(zoSetGet(reply, "response"), "logList"), nullptr));
            char *out = nullptr;
            zoSetToStr(reply, &out);
            bvFree(out);
            zoSetDestruct(reply);
        }
    }
    for (ZoSet *request : requests) {
        zoSetDestruct(request);
    }
    rate(state, records);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("RawQuery", BM_RawQuery)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("IntoSets", BM_IntoSets, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("IntoSetText", BM_IntoSets, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Request", BM_Request)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double raw = reporter.seconds["RawQuery"];
    printf("\n%llu records over %zu days, pages of %u\n", static_cast<unsigned long long>(kRecords),
           sizeof(kDays) / sizeof(kDays[0]), kPage);
    for (const char *name : {"RawQuery", "IntoSets", "IntoSetText", "Request"}) {
        const double s = reporter.seconds[name];
        if (s <= 0) {
            continue;
        }
        printf("%-12s %10.0f records/s  %6.2f us/record  %.3f of the raw query's rate\n", name,
               static_cast<double>(kRecords) / s, s * 1e6 / static_cast<double>(kRecords), raw > 0 ? raw / s : 0);
    }
    const double text = reporter.seconds["IntoSetText"];
    if (text > 0) {
        const double perSecond = static_cast<double>(kRecords) / text;
        printf("goal 100,000 records/s into set text: %.0f (%.2fx, %s)\n", perSecond, perSecond / 100000,
               perSecond >= 100000 ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
