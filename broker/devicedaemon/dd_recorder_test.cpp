/*
 * Checks the bytes of a connection-event record and who ends up owning a buffer with no recorder,
 * an accepting one and a refusing one. The fake recorder keeps its state in statics, which the
 * fixture resets before a test; the fixture also removes the sink afterwards, so that each test
 * starts without a recorder.
 */
#include "broker/devicedaemon/dd_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/memory.h"

namespace {

uint32_t le32(const uint8_t *p)
{
    // Without the cast a top byte of 0x80 or more would be shifted into the sign bit of an int.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A recorder that keeps what it is given, or refuses it.
struct Recorder {
    // The sink's entries are plain function pointers with no context argument, so the fake has to
    // keep its state in statics.
    static std::vector<std::string> &batches()
    {
        static std::vector<std::string> b;
        return b;
    }
    static bool &refuse()
    {
        static bool r = false;
        return r;
    }
    static int qrm(PlugBuff *b)
    {
        // Refusing leaves the buffer alone, since after -1 it still belongs to the caller.
        if (refuse()) {
            return -1;
        }
        // The bytes are copied out first, because accepting the buffer means freeing it here.
        batches().emplace_back(reinterpret_cast<const char *>(b->dataStart), plugBuffDataLength(b));
        bvDdFreeLogBuffer(b);
        return 0;
    }
};

class DdRecorder : public ::testing::Test {
protected:
    DdRecorder()
    {
        Recorder::batches().clear();
        Recorder::refuse() = false;
    }
    ~DdRecorder() override { bvDdSetRecorderSink(nullptr); }
};

// The record decoded from the log database's layout, written here from
// the layout table.
TEST_F(DdRecorder, ConnectionEventRecordLayout)
{
    for (bool restored : {false, true}) {
        uint8_t b[200];
        // Two arguments are too wide on purpose: device 0x10005 must come out as 5 in its 16-bit
        // field, and version 0x7FFFF as 0x3FFFF in its 18 bits.
        const size_t n = bvDdBuildConnectionEvent(b, sizeof(b), 0x5F000000, 3, 0x10005, 0x7FFFF, restored);
        const std::string text = restored ? "Connection to device is restored" : "Connection to device is lost";
        const size_t recordLen = 44 + 7 * 2 + 1 + text.size() + 1;
        ASSERT_EQ(n, 8 + recordLen);
        EXPECT_EQ(be32(b), 1u);
        EXPECT_EQ(be32(b + 4), recordLen);
        const uint8_t *r = b + 8;
        EXPECT_EQ(le32(r), 0x5F000000u);
        EXPECT_EQ(le32(r + 4), (3u << 18) | 0x3FFFFu);
        EXPECT_EQ(le32(r + 8) >> 28, 4u);
        EXPECT_EQ(le32(r + 8) & 0x0FFFFFFFu, restored ? 26u : 27u);
        EXPECT_EQ(le32(r + 24), 3u << 18);
        EXPECT_EQ(r[28] | r[29] << 8, 5);
        EXPECT_EQ(r[36] | r[37] << 8, 1);
        EXPECT_EQ(r[38], 255);
        EXPECT_EQ(r[42], 0x04);
        for (size_t i = 0; i < 44; i++) {
            // These are the core bytes the builder writes; the other bytes must keep the zero from
            // its memset, although b starts uninitialised.
            const bool set = i < 12 || (i >= 24 && i < 30) || (i >= 36 && i < 39) || i == 42;
            if (!set) {
                EXPECT_EQ(r[i], 0) << i;
            }
        }
        const uint8_t *s = r + 44;
        for (int i = 0; i < 7; i++, s += 2) {
            EXPECT_EQ(s[0], 1);
            EXPECT_EQ(s[1], 0);
        }
        EXPECT_EQ(s[0], text.size() + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s + 1)), text);
        // One byte less than the batch needs must give 0, not a shortened record.
        EXPECT_EQ(bvDdBuildConnectionEvent(b, n - 1, 0, 3, 5, 0, restored), 0u);
    }
}

TEST_F(DdRecorder, ReachesTheSinkOrIsFreed)
{
    // No recorder: the buffer goes (the leak checker would see it).
    EXPECT_EQ(bvDdQueueConnectionEvent(1, 2, 3, 4, false), 0);
    auto *item = static_cast<BvDdLogItem *>(bvCalloc(1, sizeof(BvDdLogItem)));
    item->data = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    ASSERT_TRUE(netPlugAllocBuff(item->data, 0, 16));
    EXPECT_EQ(bvDdDbLogDataEnQueue(item), 0);
    // This buffer has no storage of its own, so the drop path must also cope with a zeroed struct.
    auto *frag = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    EXPECT_EQ(bvDdHviSyslogDataEnQueue(1, 2, 3, frag), 0);
    EXPECT_EQ(bvDdDeleteHviDevParser(1, 2), 0);

    BvDdRecorderSink sink{};
    sink.qrmEnqueue = Recorder::qrm;
    bvDdSetRecorderSink(&sink);
    EXPECT_EQ(bvDdQueueConnectionEvent(1, 2, 3, 4, true), 0);
    ASSERT_EQ(Recorder::batches().size(), 1u);
    uint8_t want[200];
    const size_t n = bvDdBuildConnectionEvent(want, sizeof(want), 1, 2, 3, 4, true);
    EXPECT_EQ(Recorder::batches()[0], std::string(reinterpret_cast<char *>(want), n));
    // A refused buffer is dropped, not leaked.
    Recorder::refuse() = true;
    // The -1 comes from the fake and passes through the enqueue call; bvDdQueueConnectionEvent
    // frees the buffer before returning it.
    EXPECT_EQ(bvDdQueueConnectionEvent(1, 2, 3, 4, false), -1);
}

} // namespace
