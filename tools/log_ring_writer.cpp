#include "tools/log_ring_writer.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logdb/bv_log.h"

namespace {

// Same layout as the recorder's ring, written down again from the format.
constexpr uint32_t kSlots = 1024;
constexpr uint32_t kHeader = 20;
constexpr uint32_t kSlotLen = 68;
constexpr uint32_t kRecordLen = 62;
constexpr uint32_t kWriteCount = 0;
constexpr uint32_t kReadCount = 4;
constexpr uint32_t kGetIndex = 12;
constexpr uint32_t kPutIndex = 16;
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kFull = 1;
constexpr uint32_t kWriting = 2;
constexpr uint32_t kRingSize = kHeader + kSlots * kSlotLen;  // 69,652
constexpr unsigned kRingMode = 0660;

std::atomic_ref<uint32_t> word(uint8_t *p)
{
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(p));
}

uint64_t nowNs(void)
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

void logRingMakeRecord(uint8_t *out, uint32_t seq, uint32_t domainId, uint32_t deviceId)
{
    uint8_t *p = out;
    memset(p, 0, kRecordLen);
    bvLogStore32(p + BV_LOG_OFF_TIME_GENERATED, seq);
    bvLogStore32(p + BV_LOG_OFF_DEVICE_DOMAIN, (domainId & 0x3FFF) << 18);
    bvLogStore32(p + BV_LOG_OFF_CATEGORY, 0x10000001);
    bvLogStore32(p + BV_LOG_OFF_SRC_ADDR, 0x0A000001);
    bvLogStore32(p + BV_LOG_OFF_DST_ADDR, 0x0A000002);
    bvLogStore16(p + BV_LOG_OFF_DEVICE_RECORD_ID, static_cast<uint16_t>(deviceId));
    bvLogStore32(p + BV_LOG_OFF_FLAGS, 1u << 1); // family 1, rulebase 0
    // Seven empty strings, then a miscStr of nine characters: 44 + 7 + 11.
    uint8_t *s = p + BV_LOG_CORE_LEN + 7;
    s[0] = 10;
    for (int i = 0; i < 9; i++) {
        s[1 + i] = static_cast<uint8_t>('0' + (seq / 1) % 10);
        seq /= 10;
    }
    s[10] = 0;
}

uint8_t *logRingWriterAttach(key_t key, char *why, size_t whySize)
{
    char ignored[8];
    if (why == nullptr || whySize == 0) {
        why = ignored;
        whySize = sizeof(ignored);
    }
    const auto shown = static_cast<unsigned>(key);
    const int id = shmget(key, 0, 0);
    if (id < 0) {
        snprintf(why, whySize, "no ring under key %#x", shown);
        return nullptr;
    }
    // A full ring is written whatever the segment: only one of the ring's
    // size and mode, owned or made by this user (or by root, as a server
    // makes it), is taken for the ring.
    struct shmid_ds ds {};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        snprintf(why, whySize, "cannot inspect the segment under key %#x: %s", shown,
                 strerror(errno));
        return nullptr;
    }
    const uid_t me = geteuid();
    auto trusted = [me](uid_t u) { return u == me || u == 0; };
    if (ds.shm_segsz != kRingSize || (ds.shm_perm.mode & 0777) != kRingMode ||
        !(trusted(ds.shm_perm.uid) || trusted(ds.shm_perm.cuid))) {
        snprintf(why, whySize,
                 "the segment under key %#x is not the ring: size %lu, mode %o, owner %u, "
                 "creator %u (the ring: size %u, mode %o, owned or made by user %u or root)",
                 shown, static_cast<unsigned long>(ds.shm_segsz), ds.shm_perm.mode & 0777,
                 static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
                 kRingSize, kRingMode, static_cast<unsigned>(me));
        return nullptr;
    }
    void *a = shmat(id, nullptr, 0);
    if (a == reinterpret_cast<void *>(-1)) {
        snprintf(why, whySize, "cannot attach the ring under key %#x: %s", shown, strerror(errno));
        return nullptr;
    }
    return static_cast<uint8_t *>(a);
}

void logRingWriterDetach(uint8_t *ring)
{
    if (ring != nullptr) {
        shmdt(ring);
    }
}

void logRingWriterPutSlot(uint8_t *ring, uint32_t index, const uint8_t *record, uint32_t state)
{
    uint8_t *slot = ring + kHeader + (index % kSlots) * kSlotLen;
    word(slot).store(kWriting, std::memory_order_relaxed);
    memcpy(slot + 4, record, kRecordLen);
    word(slot).store(state, std::memory_order_release);
}

int32_t logRingWriterClaim(uint8_t *ring, uint32_t waitMs)
{
    auto putWord = word(ring + kPutIndex);
    // The reader's position, and since when it has stood there.
    uint64_t readerSeen = ~uint64_t{0};
    uint64_t still = nowNs();
    uint32_t passed = 0;
    for (;;) {
        const uint32_t put = putWord.load(std::memory_order_relaxed);
        auto state = word(ring + kHeader + (put % kSlots) * kSlotLen);
        uint32_t s = state.load(std::memory_order_acquire);
        if (s == kEmpty && state.compare_exchange_strong(s, kWriting, std::memory_order_acq_rel)) {
            // Moved on only from the index read: a writer that moved it
            // further meanwhile is never moved back.
            uint32_t expected = put;
            putWord.compare_exchange_strong(expected, (put % kSlots + 1) % kSlots,
                                            std::memory_order_relaxed);
            return static_cast<int32_t>(put % kSlots);
        }
        if (s == kEmpty) {
            continue; // another writer took it first
        }
        if (s != kFull) {
            // Another writer's, unfinished: it may be stopped for any time.
            // Step past it rather than wait for it (or for it to be given
            // back, which happens only once no writer is attached).
            uint32_t expected = put;
            putWord.compare_exchange_strong(expected, (put % kSlots + 1) % kSlots,
                                            std::memory_order_relaxed);
            if (++passed % kSlots != 0) {
                continue;
            }
            // A whole ring of unfinished slots: wait as on a full one.
        }
        // The ring is full here: wait for the reader, for as long as it moves.
        const uint64_t reader =
            static_cast<uint64_t>(word(ring + kGetIndex).load(std::memory_order_relaxed)) << 32 |
            word(ring + kReadCount).load(std::memory_order_relaxed);
        const uint64_t now = nowNs();
        if (reader != readerSeen) {
            readerSeen = reader;
            still = now;
        } else if (now - still > static_cast<uint64_t>(waitMs) * 1000000u) {
            return -1;
        }
        usleep(50);
    }
}

uint32_t logRingWriterRun(uint8_t *ring, uint32_t count, uint32_t firstSeq, uint32_t ratePerSec,
                          uint32_t waitMs)
{
    const uint64_t start = nowNs();
    uint8_t record[kRecordLen];
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (ratePerSec != 0) {
            const uint64_t due = start + static_cast<uint64_t>(i) * 1000000000u / ratePerSec;
            for (uint64_t now = nowNs(); now < due; now = nowNs()) {
                if (due - now > 200000) {
                    usleep(static_cast<useconds_t>((due - now) / 2000));
                }
            }
        }
        const int32_t slot = logRingWriterClaim(ring, waitMs);
        if (slot < 0) {
            return written;
        }
        logRingMakeRecord(record, firstSeq + i, 1, 1);
        logRingWriterPutSlot(ring, static_cast<uint32_t>(slot), record, kFull);
        word(ring + kWriteCount).fetch_add(1, std::memory_order_release);
        written++;
    }
    return written;
}
