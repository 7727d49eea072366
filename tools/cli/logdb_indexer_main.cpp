// kvx-logdb-indexer LOGDIR DAYID [LIMIT]: indexes a stored day the way the
// suite's log walker does, for tests, benchmarks and hand checks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/sys/zo_time.h"
#include "logdb/zo_log_db.h"
#include "tools/cli/cli_args.h"
#include "tools/zo_log_db_indexer.h"

namespace {

// The stream follows the reason for printing: stdout for requested help, stderr for refused
// arguments.
void usage(FILE *out, const char *name)
{
    fprintf(out,
            "usage: %s LOGDIR DAYID [LIMIT]\n"
            "  Builds the field indexes of one stored day, as the suite's log walker\n"
            "  does, and prints how many records it indexed.\n"
            "  LOGDIR  the log database's directory, <base>/var/logs for a server: one\n"
            "          folder per day named by its DAYID (LOGDIR/20261215/ holds numLogs,\n"
            "          logs.N, varData.N, comboStrings and the day's index files)\n"
            "  DAYID   the day as yyyymmdd, for example 20261215\n"
            "  LIMIT   index only the records numbered below LIMIT (default: all)\n"
            "Status: 0 indexed, 1 no such directory or day, 2 bad arguments.\n",
            name);
}

// Eight digits naming a real calendar day.
bool parseDayId(const char *text, unsigned long *day)
{
    // The length test refuses short forms such as 2026121 and zero-padded longer ones, which a
    // number check alone would let through.
    if (strlen(text) != 8 || !cliargs::parseUnsigned(text, 10, 99991231ul, day)) {
        return false;
    }
    // Decimal places split the number: 20261215 gives year 2026, month 12 and day 15. The day's
    // upper bound comes from the month's length in that year, so 20260229 is refused while
    // 20280229 passes.
    const int year = static_cast<int>(*day / 10000);
    const int month = static_cast<int>(*day / 100 % 100);
    const int dayOfMonth = static_cast<int>(*day % 100);
    return year >= 1970 && dayOfMonth >= 1 && dayOfMonth <= zoDayGetDaysInMonth(year, month);
}

} // namespace

int main(int argc, char **argv)
{
    if (cliargs::asksForHelp(argc, argv)) {
        usage(stdout, argv[0]);
        return 0;
    }
    unsigned long day = 0;
    // The default is the largest 32-bit value, so without LIMIT each record number below it is
    // indexed.
    unsigned long limit = 0xFFFFFFFFul;
    // An empty LOGDIR is refused here as a bad argument (status 2), before the database is opened;
    // a directory that cannot be opened gives status 1.
    if (argc < 3 || argc > 4 || argv[1][0] == '\0' || !parseDayId(argv[2], &day) ||
        (argc == 4 && !cliargs::parseUnsigned(argv[3], 10, 0xFFFFFFFFul, &limit))) {
        usage(stderr, argv[0]);
        return cliargs::STATUS_USAGE;
    }
    ZoLogDb *db = zoLogDbConstruct(argv[1]);
    if (db == nullptr) {
        fprintf(stderr, "no log directory '%s'\n", argv[1]);
        return 1;
    }
    uint32_t indexed = 0;
    const int rc = zoLogDbIndexerIndexDay(db, static_cast<uint32_t>(day),
                                          static_cast<uint32_t>(limit), &indexed);
    // The database is released before rc is looked at, so the failure and success paths both free
    // it.
    zoLogDbDestruct(db);
    if (rc != 0) {
        fprintf(stderr, "indexing day %lu failed\n", day);
        return 1;
    }
    printf("%u records indexed\n", indexed);
    return 0;
}
