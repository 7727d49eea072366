// The log recorder's ingest, on tmpfs (/dev/shm), printed as figures:
//
// 1. Records per second in qrm batches of 63 through the recorder (queue,
//    reader thread, decode, device and policy settling, append) beside the
//    day writer's bare append of the same records, in the same run, in
//    alternating rounds; the ratio recorder / bare is the cost of the
//    recording path. Goal: the recorder keeps at least half the bare
//    writer's rate.
// 2. Enqueue-to-append latency of single-record batches on an idle
//    recorder (p50, p99, max).
// 3. Ring hand-over: a writer process fills the shared-memory ring at 1k,
//    10k and 100k records/s; figures are the records/s the recorder took
//    and the slot-to-append latency (from the moment the writer's schedule
//    put a record into its slot to the moment it was appended, p50 and p99).
//    The reader walks past empty slots one per millisecond, so at low rates
//    a record written just behind the reader waits for the next lap.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/zo_thread.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_gen_test_util.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "logrecorder/log_ring.h"
#include "logrecorder/policy_repo.h"
#include "logrecorder/recorder_queues.h"
#include "mechs/set/set_text_reader.h"
#include "tools/log_ring_writer.h"

namespace {

constexpr uint32_t kPerBatch = 63;
constexpr uint32_t kBatches = 800;
constexpr uint32_t kRecords = kPerBatch * kBatches;

uint64_t nowNs(void)
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Every device asked about is known and has no tuples.
ZoSet *emptyAnswer(ZoSet *, void *)
{
    return zoSetFromBuf("(r :status (success) :response (resp))", 0, 0, 0, nullptr);
}

std::vector<BvLogGenRecord> &records()
{
    static std::vector<BvLogGenRecord> r = bvLogGenCorpus(kRecords, 7);
    return r;
}

void be32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 3; i >= 0; i--) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

PlugBuff *batchBuff(size_t first, uint32_t count)
{
    std::vector<uint8_t> bytes;
    be32(bytes, count);
    for (size_t i = first; i < first + count; i++) {
        const BvLogGenRecord &r = records()[i];
        be32(bytes, r.length);
        bytes.insert(bytes.end(), r.data(), r.data() + r.length);
    }
    auto *b = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    netPlugAllocBuff(b, 0, bytes.size());
    memcpy(b->dataStart, bytes.data(), bytes.size());
    b->dataEnd = b->dataStart + bytes.size();
    return b;
}

std::string freshDir(const char *name)
{
    const std::string dir = std::string("/dev/shm/kvx_recorder_bench_") + std::to_string(getpid()) + "/" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/var");
    return dir;
}

// The day writer alone: decode and append every record (copies, as the
// decoder writes into the buffer).
double bareAppend(void)
{
    const std::string dir = freshDir("bare");
    std::vector<std::vector<uint8_t>> copies;
    for (const auto &r : records()) {
        copies.emplace_back(r.data(), r.data() + r.length);
    }
    zoInitGlobalDayWriter();
    BvLogDbDay *day = nullptr;
    const uint64_t t0 = nowNs();
    if (bvLogDbSetupAppendBufferedAt(dir.c_str(), 20261215, &day) != 0) {
        return 0;
    }
    uint32_t n = 0;
    for (auto &c : copies) {
        BvLog l{};
        if (bvLogDecode(c.data(), static_cast<uint32_t>(c.size()), &l) != 1) {
            continue;
        }
        BvLogDbLog log{};
        log.dayId = 20261215;
        log.timeReceived = 1797336000;
        log.comment = "";
        log.log = l;
        bvLogDbDayAppendLogBuffered(day, &log);
        n++;
    }
    bvLogDbDayAppendFlush(day);
    bvLogDbShutdownAppendBuffered(day);
    const double secs = static_cast<double>(nowNs() - t0) / 1e9;
    std::filesystem::remove_all(dir);
    return n / secs;
}

struct Recorder {
    DDLogRecorder *r = nullptr;
    ZoThread *reader = nullptr;
    std::string dir;
    bool start(const char *name, key_t key)
    {
        dir = freshDir(name);
        logRecorderSetBaseDir(dir.c_str());
        logRecorderSetRingKey(key);
        logRecorderSetDbQuery(emptyAnswer, nullptr);
        if (logRecorderStartup() != ZO_SUCCESS) {
            return false;
        }
        r = DDLogRecorderConstruct(1, nullptr, 0);
        if (r == nullptr || logRecorderCreateQueues() == nullptr) {
            return false;
        }
        reader = logRecorderReaderThreadConstruct();
        return reader != nullptr;
    }
    uint32_t received() const { return logRecorderStatValue(&r->logsReceived); }
    void stop()
    {
        if (reader != nullptr) {
            zoThreadDestruct(reader);
        }
        logRecorderDestroyQueues();
        DDLogRecorderDestruct(r);
        logRecorderShutdown();
        std::filesystem::remove_all(dir);
    }
};

double throughRecorder(uint32_t *stored)
{
    Recorder rec;
    if (!rec.start("recorder", static_cast<key_t>(0x5B000000u | (getpid() & 0xFFFF)))) {
        return 0;
    }
    std::vector<PlugBuff *> batches;
    for (uint32_t b = 0; b < kBatches; b++) {
        batches.push_back(batchBuff(static_cast<size_t>(b) * kPerBatch, kPerBatch));
    }
    // The generator's records that the decoder skips are counted as
    // recorded without being stored; the rate counts what was recorded.
    const uint32_t before = rec.received();
    const uint64_t t0 = nowNs();
    for (PlugBuff *b : batches) {
        while (qrmLogDataEnQueue(b) != ZO_SUCCESS) {
            std::this_thread::yield();
        }
    }
    uint32_t last = before;
    uint64_t lastChange = nowNs();
    while (true) {
        const uint32_t got = rec.received();
        if (got != last) {
            last = got;
            lastChange = nowNs();
        } else if (nowNs() - lastChange > 200000000u) {
            break; // nothing more arrives
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double secs = static_cast<double>(lastChange - t0) / 1e9;
    *stored = last - before;
    rec.stop();
    return *stored / secs;
}

void latency(void)
{
    Recorder rec;
    if (!rec.start("latency", static_cast<key_t>(0x5C000000u | (getpid() & 0xFFFF)))) {
        return;
    }
    std::vector<double> us;
    for (uint32_t i = 0; i < 2000; i++) {
        // A plain 62-byte record: every one is stored.
        std::vector<uint8_t> bytes;
        be32(bytes, 1);
        be32(bytes, LOG_RING_RECORD_LEN);
        bytes.resize(bytes.size() + LOG_RING_RECORD_LEN);
        logRingMakeRecord(bytes.data() + 8, i, 1, 1);
        auto *b = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
        netPlugAllocBuff(b, 0, bytes.size());
        memcpy(b->dataStart, bytes.data(), bytes.size());
        b->dataEnd = b->dataStart + bytes.size();
        const uint32_t before = rec.received();
        const uint64_t t0 = nowNs();
        qrmLogDataEnQueue(b);
        while (rec.received() == before) {
            if (nowNs() - t0 > 1000000000u) {
                break;
            }
        }
        us.push_back(static_cast<double>(nowNs() - t0) / 1e3);
    }
    rec.stop();
    std::sort(us.begin(), us.end());
    printf("enqueue-to-append latency (2000 single-record batches): p50 %.1f us, p99 %.1f us, max %.1f us\n",
           us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

void ring(uint32_t rate)
{
    const auto key = static_cast<key_t>(0x5D000000u | ((getpid() & 0xFFFF) << 4) | (rate % 16));
    Recorder rec;
    if (!rec.start("ring", key)) {
        printf("ring at %u/s: no recorder\n", rate);
        return;
    }
    const uint32_t count = std::min<uint32_t>(rate * 2, 100000);
    const uint64_t start = nowNs() + 50000000u; // the writer starts then
    const pid_t pid = fork();
    if (pid == 0) {
        uint8_t *ringMem = logRingWriterAttach(key);
        while (nowNs() < start) {
        }
        _exit(ringMem != nullptr && logRingWriterRun(ringMem, count, 0, rate, 10000) == count ? 0 : 1);
    }
    // Record i is due in its slot at start + i / rate; it is appended when
    // the count first passes i.
    std::vector<double> latencyUs;
    latencyUs.reserve(count);
    const uint32_t base = rec.received();
    uint32_t seen = 0;
    uint64_t lastChange = nowNs();
    while (seen < count && nowNs() - lastChange < 3000000000u) {
        const uint32_t got = rec.received() - base;
        const uint64_t t = nowNs();
        while (seen < got && seen < count) {
            const uint64_t due = start + static_cast<uint64_t>(seen) * 1000000000u / rate;
            latencyUs.push_back(t > due ? static_cast<double>(t - due) / 1e3 : 0);
            seen++;
            lastChange = t;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    uint8_t *m = logRecorder_shared_stuff.load();
    const uint32_t taken = m != nullptr ? logRingWord(m, LOG_RING_OFF_READ_COUNT).load() : 0;
    if (seen < count) {
        kill(pid, SIGKILL); // a writer still waiting for a slot
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double secs = static_cast<double>(lastChange - start) / 1e9;
    rec.stop();
    std::sort(latencyUs.begin(), latencyUs.end());
    if (latencyUs.empty()) {
        printf("ring at %u/s: nothing taken\n", rate);
        return;
    }
    printf("ring at %6u/s: %u of %u records stored (%u taken from the ring, the rest lost to a full pf "
           "queue), %.0f records/s, slot-to-append p50 %.0f us, p99 %.0f us\n",
           rate, seen, count, taken, seen / secs, latencyUs[latencyUs.size() / 2],
           latencyUs[latencyUs.size() * 99 / 100]);
}

} // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    LevelScope quiet(logRecorderLinkSupport_level, 0);
    LevelScope quietDb(logDbLinkSupport_level, 0);
    if (globalProcessThreadListMutex == nullptr) {
        globalProcessThreadListMutex = zoMutexConstruct();
    }
    records();
    std::vector<double> ratios;
    for (int round = 0; round < 3; round++) {
        const double bare = bareAppend();
        uint32_t stored = 0;
        const double viaRecorder = throughRecorder(&stored);
        ratios.push_back(viaRecorder / bare);
        printf("round %d: bare append %.0f records/s, recorder (qrm batches of %u) %.0f records/s, ratio %.2f\n",
               round + 1, bare, kPerBatch, viaRecorder, viaRecorder / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    printf("recorder / bare append: median ratio %.2f (goal >= 0.50)\n", ratios[1]);
    latency();
    for (uint32_t rate : {1000u, 10000u, 100000u}) {
        ring(rate);
    }
    std::filesystem::remove_all(std::string("/dev/shm/kvx_recorder_bench_") + std::to_string(getpid()));
    return 0;
}
