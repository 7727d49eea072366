// Chunked device logs: reassembly of a message sent in chunks, the refusals
// of malformed or out-of-order chunks, and the bounds on unfinished messages.
#include "logrecorder/kxp_log_chunks.h"

#include "logrecorder/log_recorder_test_util.h"

namespace {

using namespace rectest;

std::vector<uint8_t> chunk(uint32_t messageId, uint32_t msgLen, uint32_t totalSize, uint32_t byteOffset,
                           const uint8_t *data, size_t dataLen)
{
    std::vector<uint8_t> out;
    be32(out, messageId);
    be32(out, msgLen);
    be32(out, 77); // correlId
    be32(out, totalSize);
    be32(out, byteOffset);
    out.insert(out.end(), data, data + dataLen);
    return out;
}

// A 1,000-byte batch of 17 records of family 5, domain 9, deviceDomainVer2 5.
std::vector<uint8_t> thousandBytes()
{
    std::vector<std::vector<uint8_t>> records;
    for (uint32_t i = 0; i < 17; i++) {
        auto r = record({.seq = 100 + i, .domainId = 9, .deviceId = 55, .family = 5});
        r[4] = 5;
        if (i == 16) {
            r.resize(r.size() + 44, 0);
        }
        records.push_back(r);
    }
    auto b = batch(records);
    EXPECT_EQ(b.size(), 1000u);
    return b;
}

class KxpChunks : public Recorder {
protected:
    int feed(const std::vector<uint8_t> &c, const LogRecorderSource &src = {3, 7})
    {
        std::vector<uint8_t> copy = c;
        return devDaemonLogMsgHandler(recorder_, LOG_RECORDER_DB_CHUNK, &src, copy.data(),
                                      copy.data() + copy.size());
    }
    uint32_t pending() const { return zoHashNumElements(logRecorderTables.kxpLogMsgHash); }
};

TEST_F(KxpChunks, ThreeChunksRecordEveryRecordWithTheSourceIdentity)
{
    const auto m = thousandBytes();
    EXPECT_EQ(feed(chunk(1, 400, 1000, 0, m.data(), 400)), ZO_SUCCESS);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(feed(chunk(1, 400, 1000, 400, m.data() + 400, 400)), ZO_SUCCESS);
    EXPECT_EQ(received(), 0u);
    EXPECT_EQ(feed(chunk(1, 200, 1000, 800, m.data() + 800, 200)), ZO_SUCCESS);
    EXPECT_EQ(pending(), 0u);
    const auto s = stored();
    ASSERT_EQ(s.size(), 17u);
    for (uint32_t i = 0; i < s.size(); i++) {
        EXPECT_EQ(s[i].u32(BV_LOG_OFF_TIME_GENERATED), 100 + i);
        EXPECT_EQ(s[i].field(BV_LOG_DEVICE_FAMILY_ENUM), 2u);
        EXPECT_EQ(s[i].field(BV_LOG_DEVICE_DOMAIN_ID), 3u);
        EXPECT_EQ(s[i].u16(BV_LOG_OFF_DEVICE_RECORD_ID), 7u);
        EXPECT_EQ(s[i].field(BV_LOG_DEVICE_DOMAIN_VER2), 0u);
    }
    // A message in one chunk is recorded at once, without the hash.
    EXPECT_EQ(feed(chunk(2, 1000, 1000, 0, m.data(), 1000)), ZO_SUCCESS);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(received(), 34u);
}

TEST_F(KxpChunks, RefusedChunks)
{
    const auto m = thousandBytes();
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> before; // fed first, each accepted
        std::vector<uint8_t> bad;
        uint32_t pendingAfter;
    };
    auto first = chunk(5, 400, 1000, 0, m.data(), 400);
    auto second = chunk(5, 400, 1000, 400, m.data() + 400, 400);
    auto hdrOnlyLong = chunk(5, 400, 1000, 0, m.data(), 399);
    const Case cases[] = {
        {"offset 400 twice", {first, second}, second, 0},
        {"offset 400 without a first chunk", {}, second, 0},
        {"totalSize 1002", {}, chunk(5, 400, 1002, 0, m.data(), 400), 0},
        {"msgLen 0", {}, chunk(5, 0, 1000, 0, m.data(), 0), 0},
        {"msgLen beyond the item", {}, hdrOnlyLong, 0},
        {"totalSize 0xFFFFFFFC", {}, chunk(5, 400, 0xFFFFFFFC, 0, m.data(), 400), 0},
        {"totalSize above the cap", {}, chunk(5, 400, KXP_MAX_TOTAL_SIZE + 4, 0, m.data(), 400), 0},
        {"past totalSize", {first}, chunk(5, 400, 1000, 800, m.data(), 400), 1},
        {"other totalSize", {first}, chunk(5, 400, 2000, 400, m.data(), 400), 0},
        {"header cut", {}, std::vector<uint8_t>(19, 0), 0},
    };
    for (const auto &c : cases) {
        for (const auto &b : c.before) {
            ASSERT_EQ(feed(b), ZO_SUCCESS) << c.name;
        }
        EXPECT_EQ(feed(c.bad), ZO_FAILURE) << c.name;
        EXPECT_EQ(pending(), c.pendingAfter) << c.name;
        kxpLogMsgHashExpire(logRecorderTables.kxpLogMsgHash, 0xFFFFFFF0);
        ASSERT_EQ(pending(), 0u);
    }
    EXPECT_EQ(received(), 0u);
    auto c = first;
    EXPECT_EQ(devDaemonKxpLogMsgHandler(recorder_, nullptr, c.data(), c.data() + c.size()), ZO_FAILURE);
}

// A new first chunk replaces an unfinished message; the restarted message
// completes on its own chunks.
TEST_F(KxpChunks, NewFirstChunkRestartsTheMessage)
{
    const auto m = thousandBytes();
    std::vector<uint8_t> junk(400, 0xEE);
    ASSERT_EQ(feed(chunk(9, 400, 1000, 0, junk.data(), 400)), ZO_SUCCESS);
    ASSERT_EQ(feed(chunk(9, 400, 1000, 400, junk.data(), 400)), ZO_SUCCESS);
    ASSERT_EQ(feed(chunk(9, 400, 1000, 0, m.data(), 400)), ZO_SUCCESS);
    EXPECT_EQ(pending(), 1u);
    ASSERT_EQ(feed(chunk(9, 400, 1000, 400, m.data() + 400, 400)), ZO_SUCCESS);
    ASSERT_EQ(feed(chunk(9, 200, 1000, 800, m.data() + 800, 200)), ZO_SUCCESS);
    EXPECT_EQ(received(), 17u);
    // The same message id of another device is another message.
    ASSERT_EQ(feed(chunk(9, 400, 1000, 0, m.data(), 400), {3, 8}), ZO_SUCCESS);
    EXPECT_EQ(feed(chunk(9, 400, 1000, 400, m.data() + 400, 400), {4, 7}), ZO_FAILURE);
    EXPECT_EQ(pending(), 1u);
}

TEST_F(KxpChunks, UnfinishedMessagesAreBoundedAndExpire)
{
    const auto m = thousandBytes();
    for (uint32_t id = 0; id < KXP_MAX_PENDING_PER_DEVICE; id++) {
        fakeNow = kNoon + id;
        ASSERT_EQ(feed(chunk(id, 400, 1000, 0, m.data(), 400)), ZO_SUCCESS);
    }
    EXPECT_EQ(pending(), KXP_MAX_PENDING_PER_DEVICE);
    ASSERT_EQ(feed(chunk(100, 400, 1000, 0, m.data(), 400)), ZO_SUCCESS);
    EXPECT_EQ(pending(), KXP_MAX_PENDING_PER_DEVICE);
    // The oldest (id 0) went; id 1 is still there.
    EXPECT_EQ(feed(chunk(0, 400, 1000, 400, m.data() + 400, 400)), ZO_FAILURE);
    EXPECT_EQ(feed(chunk(1, 400, 1000, 400, m.data() + 400, 400)), ZO_SUCCESS);
    // Another device has its own allowance.
    ASSERT_EQ(feed(chunk(0, 400, 1000, 0, m.data(), 400), {3, 8}), ZO_SUCCESS);
    EXPECT_EQ(pending(), KXP_MAX_PENDING_PER_DEVICE + 1);
    // Under the injected clock, every message idle for the time-out expires
    // with the next chunk: ids 2 to 14; the messages that last had a chunk
    // at the loop's final second stay a moment longer.
    fakeNow = kNoon + KXP_MAX_PENDING_PER_DEVICE - 1 + KXP_PENDING_TIMEOUT_SECS - 1;
    ASSERT_EQ(feed(chunk(200, 400, 1000, 0, m.data(), 400), {5, 5}), ZO_SUCCESS);
    EXPECT_EQ(pending(), 5u); // ids 1, 15 and 100, device 3.8 and the new one
    fakeNow = kNoon + 10 * KXP_PENDING_TIMEOUT_SECS;
    ASSERT_EQ(feed(chunk(300, 400, 1000, 0, m.data(), 400), {5, 5}), ZO_SUCCESS);
    EXPECT_EQ(pending(), 1u);
}

// All devices together: the unfinished messages' buffers stay within their
// byte bound. One device filling it gives up its oldest messages, down to
// its share, when another device starts one; the bytes come back as
// messages expire.
TEST_F(KxpChunks, UnfinishedBytesAreBoundedOverAllDevices)
{
    const auto m = thousandBytes();
    const size_t each = size_t{KXP_MAX_TOTAL_SIZE} + 4;
    const uint32_t fit = static_cast<uint32_t>(KXP_MAX_PENDING_BYTES / each);
    ASSERT_LT(fit, uint32_t{KXP_MAX_PENDING_PER_DEVICE}); // one device could reach the bound
    ASSERT_EQ(kxpLogPendingBytes(), 0u);
    for (uint32_t id = 0; id < fit; id++) {
        fakeNow = kNoon + id;
        ASSERT_EQ(feed(chunk(id, 400, KXP_MAX_TOTAL_SIZE, 0, m.data(), 400)), ZO_SUCCESS) << id;
    }
    EXPECT_EQ(kxpLogPendingBytes(), fit * each);
    // Device 3.8's large message: 3.7 keeps no more than half the bound.
    fakeNow = kNoon + fit;
    EXPECT_EQ(feed(chunk(fit, 400, KXP_MAX_TOTAL_SIZE, 0, m.data(), 400), {3, 8}), ZO_SUCCESS);
    const uint32_t kept = static_cast<uint32_t>(KXP_MAX_PENDING_BYTES / 2 / each);
    EXPECT_EQ(pending(), kept + 1);
    EXPECT_LE(kxpLogPendingBytes(), KXP_MAX_PENDING_BYTES);
    // The oldest went, the newest are still there.
    EXPECT_EQ(feed(chunk(0, 400, KXP_MAX_TOTAL_SIZE, 400, m.data(), 400)), ZO_FAILURE);
    EXPECT_EQ(feed(chunk(fit - 1, 400, KXP_MAX_TOTAL_SIZE, 400, m.data(), 400)), ZO_SUCCESS);
    // What fits is taken, from any device, and completes.
    ASSERT_EQ(feed(chunk(0, 400, 1000, 0, m.data(), 400), {3, 9}), ZO_SUCCESS);
    ASSERT_EQ(feed(chunk(0, 600, 1000, 400, m.data() + 400, 600), {3, 9}), ZO_SUCCESS);
    EXPECT_EQ(received(), 17u);
    fakeNow = kNoon + 10 * KXP_PENDING_TIMEOUT_SECS;
    EXPECT_EQ(kxpLogMsgHashExpire(logRecorderTables.kxpLogMsgHash, fakeNow), kept + 1);
    EXPECT_EQ(kxpLogPendingBytes(), 0u);
}

// One device keeps its sixteen messages alive and fills the bound to within
// a few hundred bytes: another device's message still goes through whole,
// and the bound is never passed.
TEST_F(KxpChunks, OneDeviceCannotTakeAllTheRoom)
{
    const auto m = thousandBytes();
    const size_t each = size_t{KXP_MAX_TOTAL_SIZE} + 4;
    const uint32_t full = KXP_MAX_PENDING_PER_DEVICE - 1;
    for (uint32_t id = 0; id < full; id++) {
        fakeNow = kNoon + id;
        ASSERT_EQ(feed(chunk(id, 4, KXP_MAX_TOTAL_SIZE, 0, m.data(), 4)), ZO_SUCCESS) << id;
    }
    const size_t room = KXP_MAX_PENDING_BYTES - full * each;
    const auto last = static_cast<uint32_t>(room - 500 - 4) & ~3u;
    ASSERT_EQ(feed(chunk(full, 4, last, 0, m.data(), 4)), ZO_SUCCESS);
    ASSERT_GT(kxpLogPendingBytes() + 1004, KXP_MAX_PENDING_BYTES);
    // Every message kept alive with 4-byte chunks.
    for (uint32_t id = 0; id <= full; id++) {
        ASSERT_EQ(feed(chunk(id, 4, id == full ? last : KXP_MAX_TOTAL_SIZE, 4, m.data() + 4, 4)), ZO_SUCCESS) << id;
    }

    ASSERT_EQ(feed(chunk(5, 400, 1000, 0, m.data(), 400), {3, 8}), ZO_SUCCESS);
    EXPECT_LE(kxpLogPendingBytes(), KXP_MAX_PENDING_BYTES);
    ASSERT_EQ(feed(chunk(5, 400, 1000, 400, m.data() + 400, 400), {3, 8}), ZO_SUCCESS);
    ASSERT_EQ(feed(chunk(5, 200, 1000, 800, m.data() + 800, 200), {3, 8}), ZO_SUCCESS);
    EXPECT_EQ(received(), 17u);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 17u);
    for (uint32_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].u32(BV_LOG_OFF_TIME_GENERATED), 100 + i);
        EXPECT_EQ(rows[i].u16(BV_LOG_OFF_DEVICE_RECORD_ID), 8u);
    }
    // The busy device keeps its newest messages, within half the bound.
    EXPECT_EQ(feed(chunk(full, 4, last, 8, m.data() + 8, 4)), ZO_SUCCESS);
    EXPECT_LE(kxpLogPendingBytes(), KXP_MAX_PENDING_BYTES / 2);
    EXPECT_GT(pending(), 0u);
}

} // namespace
