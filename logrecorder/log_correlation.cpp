/*
 * Collects per-user activity intervals from logs and hands them over on request as a set of
 * address, name, start, end and optional role. Recorded logs go into one of two hashes chosen by
 * the parity of a shared toggle; a request advances the toggle, so new logs move to the other hash
 * while the request turns the first into a set and empties it. Busy counts tell the requester when
 * recorders still hold the hash it wants. The service must be set up before requests can arrive,
 * and the correlation flag turns both sides into no-ops when it is zero.
 */
#include "logrecorder/log_correlation.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/log_recorder_handler.h"
#include "mechs/set/set_text_writer.h"
#include "session/sync_api.h"

#define LR_TRACE(level, ...) ZO_TRACE(logRecorderLinkSupport_level, level, __VA_ARGS__)

namespace {

// Taken by the recorder to pick its write hash and raise the busy count,
// and by the requester to switch and test the busy count: the two never
// interleave, so the requester never drains a hash being written.
std::mutex switchMutex;
// Requests one at a time: a second would switch back to the hash the
// first is still draining.
std::mutex requestMutex;
std::atomic<Csp *> serviceCsp{nullptr};

bool enabled()
{
    return logRecorderTables.correlationFlag.load() != 0;
}

// Zero-fills the whole buffer first, so equal names give equal key bytes and the last byte always
// stays a terminator. A null name becomes an empty one, and longer names are cut to
// CORRELATION_NAME_LEN - 1 characters.
void copyName(char *out, const char *in)
{
    memset(out, 0, CORRELATION_NAME_LEN);
    if (in != nullptr) {
        strncpy(out, in, CORRELATION_NAME_LEN - 1);
    }
}

} // namespace

// Merges one log into the entry for its address and user: logs at times 100, 160 and 130 leave
// start 100 and end 160. A missing user or core data is a failure, while a missing role is
// accepted.
int setTheCorrelationInfo(bbHash *hash, const BvLog *log)
{
    if (!enabled()) {
        return ZO_SUCCESS;
    }
    if (hash == nullptr || log == nullptr || log->userStr == nullptr || log->coreData == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "parameter is NULL\n");
        return ZO_FAILURE;
    }
    CorrelationKey key;
    // The lookup gets all sizeof key bytes, so padding and the IPv6 bytes left unset for an IPv4
    // source must be zero for the same source to match again.
    memset(&key, 0, sizeof key);
    key.srcAddr = bvLogCore32(log->coreData, BV_LOG_OFF_SRC_ADDR);
    if (bvLogAddrIsV6(key.srcAddr) && log->srcAddrv6 != nullptr) {
        memcpy(key.srcAddrv6, log->srcAddrv6->bytes, sizeof key.srcAddrv6);
    }
    copyName(key.user, log->userStr);
    const uint32_t when = bvLogCore32(log->coreData, BV_LOG_OFF_TIME_GENERATED);
    void *value = nullptr;
    uint16_t valueLength = 0;
    if (bbHashFind(hash, &key, sizeof key, &value, &valueLength) == 0 && value != nullptr) {
        auto *e = static_cast<CorrelationEntry *>(value);
        uint32_t end = 0;
        // Only the end time moves, and only forward, directly in the stored value; memcpy avoids
        // assuming that the value is aligned.
        memcpy(&end, &e->endTime, 4);
        if (end < when) {
            memcpy(&e->endTime, &when, 4);
        }
        return ZO_SUCCESS;
    }
    // The limit is tested after the lookup, so a full hash still extends known entries and refuses
    // only new keys.
    if (bbHashNumElements(hash) >= CORRELATION_MAX_ENTRIES) {
        LR_TRACE(ZO_PRINTER_DEBUG, "user_IpWorkingHash is too big!\n");
        return ZO_FAILURE;
    }
    CorrelationEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.startTime = when;
    entry.endTime = when;
    // The role comes from the log that creates the entry; later logs for the same key leave it
    // unchanged.
    copyName(entry.role, log->roleStr);
    if (bbHashInsert(hash, &key, sizeof key, &entry, sizeof entry) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "bbHashInsert failed!\n");
        return ZO_FAILURE;
    }
    return ZO_SUCCESS;
}

// The recording side: the write hash chosen by the toggle counter.
int setTheCorrelationInfo(BvLog *log)
{
    LogRecorderTables &t = logRecorderTables;
    if (!enabled() || t.firstHash == nullptr || t.secondHash == nullptr) {
        return ZO_SUCCESS;
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(switchMutex);
        first = (t.correlationToggle.load() & 1) == 0;
        (first ? t.firstHashBusy : t.secondHashBusy).fetch_add(1);
    }
    // The hash work runs outside switchMutex; the raised busy count is what keeps the requester
    // off this hash until it is lowered again.
    const int rc = setTheCorrelationInfo(first ? t.firstHash : t.secondHash, log);
    (first ? t.firstHashBusy : t.secondHashBusy).fetch_sub(1);
    return rc;
}

// Iteration callback that appends one entry to the ZoSet passed as user. It returns 1 when the
// entry was added and -1 on error.
int outPutCorrelationDataToSet(const void *key, uint32_t, void *value, uint32_t, void *user)
{
    auto *out = static_cast<ZoSet *>(user);
    if (out == nullptr || key == nullptr || value == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "outPutSet should not be null!\n");
        return -1;
    }
    // Works on local copies, so forcing the terminators below does not alter the stored entry.
    CorrelationKey k;
    memcpy(&k, key, sizeof k);
    CorrelationEntry e;
    memcpy(&e, value, sizeof e);
    k.user[CORRELATION_NAME_LEN - 1] = '\0';
    e.role[CORRELATION_NAME_LEN - 1] = '\0';
    ZoSet *member = zoSetConstruct(nullptr, 0);
    if (member == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "elementSet should not be null!\n");
        return -1;
    }
    char srcip[128];
    if (bvLogAddrIsV6(k.srcAddr)) {
        BvLogIPv6 a;
        memcpy(a.bytes, k.srcAddrv6, sizeof a.bytes);
        const uint64_t hi = bvLogIPv6Half(&a, 0);
        const uint64_t lo = bvLogIPv6Half(&a, 1);
        // Groups are printed without zero padding or shortening: a high half of 0x20010db800000000
        // gives 2001:db8:0:0.
        snprintf(srcip, sizeof srcip, "%llx:%llx:%llx:%llx:%llx:%llx:%llx:%llx",
                 static_cast<unsigned long long>((hi >> 48) & 0xFFFF),
                 static_cast<unsigned long long>((hi >> 32) & 0xFFFF),
                 static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                 static_cast<unsigned long long>(hi & 0xFFFF),
                 static_cast<unsigned long long>((lo >> 48) & 0xFFFF),
                 static_cast<unsigned long long>((lo >> 32) & 0xFFFF),
                 static_cast<unsigned long long>((lo >> 16) & 0xFFFF),
                 static_cast<unsigned long long>(lo & 0xFFFF));
    } else {
        // An IPv4 address is written as a signed 32-bit decimal, not in dotted form: 0xC0A80001
        // becomes -1062731775.
        snprintf(srcip, sizeof srcip, "%ld", static_cast<long>(static_cast<int32_t>(k.srcAddr)));
    }
    char start[128];
    char end[128];
    snprintf(start, sizeof start, "%ld", static_cast<long>(static_cast<int32_t>(e.startTime)));
    snprintf(end, sizeof end, "%ld", static_cast<long>(static_cast<int32_t>(e.endTime)));
    // The role is added only when it is not empty, so readers of the set must accept a member
    // without it.
    if (zoSetAppend(member, "srcip", srcip) != 0 || zoSetAppend(member, "name", k.user) != 0 ||
        zoSetAppend(member, "start", start) != 0 || zoSetAppend(member, "end", end) != 0 ||
        (e.role[0] != '\0' && zoSetAppend(member, "role", e.role) != 0)) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoSetAppend!\n");
        zoSetDestruct(member);
        return -1;
    }
    // Until this append succeeds the member belongs to this function, so each earlier failure path
    // destroys it too.
    if (zoSetAppendSet(out, nullptr, member) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoSetAppendSet failed\n");
        zoSetDestruct(member);
        return -1;
    }
    return 1;
}

int logRecorderCorHashRemoveFunc(const void *, uint32_t, void *, uint32_t, int *remove, void *)
{
    *remove = 1;
    return 1;
}

// On success with a non-null set the caller owns it and must destroy it. When correlation is
// disabled the result is success with a null set, so callers have to check both.
int getTheCorrelationInfo(ZoSet **set)
{
    if (set != nullptr) {
        *set = nullptr;
    }
    if (!enabled()) {
        return ZO_SUCCESS;
    }
    LogRecorderTables &t = logRecorderTables;
    if (set == nullptr || t.firstHash == nullptr || t.secondHash == nullptr) {
        return ZO_FAILURE;
    }
    std::lock_guard<std::mutex> request(requestMutex);
    bool first;
    {
        std::lock_guard<std::mutex> lock(switchMutex);
        // Uses the new toggle value, the opposite parity test to the recorder's: going from 0 to 1
        // drains the first hash, which recorders used at 0, and sends them to the second.
        first = ((t.correlationToggle.fetch_add(1) + 1) & 1) != 0;
    }
    std::atomic<uint32_t> &busy = first ? t.firstHashBusy : t.secondHashBusy;
    // After the switch no new recorder can pick this hash, so its count can only fall, and once
    // zero it stays zero while requestMutex is held.
    if (busy.load() != 0) {
        LR_TRACE(ZO_PRINTER_DEBUG, "HHHHH have to wait for the status\n");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (busy.load() != 0) {
            LR_TRACE(ZO_PRINTER_DEBUG, first ? "user_Ip_FirstHash_status is not ready!\n"
                                             : "user_Ip_SecondHash_status is not ready!\n");
            return ZO_FAILURE;
        }
    }
    bbHash *drain = first ? t.firstHash : t.secondHash;
    // An empty hash is reported as a failure, with no set built.
    if (bbHashNumElements(drain) < 1) {
        LR_TRACE(ZO_PRINTER_ERROR, "numOfElement<1!\n");
        return ZO_FAILURE;
    }
    ZoSet *out = zoSetConstruct("qyvUpdate", 0);
    if (out == nullptr) {
        LR_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct failed!\n");
        return ZO_FAILURE;
    }
    if (bbHashForEach(drain, outPutCorrelationDataToSet, out) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "bbHashForEach failed!");
    }
    // Must follow the iteration above, since it empties the hash so that recorders start afresh
    // when the toggle returns to it.
    bbHashRemoveForCallback(drain, logRecorderCorHashRemoveFunc, nullptr);
    *set = out;
    return ZO_SUCCESS;
}

int printSet4Debug(ZoSet *set)
{
    if (set == nullptr) {
        return -1;
    }
    char *text = nullptr;
    if (zoSetToStr(set, &text) == 0 && text != nullptr) {
        LR_TRACE(ZO_PRINTER_DEBUG, "output is %s\n", text);
        // The text produced by zoSetToStr is released here with bvFree.
        bvFree(text);
    }
    return 0;
}

int zoProfilerLogsCmdProcessor(SyncCmd *, void *, PlugBuff *, PlugBuff *)
{
    LR_TRACE(ZO_PRINTER_DEBUG, "zoProfilerLogsCmdProcessor: process your log corelation request\n");
    ZoSet *set = nullptr;
    // Having nothing to send, whether disabled, busy or empty, still answers the command with
    // success; only a failed send is reported as failure.
    if (!enabled() || getTheCorrelationInfo(&set) != ZO_SUCCESS || set == nullptr) {
        return ZO_SUCCESS;
    }
    // Checking the level first avoids turning the whole set into text when the trace would not be
    // printed.
    if (logRecorderLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG) {
        printSet4Debug(set);
    }
    int rc = ZO_SUCCESS;
    if (syncCmdSendIndicationSet(serviceCsp.load(), "profilerMgrLink", 1, "profilerReceiverSet", set) != 0) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to send message to PM\n");
        rc = ZO_FAILURE;
    }
    // The set is still owned here after the send, whether or not it succeeded.
    zoSetDestruct(set);
    return rc;
}

// Accepts each connection by returning a fixed non-null value that serves only as a marker and
// must not be dereferenced.
void *logCorrelationServiceAccept(void *, PlugBuff *)
{
    return reinterpret_cast<void *>(1);
}

int setupLogDbProfilerLogsService(void *user, Csp *csp)
{
    // Stored before registering, so a command that arrives at once already finds the handle it
    // sends through.
    serviceCsp = csp;
    if (syncCmdHandlerRegister(csp, 0, "logCorrelationService", user, logCorrelationServiceAccept,
                               zoProfilerLogsCmdProcessor) != 1) {
        LR_TRACE(ZO_PRINTER_ERROR, "Failed to register for ProfilerGeneratedRequest service!\n");
    }
    return 0;
}
