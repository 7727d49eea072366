// The debug-console module "session": sessions, links, locations and
// services for operators, the per-service trace masks, the processor's
// switches, and tearing down a link by hand.
//
// Reports are taken under the Csp mutex and printed after it is released:
// the console may itself run over a session of this processor, and its
// output goes back through the layer.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/sys/zo_time.h"
#include "mechs/debug_console.h"
#include "session/csp_internal.h"
#include "session/csp_operator.h"

namespace {

constexpr const char *kModule = "session";
// Console reports pause after each line so as not to flood a slow console;
// they run on the I/O thread, so the pauses of one report are capped.
constexpr uint32_t kLinePauseMicros = 10000;
// At kLinePauseMicros a line this allows 1000000 / 10000 = 100 pauses; the lines after the
// hundredth are printed without a wait.
constexpr uint32_t kReportPauseMicros = 1000000;

// The processor whose address the registered console handlers carry. It is set once the module has
// been added and cleared by cspOperatorViewRelease, so releasing another processor leaves the
// console module alone.
Csp *consoleOwner = nullptr;

// Lines of a report, each ending in its NUL, one after the other.
struct Report {
    // Owned by the report: grown in add and freed by the destructor. A copy would free the same
    // block twice, which is why copying is deleted.
    char *text = nullptr;
    // Bytes filled so far, the NUL of each line included; size is the capacity of the block.
    size_t used = 0;
    size_t size = 0;
    int lines = 0;

    Report() = default;
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;
    ~Report() { bvFree(text); }

    // The format is argument 2 and its values start at 3, because the hidden this pointer counts
    // as argument 1.
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...)
    {
        char line[1024];
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        if (n < 0) {
            return;
        }
        // vsnprintf returns the length the text would have had, which can exceed the buffer, so
        // the stored length is measured instead. A text of 3000 characters is kept as 1023 plus
        // its NUL, 1024 bytes in all.
        const size_t length = strnlen(line, sizeof(line) - 1) + 1;
        if (used + length > size) {
            // Doubling keeps the number of reallocations low. A first line of 100 bytes gives (0 +
            // 100) * 2 = 200; a second of 150 no longer fits and gives (200 + 150) * 2 = 700. As
            // used never exceeds size, the new line fits after one step.
            const size_t grown = (size + length) * 2;
            auto *bigger = static_cast<char *>(bvRealloc(text, grown));
            // The new line is dropped while text, used and size stay unchanged, so the report
            // still prints the lines gathered before.
            if (bigger == nullptr) {
                return;
            }
            text = bigger;
            size = grown;
        }
        memcpy(text + used, line, length);
        used += length;
        lines++;
    }

    // Call this with the Csp mutex released, as it both writes to the console and sleeps. With
    // pace set it waits after a line until the budget of the report is spent.
    void print(ZoDebugResponse *response, bool pace) const
    {
        uint32_t paused = 0;
        // The step of strlen + 1 skips the NUL that add stored with the line, so even an empty
        // line moves the walk forward.
        for (size_t at = 0; at < used; at += strlen(text + at) + 1) {
            // The text goes through "%s" because service and location names in it may contain a
            // percent sign.
            zoDebugResponsePrintf(response, "%s", text + at);
            // The test is made before the pause is added: at 990000 the hundredth pause still
            // fits, at 1000000 the next one does not.
            if (pace && paused + kLinePauseMicros <= kReportPauseMicros) {
                zoSleep(kLinePauseMicros);
                paused += kLinePauseMicros;
            }
        }
    }
};

// Checks the pointer that was registered with the console. A null pointer or a wrong magic gives
// null, on which the handlers return -1 without printing.
Csp *cspOf(void *data)
{
    auto *csp = static_cast<Csp *>(data);
    return csp != nullptr && csp->magic == CSP_MAGIC ? csp : nullptr;
}

int listSessions(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    // One extra word names a service; more than one matches nothing.
    const char *only = argc == 3 ? argv[2] : nullptr;
    // The leading get or set is not counted in argc: "get session list sinkA" arrives with argc 3
    // and the name in argv[2]. A further word makes argc 4 and sets this flag, which ends the walk
    // below before its first step; the count line then says 0.
    const bool none = argc > 3;
    Report report;
    int count = 0;
    zoMutexLock(csp->mutex);
    for (ZoChain *l = csp->allSessions.next; l != &csp->allSessions && !none; l = l->next) {
        const auto *s = static_cast<const CspSession *>(l->payload);
        const char *name = cspSessionNameOf(s);
        if (only != nullptr && strcmp(name, only) != 0) {
            continue;
        }
        // -1 marks a session without an upper endpoint, to tell it apart from the plug's own
        // answer.
        const int okSendUp = s->upper != nullptr ? netPlugOKtoSend(s->upper) : -1;
        const CspTransport *t = s->transport;
        // Some labels differ from the fields behind them: fc is peerFlow, peerexp is xoffSent, and
        // delaydisc is disconnectPending. The backlog column says yes while backlogLink is linked
        // into a chain. A session without a transport, or on one without a location, gets "-" as
        // its destination.
        report.add("session %016" PRIxPTR " %15s state:%d %08x:%08x imsgs:%d idepth:%d idog:%d "
                   "okSendUp:%d, omsgs:%d odepth:%d odog:%d \n\t   fc:%d peerexp:%d   "
                   "reliefneeded:%d backlog:%s delaydisc:%d dest: %s\n",
                   reinterpret_cast<uintptr_t>(s), name, s->state, s->ownId, s->peerId,
                   static_cast<int>(s->received), static_cast<int>(s->inputDepth),
                   static_cast<int>(s->inputWatchdog), okSendUp, static_cast<int>(s->sent),
                   static_cast<int>(s->outputDepth), static_cast<int>(s->outputWatchdog),
                   s->peerFlow, s->xoffSent, s->reliefNeeded,
                   zoChainEmpty(&s->backlogLink) ? "no" : "yes", s->disconnectPending,
                   t != nullptr && t->location != nullptr ? t->location->name : "-");
        count++;
    }
    zoMutexUnlock(csp->mutex);
    report.print(response, true);
    zoDebugResponsePrintf(response, "  %d sessions\n", count);
    return 0;
}

int listLinks(void *data, int, char **, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    Report report;
    zoMutexLock(csp->mutex);
    for (ZoChain *l = csp->transports.next; l != &csp->transports; l = l->next) {
        const auto *t = static_cast<const CspTransport *>(l->payload);
        // A bad payload is reported and passed over. The walk can go on because it follows the
        // chain link and reads nothing from the payload.
        if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
            report.add("Corrupt csp tcb\n");
            continue;
        }
        // The handle is printed in the hexadecimal form that killlink accepts. The timeout column
        // is the transport's period, and dog is its input watchdog.
        report.add("   LINK %s Handle:%08x Lplug:0x%016" PRIxPTR
                   " everconnected:%d dog:%d timeout:%d\n",
                   t->location != nullptr ? t->location->name : "-undefined-", t->linkHandle,
                   reinterpret_cast<uintptr_t>(t->lower), static_cast<int>(t->connected),
                   static_cast<int>(t->inputWatchdog), static_cast<int>(t->period));
    }
    zoMutexUnlock(csp->mutex);
    report.print(response, true);
    return 0;
}

int listLocations(void *data, int, char **, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    Report report;
    zoMutexLock(csp->mutex);
    // The table itself keeps the position of the walk, so the reset and the whole loop stay under
    // one hold of the mutex; a second walk in between would move the position.
    zoEhashResetIterator(csp->locations);
    while (auto *loc = static_cast<CspLocation *>(zoEhashNext(csp->locations, nullptr, nullptr))) {
        // A location without a current transport is listed with link 0x0.
        report.add(" Location '%s', link:0x%x\n", loc->name,
                   loc->current != nullptr ? loc->current->linkHandle : 0);
    }
    zoMutexUnlock(csp->mutex);
    report.print(response, false);
    return 0;
}

// Answers both "get session services" and "get session trace", hence the trace mask on each line.
// The mask is in hexadecimal without a prefix, so 0x0C shows as c.
int listServices(void *data, int, char **, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    Report report;
    zoMutexLock(csp->mutex);
    zoEhashResetIterator(csp->services);
    while (auto *svc = static_cast<CspService *>(zoEhashNext(csp->services, nullptr, nullptr))) {
        if (svc->mode == CSP_SERVICE_PROXY) {
            report.add(" Proxy:    %s -->> %s %x\n", svc->name,
                       svc->routeLocation[0] != 0 ? svc->routeLocation : "-undefined-",
                       svc->traceFlags);
        } else {
            report.add(" Service: %s %x \n", svc->name, svc->traceFlags);
        }
    }
    zoMutexUnlock(csp->mutex);
    report.print(response, false);
    return 0;
}

// Decimal, or hexadecimal after "0x"; the whole word.
bool readInteger(const char *text, uint32_t *value)
{
    const bool hex = strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0;
    const char *digits = hex ? text + 2 : text;
    // Checked before strtoull, which would accept a sign and skip a leading space, and would turn
    // "-1" into a huge value. A word without digits, such as "" or "0x", also ends here; otherwise
    // it would read as 0.
    if (*digits == 0 || *digits == '-' || *digits == '+' || *digits == ' ') {
        return false;
    }
    char *end = nullptr;
    const unsigned long long v = strtoull(digits, &end, hex ? 16 : 10);
    // A character left over, as in "12zz", refuses the whole word. A number too large for strtoull
    // comes back as the largest unsigned long long and so fails the range test too.
    if (*end != 0 || v > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The trace mask: the words found anywhere in the argument, else a number.
bool readTraceMask(const char *text, uint32_t *mask)
{
    struct Word {
        const char *word;
        uint32_t bits;
    };
    // The masks overlap on purpose of their bits: data (0x03) includes the header bit 0x02, and
    // admin (0x0C) is flow 0x04 plus setup 0x08.
    static constexpr Word kWords[] = {{"header", 0x02}, {"data", 0x03},     {"flow", 0x04},
                                      {"setup", 0x08},  {"transfer", 0x10}, {"admin", 0x0C}};
    uint32_t bits = 0;
    bool found = false;
    // Every word is tried and the bits are combined, so separators don't matter: "data+flow" gives
    // 0x03 | 0x04 = 0x07. One word found is enough to skip the reading as a number.
    for (const Word &w : kWords) {
        if (strstr(text, w.word) != nullptr) {
            bits |= w.bits;
            found = true;
        }
    }
    if (found) {
        *mask = bits;
        return true;
    }
    return readInteger(text, mask);
}

int setTrace(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    // The four are the module, "trace", the service name and the mask; the leading set is not
    // among them.
    if (argc != 4) {
        zoDebugResponsePrintf(response,
                              "Four arguments expected 'session trace <servicename> <debugmask>\n");
        return -1;
    }
    uint32_t mask = 0;
    if (!readTraceMask(argv[3], &mask)) {
        zoDebugResponsePrintf(response, "Trace mask value expected\n");
        return -1;
    }
    // traceFlags is one byte, so the low eight bits are what gets stored.
    const auto flags = static_cast<uint8_t>(mask);
    if (strcmp(argv[2], "all") == 0) {
        zoMutexLock(csp->mutex);
        zoEhashResetIterator(csp->services);
        while (auto *svc = static_cast<CspService *>(zoEhashNext(csp->services, nullptr, nullptr))) {
            svc->traceFlags = flags;
        }
        // The routing record is a member of the processor and not an entry of the services table,
        // so the loop above does not reach it.
        csp->routing.traceFlags = flags;
        zoMutexUnlock(csp->mutex);
        zoDebugResponsePrintf(response, "OK, all services are tracing at 0x%x\n", mask);
        return 0;
    }
    bool registered = false;
    // For a name at a known location, such as x@DDH, the lookup can answer with the processor's
    // routing record; the mask then applies to that record.
    CspService *svc = cspFindService(csp, argv[2], &registered);
    if (svc == nullptr) {
        zoDebugResponsePrintf(response, "Cannot find service '%s'\n", argv[2]);
        return -1;
    }
    svc->traceFlags = flags;
    return 0;
}

// The handle as "links" prints it: hexadecimal, with or without "0x".
int killLink(void *data, int argc, char **argv, ZoDebugResponse *response)
{
    Csp *csp = cspOf(data);
    if (csp == nullptr) {
        return -1;
    }
    // A missing argument becomes an empty string, which the test after strtoull refuses like any
    // other unreadable handle.
    const char *text = argc >= 3 ? argv[2] : "";
    if (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0) {
        text += 2;
    }
    char *end = nullptr;
    const unsigned long long value = strtoull(text, &end, 16);
    if (*text == 0 || *text == '-' || *text == '+' || *text == ' ' || *end != 0 ||
        value > UINT32_MAX) {
        zoDebugResponsePrintf(response, "Cannot parse link handle id\n");
        return -1;
    }
    const auto handle = static_cast<uint32_t>(value);
    CspTransport *t = cspTransportLookup(csp, handle);
    if (t == nullptr) {
        zoDebugResponsePrintf(response, "No such transport handle\n");
        return -1;
    }
    cspXportTeardown(t, CSP_CAUSE_NORMAL);
    // The teardown may have freed the transport, so t is not touched again. Looking the handle up
    // afresh tells whether the link is really gone.
    if (cspTransportLookup(csp, handle) != nullptr) {
        zoDebugResponsePrintf(response, "Failed to destruct link  handle:0x%08x\n", handle);
        return -1;
    }
    CSP_LOG(ZO_PRINTER_NOTICE, "Data Link disconnected due to debug console request\n");
    zoDebugResponsePrintf(response, "Data Link disconnected due to debug console request\n");
    return 0;
}

// The console reads and writes the processor's field in place, without a copy. The field must
// therefore outlive the registration, which cspOperatorViewRelease ends.
int intVar(const char *name, const char *help, uint32_t *variable)
{
    // The console's integer handlers work on an int of the same size.
    return zoDebugVarAdd(kModule, name, help, reinterpret_cast<int *>(variable));
}

} // namespace

int cspSetupDebugCommands(Csp *csp)
{
    // The processor is checked first, so an invalid one registers nothing. Adding the module fails
    // when it is already there, which limits the console to one processor at a time.
    if (csp == nullptr || csp->magic != CSP_MAGIC ||
        zoDebugModuleAdd(kModule, "     The session layer multiples application sessions onto "
                                  "datalinks.\n     It can also operate a message router.\n") != 0) {
        CSP_LOG(ZO_PRINTER_ERROR, "Failed to add session debug commands\n");
        return -1;
    }
    // Set after the module was added, so a refused second set-up does not replace the owner.
    consoleOwner = csp;
    // The two handlers at the end are for set and get, in that order; the null means that this
    // entry has no set handler.
    zoDebugVarAddCustom(kModule, "list",
                        "Get all the active sessions.\n  accepts servicename argument e.g. 'get "
                        "session list historicalReports'\n",
                        csp, nullptr, listSessions);
    // Setting goes to setTrace, while getting lists the services with the masks they have now.
    zoDebugVarAddCustom(kModule, "trace",
                        "Set the per service trace values, each session inherits this mask\n     "
                        "0x01 - Trace data messages\n     0x02 - Trace data content\n     0x04 - "
                        "Trace flow transitions\n     0x08 - Trace setup and shutdown and id "
                        "exchange\n",
                        csp, setTrace, listServices);
    zoDebugVarAddCustom(kModule, "links", "List the currently connected data links", csp, nullptr,
                        listLinks);
    intVar("heartbeat",
           "Set the connection heartbeat timer.\n    The scale is microseconds, 0 disables it.\n   "
           " Can also be set in the .cfg file\n    Only takes effect if set before the connection "
           "is made\n",
           &csp->heartbeat);
    intVar("connecttrace", "Trace add transport and transport destruct\n", &csp->connecttrace);
    intVar("uselinkflow",
           "Session input too deep causes datalink flow control\n This is a workaround for the DC "
           "flow control bug\n",
           &csp->uselinkflow);
    intVar("tracehandle", "Constrain 'set session trace' to use this link handle\n",
           &csp->traceLinkHandle);
    intVar("fatalerror", "Shall session errors be fatal?\n", &csp->fatalerror);
    zoDebugVarAddCustom(kModule, "locations", "List the currently connected data links\n.", csp,
                        nullptr, listLocations);
    zoDebugVarAddCustom(kModule, "services", "List registered local services.\n", csp, nullptr,
                        listServices);
    // Registered as a command, run with exec. Here the handler comes before its data, the reverse
    // of the order in zoDebugVarAddCustom.
    zoDebugModuleCmdAdd(kModule, "killlink",
                        "Kill a connection, give the link handle in hex.\nUse the 'get session "
                        "links' to get the handles\n",
                        killLink, csp);
    return 0;
}

// Takes the processor out of the console and the statistics tree. It has to run while csp, its
// mutex and its services table still exist, because both views hold pointers into them.
void cspOperatorViewRelease(Csp *csp)
{
    if (consoleOwner == csp) {
        zoDebugModuleDelete(kModule);
        consoleOwner = nullptr;
    }
    zoMutexLock(csp->mutex);
    zoEhashResetIterator(csp->services);
    while (auto *svc = static_cast<CspService *>(zoEhashNext(csp->services, nullptr, nullptr))) {
        cspServiceStatsDetach(svc);
    }
    zoMutexUnlock(csp->mutex);
    // The group has a node only while it is attached. A processor whose statistics were never
    // defined, or were refused because another one had them, skips the detach.
    if (csp->stats.group.node.load() != nullptr) {
        zoStatisticDetach(&csp->stats.group);
    }
}
