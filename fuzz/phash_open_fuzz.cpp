// Persistent-hash files: arbitrary file contents opened read-only and
// read-write, then a lookup in every bucket (so every chain the header names
// is walked), an insert and a value reset. Kind and version are taken from
// the input so that most inputs pass the header check.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/containers/zo_persistent_hash.h"
#include "fuzz/fuzz_support.h"

namespace
{

// One key for each of the 4,096 buckets: 4-byte counters, little-endian,
// fill them all within the first few thousand.
const std::vector<std::string> &bucketKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k(ZO_PHASH_NUM_BUCKETS);
        unsigned filled = 0;
        for (uint32_t i = 0; filled < ZO_PHASH_NUM_BUCKETS && i < 0x1000000; i++) {
            const char bytes[4] = {static_cast<char>(i), static_cast<char>(i >> 8),
                                   static_cast<char>(i >> 16), static_cast<char>(i >> 24)};
            std::string key(bytes, 4);
            uint32_t b = zoPersistentHashFunc(key.data(), key.size()) & (ZO_PHASH_NUM_BUCKETS - 1);
            if (k[b].empty()) {
                k[b] = key;
                filled++;
            }
        }
        return k;
    }();
    return keys;
}

uint32_t be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void exercise(zoPersistentHash *t, bool writable)
{
    volatile uint8_t sink = 0;
    for (const std::string &key : bucketKeys()) {
        void *value = nullptr;
        uint32_t len = 0;
        if (zoPersistentHashFind(t, key.data(), key.size(), &value, &len) == 0) {
            // Every byte handed out must be readable.
            for (uint32_t i = 0; i < len; i++) {
                sink = sink ^ static_cast<uint8_t *>(value)[i];
            }
            if (writable && len > 0) {
                std::string same(static_cast<char *>(value), len);
                zoPersistentHashResetVal(t, key.data(), key.size(), same.data(), len);
            }
        }
    }
    (void)zoPersistentHashNumElements(t);
    if (writable) {
        zoPersistentHashInsert(t, "fuzz-key", 8, "fuzz-value", 10);
        void *value = nullptr;
        uint32_t len = 0;
        zoPersistentHashFind(t, "fuzz-key", 8, &value, &len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string path = fuzzScratchPath("phash");
    const uint32_t kind = size >= 4 ? be32(data) : 1;
    const uint32_t version = size >= 8 ? be32(data + 4) : 1;
    for (bool writable : {false, true}) {
        if (!fuzzWriteFile(path, data, size)) {
            return 0;
        }
        zoPersistentHash *t = nullptr;
        int status = writable ? zoPersistentHashConstruct(&t, path.c_str(), kind, version)
                              : zoReadOnlyPersistentHashConstruct(&t, path.c_str(), kind, version);
        if (status == ZO_PHASH_STATUS_NO_ERRORS) {
            exercise(t, writable);
            zoPersistentHashDestruct(t);
        }
    }
    return 0;
}
