// A field index file as the log walker (or a damaged disk) left it: the
// bytes are attached as a day's index, every chunk the header announces is
// loaded and walked by key and by range cursor both ways, and an index
// operation tree (a key range, a key and an inversion) is bound to it.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logdb/zo_log_db_index.h"
#include "logdb/zo_log_db_ixop.h"

namespace
{

void walkChunk(ZoLogDbIndex *index)
{
    uint32_t len = 0;
    const uint8_t *key = nullptr;
    ZoLogDbExtCursor *cursor = nullptr;
    ZoLogDbIndexIterator *it = zoLogDbIndexFirst(index, &len, &key, &cursor);
    for (int keys = 0; it != nullptr && len != 0 && keys < 4096; keys++) {
        uint32_t a = 0, b = 0, sum = 0;
        if (cursor != nullptr) {
            while (extCursorGetRecordIdRange(cursor, &a, &b) != 0) {
                sum += a ^ b;
            }
            extCursorSetupReverse(cursor);
            extCursorRetreatRange(cursor, sum);
            while (extCursorGetRecordIdRangeReverse(cursor, &a, &b) != 0) {
            }
            // Looking the key up again must find a list as well.
            ZoLogDbExtCursor *again = zoLogDbIndexLookup(index, len, key);
            extCursorAdvanceRange(again, sum);
            extCursorDestruct(again);
        }
        extCursorDestruct(cursor);
        cursor = nullptr;
        zoLogDbIndexNext(it, &len, &key, &cursor);
    }
    extCursorDestruct(cursor);
    zoLogDbIndexIteratorDestruct(it);
    const uint16_t probe = 80;
    zoLogDbIndexIteratorDestruct(zoLogDbIndexNear(index, 2, &probe, &len, &key, &cursor));
    extCursorDestruct(cursor);
}

void runTree(const char *dir, uint32_t chunks, ZoLogDbIndex *index)
{
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    ZoLogDbIXOP *u = zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION);
    const uint16_t low = 0, high = 1024, key = 80;
    zoLogDbIXOPAddIndexRange(u, "srcPort", 2, &low, 2, &high);
    ZoLogDbIXOP *inv = zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_INVERSION);
    zoLogDbIXOPAddIndex(inv, "srcPort", 2, &key);
    top = zoLogDbIXOPoptimize(top);
    if (top != nullptr && zoLogDbIXOPBindDay(top, dir) == 0) {
        for (uint32_t n = 0; n < chunks; n++) {
            // The bounds the master would give: the chunk's own figures.
            ZoLogDbIndexChunkStats cs{};
            if (zoLogDbIndexLoadChunkN(index, n) == 0) {
                zoLogDbIndexGetChunkStats(index, &cs);
            }
            zoLogDbIndexReleaseChunk(index);
            if (zoLogDbIXOPBindChunk(top, n, cs.numRecords, cs.lowRecordId, cs.highRecordId) != 0) {
                continue;
            }
            uint32_t a = 0, b = 0;
            for (int i = 0; i < 100000 && zoLogDbIXOPGetRange(top, &a, &b) != 0; i++) {
                if (i == 3) {
                    zoLogDbIXOPAdvanceRange(top, b + 7);
                }
            }
        }
    }
    zoLogDbIXOPDestruct(top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string dir = fuzzScratchDir();
    if (!fuzzWriteFile(dir + "/srcPort.index", data, size)) {
        return 0;
    }
    ZoLogDbIndex *index = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_READ);
    if (zoLogDbAttachFile(index, "srcPort", dir.c_str(), ZO_LOGDB_INDEX_MODE_READ, 0) == 0) {
        ZoLogDbIndexStats st{};
        zoLogDbIndexGetStat(index, &st);
        const uint32_t chunks = st.numChunks < 64 ? st.numChunks : 64;
        for (uint32_t n = 0; n < chunks; n++) {
            if (zoLogDbIndexLoadChunkN(index, n) == 0) {
                walkChunk(index);
            }
            zoLogDbIndexReleaseChunk(index);
        }
        runTree(dir.c_str(), chunks, index);
    }
    zoLogDbIndexDestruct(index);
    return 0;
}
