// Log queries checked against SQLite: the generator's records are stored in
// a five-day log database (three days indexed, one partly, one not) and in
// one flat SQLite table whose columns are computed here from the record
// layout; every request set must give the ordered (day, record) list of the
// SQL written beside it. CTest runs this with the indexes on, off and in
// validation mode, so indexed and scanned walks are held to the same lists.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/zo_hash.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_day_query.h"
#include "logdb/bv_log_gen_test_util.h"
#include "logdb/zo_log_db.h"
#include "logdb/zo_log_db_query_set.h"
#include "logdb/zo_meta_data.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/zo_set.h"
#include "tools/zo_log_db_indexer.h"

namespace
{

using Hit = std::pair<uint32_t, uint32_t>;
using Hits = std::vector<Hit>;

// Position d ties a day to kIndexed[d]. With 400 records a day, the limit 150 indexes records 0 to
// 149 of 20261104 and leaves 150 to 399 to be scanned, while 20261105 gets no index.
constexpr ZoDayId kDays[] = {20261101, 20261102, 20261103, 20261104, 20261105};
constexpr uint32_t kPerDay = 400;
// How far the stand-in walker got with each day.
constexpr uint32_t kIndexed[] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 150, 0};

// Reads four bytes in host order through memcpy, because a field's address need not be aligned for
// a uint32_t.
uint32_t w32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
// The result is widened to uint32_t so that callers can shift and combine it with other words as
// unsigned values.
uint32_t w16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Both texts of an IPv6 address: the records' own (groups without leading
// zeros) and the padded one SQL compares as text.
std::pair<std::string, std::string> v6Texts(const BvLogIPv6 *a)
{
    // The address is held as two 64-bit halves in host order, with groups 0 to 3 in h[0] and 4 to
    // 7 in h[1], each half's first group in its top 16 bits.
    uint64_t h[2];
    memcpy(&h[0], a->bytes, 8);
    memcpy(&h[1], a->bytes + 8, 8);
    std::string plain, padded;
    for (int g = 0; g < 8; g++) {
        // Group 5, for example, is h[1] shifted right by 48 - 16 * 1 = 32 bits and masked to 16.
        const unsigned group = static_cast<unsigned>((h[g / 4] >> (48 - 16 * (g % 4))) & 0xFFFF);
        char b[8];
        snprintf(b, sizeof b, "%s%x", g ? ":" : "", group);
        plain += b;
        // Four digits for each group make every padded text 39 characters long, so text order in
        // SQL equals numeric order. The group 0xdb8 becomes "db8" in the plain text and "0db8"
        // here.
        snprintf(b, sizeof b, "%s%04x", g ? ":" : "", group);
        padded += b;
    }
    return {plain, padded};
}

// Owns one in-memory SQLite connection. A statement prepared directly on db_ must be finalized
// before this object goes, because sqlite3_close refuses a connection with open statements.
class Sql {
public:
    // EXPECT is used because gtest's ASSERT macros return from the function and so cannot stand in
    // a constructor.
    Sql() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    ~Sql() { sqlite3_close(db_); }
    void exec(const std::string &sql)
    {
        char *err = nullptr;
        // A failed ASSERT returns from exec alone; the caller carries on with the failure
        // recorded.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << sql << ": " << (err ? err : "");
    }
    // Takes the first two result columns as day and record number. The list keeps the order of the
    // rows, so a query has to carry its own ORDER BY to be compared with a walk.
    Hits hits(const std::string &sql)
    {
        Hits out;
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        // After a failed prepare st is still null; the test skips the loop, and finalizing a null
        // statement does nothing.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            out.emplace_back(static_cast<uint32_t>(sqlite3_column_int64(st, 0)),
                             static_cast<uint32_t>(sqlite3_column_int64(st, 1)));
        }
        sqlite3_finalize(st);
        return out;
    }
    // Returns the first column of the first row as text, with SQLite converting numbers. No row
    // and a NULL both give an empty string, which the suite setup treats as a failed pick.
    std::string text(const std::string &sql)
    {
        sqlite3_stmt *st = nullptr;
        std::string out;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        if (st != nullptr && sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
            // The text belongs to the statement and is copied before sqlite3_finalize frees it.
            out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3 *db_ = nullptr;
};

// State shared by the tests of the suite. The raw db and columns pointers are not freed by this
// struct; TearDownTestSuite releases them before deleting it.
struct Store {
    systest::TempDir dir;
    ZoLogDb *db = nullptr;
    // Passed to each query construction, so it has to outlive the queries built with it.
    ZoHash *columns = nullptr;
    Sql sql;
    // Maps a name such as DPORT to the text that fill() puts in place of {DPORT}, in requests and
    // SQL alike.
    std::map<std::string, std::string> values; // placeholders
};

// Set up once for the suite. Tests that damage files work on a copy of a day, so the stored days
// still match the SQL table for whichever test runs next.
Store *store;

// Binds the 21 columns in the order of the CREATE TABLE. The lambdas share the counter i, so every
// column needs exactly one call, a null one included; a skipped call would shift all later values
// by one column.
void insertRow(Sql &sql, sqlite3_stmt *st, ZoDayId day, const BvLogDbLog &log)
{
    const uint8_t *c = log.log.coreData->bytes;
    // SQLite accepts new bindings on a stepped statement only after a reset. The reset keeps the
    // old values, which is why absent fields are bound to NULL explicitly.
    sqlite3_reset(st);
    int i = 1;
    auto num = [&](int64_t v) { sqlite3_bind_int64(st, i++, v); };
    auto null = [&]() { sqlite3_bind_null(st, i++); };
    auto text = [&](const std::string &s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once; the strings passed in are often
        // temporaries that are gone before the step.
        sqlite3_bind_text(st, i++, s.c_str(), -1, SQLITE_TRANSIENT);
    };
    num(day);
    num(log.recordId);
    num(log.timeReceived);
    // The domain is the upper 14 bits of the 16-bit field at 6. The two bits shifted out are the
    // ones tested below for the policy id.
    num(w16(c + 6) >> 2);
    // On a little-endian host, byte 11 is the top byte of the word at 8. A word of 0x60000123 thus
    // gives category 6, and the low 28 bits give sub category 0x123.
    const uint32_t cat = c[11] >> 4;
    num(cat);
    num(w32(c + 8) & 0xFFFFFFF);
    // A record with an IPv6 source gets NULL here, so "src IS NOT NULL" in the cases means an IPv4
    // source. The destination is treated the same way.
    log.log.srcAddrv6 ? null() : num(w32(c + 12));
    log.log.dstAddrv6 ? null() : num(w32(c + 16));
    num(w16(c + 20));
    num(w16(c + 22));
    num(c[43] & 0xF);
    // Severity is split over two bytes: bits 1 to 3 of byte 42 are its low bits and bit 0 of byte
    // 40 is worth 8. With 0x06 in byte 42 and that bit set it is 3 | 8 = 11.
    num(((c[42] >> 1) & 7) | ((c[40] & 1) << 3));
    num(c[42] >> 4);
    num(c[40] >> 1);
    // The policy id counts only if bits 16 and 17 of this word are both set. Byte 39 then supplies
    // bits 16 to 23 above the word's low 16 bits: 2 and 0x0010 give 0x20010, or 131088. Otherwise
    // the column is NULL, and neither an "in" nor an "out" condition matches it.
    const uint32_t w4 = w32(c + 4);
    (w4 & 0x30000) == 0x30000 ? num((uint32_t{c[39]} << 16) | (w4 & 0xFFFF)) : null();
    // The padded texts go into src6 and dst6 for comparing; the plain source text goes into
    // src6plain, from which the request values are taken.
    log.log.srcAddrv6 ? text(v6Texts(log.log.srcAddrv6).second) : null();
    log.log.dstAddrv6 ? text(v6Texts(log.log.dstAddrv6).second) : null();
    log.log.srcAddrv6 ? text(v6Texts(log.log.srcAddrv6).first) : null();
    // A missing user is stored as an empty string, not NULL, so that the "user empty" case can
    // match it with usr = ''.
    text(log.log.userStr ? log.log.userStr : "");
    num(c[38]);
    // Without accounting data the column is NULL, and such a record satisfies neither BETWEEN nor
    // NOT BETWEEN.
    log.log.acctingData ? num(w32(log.log.acctingData->bytes + 4)) : null();
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(sql.db_);
}

// Builds the log database and its SQL twin once for all tests, in this order: append the days,
// read them back into SQL, index them, then pick the placeholder values from the table.
class LogDbOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        LevelScope quiet(logDbLinkSupport_level, 1);
        store = new Store;
        Sql &sql = store->sql;
        sql.exec("CREATE TABLE logs(day INT, rec INT, t INT, dom INT, cat INT, sub INT, src INT, "
                 "dst INT, sport INT, dport INT, rb INT, sev INT, act INT, fam INT, pol INT, "
                 "src6 TEXT, dst6 TEXT, src6plain TEXT, usr TEXT, proto INT, bytesin INT)");
        sqlite3_stmt *ins = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(sql.db_,
                                     "INSERT INTO logs VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                     -1, &ins, nullptr),
                  SQLITE_OK);
        zoInitGlobalDayWriter();
        // One generator runs on through all five days, so the days are not repeats of the same 400
        // records.
        BvLogGenerator gen(7);
        for (size_t d = 0; d < std::size(kDays); d++) {
            BvLogDbDay *day = nullptr;
            ASSERT_EQ(bvLogDbSetupAppendBufferedAt(store->dir.path().c_str(), kDays[d], &day), 0);
            for (uint32_t n = 0; n < kPerDay; n++) {
                BvLogGenRecord r;
                ASSERT_TRUE(gen.next(r));
                BvLogDbLog log{};
                ASSERT_EQ(bvLogDecode(r.data(), r.length, &log.log), 1);
                // The time steps by 10 s after every third record. Records 30, 31 and 32 share the
                // offset 3600 + 30 / 3 * 10 = 3700, and record 33 is at 3710; the time
                // placeholders build on these gaps.
                log.dayId = kDays[d];
                // Rising, with runs of equal times.
                log.timeReceived = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kDays[d])) +
                                   3600 + n / 3 * 10;
                log.comment = "";
                ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, &log), 0);
                // Record numbers start at 0 in each day and follow the append order, so the picks
                // below can name a record by its number.
                ASSERT_EQ(log.recordId, n);
            }
            // Flush and shutdown come before the day is opened for reading, so that the read-back
            // below finds all 400 records in the files.
            ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
            ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
        }
        // The table holds the records as stored (fetches are checked against
        // an independent reader elsewhere): an IPv6 address, for one, is
        // kept only for the device families that carry one.
        for (ZoDayId dayId : kDays) {
            BvLogDbDay *day = bvLogDbDayConstruct(store->dir.path().c_str(), dayId);
            ASSERT_EQ(zoLogDbDayOpenMmaps(day), 0);
            BvLogDbSegRefs refs;
            bvLogDbSegRefsInit(&refs);
            for (uint32_t n = 0; n < kPerDay; n++) {
                BvLogDbLog log{};
                ASSERT_EQ(getLog(day, n, &log, &refs, BV_LOG_DB_FETCH_ALL), BV_LOG_DB_FETCH_OK);
                // insertRow has SQLite copy the strings it binds, so the row does not depend on
                // the segments held in refs once they are released.
                insertRow(sql, ins, dayId, log);
            }
            // The segment references are given up while the day they came from still exists; the
            // day is destructed after them.
            bvLogDbSegRefsRelease(&refs);
            bvLogDbDayDestruct(day);
        }
        // The insert statement is finished with here; left open, it would make the sqlite3_close
        // in ~Sql fail.
        sqlite3_finalize(ins);
        store->db = zoLogDbConstruct(store->dir.path().c_str());
        ASSERT_NE(store->db, nullptr);
        for (size_t d = 0; d < std::size(kDays); d++) {
            // Skipping the call leaves this day without index files, which differs from indexing
            // it with a limit of 0.
            if (kIndexed[d] == 0) {
                continue;
            }
            uint32_t indexed = 0;
            ASSERT_EQ(zoLogDbIndexerIndexDay(store->db, kDays[d], kIndexed[d], &indexed), 0);
            // The limit is capped by the day's size: 0xFFFFFFFF gives 400 for the first three days
            // and 150 stays 150.
            EXPECT_EQ(indexed, std::min(kIndexed[d], kPerDay));
        }
        ASSERT_EQ(zoConstraintHashConstruct(&store->columns), 0);

        // Values taken from stored records, so that equality finds some.
        const struct {
            // The name without braces. TG1 and TG2 lie 1 s and 9 s after record 30's time, inside
            // the 10 s gap before record 33, so a window between them must find nothing.
            const char *name;
            const char *sql;
        } picks[] = {
            {"TA", "SELECT t FROM logs WHERE day=20261102 AND rec=100"},
            {"TB", "SELECT t FROM logs WHERE day=20261104 AND rec=200"},
            {"TC", "SELECT t FROM logs WHERE day=20261103 AND rec=30"},
            {"TD", "SELECT t FROM logs WHERE day=20261103 AND rec=90"},
            {"TG1", "SELECT t + 1 FROM logs WHERE day=20261103 AND rec=30"},
            {"TG2", "SELECT t + 9 FROM logs WHERE day=20261103 AND rec=30"},
            {"DPORT", "SELECT dport FROM logs WHERE day=20261102 AND rec=17"},
            {"DPORT2", "SELECT dport FROM logs WHERE day=20261104 AND rec=300"},
            {"SPORT", "SELECT sport FROM logs WHERE day=20261105 AND rec=5"},
            {"SRC", "SELECT src FROM logs WHERE src IS NOT NULL AND day=20261101 LIMIT 1"},
            {"SRC2", "SELECT src FROM logs WHERE src IS NOT NULL AND day=20261104 AND rec>200 LIMIT 1"},
            {"DST", "SELECT dst FROM logs WHERE dst IS NOT NULL AND day=20261103 LIMIT 1 OFFSET 9"},
            {"SRC6", "SELECT src6plain FROM logs WHERE src6 IS NOT NULL AND day=20261103 LIMIT 1"},
            {"SRC6P", "SELECT src6 FROM logs WHERE src6 IS NOT NULL AND day=20261103 LIMIT 1"},
            {"DOM", "SELECT dom FROM logs WHERE day=20261103 AND rec=44"},
            {"POL", "SELECT pol FROM logs WHERE pol IS NOT NULL AND day=20261104 LIMIT 1 OFFSET 3"},
            {"SUBC", "SELECT cat FROM logs WHERE day=20261101 AND rec=9"},
            {"SUBS", "SELECT sub FROM logs WHERE day=20261101 AND rec=9"},
        };
        for (const auto &p : picks) {
            // SRC6 and SRC6P use the same condition and so are meant to be one address in its two
            // spellings: the plain one for the request, the padded one for the SQL.
            store->values[p.name] = sql.text(p.sql);
            // An empty value would turn an equality filter into one without begin or end, so a
            // pick that finds no row stops the setup.
            ASSERT_FALSE(store->values[p.name].empty()) << p.name;
        }
    }
    static void TearDownTestSuite()
    {
        // Both raw pointers are released while the store that holds them still exists.
        zoLogDbDestruct(store->db);
        zoHashDestruct(store->columns, nullptr, nullptr);
        delete store;
        store = nullptr;
    }

    // Replaces {NAME} marks from left to right until no brace is left. For "{TA}" at 0, end is 3:
    // four characters are replaced and the name looked up is the two between the braces. An
    // unknown name makes at() throw, so a misspelt placeholder cannot go unnoticed.
    static std::string fill(std::string text)
    {
        for (size_t at; (at = text.find('{')) != std::string::npos;) {
            const size_t end = text.find('}', at);
            text.replace(at, end - at + 1, store->values.at(text.substr(at + 1, end - at - 1)));
        }
        return text;
    }

    // Runs a query through the database: the company driver clips and
    // trims its days and the wrapper stops it at numberToReturn.
    static Hits run(ZoLogDbQuery *q)
    {
        Hits hits;
        // The lambda captures nothing, so it can serve as a plain function pointer; the result
        // list reaches it through the user argument instead.
        auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
            static_cast<Hits *>(user)->emplace_back(log->dayId, log->recordId);
            return 1;
        };
        EXPECT_EQ(zoLogDbDoQueryWithCallback(store->db, q, fn, &hits), 0);
        return hits;
    }
};

// One filter written twice, for the database and for SQLite. Both texts go through fill() with the
// same values, so a change to one has to be mirrored in the other.
struct Case {
    const char *name;
    const char *request; // request set text with {placeholders}
    const char *where;   // SQL condition over the table
};

// Builds one constraint set. With "dst port", "in" and a range of 80 to 80 it gives : (c
// :columnName ("dst port") :inOut (in) :ranges (r : (x :begin ("80") :end ("80")))), apart from
// spacing.
std::string filter(const char *column, const char *inOut, const std::string &ranges)
{
    return std::string(": (c :columnName (\"") + column + "\") :inOut (" + inOut + ") :ranges (r " +
           ranges + "))";
}

// An empty argument leaves its field out altogether, so two empty ones give ": (x)", the form the
// "user empty" case relies on.
std::string range(const std::string &begin, const std::string &end)
{
    std::string s = ": (x";
    if (!begin.empty()) {
        s += " :begin (\"" + begin + "\")";
    }
    if (!end.empty()) {
        s += " :end (\"" + end + "\")";
    }
    return s + ")";
}

// A direction, a window and a result limit, run with every case. The position in sqlPos and the
// order restate start, stop and direction for SQLite and must be kept in step with them by hand.
struct Shape {
    const char *direction;
    const char *count;   // numberToReturn
    const char *start;   // "day rec"
    const char *stop;    // "day rec" or "" for none
    const char *sqlPos;  // SQL condition on (day, rec)
    const char *order;
};

// The shapes cover the whole log both ways, then limited windows that cross days, with SQL row
// values comparing the day first and the record second. The last one takes records 149 to 151 of
// 20261104, on both sides of the point where its index ends.
const Shape kShapes[] = {
    {"forward", "all", "0 0", "", "1", "day, rec"},
    {"backward", "all", "4294967295 4294967295", "", "1", "day DESC, rec DESC"},
    {"forward", "7", "20261102 100", "20261104 380", "(day, rec) >= (20261102, 100) AND (day, rec) <= (20261104, 380)", "day, rec"},
    {"backward", "9", "20261104 250", "20261101 30", "(day, rec) <= (20261104, 250) AND (day, rec) >= (20261101, 30)", "day DESC, rec DESC"},
    {"forward", "all", "20261104 149", "20261104 151", "day = 20261104 AND rec BETWEEN 149 AND 151", "day, rec"},
};

// Splits "20261102 100" into day and record for the start fields. An empty stop leaves out both
// stop fields, so the request has no far end.
std::string requestText(const Shape &s, const std::string &filters)
{
    char sd[32], sr[32];
    sscanf(s.start, "%31s %31s", sd, sr);
    std::string t = std::string("(req :direction (") + s.direction + ") :numberToReturn (" + s.count +
                    ") :startDay (" + sd + ") :startRecordNum (" + sr + ")";
    if (*s.stop != '\0') {
        char pd[32], pr[32];
        sscanf(s.stop, "%31s %31s", pd, pr);
        t += std::string(" :stopDay (") + pd + ") :stopRecordNum (" + pr + ")";
    }
    return t + " :queryFilter (f " + filters + "))";
}

// The SQL records the matching rules: different columns are combined with AND, but IPv4 and IPv6
// source filters with OR; category 6 also takes category 5; "out" on an address or policy id still
// requires the record to have one; a reversed range is put in order; and "*" accepts any sub
// category. Entries hold for all shapes, since the window is added separately.
const Case kCases[] = {
    {"no constraint", "", "1"},
    {"dst port eq", "@dport in {DPORT} {DPORT}", "dport = {DPORT}"},
    {"dst port two values", "@dport in {DPORT} {DPORT} | {DPORT2} {DPORT2}", "dport IN ({DPORT}, {DPORT2})"},
    {"dst port range", "@dport in 1000 30000", "dport BETWEEN 1000 AND 30000"},
    {"dst port out", "@dport out 1000 60000", "dport NOT BETWEEN 1000 AND 60000"},
    {"src port min max", "@sport in min max", "1"},
    {"src port eq", "@sport in {SPORT} {SPORT}", "sport = {SPORT}"},
    {"source address", "@src in {SRC} {SRC} | {SRC2} {SRC2}", "src IN ({SRC}, {SRC2})"},
    {"source address full", "@src in 0 4294967295", "src IS NOT NULL"},
    {"source address and min..max", "@src in {SRC} {SRC} | min max", "src IS NOT NULL"},
    {"destination address out", "@dst out {DST} {DST}", "dst IS NOT NULL AND dst <> {DST}"},
    {"source v6", "@src6 in {SRC6} {SRC6}", "src6 = '{SRC6P}'"},
    {"source v4 and v6", "@src in {SRC} {SRC};@src6 in {SRC6} {SRC6}", "src = {SRC} OR src6 = '{SRC6P}'"},
    {"source v4 out and v6", "@src out {SRC} {SRC};@src6 in {SRC6} {SRC6}", "(src IS NOT NULL AND src <> {SRC}) OR src6 = '{SRC6P}'"},
    {"domain", "@dom in {DOM} {DOM}", "dom = {DOM}"},
    {"domain range", "@dom in 100 9000", "dom BETWEEN 100 AND 9000"},
    {"category 6", "@cat in 6 6", "cat IN (5, 6)"},
    {"category range", "@cat in 2 4", "cat BETWEEN 2 AND 4"},
    {"category out", "@cat out 1 3", "cat NOT BETWEEN 1 AND 3"},
    {"sub category", "@sub in {SUBC},{SUBS} {SUBC},{SUBS}", "cat = {SUBC} AND sub = {SUBS}"},
    {"sub category wildcard", "@sub in {SUBC},* ", "cat = {SUBC}"},
    {"severity", "@sev in 3 7", "sev BETWEEN 3 AND 7"},
    {"action", "@act in 2 2", "act = 2"},
    {"rulebase", "@rb out 0 5", "rb NOT BETWEEN 0 AND 5"},
    {"device family", "@fam in 6 7", "fam BETWEEN 6 AND 7"},
    {"policy id", "@pol in {POL} {POL}", "pol = {POL}"},
    {"policy id range", "@pol in 0 4294967295", "pol IS NOT NULL"},
    {"policy id out", "@pol out 0 1000000", "pol IS NOT NULL AND pol NOT BETWEEN 0 AND 1000000"},
    {"protocol", "@proto in 6 17", "proto BETWEEN 6 AND 17"},
    {"bytes in", "@bytes in 0 2147483647", "bytesin BETWEEN 0 AND 2147483647"},
    {"bytes in out", "@bytes out 0 2147483647", "bytesin NOT BETWEEN 0 AND 2147483647"},
    {"user empty", "@user in - -", "usr = ''"},
    {"time window", "@time in {TA} {TB}", "t BETWEEN {TA} AND {TB}"},
    {"time window one day", "@time in {TC} {TD}", "t BETWEEN {TC} AND {TD}"},
    {"time window between records", "@time in {TG1} {TG2}", "0"},
    {"time out", "@time out {TA} {TB}", "t NOT BETWEEN {TA} AND {TB}"},
    {"time and port", "@time in {TA} {TB};@dport in 0 30000", "t BETWEEN {TA} AND {TB} AND dport <= 30000"},
    {"port and category", "@dport in 0 40000;@cat in 6 6;@sev out 0 2", "dport <= 40000 AND cat IN (5,6) AND sev > 2"},
    {"indexed and not", "@fam in 1 3;@proto in 0 100", "fam BETWEEN 1 AND 3 AND proto <= 100"},
    {"reversed range", "@dport in 50000 10000", "dport BETWEEN 10000 AND 50000"},
};

// "@col io b e | b e ; @col ..." into constraint sets.
std::string filters(const std::string &spec)
{
    // Shorthand names used in the cases and the column names the request sets expect. A name
    // missing here makes names.at() throw.
    static const std::map<std::string, const char *> names = {
        {"dport", "dst port"},   {"sport", "src port"},      {"src", "source address"},
        {"dst", "destination address"}, {"src6", "source address v6"}, {"dom", "domain id"},
        {"cat", "category"},     {"sub", "sub category"},    {"sev", "severity"},
        {"act", "action"},       {"rb", "rulebase"},         {"fam", "device family"},
        {"pol", "policy id"},    {"proto", "protocol"},      {"bytes", "bytes in"},
        {"user", "user"},        {"time", "time received"},
    };
    std::string out;
    size_t at = 0;
    while ((at = spec.find('@', at)) != std::string::npos) {
        // Without a further ';' find gives npos, and min turns that into the end of the text.
        const size_t end = std::min(spec.find(';', at), spec.size());
        const std::string one = spec.substr(at + 1, end - at - 1);
        at = end;
        char col[32], io[8];
        int used = 0;
        // %n stores how many characters were read, trailing blanks included: "dport in 1000 30000"
        // sets used to 9, so rest begins at "1000".
        sscanf(one.c_str(), "%31s %7s %n", col, io, &used);
        std::string ranges;
        std::string rest = one.substr(static_cast<size_t>(used));
        size_t p = 0;
        // The <= lets an empty rest still yield one range without bounds. After the last range p
        // becomes rest.size() + 1, which ends the loop.
        while (p <= rest.size()) {
            const size_t bar = std::min(rest.find('|', p), rest.size());
            char b[64] = "", e[64] = "";
            // This runs before fill(), so a word may still be a placeholder; names therefore must
            // not contain blanks or '|'. A missing second word leaves e empty, as in the wildcard
            // sub category, which has a begin and no end.
            sscanf(rest.substr(p, bar - p).c_str(), "%63s %63s", b, e);
            // "-" stands for an absent begin or end.
            ranges += " " + range(strcmp(b, "-") == 0 ? "" : b, strcmp(e, "-") == 0 ? "" : e);
            p = bar + 1;
        }
        out += " " + filter(names.at(col), io, ranges);
    }
    return out;
}

// Makes the failure message: both sizes and the first position where the lists part. If one list
// is a prefix of the other, the shorter side shows "-", for example "got - want 20261102/17".
std::string differences(const Hits &got, const Hits &want)
{
    std::string out = "got " + std::to_string(got.size()) + " want " + std::to_string(want.size());
    for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
        const bool g = i < got.size(), w = i < want.size();
        // The presence tests come first, so neither list is read past its end.
        if (!g || !w || got[i] != want[i]) {
            out += "; first difference at " + std::to_string(i) + ": got " +
                   (g ? std::to_string(got[i].first) + "/" + std::to_string(got[i].second) : "-") +
                   " want " +
                   (w ? std::to_string(want[i].first) + "/" + std::to_string(want[i].second) : "-");
            break;
        }
    }
    return out;
}

// Runs all 40 cases under all 5 shapes, 200 queries, and compares each list with SQLite's in
// content and order.
TEST_F(LogDbOracle, RequestSetsGiveTheSqlLists)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    // Counts the queries for which SQL expects at least one record. The final check demands more
    // than 200 * 3 / 4 = 150, so lists that agree merely by being empty cannot carry the test.
    size_t nonEmpty = 0;
    for (const Case &c : kCases) {
        for (const Shape &s : kShapes) {
            // The shorthand is expanded first and the placeholders last, so that one fill() covers
            // the window and the filters.
            const std::string req = fill(requestText(s, filters(c.request)));
            SCOPED_TRACE(std::string(c.name) + ": " + req);
            char error[256] = "";
            ZoSet *set = zoSetFromBuf(req.c_str(), 0, 0, 0, error);
            ASSERT_NE(set, nullptr) << error;
            ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, ZO_LOGDB_QUERY_TYPE_LIST, 0, 0, 0,
                                                           store->columns);
            // The set is dropped before the query runs; what the query needs has been taken from
            // it by then.
            zoSetDestruct(set);
            ASSERT_NE(q, nullptr);
            const Hits got = run(q);
            zoLogDbQueryDestruct(q);
            // The brackets around the condition matter: some cases contain OR, and without them
            // the window would bind to the last alternative alone.
            std::string sql = fill(std::string("SELECT day, rec FROM logs WHERE (") + c.where +
                                   ") AND " + s.sqlPos + " ORDER BY " + s.order);
            // LIMIT plays the part of numberToReturn. It applies after ORDER BY, so a backward
            // shape keeps the latest records.
            if (strcmp(s.count, "all") != 0) {
                sql += std::string(" LIMIT ") + s.count;
            }
            const Hits want = store->sql.hits(sql);
            EXPECT_TRUE(got == want) << sql << "\n" << differences(got, want);
            nonEmpty += want.empty() ? 0 : 1;
        }
    }
    // The table must exercise matches, not only empty lists.
    EXPECT_GT(nonEmpty, std::size(kCases) * std::size(kShapes) * 3 / 4);
}

// Equal result lists cannot show whether an index was used, so this test looks at the trace of a
// query confined to one wholly indexed day.
TEST_F(LogDbOracle, IndexedDaysAreWalkedThroughTheirChunks)
{
    const std::string req = fill("(req :direction (forward) :numberToReturn (all) :startDay (20261102)"
                                 " :startRecordNum (0) :stopDay (20261102) :stopRecordNum (399)"
                                 " :queryFilter (f" + filters("@dport in {DPORT} {DPORT}") + "))");
    ZoSet *set = zoSetFromBuf(req.c_str(), 0, 0, 0, nullptr);
    ASSERT_NE(set, nullptr);
    ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, ZO_LOGDB_QUERY_TYPE_LIST, 0, 0, 0, store->columns);
    zoSetDestruct(set);
    ASSERT_NE(q, nullptr);
    LevelScope level(logDbLinkSupport_level, 5);
    TraceCapture capture;
    // The DPORT value was taken from record 17 of this day, and no other record of the day is
    // expected to share it.
    EXPECT_EQ(run(q).size(), 1u);
    zoLogDbQueryDestruct(q);
    zoLogDbQueryReadEnvironment();
    // Comparing with the flag covers both modes: with indexes on the message must appear, with
    // indexes off it must be absent.
    EXPECT_EQ(capture.contains("Stepping into chunk 0"), logDbIndexingConfigured != 0);
    // The index leaves the other records of the day unread.
    EXPECT_EQ(capture.contains("Afterindexing (whole)"), logDbIndexingConfigured != 0);
}

TEST_F(LogDbOracle, ValidationCatchesAnIndexThatLeavesAMatchOut)
{
    zoLogDbQueryReadEnvironment();
    if (!logDbIndexingConfigured) {
        GTEST_SKIP() << "indexes switched off";
    }
    // Day 2's records under day 1's index: the index now lies about them.
    systest::TempDir other;
    namespace fs = std::filesystem;
    // The records stay those of 20261102 while every .index file is replaced by the one from
    // 20261101, so port lookups answer for the wrong records.
    const std::string from = store->dir / "20261101", to = other / "20261102";
    fs::copy(store->dir / "20261102", to, fs::copy_options::recursive);
    for (const auto &e : fs::directory_iterator(from)) {
        if (e.path().extension() == ".index") {
            fs::copy_file(e.path(), to + "/" + e.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        }
    }
    {
        // The foreign master index has its day number at offset 12 rewritten to 20261102, so that
        // it carries the day it now lies under. Opening with in and out keeps the rest of the
        // file, and the block closes the stream before the database is opened.
        std::fstream f(to + "/masterChunk.index", std::ios::in | std::ios::out | std::ios::binary);
        const uint32_t day = 20261102;
        f.seekp(12);
        f.write(reinterpret_cast<const char *>(&day), 4);
    }
    ZoLogDb *db = zoLogDbConstruct(other.path().c_str());
    ASSERT_NE(db, nullptr);
    const std::string req = fill("(req :direction (forward) :numberToReturn (all) :startDay (0)"
                                 " :startRecordNum (0) :queryFilter (f" +
                                 filters("@dport in {DPORT} {DPORT}") + "))");
    const int saved = logDbIndexValidationConfigured;
    // The same query runs twice over the same files; the validation flag is what differs. A new
    // query is built for each run.
    for (int validate : {0, 1}) {
        logDbIndexValidationConfigured = validate;
        ZoSet *set = zoSetFromBuf(req.c_str(), 0, 0, 0, nullptr);
        ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, ZO_LOGDB_QUERY_TYPE_LIST, 0, 0, 0, store->columns);
        zoSetDestruct(set);
        ASSERT_NE(q, nullptr);
        LevelScope level(logDbLinkSupport_level, 2);
        TraceCapture capture;
        Hits hits;
        auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
            static_cast<Hits *>(user)->emplace_back(log->dayId, log->recordId);
            return 1;
        };
        const int rc = zoLogDbDoQueryWithCallback(db, q, fn, &hits);
        zoLogDbQueryDestruct(q);
        if (validate) {
            // With validation the contradiction between index and records must fail the whole
            // query, not just add a trace line.
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(capture.contains("INDEX MATCH ERROR"));
        } else {
            // Without validation the lying index hides the match.
            EXPECT_EQ(rc, 0);
            // Record 17 of 20261102 is where DPORT was picked, so it is a known match.
            EXPECT_EQ(std::count(hits.begin(), hits.end(), Hit{20261102, 17}), 0);
        }
    }
    logDbIndexValidationConfigured = saved;
    zoLogDbDestruct(db);
}

// Overwrites four bytes in place, in host order. The in and out flags together keep the file from
// being truncated, and the stream closes on return, so a database opened afterwards sees the
// change.
void patch32(const std::string &path, std::streamoff at, uint32_t value)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char *>(&value), 4);
}

// A record the indexed walk cannot fetch ends the query, a bad one is
// skipped, and a first chunk that cannot be loaded leaves the day to the
// direct scan; each walk says which it met in its own words.
TEST_F(LogDbOracle, FetchAndChunkFailuresAreNamedByTheirWalk)
{
    zoLogDbQueryReadEnvironment();
    if (!logDbIndexingConfigured) {
        GTEST_SKIP() << "indexes switched off";
    }
    namespace fs = std::filesystem;
    constexpr ZoDayId kDay = 20261102; // indexed whole, in one chunk
    const std::string logs = store->dir / "20261102/logs.0";
    // A record with a var block (so its var file number is read) and its
    // destination port, which the index finds it by.
    uint32_t id = 0;
    std::string dport;
    {
        std::ifstream in(logs, std::ios::binary);
        // Reads the raw file instead of the database: a 12-byte header, then records of 100 bytes,
        // so record 17 starts at 12 + 1700 = 1712. The loop stops at the first suitable record.
        for (uint32_t r = 0; r < kPerDay && dport.empty(); r++) {
            uint8_t rec[100];
            in.seekg(12 + 100 * std::streamoff{r});
            in.read(reinterpret_cast<char *>(rec), sizeof rec);
            if ((w16(rec + 50) | w16(rec + 70)) != 0) {
                id = r;
                // The core data starts 4 bytes into the stored record, and the destination port is
                // at 22 within it, the same field insertRow reads.
                dport = std::to_string(w16(rec + 4 + 22));
            }
        }
    }
    ASSERT_FALSE(dport.empty());
    const std::string day = std::to_string(kDay), rec = std::to_string(id);
    const std::string n = std::to_string(kPerDay);
    enum Damage { VarFileNum, ComboOffset, ChunkNumber };
    const struct {
        const char *name;
        bool backward;
        Damage damage;
        int rc;
        // The exact trace text, which also tells the forward walk from the backward one; it is
        // built from the record found above.
        std::string text;
    } cases[] = {
        {"forward, record unreadable", false, VarFileNum, -1,
         "FR getLog(" + day + ", " + rec + ") failed, numlogs:" + n + "\n"},
        {"forward, bad record", false, ComboOffset, 0,
         "FR getLog(" + day + ", " + rec + ") bad log, numlogs:" + n + "\n"},
        {"backward, record unreadable", true, VarFileNum, -1,
         "RR getLog(" + day + ", " + rec + ") failed numLogs" + n + "\n"},
        {"backward, bad record", true, ComboOffset, 0,
         "RR getLog(" + day + ", " + rec + ") bad log numLogs" + n + "\n"},
        {"forward, first chunk unreadable", false, ChunkNumber, 0,
         "Chunk setup failed, fallback to direct scan\n"},
        {"backward, first chunk unreadable", true, ChunkNumber, 0, "Failed(R) to setup chunk 0\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so faults do not add up and the shared store stays
        // intact.
        systest::TempDir copy;
        const std::string dir = copy / day;
        fs::copy(store->dir / day, dir, fs::copy_options::recursive);
        switch (c.damage) {
        case VarFileNum: { // 255 and up name no var file
            std::fstream f(dir + "/logs.0", std::ios::in | std::ios::out | std::ios::binary);
            const uint16_t bad = 300;
            // Two bytes are written here instead of calling patch32, whose four would also
            // overwrite the field at 50 that was used to choose the record.
            f.seekp(12 + 100 * std::streamoff{id} + 48);
            f.write(reinterpret_cast<const char *>(&bad), 2);
            break;
        }
        case ComboOffset: // past the end of comboStrings
            patch32(dir + "/logs.0", 12 + 100 * std::streamoff{id} + 72, 1u << 20);
            break;
        case ChunkNumber: // chunk 0's descriptor names another chunk
            patch32(dir + "/masterChunk.index", 36 + 4, 7);
            break;
        }
        ZoLogDb *db = zoLogDbConstruct(copy.path().c_str());
        ASSERT_NE(db, nullptr);
        // A backward walk starts at the day's last record, 399, and stops at 0, so both directions
        // cover the same 400 records.
        const std::string req =
            std::string("(req :direction (") + (c.backward ? "backward" : "forward") +
            ") :numberToReturn (all) :startDay (" + day + ") :startRecordNum (" +
            (c.backward ? "399" : "0") + ") :stopDay (" + day + ") :stopRecordNum (" +
            (c.backward ? "0" : "399") + ") :queryFilter (f" +
            filters("@dport in " + dport + " " + dport) + "))";
        ZoSet *set = zoSetFromBuf(req.c_str(), 0, 0, 0, nullptr);
        ASSERT_NE(set, nullptr);
        ZoLogDbQuery *q =
            zoLogDbQueryConstructFromSet(set, ZO_LOGDB_QUERY_TYPE_LIST, 0, 0, 0, store->columns);
        zoSetDestruct(set);
        ASSERT_NE(q, nullptr);
        Hits hits;
        auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *log, void *user) {
            static_cast<Hits *>(user)->emplace_back(log->dayId, log->recordId);
            return 1;
        };
        // Declared outside the block so that it outlives the raised trace level and the capture,
        // which end before the query and database are released.
        int rc = 0;
        {
            LevelScope level(logDbLinkSupport_level, 5);
            TraceCapture capture;
            rc = zoLogDbDoQueryWithCallback(db, q, fn, &hits);
            EXPECT_TRUE(capture.contains(c.text)) << c.text;
        }
        zoLogDbQueryDestruct(q);
        zoLogDbDestruct(db);
        EXPECT_EQ(rc, c.rc);
        const Hit damaged{kDay, id};
        // The expected list comes from the SQL table, which was filled from the undamaged files.
        const Hits want = store->sql.hits("SELECT day, rec FROM logs WHERE day = " + day +
                                          " AND dport = " + dport + " ORDER BY rec" +
                                          (c.backward ? " DESC" : ""));
        if (c.damage == ChunkNumber) {
            // The direct scan finds what the index would have.
            EXPECT_EQ(hits, want) << differences(hits, want);
        } else {
            // Either way the damaged record must not be delivered. The rest of the list is not
            // compared, because an unreadable record ends the query early while a bad one is just
            // passed over.
            EXPECT_EQ(std::count(hits.begin(), hits.end(), damaged), 0);
        }
    }
}

// Start and stop are both inclusive, so a window from record 0 to record 0 must still return that
// record. The test stores a day of its own with a single record to make this the whole range.
TEST_F(LogDbOracle, ForwardZeroToZeroOnADayWithOneIndexedRecord)
{
    LevelScope quiet(logDbLinkSupport_level, 1);
    systest::TempDir dir;
    BvLogDbDay *day = nullptr;
    ASSERT_EQ(bvLogDbSetupAppendBufferedAt(dir.path().c_str(), 20261201, &day), 0);
    BvLogGenerator gen(11);
    BvLogGenRecord r;
    ASSERT_TRUE(gen.next(r));
    BvLogDbLog log{};
    ASSERT_EQ(bvLogDecode(r.data(), r.length, &log.log), 1);
    log.dayId = 20261201;
    log.timeReceived = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(20261201)) + 60;
    log.comment = "";
    // The port is taken from the decoded record before it is stored, so the filter is certain to
    // name the one record in the day.
    uint16_t port = 0;
    memcpy(&port, log.log.coreData->bytes + 22, 2);
    ASSERT_EQ(bvLogDbDayAppendLogBuffered(day, &log), 0);
    ASSERT_EQ(bvLogDbDayAppendFlush(day), 0);
    ASSERT_EQ(bvLogDbShutdownAppendBuffered(day), 0);
    ZoLogDb *db = zoLogDbConstruct(dir.path().c_str());
    uint32_t indexed = 0;
    ASSERT_EQ(zoLogDbIndexerIndexDay(db, 20261201, 0xFFFFFFFF, &indexed), 0);
    EXPECT_EQ(indexed, 1u);
    const std::string p = std::to_string(port);
    const std::string req = "(req :direction (forward) :numberToReturn (all) :startDay (20261201)"
                            " :startRecordNum (0) :stopDay (20261201) :stopRecordNum (0) :queryFilter (f" +
                            filters("@dport in " + p + " " + p) + "))";
    ZoSet *set = zoSetFromBuf(req.c_str(), 0, 0, 0, nullptr);
    // The column table of the shared store is reused; it is independent of the separate database
    // opened here.
    ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, ZO_LOGDB_QUERY_TYPE_LIST, 0, 0, 0, store->columns);
    zoSetDestruct(set);
    ASSERT_NE(q, nullptr);
    Hits hits;
    auto fn = [](BvLogDbQueryHolder *, BvLogDbLog *l, void *user) {
        static_cast<Hits *>(user)->emplace_back(l->dayId, l->recordId);
        return 1;
    };
    EXPECT_EQ(zoLogDbDoQueryWithCallback(db, q, fn, &hits), 0);
    EXPECT_EQ(hits, (Hits{{20261201, 0}}));
    zoLogDbQueryDestruct(q);
    zoLogDbDestruct(db);
}

} // namespace
