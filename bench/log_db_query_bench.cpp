// Log queries against SQLite in the same run, on the same records: the
// generator's first 200,000 in one day, indexed by the stand-in walker, and
// in one SQLite table (synchronous=OFF, journal_mode=WAL) with indexes on
// the same fields and prepared statements.
//
// Goals: indexed equality and range queries at least 2x SQLite's; a
// filtered full scan (a column neither indexes) of 20 M records/s per core.
// Printed beside them: bytes on disk per record with indexes, for each, and
// the stand-in's indexing time.
//
// Both sides query through an index on the same column and hand back each
// whole matching record: SQLite reads every column of the row (its index
// alone would cover a rowid-only answer, which is also shown). Warm runs
// reuse the open database and connection; cold runs let the cycle drop the
// database's day objects (files, maps, index sets), or open a fresh
// connection and prepare again, before every query.
// The OS page cache is warm in both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <map>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_gen_test_util.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_query.h"
#include "tools/zo_log_db_indexer.h"

namespace
{

// Compares queries on a log database with the same queries on an SQLite table. One shared fixture
// writes each generated record to both, indexes both and prints indexing time and size; it is
// built when the first benchmark asks for it. The benchmarks are thin wrappers that pass a field
// and a value range to runLogDb or runSql, which count matches across iterations. The reporter
// collects CPU time per query under each benchmark's function name, and after the runs printGoals
// looks up those names to print ratios.
constexpr uint32_t numRecords = 200000;
constexpr ZoDayId benchDay = 20260116;

// The clock counts the calling thread only, so work handed to other threads would not show. Its
// start is arbitrary, so only differences between two readings mean something.
double threadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t dirBytes(const std::string &dir)
{
    uint64_t total = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        // Directories are passed over; only the sizes of the files count.
        if (e.is_regular_file()) {
            total += e.file_size();
        }
    }
    return total;
}

// Owns the scratch directory and both database handles. It exists once per process and is shared
// by the warm and cold runs, which must leave both handles open.
struct Fixture {
    std::string dir;
    ZoLogDb *db = nullptr;
    sqlite3 *sql = nullptr;
    uint16_t port = 0; // a destination port the records carry

    // The order matters: load both sides, finish the writer, open the log database, index it, and
    // then measure sizes, so that the sizes include the indexes.
    Fixture()
    {
        LevelScope quiet(logDbLinkSupport_level, 0);
        dir = (std::filesystem::temp_directory_path() / ("kvx_query_" + std::to_string(getpid()))).string();
        // SQLite's file goes beside "logs" and not into it, so that the size of the log directory
        // does not count it.
        std::filesystem::create_directories(dir + "/logs");
        zoInitGlobalDayWriter();
        BvLogDbDay *day = nullptr;
        bvLogDbSetupAppendBufferedAt((dir + "/logs").c_str(), benchDay, &day);
        sqlite3_open((dir + "/oracle.db").c_str(), &sql);
        // The BEGIN at the end keeps the whole load in one transaction, closed by the COMMIT
        // below. Loading is not measured here.
        sqlite3_exec(sql,
                     "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;"
                     "CREATE TABLE logs(rec INTEGER PRIMARY KEY, t INT, dport INT, sport INT, src INT,"
                     " dst INT, sev INT, proto INT);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(sql, "INSERT INTO logs VALUES(?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
        BvLogGenerator gen(5);
        const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(benchDay));
        for (uint32_t n = 0; n < numRecords; n++) {
            BvLogGenRecord r;
            gen.next(r);
            BvLogDbLog log{};
            bvLogDecode(r.data(), r.length, &log.log);
            // Ports from a small set, so that equality finds a few hundred.
            const uint16_t p = static_cast<uint16_t>(1000 + n % 997);
            // Written into the raw bytes before the append, so both databases see the same port.
            // The values run from 1000 to 1996; in 200,000 records, ports 1000 to 1599 occur 201
            // times and the others 200 times.
            memcpy(log.log.coreData->bytes + 22, &p, 2);
            log.dayId = benchDay;
            // Four records per second: the last is received 49,999 s after the start of the day,
            // so they all fall within it.
            log.timeReceived = base + n / 4;
            log.comment = "";
            bvLogDbDayAppendLogBuffered(day, &log);
            const uint8_t *c = log.log.coreData->bytes;
            uint32_t src, dst;
            uint16_t sp;
            // Copied out byte by byte because the core is a plain byte array, with no promise of
            // alignment for wider reads.
            memcpy(&src, c + 12, 4);
            memcpy(&dst, c + 16, 4);
            memcpy(&sp, c + 20, 2);
            sqlite3_reset(ins);
            // The key is the record's number, so ORDER BY rec returns rows in the order in which
            // they were written.
            sqlite3_bind_int64(ins, 1, n);
            sqlite3_bind_int64(ins, 2, log.timeReceived);
            sqlite3_bind_int64(ins, 3, p);
            sqlite3_bind_int64(ins, 4, sp);
            sqlite3_bind_int64(ins, 5, src);
            sqlite3_bind_int64(ins, 6, dst);
            // The severity is split over two bytes: bits 1 to 3 of byte 42 are its low three bits
            // and bit 0 of byte 40 is the fourth. Byte 42 = 0x0A gives 5, and with bit 0 of byte
            // 40 set the result is 13.
            sqlite3_bind_int64(ins, 7, ((c[42] >> 1) & 7) | ((c[40] & 1) << 3));
            sqlite3_bind_int64(ins, 8, c[38]);
            sqlite3_step(ins);
            // Picks the port for the equality queries: 1234 % 997 is 237, so it is 1237, which 201
            // records carry.
            if (n == 1234) {
                port = p;
            }
        }
        sqlite3_finalize(ins);
        // Building the indexes after the load is quicker than maintaining them row by row. There
        // is none on proto, so that a filter on it has to scan the table. ANALYZE gives the query
        // planner its statistics.
        sqlite3_exec(sql,
                     "COMMIT; CREATE INDEX i1 ON logs(dport); CREATE INDEX i2 ON logs(sport);"
                     "CREATE INDEX i3 ON logs(src); CREATE INDEX i4 ON logs(dst);"
                     "CREATE INDEX i5 ON logs(sev); ANALYZE;",
                     nullptr, nullptr, nullptr);
        // The writer is flushed and shut down before the database is opened for reading, so that
        // the queries and the indexer find the full day.
        bvLogDbDayAppendFlush(day);
        bvLogDbShutdownAppendBuffered(day);
        db = zoLogDbConstruct((dir + "/logs").c_str());
        // The CPU time beside the wall time: on a machine shared with other
        // work the wall time follows the load as much as the code.
        const double cpu0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        uint32_t indexed = 0;
        zoLogDbIndexerIndexDay(db, benchDay, 0xFFFFFFFF, &indexed);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = threadCpuSeconds() - cpu0;
        const uint64_t ours = dirBytes(dir + "/logs");
        // Moves the write-ahead log into the main file and empties it, so that the size of the
        // main file alone stands for the whole database.
        sqlite3_exec(sql, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        const uint64_t theirs = std::filesystem::file_size(dir + "/oracle.db");
        printf("indexing %u records: %.2f s (%.0f records/s)\n", indexed, secs, indexed / secs);
        printf("indexing CPU time: %.2f s (%.0f records per CPU second)\n", cpu, indexed / cpu);
        printf("bytes on disk per record: log database %.1f (with indexes and full records),"
               " SQLite %.1f (8 columns, 5 indexes)\n",
               static_cast<double>(ours) / numRecords, static_cast<double>(theirs) / numRecords);
    }
    // Runs after main returns. Both databases are closed before their files are removed, and the
    // error code overload keeps a failed removal from throwing out of a destructor.
    ~Fixture()
    {
        zoLogDbDestruct(db);
        sqlite3_close(sql);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Fixture &fixture()
{
    // The benchmarks reach this before their timed loops, so the build does not enter a
    // measurement.
    static Fixture f;
    return f;
}

// Builds a forward query with a single constraint on one field. Both bounds belong to the range,
// so equality is low == high, and the largest response count leaves the matches uncapped for this
// data. The caller must destruct the result.
ZoLogDbQuery *query(uint32_t constraintEnum, uint32_t low, uint32_t high)
{
    ZoLogDbQuery *q = zoLogDbQueryConstruct();
    zoLogDbQuerySetDirEnum(q, ZO_LOGDB_QUERY_FORWARD);
    q->numResponses = 0xFFFFFFFF;
    ZoLogDbConstraint *c = zoLogDbConstraintConstruct(q);
    zoLogDbConstraintSetEnum(c, constraintEnum);
    zoLogDbConstraintSetInOut(c, ZO_LOGDB_CONSTRAINT_IN);
    ZoLogDbRange *r = zoLogDbRangeConstruct(c);
    r->begin.val = low;
    r->end.val = high;
    return q;
}

int countHit(BvLogDbQueryHolder *, BvLogDbLog *, void *user)
{
    // The user pointer must be the uint64_t that runLogDb passes in.
    ++*static_cast<uint64_t *>(user);
    return 1;
}

void setCounters(benchmark::State &state, uint64_t hits)
{
    // Hits add up over the iterations, so 201 matches in each of 1,000 queries print as 201. The
    // two sides of a pair should show the same number, which is a check that they answer the same
    // question.
    state.counters["hits/query"] = static_cast<double>(hits) / state.iterations();
    // Counts the whole table per query and not the matches, so it is a true scan speed just for
    // the scan cases.
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(numRecords) * state.iterations(), benchmark::Counter::kIsRate);
}

// The field number has to agree with the column in the SQL clause it is compared with: 13 goes
// with dport and 23 with proto. Building and destroying the query are part of the timing.
void runLogDb(benchmark::State &state, uint32_t e, uint32_t low, uint32_t high, bool cold)
{
    Fixture &f = fixture();
    LevelScope quiet(logDbLinkSupport_level, 0);
    uint64_t hits = 0;
    for (auto _ : state) {
        if (cold) {
            // The cycle drops the idle day objects with their open files,
            // maps and index sets, as it does in the running server.
            state.PauseTiming();
            zoLogDbCycle(f.db);
            state.ResumeTiming();
        }
        ZoLogDbQuery *q = query(e, low, high);
        zoLogDbDoQueryWithCallback(f.db, q, countHit, &hits);
        zoLogDbQueryDestruct(q);
    }
    setCounters(state, hits);
}

constexpr const char *wholeRow = "SELECT rec, t, dport, sport, src, dst, sev, proto FROM logs WHERE ";
constexpr const char *rowidOnly = "SELECT rec FROM logs WHERE ";

void runSql(benchmark::State &state, const char *select, const char *where, int64_t low, int64_t high, bool cold)
{
    Fixture &f = fixture();
    // The pieces make, for example, "SELECT rec FROM logs WHERE dport BETWEEN ?1 AND ?2 ORDER BY
    // rec"; the bounds are bound in each iteration.
    const std::string text = std::string(select) + where + " ORDER BY rec";
    const std::string path = f.dir + "/oracle.db";
    // A local copy of the handle: cold runs replace and close this one, and the fixture's
    // connection stays open for the others.
    sqlite3 *sql = f.sql;
    sqlite3_stmt *st = nullptr;
    if (!cold) {
        sqlite3_prepare_v2(sql, text.c_str(), -1, &st, nullptr);
    }
    uint64_t hits = 0;
    int64_t sink = 0;
    for (auto _ : state) {
        if (cold) {
            // Opening, preparing, finalizing and closing are all timed in a cold run.
            sqlite3_open_v2(path.c_str(), &sql, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_prepare_v2(sql, text.c_str(), -1, &st, nullptr);
        } else {
            // Rewinds the statement that was prepared once before the loop, as it cannot take new
            // bindings while it is part way through.
            sqlite3_reset(st);
        }
        sqlite3_bind_int64(st, 1, low);
        sqlite3_bind_int64(st, 2, high);
        const int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            // Reading each column makes SQLite decode the row, and the sum gives the values a use,
            // so that the reads cannot be dropped.
            for (int i = 0; i < columns; i++) {
                sink += sqlite3_column_int64(st, i);
            }
            hits++;
        }
        if (cold) {
            sqlite3_finalize(st);
            sqlite3_close(sql);
        }
    }
    benchmark::DoNotOptimize(sink);
    // In cold runs the statement was already finalized in the loop, and doing it twice is not
    // allowed.
    if (!cold) {
        sqlite3_finalize(st);
    }
    setCounters(state, hits);
}

constexpr const char *dportWhere = "dport BETWEEN ?1 AND ?2";
constexpr const char *protoWhere = "proto BETWEEN ?1 AND ?2";

// Both bounds are the fixture's port, 1237, so each query finds 201 records.
void BM_LogDbEquality(benchmark::State &s) { runLogDb(s, 13, fixture().port, fixture().port, false); }
void BM_SqliteEquality(benchmark::State &s) { runSql(s, wholeRow, dportWhere, fixture().port, fixture().port, false); }
void BM_SqliteEqualityRowid(benchmark::State &s) { runSql(s, rowidOnly, dportWhere, fixture().port, fixture().port, false); }
void BM_LogDbEqualityCold(benchmark::State &s) { runLogDb(s, 13, fixture().port, fixture().port, true); }
void BM_SqliteEqualityCold(benchmark::State &s) { runSql(s, wholeRow, dportWhere, fixture().port, fixture().port, true); }
// Ten ports, each carried by 201 records, make 2,010 matches per query.
void BM_LogDbRange(benchmark::State &s) { runLogDb(s, 13, 1000, 1009, false); }
void BM_SqliteRange(benchmark::State &s) { runSql(s, wholeRow, dportWhere, 1000, 1009, false); }
void BM_SqliteRangeRowid(benchmark::State &s) { runSql(s, rowidOnly, dportWhere, 1000, 1009, false); }
void BM_LogDbRangeCold(benchmark::State &s) { runLogDb(s, 13, 1000, 1009, true); }
void BM_SqliteRangeCold(benchmark::State &s) { runSql(s, wholeRow, dportWhere, 1000, 1009, true); }
void BM_LogDbScan(benchmark::State &s) { runLogDb(s, 23, 6, 6, false); }
void BM_SqliteScan(benchmark::State &s) { runSql(s, wholeRow, protoWhere, 6, 6, false); }

// The function names double as the keys that printGoals looks up, so renaming one means changing
// it there as well.
BENCHMARK(BM_LogDbEquality)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteEquality)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteEqualityRowid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogDbEqualityCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteEqualityCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogDbRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRangeRowid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogDbRangeCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRangeCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogDbScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteScan)->Unit(benchmark::kMillisecond);

// Keeps each run's CPU time per query for the goal lines.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            // Runs that reported an error leave no entry, and printGoals then passes over their
            // lines.
            if (!r.error_occurred && r.iterations > 0) {
                // The time is per iteration and in the benchmark's own unit; the division turns it
                // into seconds, so 250 us become 0.00025.
                perQuery[r.run_name.function_name] = r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            }
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perQuery; // seconds
};

void printGoals(const std::map<std::string, double> &t)
{
    // A filter on the command line can leave out either side of a pair, and at() would throw for a
    // missing name.
    auto have = [&](const char *a, const char *b) { return t.count(a) != 0 && t.count(b) != 0; };
    printf("\nGoals (CPU time per query; ratio = SQLite / log database):\n");
    const struct {
        const char *label, *ours, *theirs;
        bool goal;
    } pairs[] = {
        {"equality, warm", "BM_LogDbEquality", "BM_SqliteEquality", true},
        {"equality, warm, SQLite rowid only", "BM_LogDbEquality", "BM_SqliteEqualityRowid", false},
        {"equality, cold", "BM_LogDbEqualityCold", "BM_SqliteEqualityCold", true},
        {"range, warm", "BM_LogDbRange", "BM_SqliteRange", true},
        {"range, warm, SQLite rowid only", "BM_LogDbRange", "BM_SqliteRangeRowid", false},
        {"range, cold", "BM_LogDbRangeCold", "BM_SqliteRangeCold", true},
    };
    for (const auto &p : pairs) {
        if (!have(p.ours, p.theirs)) {
            continue;
        }
        // SQLite's time is on top, so larger is better for the log database: 500 us against 200 us
        // is 2.5x and meets the goal of 2x.
        const double ratio = t.at(p.theirs) / t.at(p.ours);
        printf("  %-36s %10.1f us vs %10.1f us  ratio %5.2fx  %s\n", p.label, t.at(p.ours) * 1e6,
               t.at(p.theirs) * 1e6, ratio, p.goal ? (ratio >= 2.0 ? "goal (>= 2x) met" : "goal (>= 2x) NOT met") : "(shown only)");
    }
    if (t.count("BM_LogDbScan") != 0) {
        // Records per CPU second of one scan: 0.008 s for 200,000 records is 25 M/s. The goal of
        // 20 M/s is met at 10 ms or less.
        const double rate = numRecords / t.at("BM_LogDbScan");
        printf("  %-36s %10.2f M records/s per core  %s\n", "filtered full scan", rate / 1e6,
               rate >= 20e6 ? "goal (>= 20 M/s) met" : "goal (>= 20 M/s) NOT met");
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program here, before the costly fixture is built.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printGoals(reporter.perQuery);
    benchmark::Shutdown();
    return 0;
}
