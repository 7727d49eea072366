// The service frame: the redirector record, its registration, the request
// handler with its init gate, the replies and the small helpers the other
// files share.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "server/server_core.h"

namespace {

// The id hash holds a pointer to an entry as its value, so the pointer bytes are copied out of
// value before use. bvStatusRedirectorDestruct passes this callback for the id hash alone, which
// makes that hash the owner of the entries.
int freeStatusDeviceCallback(const void *, uint32_t, void *value, uint32_t, void *)
{
    BvStatusDevice *e = nullptr;
    memcpy(&e, value, sizeof(e));
    statusDeviceDestruct(e);
    return 1;
}

// The lock covers one read, so the state may have moved on by the time the caller acts. That suits
// the polling loops; a decision that also changes the state needs check and change under one lock,
// as in handleInitAll.
int32_t readInitState(BvStatusRedirector *r)
{
    zoMutexLock(r->initMutex);
    const int32_t s = r->initState;
    zoMutexUnlock(r->initMutex);
    return s;
}

// Used to leave SR_INIT_RUNNING, by the handler that claimed it. Entering that state is a test and
// set inside handleInitAll.
void setInitState(BvStatusRedirector *r, int32_t state)
{
    zoMutexLock(r->initMutex);
    r->initState = state;
    zoMutexUnlock(r->initMutex);
}

// The walk over the domain list; 0 or -1.
int initializeCache(BvStatusRedirector *r)
{
    ZoSet *reply = nullptr;
    ZoSet *request = srDomainListSelect();
    const int q = request != nullptr ? queryDb(r, request, &reply) : -1;
    // The request stays owned here and is freed whether or not the query worked.
    zoSetDestruct(request);
    if (q != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "initAll");
        SR_LOG(ZO_PRINTER_ERROR, "Failed to init StatusRedirector Cache\n");
        zoSetDestruct(reply);
        return -1;
    }
    // The response, and the keys and members the iterator hands out, are reached through reply, so
    // reply is freed only after the walk.
    ZoSet *response = zoSetGet(reply, "response");
    if (response == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Null response\n");
        SR_LOG(ZO_PRINTER_ERROR, "Failed to init StatusRedirector Cache\n");
        zoSetDestruct(reply);
        return -1;
    }
    ZoSetIter *it = zoSetIterConstruct(response, nullptr);
    if (it == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct iterator\n");
        SR_LOG(ZO_PRINTER_ERROR, "Failed to init StatusRedirector Cache\n");
        zoSetDestruct(reply);
        return -1;
    }
    const char *key = nullptr;
    ZoSet *member = nullptr;
    // The result of loading one domain is ignored: a domain that fails does not stop the walk or
    // keep the redirector from becoming ready.
    while (zoSetIterNext(it, &key, &member) == 0) {
        int64_t domain = 0;
        // The range check keeps the cast to 32 bits exact: "0", "-3", "abc" and "4294967296" are
        // skipped, while "4294967295" passes.
        if (!srParseInt(key, &domain) || domain <= 0 || domain > UINT32_MAX) {
            continue;
        }
        (void)initStatusDomain(r, static_cast<uint32_t>(domain));
    }
    zoSetIterDestruct(it);
    zoSetDestruct(reply);
    return 0;
}

// The reply is written before any database work and carries the failure text whatever the outcome,
// so success shows in initState and not in the reply. If no ack can be built, initialisation still
// goes on; if writing it fails, the handler returns 0 without initialising.
int handleInitAll(BvStatusRedirector *r, PlugBuff *response)
{
    ZoSet *ack = makeFailureAck();
    if (ack != nullptr) {
        const int w = writeReplySet(ack, response);
        zoSetDestruct(ack);
        if (w != 0) {
            return 0;
        }
    }
    // Test and claim share one critical section, so of two handlers arriving together one sees
    // SR_INIT_NONE and goes on to load, and the other sees SR_INIT_RUNNING. The local state keeps
    // the value from before the claim.
    zoMutexLock(r->initMutex);
    const int32_t state = r->initState;
    if (state == SR_INIT_NONE) {
        r->initState = SR_INIT_RUNNING;
    }
    zoMutexUnlock(r->initMutex);
    SR_LOG(ZO_PRINTER_DEBUG, "initAll");
    // A second caller waits for the running load instead of starting its own. It returns 0 even
    // when that load fails and the state falls back to SR_INIT_NONE; it does not take over the
    // attempt.
    if (state == SR_INIT_RUNNING) {
        while (readInitState(r) == SR_INIT_RUNNING && r->stopping.load() == 0) {
            srSleepMillis(10);
        }
        return 0;
    }
    if (state == SR_INIT_READY) {
        return 0;
    }
    if (initializeCache(r) != 0) {
        // Back to the start, so that a later initAll tries again and no
        // request waits for ever.
        setInitState(r, SR_INIT_NONE);
        return -1;
    }
    // Set after the walk has ended, because requests waiting in processRequest start to use the
    // cache as soon as they read this state.
    setInitState(r, SR_INIT_READY);
    SR_LOG(ZO_PRINTER_NOTICE, "StatusRedirector initiated, ready to server requests\n");
    return 0;
}

} // namespace

// ---- helpers ----

ZoSet *srPath(ZoSet *set, const char *path)
{
    char part[ZOSET_MAX_STRING_LEN];
    const char *p = path;
    // An empty or NULL path gives back the set itself, and a missing part ends the walk with NULL.
    while (set != nullptr && p != nullptr && *p != '\0') {
        const char *dot = strchr(p, '.');
        // For "basicstatus.state" the first turn copies 11 characters and moves p past the dot;
        // the second finds no dot, copies "state" and sets p to NULL, which ends the loop.
        const size_t n = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        // A part exactly as long as the buffer is refused too, since its terminator would not fit.
        if (n >= sizeof(part)) {
            return nullptr;
        }
        memcpy(part, p, n);
        part[n] = '\0';
        set = zoSetGet(set, part);
        p = dot != nullptr ? dot + 1 : nullptr;
    }
    return set;
}

// A leaf keeps its value as the name of its set, as srAppendLeaf builds it. Nothing is copied
// here, so use the result while the set lives.
const char *srLeaf(ZoSet *set, const char *path)
{
    ZoSet *s = srPath(set, path);
    return s != nullptr ? zoSetName(s) : nullptr;
}

bool srParseInt(const char *text, int64_t *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    // strtoll reports overflow through errno and leaves errno alone on success, so an older error
    // must be cleared first.
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    // The three tests refuse an overflow, a text without digits such as "abc", and trailing
    // characters as in "12x". In each case *out is left untouched.
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool srParseInt32(const char *text, int32_t *out)
{
    int64_t v = 0;
    // Parsing in 64 bits first lets the range be checked before narrowing: 2147483647 passes and
    // 2147483648 is refused.
    if (!srParseInt(text, &v) || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

char *srStrdup(const char *text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(bvMalloc(n));
    if (copy != nullptr) {
        memcpy(copy, text, n);
    }
    return copy;
}

void srSleepMillis(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanosecond part below the one second
    // nanosleep accepts.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // On a signal nanosleep stores the time left in ts, so the next turn sleeps the remainder and
    // not the full time again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void srCopyField(char *field, size_t size, const char *text)
{
    if (size == 0) {
        return;
    }
    // snprintf cuts and terminates: a field of 10 bytes keeps at most 9 characters. A NULL text
    // empties the field.
    snprintf(field, size, "%s", text != nullptr ? text : "");
}

int srAppendLeaf(ZoSet *set, const char *key, const char *value)
{
    ZoSet *leaf = zoSetConstruct(value != nullptr ? value : "", 0);
    if (leaf == nullptr) {
        return -1;
    }
    // Once appended, the leaf belongs to set; when appending fails it is still ours and is freed
    // here.
    if (zoSetAppendSet(set, key, leaf) != 0) {
        zoSetDestruct(leaf);
        return -1;
    }
    return 0;
}

int srAppendNumber(ZoSet *set, const char *key, int64_t value)
{
    // The longest text, "-9223372036854775808", takes 20 characters and a terminator.
    char text[24];
    snprintf(text, sizeof(text), "%" PRId64, value);
    return srAppendLeaf(set, key, text);
}

int srAppendUnsigned(ZoSet *set, const char *key, uint64_t value)
{
    char text[24];
    snprintf(text, sizeof(text), "%" PRIu64, value);
    return srAppendLeaf(set, key, text);
}

ZoSet *srAppendChild(ZoSet *parent, const char *key, const char *name)
{
    // Accepting a NULL parent lets nested calls be chained, with a failure higher up carried down
    // as NULL.
    if (parent == nullptr) {
        return nullptr;
    }
    ZoSet *child = zoSetConstruct(name, 0);
    if (child == nullptr) {
        return nullptr;
    }
    if (zoSetAppendSet(parent, key, child) != 0) {
        zoSetDestruct(child);
        return nullptr;
    }
    // The child now belongs to the parent, so the caller may fill it but must not destruct it.
    return child;
}

char *srSetText(ZoSet *set)
{
    char *text = nullptr;
    if (set == nullptr || zoSetToStr(set, &text) != 0) {
        return nullptr;
    }
    return text;
}

namespace {

bool onLocation(BvStatusRedirector *r, uint32_t link, const char *location)
{
    // The route is looked up on each call and compared by its low 24 bits, leaving the flag bits
    // of the link out. A route of 0 must not match, or a link whose low bits are 0 would pass for
    // a location that has no route.
    const uint32_t route = cspRouteLocation(r->csp, location) & 0xFFFFFF;
    return route != 0 && (link & 0xFFFFFF) == route;
}

} // namespace

bool srFromDaemon(BvStatusRedirector *r, SyncCmd *cmd)
{
    // An in-process caller has 0 in the low 24 bits and so does not count as the daemon, though
    // srSetSenderAllowed lets it send sets.
    const uint32_t link = syncCmdGetLinkHandle(cmd);
    return onLocation(r, link, SR_DAEMON_LOCATION) || onLocation(r, link, SR_DAEMON_IN_LOCATION);
}

bool srSetSenderAllowed(BvStatusRedirector *r, SyncCmd *cmd)
{
    const uint32_t link = syncCmdGetLinkHandle(cmd);
    // In-process callers, the GUI side's access-controlled links and the
    // suite's named peers; a device's link is none of them.
    if ((link & 0xFFFFFF) == 0 || (link & 0x10000000) != 0) {
        return true;
    }
    for (const char *location : {SR_GUI_LOCATION, SR_DAEMON_LOCATION, SR_DAEMON_IN_LOCATION}) {
        if (onLocation(r, link, location)) {
            return true;
        }
    }
    return false;
}

// ---- replies ----

int writeReplySet(ZoSet *set, PlugBuff *response)
{
    // The text is produced in two passes: the size is evaluated first, then the set is rendered
    // into a buffer allocated for it. Until the size is known the old response is left as it was.
    size_t size = 0;
    if (set == nullptr || zoSetToStrEvalSize(set, &size) != 0 || size == 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to evaluate string size for outSet\n");
        return -1;
    }
    netPlugReleaseBuff(response);
    if (!netPlugAllocBuff(response, SR_REPLY_HEADROOM, size + SR_REPLY_SPARE)) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to convert set to string\n");
        return -1;
    }
    if (zoSetToStrProcess(set, reinterpret_cast<char *>(response->dataStart),
                          static_cast<size_t>(response->limit - response->dataStart)) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to convert set to string\n");
        // A failed rendering may have left part of a text, so the buffer is released and its
        // fields cleared, leaving the caller no pointers into it.
        netPlugReleaseBuff(response);
        zeroPlugBuff(response);
        return -1;
    }
    // The end follows the evaluated size, which keeps the spare room out of the reply.
    response->dataEnd = response->dataStart + size;
    return 0;
}

ZoSet *makeAck(const char *status)
{
    // Builds (deviceStatusManager :command (ack) :status (...)). The || chain stops at the first
    // failure and whatever was built is destructed; on success the caller owns the set.
    ZoSet *ack = zoSetConstruct(SR_STATUS_MANAGER, 0);
    if (ack == nullptr || srAppendLeaf(ack, "command", "ack") != 0 ||
        srAppendLeaf(ack, "status", status) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to construct response set, error: %s\n", "out of memory");
        zoSetDestruct(ack);
        return nullptr;
    }
    return ack;
}

ZoSet *makeFailureAck(void)
{
    return makeAck("status redirector failure");
}

namespace {

int writeAck(const char *status, PlugBuff *response)
{
    ZoSet *ack = makeAck(status);
    if (ack == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to put set in buff\n");
        return -1;
    }
    const int r = writeReplySet(ack, response);
    // The reply is text in the response buffer by now, so the set is no longer needed.
    zoSetDestruct(ack);
    return r;
}

} // namespace

int writeFailureAck(PlugBuff *response)
{
    return writeAck("status redirector failure", response);
}

int writeSuccessAck(PlugBuff *response)
{
    return writeAck("success", response);
}

// ---- record ----

BvStatusRedirector *bvStatusRedirectorConstruct(Csp *csp)
{
    // Zeroed memory matters: bvStatusRedirectorDestruct also cleans up a half-built record and
    // tells by NULL what was not built.
    auto *r = static_cast<BvStatusRedirector *>(bvCalloc(1, sizeof(BvStatusRedirector)));
    if (r == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to make status redirector\n");
        return nullptr;
    }
    // bvCalloc runs no constructors, so the atomics are started by placement new.
    new (&r->stopping) std::atomic<int>(0);
    new (&r->resends) std::atomic<int>(0);
    r->initState = SR_INIT_NONE;
    r->csp = csp;
    r->responseCache = bvBvpResponseCacheConstruct();
    r->dcMutex = zoMutexConstruct();
    r->cacheMutex = zoMutexConstruct();
    r->idHashMutex = zoMutexConstruct();
    r->serialHashMutex = zoMutexConstruct();
    r->initMutex = zoMutexConstruct();
    bool ok = r->responseCache != nullptr && r->dcMutex != nullptr && r->cacheMutex != nullptr &&
              r->idHashMutex != nullptr && r->serialHashMutex != nullptr && r->initMutex != nullptr;
    if (ok && bbHashConstruct(&r->idHash, "idHash", SR_HASH_EXPECTED) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "bbHashConstruct");
        ok = false;
    }
    if (ok && bbHashConstruct(&r->serialHash, "idHash", SR_HASH_EXPECTED) != 0) {
        SR_LOG(ZO_PRINTER_ERROR, "bbHashConstruct");
        ok = false;
    }
    if (!ok) {
        bvStatusRedirectorDestruct(r);
        return nullptr;
    }
    return r;
}

// Nothing here waits for handlers, resend threads or the monitor, so they must have finished with
// the redirector before this call.
int bvStatusRedirectorDestruct(BvStatusRedirector *r)
{
    if (r == nullptr) {
        return 0;
    }
    if (r->responseCache != nullptr) {
        bvBvpResponseCacheDestruct(r->responseCache);
    }
    for (ZoMutex *m : {r->dcMutex, r->cacheMutex, r->idHashMutex, r->serialHashMutex, r->initMutex}) {
        if (m != nullptr) {
            zoMutexDestruct(m);
        }
    }
    if (r->serialHash != nullptr) {
        // No callback here: the serial hash leads to the same entries as the id hash, and freeing
        // them from both would free them twice.
        bbHashDestruct(r->serialHash, nullptr, nullptr);
    }
    if (r->idHash != nullptr) {
        bbHashDestruct(r->idHash, freeStatusDeviceCallback, nullptr);
    }
    bvFree(r);
    return 0;
}

void *bvStatusRedirectorCmdConstructor(void *, PlugBuff *)
{
    // There is no state per command. The 1 is a non-null mark, not an address, and must not be
    // dereferenced or freed.
    return reinterpret_cast<void *>(1);
}

namespace {

int processRequest(SyncCmd *cmd, BvStatusRedirector *r, PlugBuff *request, PlugBuff *response);

} // namespace

int bvStatusRedirectorProcessRequest(SyncCmd *cmd, void *user, PlugBuff *request,
                                     PlugBuff *response)
{
    BvStatusRedirector *r = srEnter(user);
    if (r == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "StatusRedirector request refused: the service is gone\n");
        return -1;
    }
    // The work sits in a function of its own so that its many early returns all pass srLeave
    // below. A refused srEnter returns without srLeave.
    const int result = processRequest(cmd, r, request, response);
    srLeave();
    return result;
}

namespace {

int processRequest(SyncCmd *cmd, BvStatusRedirector *r, PlugBuff *request, PlugBuff *response)
{
    if (request == nullptr || request->dataStart == nullptr) {
        return -1;
    }
    const size_t length = plugBuffDataLength(request);
    // A first byte of 0x01 marks a device protocol message; other data is parsed as a set. With no
    // set, because the data is empty, binary or does not parse, the request ends up in
    // processBvpRequest.
    const bool bvp = length > 0 && request->dataStart[0] == 0x01;
    ZoSet *set = nullptr;
    if (!bvp && length > 0) {
        set = zoSetFromBufWithSize(reinterpret_cast<const char *>(request->dataStart), length, 0,
                                   nullptr);
    }
    const char *name = set != nullptr ? zoSetName(set) : nullptr;
    // Handled ahead of the wait below, because initAll is what ends that wait; behind it, it would
    // block for ever.
    if (name != nullptr && strcmp(name, "initAll") == 0) {
        int result = -1;
        if (!srFromDaemon(r, cmd)) {
            SR_LOG(ZO_PRINTER_ERROR, "initAll refused: not from the device daemon's link\n");
            writeFailureAck(response);
        } else {
            result = handleInitAll(r, response);
        }
        zoSetDestruct(set);
        return result;
    }
    // Checked before the wait, so that a refused sender does not hold a pool thread until the
    // cache is ready. It gets no reply text.
    if (set != nullptr && !srSetSenderAllowed(r, cmd)) {
        SR_LOG(ZO_PRINTER_ERROR, "Set request refused: sent on a device link\n");
        zoSetDestruct(set);
        return 0;
    }
    // Polling once a second means a held request may go on up to about a second after the cache is
    // ready. The stopping check lets held handlers leave when the service goes down.
    while (readInitState(r) != SR_INIT_READY) {
        if (r->stopping.load() != 0) {
            zoSetDestruct(set);
            return 0;
        }
        srSleepMillis(1000);
    }
    if (set != nullptr) {
        // Senders that may make other set requests are still refused this one unless they come on
        // the daemon's link.
        const char *setName = zoSetName(set);
        if (setName != nullptr && strcmp(setName, "deviceBroker") == 0 && !srFromDaemon(r, cmd)) {
            SR_LOG(ZO_PRINTER_ERROR, "deviceBroker set refused: not from the device daemon's link\n");
            writeFailureAck(response);
        } else {
            (void)processSetRequest(r, set, response);
        }
        zoSetDestruct(set);
    } else {
        (void)processBvpRequest(r, request, cmd);
    }
    // The results of the two handlers are dropped, so a failed request also returns 0 here.
    return 0;
}

} // namespace

// ---- start-up ----

int initStatusRedirectorService(ServerCore *core)
{
    // A missing part is logged and still gives 0, so the return value alone does not tell that the
    // service runs.
    if (core == nullptr || core->csp == nullptr || core->ioScheduler == nullptr) {
        SR_LOG(ZO_PRINTER_ERROR, "Failed to register service StatusRedirector\n");
        return 0;
    }
    return initStatusRedirectorServiceOn(core->csp, bvIOSchedTimerObj(core->ioScheduler));
}
