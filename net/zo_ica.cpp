/*
 * Holds a fixed array of application slots and runs one listening socket per slot on a select
 * loop. Registering claims a slot with no name, opens the socket and hangs a channel on it; the
 * loop then calls acceptStep, which accepts one connection per call and passes it to the
 * application's function. When an accept fails for lack of descriptors or memory, acceptStep first
 * gives up the process-wide reserve descriptor to shed the connection, and if that fails it turns
 * reading off until a timer turns it back on. Deregistering or a socket error empties the slot for
 * reuse.
 */
#include "net/zo_ica.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"

namespace {

constexpr int kBacklog = 50;
// Names are stored whole but compared over this many bytes at most, so two names that agree in
// their first 128 bytes count as the same application.
constexpr size_t kNameMatch = 128;

ZoIca *defaultRegistry = nullptr;

ZoIca *resolve(ZoIca *registry)
{
    if (registry != nullptr) {
        return registry;
    }
    // Built on first use. Construction can fail and leave this null, so callers test the result;
    // the next call then tries again.
    if (defaultRegistry == nullptr) {
        defaultRegistry = zoIcaConstruct(nullptr, 8);
    }
    return defaultRegistry;
}

char *copyName(const char *name)
{
    const size_t n = strlen(name) + 1;
    auto *copy = static_cast<char *>(bvMalloc(n));
    if (copy != nullptr) {
        memcpy(copy, name, n);
    }
    return copy;
}

void reportLeftOut(ZoIcaApp *app);

void releaseSlot(ZoIcaApp *app)
{
    // Must come first: the line it logs needs the name, which is freed below.
    reportLeftOut(app);
    bvEventTimerDestruct(app->resumeTimer);
    app->resumeTimer = nullptr;
    // The channel goes before its descriptor is closed, so the loop is not left watching a closed
    // number.
    if (app->channel != nullptr) {
        bvSelectChannelDestruct(app->channel);
    }
    if (app->fd >= 0) {
        asyncFdClose(app->fd);
    }
    bvFree(app->name);
    // The reset wipes the whole slot, but acceptStep and pauseAccepting reach the registry through
    // it, so the pointer is carried over. The descriptor becomes -1 because 0 is a valid one.
    ZoIca *registry = app->registry;
    *app = ZoIcaApp{};
    app->fd = -1;
    app->registry = registry;
}

// A descriptor held in reserve for a full descriptor table. A connection
// that cannot be accepted stays queued and keeps its listening socket
// readable, so every wait would return at once for it: the reserve is
// given up for the moment it takes to accept that connection and close it.
std::atomic<int> spareFd{-1};

void reserveSpare()
{
    if (spareFd.load(std::memory_order_relaxed) >= 0) {
        return;
    }
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    // If another thread stored a descriptor since the check above, the exchange fails and this one
    // is closed, so at most one is held.
    if (fd >= 0 && !spareFd.compare_exchange_strong(none, fd)) {
        close(fd);
    }
}

// Sheds the connection at the head of the queue; false when no descriptor
// could be freed for it.
bool shedConnection(int listenFd)
{
    // The exchange hands the reserve to a single caller; a second one arriving meanwhile gets -1
    // and reports failure.
    const int spare = spareFd.exchange(-1);
    if (spare < 0) {
        return false;
    }
    close(spare);
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    // Refilled only after the accepted connection is closed, when its descriptor is free again. If
    // the open fails, the reserve stays empty until a later call.
    reserveSpare();
    return fd >= 0;
}

constexpr uint64_t kReportInterval = 1000000;  // µs
constexpr BvEventTime kAcceptPause = 100000;  // µs

uint64_t monotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 3 s and 500000 ns give 3000500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void reportLeftOut(ZoIcaApp *app)
{
    if (app->refusalsLeftOut != 0 && app->name != nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "%u more failed accepts for app %s were not logged\n",
                 app->refusalsLeftOut, app->name);
    }
    app->refusalsLeftOut = 0;
}

// The lines of a failed accept, at most once a second; the failures in
// between are counted and the count goes out with the next line.
void reportRefusal(ZoIcaApp *app, int listenFd, bool shed)
{
    const uint64_t now = monotonicMicros();
    // With failures at 5.0, 5.3, 5.9 and 6.1 s, the first is logged, the next two are counted, and
    // the last, 1.1 s after the first, logs the count of 2 and then its own lines.
    if (app->lastRefusalReport != 0 && now - app->lastRefusalReport < kReportInterval) {
        app->refusalsLeftOut++;
        return;
    }
    app->lastRefusalReport = now;
    reportLeftOut(app);
    BV_TRACE(ZO_PRINTER_ERROR, "failed to accept connection from fd(%d)\n", listenFd);
    BV_TRACE(ZO_PRINTER_ERROR, "failed to accept connection for app %s\n", app->name);
    if (shed) {
        BV_TRACE(ZO_PRINTER_ERROR, "Out of descriptors: connection for app %s closed\n", app->name);
    }
}

void resumeAccepting(void *opaque, uint32_t)
{
    auto *app = static_cast<ZoIcaApp *>(opaque);
    // Descriptors may have come free during the pause, so the reserve is refilled before accepting
    // resumes. If the shortage lasts, the next failed accept can pause again.
    reserveSpare();
    if (app->channel != nullptr) {
        bvSelectChannelConfig(app->channel, BV_SELECT_READ_ON, nullptr);
    }
}

// The connection stays queued and keeps the listening socket readable:
// accepting waits a moment rather than failing at every turn of the loop.
void pauseAccepting(ZoIcaApp *app)
{
    BvEventTimerGroup *timers = app->registry->timers;
    // Without a timer nothing here would turn reading back on, so it is left on.
    if (timers == nullptr || app->channel == nullptr) {
        return;
    }
    // Created at the first pause and reused until the slot is released. It comes before the
    // switch-off so that a failed construction leaves the listener reading.
    if (app->resumeTimer == nullptr) {
        app->resumeTimer = bvEventTimerConstruct(timers, kAcceptPause, resumeAccepting, app, 0, 0);
        if (app->resumeTimer == nullptr) {
            return;
        }
    }
    bvSelectChannelConfig(app->channel, BV_SELECT_READ_OFF, nullptr);
    if (!bvEventTimerRunning(app->resumeTimer)) {
        bvEventTimerActivate(app->resumeTimer);
    }
}

bool outOfResources(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int acceptStep(void *opaque, int listenFd)
{
    auto *app = static_cast<ZoIcaApp *>(opaque);
    uint32_t peer = 0;
    const int fd = zoTcpAsyncFdAcceptUntraced(listenFd, &peer);
    if (fd < 0) {
        // Saved at once, since the calls that shed and log can overwrite errno.
        const int err = errno;
        const bool scarce = fd == -1 && outOfResources(err);
        const bool shed = scarce && shedConnection(listenFd);
        reportRefusal(app, listenFd, shed);
        if (scarce && !shed) {
            pauseAccepting(app);
        }
        return 0;
    }
    // A success ends the run of failures, so a count still pending is logged now rather than with
    // some later failure.
    reportLeftOut(app);
    // From here the descriptor is the application's: it is not closed here, and the function's
    // result is not looked at.
    app->accept(app->registry->select, fd, peer, static_cast<uint16_t>(app->port), app->user);
    return 0;
}

// An error on the listening socket ends the application.
int listenError(void *opaque, int, int)
{
    releaseSlot(static_cast<ZoIcaApp *>(opaque));
    return 0;
}

} // namespace

ZoIca *zoIcaConstruct(BvSelect *select, uint32_t slots)
{
    if (select == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "SelectRoot required\n");
    }
    auto *registry = static_cast<ZoIca *>(bvCalloc(1, sizeof(ZoIca)));
    if (registry == nullptr) {
        return nullptr;
    }
    // Zeroed memory makes each slot free, as its name is null. A count of 0 still allocates one
    // element, so a null result means failure, but slots stays 0 and registering finds no room.
    registry->apps = static_cast<ZoIcaApp *>(bvCalloc(slots != 0 ? slots : 1, sizeof(ZoIcaApp)));
    if (registry->apps == nullptr) {
        bvFree(registry);
        return nullptr;
    }
    registry->slots = slots;
    registry->select = select;
    for (uint32_t i = 0; i < slots; i++) {
        registry->apps[i].fd = -1;
        registry->apps[i].registry = registry;
    }
    return registry;
}

int zoIcaDestruct(ZoIca *registry)
{
    if (registry == nullptr) {
        return 0;
    }
    // Otherwise resolve would go on handing out the freed registry.
    if (registry == defaultRegistry) {
        defaultRegistry = nullptr;
    }
    // The timers carry pointers into the slot array, so they go before it is freed.
    for (uint32_t i = 0; i < registry->slots; i++) {
        bvEventTimerDestruct(registry->apps[i].resumeTimer);
    }
    bvFree(registry->apps);
    bvFree(registry);
    return 0;
}

ZoIcaApp *zoIcaAppFind(ZoIca *registry, const char *name)
{
    registry = resolve(registry);
    if (registry == nullptr || name == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < registry->slots; i++) {
        ZoIcaApp *app = &registry->apps[i];
        if (app->name != nullptr && strncmp(app->name, name, kNameMatch) == 0) {
            return app;
        }
    }
    return nullptr;
}

int zoIcaAppRegister(ZoIca *registry, const char *name, uint32_t port, void *user,
                     ZoIcaAcceptFunc accept)
{
    registry = resolve(registry);
    if (registry == nullptr || name == nullptr || accept == nullptr) {
        return 0;
    }
    ZoIcaApp *app = nullptr;
    for (uint32_t i = 0; i < registry->slots && app == nullptr; i++) {
        if (registry->apps[i].name == nullptr) {
            app = &registry->apps[i];
        }
    }
    if (app == nullptr) {
        return 0;
    }
    app->name = copyName(name);
    if (app->name == nullptr) {
        return 0;
    }
    app->port = port;
    app->state = ZO_ICA_REGISTERED;
    app->accept = accept;
    app->user = user;
    // Only the low 16 bits are used: 65616 listens on port 80. Without a select object no socket
    // is opened.
    app->fd = registry->select != nullptr
                  ? zoTcpAsyncFdListen(static_cast<int>(port & 0xFFFF), kBacklog, 0)
                  : -1;
    if (app->fd < 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot setup listen for application %s\n", name);
        return 0;
    }
    // Listening on port 0 takes the port the kernel chose.
    if ((port & 0xFFFF) == 0) {
        app->port = static_cast<uint32_t>(asyncFdLocalPort(app->fd));
    }
    // The slot itself is the callback argument; the array is never resized, so its address holds
    // as long as the registry does.
    app->channel = bvSelectChannelConstruct(registry->select, app->fd, acceptStep, nullptr,
                                            listenError, app);
    if (app->channel == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "cannot setup incoming socket for %s\n", name);
        asyncFdClose(app->fd);
        app->fd = -1;
        return 0;
    }
    app->state = ZO_ICA_LISTENING;
    reserveSpare();
    return 1;
}

int zoIcaAppDeregister(ZoIca *registry, const char *name)
{
    ZoIcaApp *app = zoIcaAppFind(registry, name);
    if (app == nullptr) {
        return 0;
    }
    releaseSlot(app);
    return 1;
}

int zoIcaAppEnable(ZoIca *registry, const char *name)
{
    ZoIcaApp *app = zoIcaAppFind(registry, name);
    if (app == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot disable unknown TCP app '%s'\n", name);
        return 0;
    }
    // 0 here means that nothing changed, the same result as for an unknown name.
    if (app->state == ZO_ICA_LISTENING) {
        return 0;
    }
    app->state = ZO_ICA_LISTENING;
    reserveSpare();
    return 1;
}

int zoIcaAppDisable(ZoIca *registry, const char *name)
{
    ZoIcaApp *app = zoIcaAppFind(registry, name);
    if (app == nullptr) {
        return 0;
    }
    app->state = ZO_ICA_REGISTERED;
    return 1;
}

const char *zoIcaErrorName(int code)
{
    static constexpr const char *names[] = {
        "ok",
        "application name required",
        "system call failed",
        "already defined",
        "too many applicaitons",
        "too many channels",
    };
    // Codes outside the table, such as -1 or 9, get the last entry.
    if (code < 0 || code > 5) {
        code = 5;
    }
    return names[code];
}

BvSelect *zoIcaSelectObj(ZoIca *registry)
{
    // A null registry is not replaced by the default one here.
    return registry != nullptr ? registry->select : nullptr;
}

void zoIcaSetTimerGroup(ZoIca *registry, BvEventTimerGroup *timers)
{
    if (registry != nullptr) {
        // Read at the next pause; a slot that already has its timer keeps using that one.
        registry->timers = timers;
    }
}
