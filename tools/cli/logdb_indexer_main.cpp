// kvx-logdb-indexer LOGDIR DAYID [LIMIT]: indexes a stored day the way the
// suite's log walker does, for tests, benchmarks and hand checks.
#include <cstdio>
#include <cstdlib>

#include "logdb/zo_log_db.h"
#include "tools/zo_log_db_indexer.h"

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s LOGDIR DAYID [LIMIT]\n", argv[0]);
        return 2;
    }
    char *end = nullptr;
    const unsigned long day = strtoul(argv[2], &end, 10);
    if (*end != '\0' || day == 0 || day > 0xFFFFFFFFul) {
        fprintf(stderr, "bad day id '%s'\n", argv[2]);
        return 2;
    }
    unsigned long limit = 0xFFFFFFFFul;
    if (argc == 4) {
        limit = strtoul(argv[3], &end, 10);
        if (*end != '\0' || limit > 0xFFFFFFFFul) {
            fprintf(stderr, "bad limit '%s'\n", argv[3]);
            return 2;
        }
    }
    ZoLogDb *db = zoLogDbConstruct(argv[1]);
    if (db == nullptr) {
        fprintf(stderr, "no log directory '%s'\n", argv[1]);
        return 1;
    }
    uint32_t indexed = 0;
    const int rc = zoLogDbIndexerIndexDay(db, static_cast<uint32_t>(day),
                                          static_cast<uint32_t>(limit), &indexed);
    zoLogDbDestruct(db);
    if (rc != 0) {
        fprintf(stderr, "indexing day %lu failed\n", day);
        return 1;
    }
    printf("%u records indexed\n", indexed);
    return 0;
}
