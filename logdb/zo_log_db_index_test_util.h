// Test helpers for field index files: a reader written from the file layout
// alone (it shares no code with the library's reader), and a writer that
// turns an id-to-key model into a real file through the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_log_db_index.h"

namespace idxtest
{

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
// Stored key bytes -> its pairs, for one chunk.
using ChunkView = std::map<std::string, Pairs>;

// Walks a whole file as bytes. Fails the test on any layout invariant it
// finds broken.
struct LayoutReader {
    std::string bytes;

    explicit LayoutReader(const std::string &path) : bytes(systest::readFile(path)) {}

    uint32_t word(size_t off) const
    {
        EXPECT_LE(off + 4, bytes.size());
        if (off + 4 > bytes.size()) {
            return 0;
        }
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + off);
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    uint32_t headerWord(int i) const { return word(4 * static_cast<size_t>(i)); }
    uint32_t numChunks() const { return headerWord(8); }

    ChunkView chunk(uint32_t n) const
    {
        ChunkView view;
        const size_t slot = 44 + 8 * size_t{n};
        EXPECT_EQ(word(slot), n);
        const uint32_t s = word(slot + 4);
        EXPECT_EQ(word(s), s);
        EXPECT_EQ(word(s + 4), s + 40);
        EXPECT_EQ(word(s + 8), s + 40);
        EXPECT_EQ(word(s + 16), n);
        const uint32_t keys = word(s + 20);
        uint32_t next = s + 40 + 40 * keys;
        uint32_t records = 0;
        uint32_t ranges = 0;
        for (uint32_t k = 0; k < keys; k++) {
            const size_t e = s + 40 + 40 * size_t{k};
            const uint32_t list = word(e);
            EXPECT_EQ(list, next) << "lists follow each other";
            const uint32_t len = word(e + 4) & 0xFF;
            std::string key = bytes.substr(e + 8, len);
            EXPECT_EQ(word(list), list);
            const uint32_t n = word(list + 4);
            Pairs pairs;
            uint32_t count = 0;
            for (uint32_t j = 0; j < n; j++) {
                const uint32_t a = word(list + 20 + 8 * j);
                const uint32_t b = word(list + 24 + 8 * j);
                EXPECT_LE(a, b);
                if (!pairs.empty()) {
                    EXPECT_GT(a, pairs.back().second + 1) << "pairs never touch";
                }
                pairs.emplace_back(a, b);
                count += b - a + 1;
            }
            EXPECT_EQ(word(list + 8), count);
            if (!pairs.empty()) {
                EXPECT_EQ(word(list + 12), pairs.front().first);
                EXPECT_EQ(word(list + 16), pairs.back().second);
            }
            records += count;
            ranges += n;
            next = list + 20 + 8 * n;
            if (!view.empty()) {
                EXPECT_LT(view.rbegin()->first, key) << "keys ascend";
            }
            view[key] = pairs;
        }
        EXPECT_EQ(word(s + 12), next) << "chunk end";
        EXPECT_EQ(word(s + 32), records);
        EXPECT_EQ(word(s + 36), ranges);
        return view;
    }
};

// Model: record id -> key bytes as the caller gives them (host order).
using Model = std::vector<std::pair<uint32_t, std::string>>;

// Writes one chunk per model, in order; the ids of each must ascend.
inline void writeChunks(const std::string &dir, const char *field,
                        const std::vector<Model> &chunks)
{
    ZoLogDbIndex *w = zoLogDbIndexConstruct(ZO_LOGDB_INDEX_MODE_WRITE);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zoLogDbAttachFile(w, field, dir.c_str(), ZO_LOGDB_INDEX_MODE_WRITE, 0), 0);
    for (const Model &m : chunks) {
        ASSERT_EQ(zoLogDbIndexStartNewChunk(w), 0);
        for (const auto &[id, key] : m) {
            ASSERT_EQ(zoLogDbIndexAddKeyedRecordId(w, static_cast<uint32_t>(key.size()),
                                                   key.data(), id),
                      0);
        }
        uint32_t n = 0;
        ASSERT_EQ(zoLogDbIndexWriteChunk(w, &n), 0);
        ASSERT_EQ(zoLogDbIndexReleaseChunk(w), 0);
    }
    zoLogDbIndexDestruct(w);
}

inline std::string u16Key(uint16_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 2);
}

inline std::string u32Key(uint32_t v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

} // namespace idxtest
