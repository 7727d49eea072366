// Ingest of device logs: the day writer (append, flush every 2,000 records
// and when a buffer fills) against SQLite in the same run, on the same
// records: the generator's first 50,000 (every variable-data kind, NAT,
// accounting, IPv6, packet captures, strings of 0 to 254 characters).
//
// SQLite gets the same durability as the day writer (no fsync:
// synchronous=OFF, journal_mode=WAL), one prepared INSERT, one transaction
// per 2,000 records, and either indexes on the fourteen fields the log
// database indexes or none. Goal: the writer ingests at least 10x the
// records per second of SQLite with the fourteen indexes. Also printed:
// bytes on disk per record for each.
//
// Then the flush rate of the day writer while another process holds a
// numLogs file lock and is stopped there (a suspended tool), against no one
// holding it: the writer's own day, or a past day that a reader thread of
// this process keeps counting (its count is behind its records, so that
// every look wants the lock to repair it). Goal: within a few percent. Run
// with --benchmark_enable_random_interleaving=true, so that the order of
// the cases does not show as a difference.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_gen_test_util.h"

namespace
{

// Measures the cost of ingesting logs into the day writer and into SQLite, then what a held file
// lock does to the writer's flushes. Both ingest cases walk one decoded corpus in the same order
// with the same received times, and leave their size on disk in file-level variables; the flush
// cases add their own timings to flushSeconds. main registers and runs the cases, then joins those
// variables with the reporter's times in a summary. The program also has a second role: started
// with the hold option, it takes a lock and stops, which gives the flush cases their lock holder.
constexpr size_t corpusSize = 50000;
constexpr size_t batch = 2000;
constexpr ZoDayId benchDay = 20260115;

struct Corpus {
    // Kept beside the decoded logs for the life of the corpus, so that pointers a decoded BvLog
    // may hold into its record stay valid.
    std::vector<BvLogGenRecord> records = bvLogGenCorpus(corpusSize, 1);
    std::vector<BvLog> logs;
    Corpus()
    {
        for (BvLogGenRecord &r : records) {
            BvLog l{};
            // Records that do not decode are left out, so rates and bytes per record divide by
            // logs.size(), not by corpusSize.
            if (bvLogDecode(r.data(), r.length, &l) == 1) {
                logs.push_back(l);
            }
        }
    }
};

Corpus &corpus()
{
    // Built on first use and then shared, so the cases get identical logs; a process started as
    // lock holder leaves main before it would pay for this.
    static Corpus c;
    return c;
}

std::string scratch(const char *name)
{
    // The process id in the directory name keeps two runs at the same time apart; main removes the
    // whole directory at the end.
    std::string dir = (std::filesystem::temp_directory_path() / ("kvx_ingest_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

// A day database is a directory, summed recursively over its regular files; an SQLite database is
// a main file with its -wal and -shm companions beside it.
uint64_t diskBytes(const std::string &path)
{
    uint64_t n = 0;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(path, ec)) {
            if (e.is_regular_file(ec)) {
                n += e.file_size(ec);
            }
        }
    } else {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            n += std::filesystem::file_size(path + suffix, ec);
            if (ec) {
                ec.clear();
            }
        }
    }
    return n;
}

// Written by the last call of each case and read by main once the runs are over. The SQLite pair
// is indexed by the case's bool: [1] with indexes, [0] without. A case that was filtered out stays
// at 0.
double writerBytesPerRecord = 0, sqliteBytesPerRecord[2] = {0, 0};

void BM_DayWriter(benchmark::State &state)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    Corpus &c = corpus();
    const std::string logDir = scratch("logdb");
    for (auto _ : state) {
        // Emptying the directory is kept out of the measured time; set-up, appends, flushes and
        // shutdown are in it.
        state.PauseTiming();
        std::filesystem::remove_all(logDir);
        std::filesystem::create_directories(logDir);
        zoInitGlobalDayWriter();
        BvLogDbDay *day = nullptr;
        state.ResumeTiming();
        if (bvLogDbSetupAppendBufferedAt(logDir.c_str(), benchDay, &day) != 0) {
            state.SkipWithError("writer set-up failed");
            return;
        }
        // The midnight in UTC that starts benchDay. One second passes per 100 records, so the last
        // of 50,000 is received 499 s later and the whole run stays within the one day.
        uint32_t t = 1768435200;
        size_t n = 0;
        for (const BvLog &l : c.logs) {
            BvLogDbLog log{};
            log.dayId = benchDay;
            log.timeReceived = t + static_cast<uint32_t>(n / 100);
            log.comment = "";
            log.log = l;
            if (bvLogDbDayAppendLogBuffered(day, &log) != 0) {
                state.SkipWithError("append failed");
                return;
            }
            // The same interval as SQLite's commits: 50,000 records make 25 flushes.
            if (++n % batch == 0) {
                bvLogDbDayAppendFlush(day);
            }
        }
        // Covers the tail when the number of logs is not a multiple of the batch.
        bvLogDbDayAppendFlush(day);
        bvLogDbShutdownAppendBuffered(day);
    }
    // Taken after the loop, when the last iteration's writer has been shut down, and before the
    // directory is removed below.
    writerBytesPerRecord = static_cast<double>(diskBytes(logDir)) / static_cast<double>(c.logs.size());
    state.counters["bytes_per_record"] = writerBytesPerRecord;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.logs.size()));
    std::filesystem::remove_all(logDir);
}

// These strings are pasted into the CREATE INDEX statements, so each must be the exact name of a
// column in the schema of BM_Sqlite.
const char *const indexedColumns[] = {"src_addr", "dst_addr",  "src_port", "dst_port",      "domain",
                                      "severity", "category",  "subcategory", "rulebase",   "action",
                                      "device_family", "policy_id", "src_v6", "dst_v6"};

int bindText(sqlite3_stmt *st, int col, const char *s)
{
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the string must
    // stay valid until the statement has been stepped. The length -1 means up to the terminating
    // zero; a null pointer becomes SQL NULL.
    return s != nullptr ? sqlite3_bind_text(st, col, s, -1, SQLITE_STATIC) : sqlite3_bind_null(st, col);
}
int bindBlob(sqlite3_stmt *st, int col, const void *p, int n)
{
    // With a null pointer the length is ignored, so callers may pass the nominal length of a part
    // that the log does not have.
    return p != nullptr ? sqlite3_bind_blob(st, col, p, n, SQLITE_STATIC) : sqlite3_bind_null(st, col);
}

// Each iteration builds a new database and loads the whole corpus through one prepared statement.
// Opening, creating the schema, the final commit and closing are timed too, as set-up and shutdown
// are for the day writer.
void BM_Sqlite(benchmark::State &state, bool indexed)
{
    Corpus &c = corpus();
    const std::string path = scratch(indexed ? "indexed.db" : "plain.db");
    for (auto _ : state) {
        state.PauseTiming();
        // The companions go with the main file, since a write-ahead log left from an earlier run
        // must not meet a new database.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(path + suffix);
        }
        state.ResumeTiming();
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            state.SkipWithError("sqlite3_open failed");
            return;
        }
        std::string schema =
            "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL;"
            "CREATE TABLE logs(rid INTEGER PRIMARY KEY, day INTEGER, time_received INTEGER,"
            " time_generated INTEGER, domain INTEGER, category INTEGER, subcategory INTEGER,"
            " src_addr INTEGER, dst_addr INTEGER, src_port INTEGER, dst_port INTEGER, rule_domain INTEGER,"
            " device_record INTEGER, policy_id INTEGER, rule_number INTEGER, var_kind INTEGER,"
            " repeat_count INTEGER, protocol INTEGER, severity INTEGER, rulebase INTEGER, action INTEGER,"
            " device_family INTEGER, flags INTEGER, user TEXT, role TEXT, uri TEXT, src_zone TEXT,"
            " dst_zone TEXT, src_intf TEXT, dst_intf TEXT, misc TEXT, comment TEXT, nat BLOB, acct BLOB,"
            " var BLOB, packet BLOB, src_v6 BLOB, dst_v6 BLOB, nat_src_v6 BLOB, nat_dst_v6 BLOB);";
        // The indexes are created on the empty table, so that each INSERT has to maintain them, as
        // steady ingest would; building them after the load would measure a bulk build instead.
        if (indexed) {
            for (const char *col : indexedColumns) {
                schema += std::string("CREATE INDEX ix_") + col + " ON logs(" + col + ");";
            }
        }
        char *err = nullptr;
        if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            state.SkipWithError(err != nullptr ? err : "schema failed");
            // The message is allocated by SQLite and must be released with its own free function,
            // which accepts null.
            sqlite3_free(err);
            sqlite3_close(db);
            return;
        }
        sqlite3_stmt *ins = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO logs VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
                           "?,?,?,?,?,?,?,?)",
                           -1, &ins, nullptr);
        uint32_t t = 1768435200;
        int64_t n = 0;
        // Without an open transaction each INSERT would be a commit of its own.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const BvLog &l : c.logs) {
            const BvLogCoreData *core = l.coreData;
            // SQLite numbers parameters from 1. The INSERT names no columns, so the binds must
            // follow the order of the schema exactly: 23 integers, 8 strings, the comment and 8
            // blobs make the 40 placeholders.
            int col = 1;
            sqlite3_bind_int64(ins, col++, n);
            sqlite3_bind_int64(ins, col++, benchDay);
            // The same formula as in the day writer case, so both sides store equal times.
            sqlite3_bind_int64(ins, col++, t + n / 100);
            sqlite3_bind_int64(ins, col++, bvLogCore32(core, BV_LOG_OFF_TIME_GENERATED));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_DEVICE_DOMAIN_ID));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_CATEGORY_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_SUB_CATEGORY_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCore32(core, BV_LOG_OFF_SRC_ADDR));
            sqlite3_bind_int64(ins, col++, bvLogCore32(core, BV_LOG_OFF_DST_ADDR));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_SRC_PORT));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_DST_PORT));
            sqlite3_bind_int64(ins, col++, bvLogCore32(core, BV_LOG_OFF_RULE_DOMAIN));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_DEVICE_RECORD_ID));
            sqlite3_bind_int64(ins, col++, bvLogRulePolicyId(core));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_RULE_NUMBER));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCore16(core, BV_LOG_OFF_REPEAT_COUNT));
            sqlite3_bind_int64(ins, col++, core->bytes[BV_LOG_OFF_PROTOCOL]);
            sqlite3_bind_int64(ins, col++, bvLogSeverity(core));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_RULEBASE_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_ACTION_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCoreGet(core, BV_LOG_DEVICE_FAMILY_ENUM));
            sqlite3_bind_int64(ins, col++, bvLogCore32(core, BV_LOG_OFF_FLAGS));
            // Fills the eight text columns from user to misc. BV_LOG_NUM_STRINGS has to match that
            // number, or the blobs after them would shift into the wrong columns.
            for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
                bindText(ins, col++, bvLogString(&l, i));
            }
            // NULL for the comment column; it still has to take its place so that the blobs keep
            // theirs.
            bindText(ins, col++, nullptr);
            bindBlob(ins, col++, l.natData, BV_LOG_NAT_LEN);
            bindBlob(ins, col++, l.acctingData, BV_LOG_ACCT_LEN);
            const uint32_t kind = bvLogCore16(core, BV_LOG_OFF_VAR_DATA_ENUM);
            // Kind 0 is given length 0 without asking for the size of such a kind.
            bindBlob(ins, col++, l.varData, static_cast<int>(kind != 0 ? bvLogVarDataSize(kind) : 0));
            // The length word is read only when there is packet data. It can carry a flag, in
            // which case the blob is the header plus a fixed-size reference and the word is not
            // used as a length; otherwise it is the header plus plen bytes, so a plen of 60 adds
            // 60.
            const uint32_t plen = l.packetData != nullptr ? bvLogPacketDataLen(l.packetData) : 0;
            bindBlob(ins, col++, l.packetData,
                     static_cast<int>(BV_LOG_PACKET_HDR_LEN +
                                      ((plen & BV_LOG_PACKET_REF_FLAG) ? BV_LOG_PACKET_REF_LEN : plen)));
            bindBlob(ins, col++, l.srcAddrv6, BV_LOG_IPV6_LEN);
            bindBlob(ins, col++, l.dstAddrv6, BV_LOG_IPV6_LEN);
            bindBlob(ins, col++, l.natSrcAddrv6, BV_LOG_IPV6_LEN);
            bindBlob(ins, col++, l.natDstAddrv6, BV_LOG_IPV6_LEN);
            if (sqlite3_step(ins) != SQLITE_DONE) {
                state.SkipWithError(sqlite3_errmsg(db));
                break;
            }
            // A stepped statement must be reset before it can be bound again. Reset keeps the old
            // bindings, which is harmless because each column is bound anew for the next log.
            sqlite3_reset(ins);
            // A new transaction is opened in the same call, so the next INSERT is again part of a
            // batch.
            if (++n % batch == 0) {
                sqlite3_exec(db, "COMMIT; BEGIN", nullptr, nullptr, nullptr);
            }
        }
        // Commits the last batch, which is empty when the number of logs is a multiple of 2,000.
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        // The statement has to go first, since sqlite3_close refuses to close a connection that
        // still has one. Closing the last connection also folds the write-ahead log into the main
        // file, so that work is inside the timing.
        sqlite3_finalize(ins);
        sqlite3_close(db);
    }
    sqliteBytesPerRecord[indexed] = static_cast<double>(diskBytes(path)) / static_cast<double>(c.logs.size());
    state.counters["bytes_per_record"] = sqliteBytesPerRecord[indexed];
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.logs.size()));
}

// Which day's numLogs file the stopped process holds: none, the day being written, or the day
// before it.
enum class CountLock { unheld, writersDay, pastDay };
// Small on purpose of the measurement: with few appends per flush, the cost of the flush itself
// shows in the time.
constexpr uint32_t recordsPerFlush = 20;
// Seconds per flush (with its appends) of each run, by case.
std::map<CountLock, std::vector<double>> flushSeconds;

// Takes a copy because sorting reorders it. Five values give the third; an even number gives the
// upper of the middle two, so 1, 2, 3, 4 gives 3. Empty input gives 0, which main reads as not
// measured.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int appendOne(BvLogDbDay *day, const BvLog &l, uint32_t t)
{
    BvLogDbLog log{};
    // Taken from the day itself, so the same helper fills the past day and the day being timed.
    log.dayId = bvLogDbDayDayId(day);
    log.timeReceived = t;
    log.comment = "";
    log.log = l;
    return bvLogDbDayAppendLogBuffered(day, &log);
}

// Shared by stoppedHolder, which passes it, and main, which looks for it, so the two cannot drift
// apart.
constexpr const char *holdLockOption = "--hold-numlogs-lock";

// A child process that takes the file lock on numLogs and is stopped there;
// 0 when it could not. It is this program started anew (posix_spawn, no
// fork): a fork would leave this process's pages shared with the child, and
// the writer's stores would then pay for copying them.
pid_t stoppedHolder(const std::string &numLogs)
{
    int ready[2];
    // Both ends close on exec. The copy that the child gets as its standard output does not carry
    // the flag, so that is the one end the child keeps.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    char self[] = "/proc/self/exe";
    char *args[] = {self, const_cast<char *>(holdLockOption), const_cast<char *>(numLogs.c_str()), nullptr};
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's own write end must be closed before the read; otherwise a child that died
    // without writing would leave the read waiting for ever instead of returning 0 at end of file.
    close(ready[1]);
    char c = 0;
    int status = 0;
    // Checked in this order: the child started, it reported the lock with 'y', and it then really
    // stopped. The byte alone would not do, as the child is still running when it writes it;
    // WUNTRACED makes waitpid return for a stopped child and not just for one that exited.
    const bool held = spawned && read(ready[0], &c, 1) == 1 && c == 'y' &&
                      waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status);
    close(ready[0]);
    if (!held && spawned) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return held ? pid : 0;
}

// The child's side: lock, say so, stop.
int holdLock(const char *numLogs)
{
    // Read access is enough for flock. The descriptor is left open, because the lock lasts as long
    // as the open file does.
    const int fd = open(numLogs, O_RDONLY);
    const char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    // The byte has to be written before the stop, as a stopped process can no longer report. On
    // 'n' the child exits, and the parent gives up on it.
    if (write(STDOUT_FILENO, &c, 1) != 1 || c != 'y') {
        return 1;
    }
    // SIGSTOP cannot be caught or ignored, so the process stays here with the lock until the
    // parent kills it.
    raise(SIGSTOP);
    return 0;
}

// One call is one repetition. Everything up to the loop over state is untimed preparation, in this
// order: the past day if wanted, the writer's day, the lock holder, the reader thread and a first
// flush. The teardown runs roughly backwards, with the thread and the holder gone before the
// writer is shut down.
void BM_FlushWithCountLock(benchmark::State &state, CountLock held)
{
    LevelScope quiet(logDbLinkSupport_level, 0);
    Corpus &c = corpus();
    const std::string logDir = scratch("countlock");
    std::filesystem::remove_all(logDir);
    std::filesystem::create_directories(logDir);
    zoInitGlobalDayWriter();
    // Day ids are decimal year, month and day, so subtracting 1 gives the day before as long as
    // benchDay is not the first of a month: 20260115 becomes 20260114.
    const ZoDayId pastDay = benchDay - 1;
    BvLogDbDay *day = nullptr;
    uint32_t t = 1768435200;
    if (held == CountLock::pastDay) {
        if (bvLogDbSetupAppendBufferedAt(logDir.c_str(), pastDay, &day) != 0) {
            state.SkipWithError("writer set-up failed");
            return;
        }
        for (uint32_t n = 0; n < 100; n++) {
            // One day of seconds earlier, so that the times fall in pastDay.
            appendOne(day, c.logs[n], t - 86400);
        }
        bvLogDbDayAppendFlush(day);
        bvLogDbShutdownAppendBuffered(day);
        // A count behind the records: every look recounts and wants to repair.
        const int fd = open((logDir + "/" + std::to_string(pastDay) + "/numLogs").c_str(), O_WRONLY);
        // Half of the 100 records written above. The two values fill eight bytes from offset 12,
        // and the file must already exist, since open is not told to create it.
        const uint32_t behind[2] = {50, 50};
        if (fd < 0 || pwrite(fd, behind, sizeof behind, 12) != sizeof behind) {
            state.SkipWithError("numLogs not written");
            return;
        }
        close(fd);
    }
    // Has to precede the lock holder: the child opens numLogs without creating it, so the case is
    // skipped if the file is not there by then.
    if (bvLogDbSetupAppendBufferedAt(logDir.c_str(), benchDay, &day) != 0) {
        state.SkipWithError("writer set-up failed");
        return;
    }
    pid_t holder = 0;
    if (held != CountLock::unheld) {
        const ZoDayId lockedDay = held == CountLock::writersDay ? benchDay : pastDay;
        holder = stoppedHolder(logDir + "/" + std::to_string(lockedDay) + "/numLogs");
        if (holder == 0) {
            state.SkipWithError("no lock holder");
            return;
        }
    }
    // Shared with the reader thread, which also refers to logDir and pastDay on this stack, so the
    // thread must be joined before this function returns. The early returns above come before it
    // starts.
    std::atomic<bool> stop{false};
    std::thread reader;
    if (held == CountLock::pastDay) {
        reader = std::thread([&] {
            BvLogDbDay *past = bvLogDbDayConstruct(logDir.c_str(), pastDay);
            while (past != nullptr && !stop) {
                // The count itself is not used; the call is made for the work and the lock
                // attempts it causes.
                uint32_t count = 0;
                bvLogDbDayGetNumLogs(past, &count);
            }
            bvLogDbDayDestruct(past);
        });
    }
    // The one bounded wait for a stopped holder of the writer's lock is
    // spent here, before the timing.
    size_t next = 0;
    for (uint32_t n = 0; n < recordsPerFlush; n++) {
        appendOne(day, c.logs[next++ % c.logs.size()], t);
    }
    bvLogDbDayAppendFlush(day);
    // A clock of its own, because main needs the separate time of each repetition to take a
    // median.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (uint32_t n = 0; n < recordsPerFlush; n++) {
            const BvLog &l = c.logs[next++ % c.logs.size()];
            // One second per 1,000 records: 3,000 flushes of 20, after the 20 records above, bring
            // next to 60,020 and the time to t + 60.
            if (appendOne(day, l, t + static_cast<uint32_t>(next / 1000)) != 0) {
                state.SkipWithError("append failed");
                break;
            }
        }
        if (bvLogDbDayAppendFlush(day) != 0) {
            state.SkipWithError("flush failed");
            break;
        }
    }
    flushSeconds[held].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                                 static_cast<double>(state.iterations()));
    // The reader sees this at its next look at the flag; it has to be finished before the files
    // are removed.
    stop = true;
    if (reader.joinable()) {
        reader.join();
    }
    if (holder != 0) {
        // SIGKILL works on a stopped process too, and its end releases the lock. Waiting for it
        // reaps the child and means that the lock is gone before the writer shuts down.
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    bvLogDbShutdownAppendBuffered(day);
    bvLogForceCleanSegments();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    std::filesystem::remove_all(logDir);
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before anything prints: the child's standard output is the pipe, and the parent
    // takes the first byte on it as the answer.
    if (argc == 3 && strcmp(argv[1], holdLockOption) == 0) {
        return holdLock(argv[2]);
    }
    // Wall time, so that waiting for the disk counts. It also adds "/real_time" to the case's
    // name, which the lookup in rate relies on.
    benchmark::RegisterBenchmark("DayWriter", BM_DayWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("SqliteFourteenIndexes", BM_Sqlite, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("SqliteNoIndex", BM_Sqlite, false)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const auto &[name, held] : {std::pair{"FlushCountLock/unheld", CountLock::unheld},
                                     std::pair{"FlushCountLock/writersDayHeldStopped", CountLock::writersDay},
                                     std::pair{"FlushCountLock/pastDayHeldStopped", CountLock::pastDay}}) {
        // With a fixed number of iterations there are no trial calls to find one, so each case
        // leaves five entries in flushSeconds, one per repetition.
        benchmark::RegisterBenchmark(name, BM_FlushWithCountLock, held)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(3000)
            ->Repetitions(5)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const size_t n = corpus().logs.size();
    auto rate = [&](const char *name) {
        // Seconds per pass over the corpus, turned into records per second: 50,000 records in 0.05
        // s are 1,000,000 per second. A time that is not positive gives 0, which keeps the ratios
        // below from being printed.
        const double s = reporter.seconds[std::string(name) + "/real_time"];
        return s > 0 ? static_cast<double>(n) / s : 0.0;
    };
    const double writer = rate("DayWriter"), indexed = rate("SqliteFourteenIndexes"), plain = rate("SqliteNoIndex");
    printf("\n%zu records ingested per run (flush or commit every %zu)\n", n, batch);
    printf("%-24s %12.0f records/s %8.1f bytes/record\n", "day writer", writer, writerBytesPerRecord);
    printf("%-24s %12.0f records/s %8.1f bytes/record\n", "SQLite, 14 indexes", indexed, sqliteBytesPerRecord[1]);
    printf("%-24s %12.0f records/s %8.1f bytes/record\n", "SQLite, no index", plain, sqliteBytesPerRecord[0]);
    if (indexed > 0 && plain > 0) {
        printf("day writer / SQLite with indexes: %.1fx (goal 10x); without: %.1fx\n", writer / indexed,
               writer / plain);
    }
    const double unheld = median(flushSeconds[CountLock::unheld]);
    for (const auto &[held, name] : {std::pair{CountLock::writersDay, "the writer's day's"},
                                     std::pair{CountLock::pastDay, "a past day's"}}) {
        // The ratio compares rates, so the times are swapped: 100 us unheld against 102 us held
        // prints 0.980, and a value below 1 means that the lock slowed the writer.
        const double s = median(flushSeconds[held]);
        if (unheld > 0 && s > 0) {
            printf("flushes of %u records, %s numLogs lock held by a stopped process: %.0f/s; unheld %.0f/s;"
                   " ratio %.3f (goal: within a few percent of 1)\n",
                   recordsPerFlush, name, 1 / s, 1 / unheld, unheld / s);
        }
    }
    std::error_code ec;
    // Takes what the cases leave behind, such as the SQLite files and the directories of runs that
    // returned early.
    std::filesystem::remove_all(std::filesystem::path(scratch("x")).parent_path(), ec);
    benchmark::Shutdown();
    return 0;
}
