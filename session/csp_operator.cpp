// The statistics of the processor and its services, per-message tracing
// and the connection report.
#include <cstdio>
#include <cstring>

#include "session/csp_internal.h"
#include "session/csp_operator.h"

namespace {

// Selects which half of a CspStat an entry of kLinkStats publishes: Companion takes the rate
// member, while Count and Rate both take the stat member. The choice is made in
// cspDefineStatistics.
enum class StatRole { Count, Rate, Companion };

// One row ties a published name to a counter through a pointer to member, so the attach loop needs
// no code per statistic. The kind decides whether attachStat gives the record a starting value.
struct LinkStat {
    const char *name;
    uint32_t kind;
    CspStat CspCounters::*field;
    // A companion is the rate that moves with the field's count.
    StatRole role;
    const char *help;
};

// outputfailedsessions and inputfailedsessions each feed two rows, one as a count and one as a
// companion rate. Rows that share a field must differ in role, or the same ZoStatistic would be
// attached twice.
constexpr LinkStat kLinkStats[] = {
    {"linkcount", zoStatCounter, &CspCounters::linkcount, StatRole::Count,
     "Current number of connected or connecting tcp connections\n"},
    {"linkhist", zoStatCounter, &CspCounters::linkhist, StatRole::Count,
     "Total of incoming or outgoing connections including those that have disconnected\n"},
    {"lastconnect", zoStatTimestamp, &CspCounters::lastconnect, StatRole::Count,
     "Time of day of the last incoming or outgoing connection\n"},
    {"lastdisc", zoStatTimestamp, &CspCounters::lastdisc, StatRole::Count,
     "Time of last tcp disconnect for internally or externally originated connections\n"},
    {"failedlinks", zoStatCounter, &CspCounters::failedlinks, StatRole::Count,
     "Number of connections that never reached the connected state\n"},
    {"outputfailedsessions", zoStatCounter, &CspCounters::outputfailedsessions, StatRole::Count,
     "Number of 'cannot initiate session'\n"},
    {"outputfailsessionrate", zoStatRate, &CspCounters::outputfailedsessions, StatRole::Companion,
     "Rate of 'cannot initiate session' for outgoing sessions\n"},
    {"inputfailedsessions", zoStatCounter, &CspCounters::inputfailedsessions, StatRole::Count,
     "Number of 'cannot initiate session'\n"},
    {"inputfailsessionrate", zoStatRate, &CspCounters::inputfailedsessions, StatRole::Companion,
     "Rate of 'cannot initiate session' for incoming sessions\n"},
    {"sessiontotal", zoStatCounter, &CspCounters::sessiontotal, StatRole::Count,
     "Total of sessions ever allocated\n"},
    {"sessionsCount", zoStatCounter, &CspCounters::sessionsCount, StatRole::Count,
     "Current number of sessions\n"},
    {"sessionrate", zoStatRate, &CspCounters::sessionrate, StatRole::Rate,
     "Rate of session allocations\n"},
    {"slowsessions", zoStatCounter, &CspCounters::slowsessions, StatRole::Count,
     "Number of slow sessions\n"},
    {"omsgrate", zoStatRate, &CspCounters::omsgrate, StatRole::Rate,
     "Rate of data messages sent to peers\n"},
    {"imsgrate", zoStatRate, &CspCounters::imsgrate, StatRole::Rate,
     "Rate of data and initiate messages received\n"},
    {"octlmsgrate", zoStatRate, &CspCounters::octlmsgrate, StatRole::Rate,
     "Rate of control messages sent\n"},
    {"ictlmsgrate", zoStatRate, &CspCounters::ictlmsgrate, StatRole::Rate,
     "Rate of control messages received\n"},
    {"inheartbeatrate", zoStatRate, &CspCounters::inheartbeatrate, StatRole::Rate,
     "Rate of heartbeats received\n"},
    {"outheartbeat", zoStatRate, &CspCounters::outheartbeat, StatRole::Rate,
     "Rate of heartbeats and heartbeat replies sent\n"},
    {"errormsgs", zoStatCounter, &CspCounters::errormsgs, StatRole::Count,
     "Number of diagnostics sent and received\n"},
    {"droppedmsgrate", zoStatRate, &CspCounters::droppedmsgrate, StatRole::Rate,
     "Rate of dropped messages\n"},
};

// The same scheme without a role: cspServiceStatsAttach takes the stat member for each row, so a
// rate needs a field of its own, as inmsgrate has beside inmsgs.
struct ServiceStat {
    const char *name;
    uint32_t kind;
    CspStat CspServiceCounters::*field;
    const char *help;
};

constexpr ServiceStat kServiceStats[] = {
    {"sessions", zoStatCounter, &CspServiceCounters::sessions, "Live sessions of the service\n"},
    {"inmsgs", zoStatCounter, &CspServiceCounters::inmsgs, "Messages delivered to the service\n"},
    {"inmsgrate", zoStatRate, &CspServiceCounters::inmsgrate,
     "Rate of messages delivered to the service\n"},
    {"outmsgs", zoStatCounter, &CspServiceCounters::outmsgs,
     "Messages of the service sent to peers\n"},
    {"outmsgrate", zoStatRate, &CspServiceCounters::outmsgrate,
     "Rate of messages of the service sent to peers\n"},
};

// Attaches one record. Counts and timestamps start from the layer's tally,
// so that a live count attached late does not go below zero.
bool attachStat(ZoStatNode *group, const char *name, uint32_t kind, ZoStatistic *stat,
                uint64_t tally, const char *help)
{
    if (zoStatisticAttach(group, zoStatParent, name, 0, 0, kind, stat) == nullptr) {
        return false;
    }
    zoStatisticDefineHelp(stat, help);
    // The cast keeps the low 32 bits of the tally, so 0x100000005 would start the record at 5.
    // Rates get no starting value, because the tally is a total.
    if (kind != zoStatRate) {
        zoStatisticSetValue(stat, 0, static_cast<uint32_t>(tally));
    }
    return true;
}

// Used by cspTraceMsg while no hook is installed. It ignores the user word, the flags and the
// buffer, so null values for them do not matter here.
void defaultTraceHook(void *, uint32_t, const char *sessionName, const char *text,
                      const PlugBuff *)
{
    CSP_LOG(ZO_PRINTER_NOTICE, "CSP-MSG %s %s\n", sessionName, text);
}

} // namespace

// Does nothing before cspDefineStatistics has attached the links group, and nothing for a service
// that has its node. Services and statistics can therefore be set up in either order: the loop in
// cspDefineStatistics picks up earlier services, addService attaches later ones.
void cspServiceStatsAttach(Csp *csp, CspService *svc)
{
    if (csp->stats.group.node.load() == nullptr || svc->stats.group.node.load() != nullptr) {
        return;
    }
    ZoStatNode *services = zoStatisticMkPath(nullptr, "io.session.services");
    if (services == nullptr ||
        zoStatisticAttach(services, zoStatParent, svc->name, 0, 0, zoStatVoid, &svc->stats.group) ==
            nullptr) {
        // Only traced, because the registration of the service stands: addService returns 1
        // whatever happens here.
        CSP_TRACE("No statistics for service '%s'\n", svc->name);
        return;
    }
    ZoStatNode *group = svc->stats.group.node.load();
    for (const ServiceStat &e : kServiceStats) {
        CspStat &c = svc->stats.*e.field;
        attachStat(group, e.name, e.kind, &c.stat, c, e.help);
    }
}

// Must run before the service record is freed, since the group is embedded in it.
// cspDeleteLocalService keeps that order.
void cspServiceStatsDetach(CspService *svc)
{
    if (svc->stats.group.node.load() != nullptr) {
        zoStatisticDetach(&svc->stats.group);
    }
}

// A set group node marks the statistics as attached, so a second call returns -1 and changes
// nothing. A single record that fails is logged and skipped, and the call still returns 0.
int cspDefineStatistics(Csp *csp)
{
    if (csp == nullptr || csp->magic != CSP_MAGIC || csp->stats.group.node.load() != nullptr) {
        return -1;
    }
    ZoStatNode *session = zoStatisticMkPath(nullptr, "io.session");
    // The services node is made before the links group is attached, so a failure there leaves the
    // group unset and the call can be repeated.
    if (session == nullptr || zoStatisticMkPath(nullptr, "io.session.services") == nullptr ||
        zoStatisticAttach(session, zoStatParent, "links", 0, 0, zoStatVoid, &csp->stats.group) ==
            nullptr) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot make statistics node 'io.session.links'\n");
        return -1;
    }
    ZoStatNode *links = csp->stats.group.node.load();
    for (const LinkStat &e : kLinkStats) {
        CspStat &c = csp->stats.*e.field;
        ZoStatistic *stat = e.role == StatRole::Companion ? &c.rate : &c.stat;
        if (!attachStat(links, e.name, e.kind, stat, c, e.help)) {
            CSP_LOG(ZO_PRINTER_ERROR, "Cannot attach statistic '%s'\n", e.name);
        }
    }
    // The iterator lives in the table itself, hence the reset, and addService inserts under the
    // same mutex, so the table does not change during the walk.
    zoMutexLock(csp->mutex);
    zoEhashResetIterator(csp->services);
    while (auto *svc = static_cast<CspService *>(zoEhashNext(csp->services, nullptr, nullptr))) {
        cspServiceStatsAttach(csp, svc);
    }
    zoMutexUnlock(csp->mutex);
    return 0;
}

// The user word is stored even with a null hook; it then reaches defaultTraceHook, which ignores
// it. A null csp is handed back untouched.
Csp *cspSetPacketTraceHook(Csp *csp, CspTraceHook hook, void *user)
{
    if (csp != nullptr) {
        csp->traceHook = hook;
        csp->hookUser = user;
    }
    return csp;
}

// The value is stored unmasked and masked only by cspTraceMsg, so a full link handle may be passed
// and comes back unchanged from the next call.
uint32_t cspSetPacketTraceLinkHandle(Csp *csp, uint32_t linkHandle)
{
    if (csp == nullptr) {
        return 0;
    }
    const uint32_t previous = csp->traceLinkHandle;
    csp->traceLinkHandle = linkHandle;
    return previous;
}

void cspTraceMsg(CspSession *s, const char *what, PlugBuff *buf)
{
    // The low two bits switch tracing on; the other flags only refine it. Flags of 0x10 stop here,
    // 0x11 go on.
    if ((s->traceFlags & 0x03) == 0) {
        return;
    }
    Csp *csp = s->csp;
    const uint32_t only = csp->traceLinkHandle & ZO_HANDLE_BITS_MASK;
    // An outgoing session gets its link handle in startCspCommand, so the filter also works for a
    // session without a transport.
    const uint32_t link = s->transport != nullptr ? s->transport->linkHandle : s->linkHandle;
    // The top byte, which carries the access bits, is left out of the comparison: a filter of
    // 0x00ABCDEF matches the link 0x13ABCDEF.
    if (only != 0 && only != (link & ZO_HANDLE_BITS_MASK)) {
        return;
    }
    // Hands the two level bits on with the message: flags of 0x12 set buf->trace to 2.
    if ((s->traceFlags & 0x10) != 0 && buf != nullptr) {
        buf->trace = s->traceFlags & 0x03;
    }
    // A long session name can fill this; snprintf then cuts the line at 255 characters and the
    // hook still gets a terminated text.
    char text[256];
    snprintf(text, sizeof(text), "%s %s %x:%x msgs:%d\n", what, cspSessionNameOf(s), s->ownId,
             s->peerId, static_cast<int>(s->received));
    CspTraceHook hook = csp->traceHook != nullptr ? csp->traceHook : defaultTraceHook;
    hook(csp->hookUser, s->traceFlags, cspSessionNameOf(s), text, buf);
}

void cspConnectionReport(Csp *csp)
{
    if (csp == nullptr || csp->magic != CSP_MAGIC) {
        return;
    }
    zoMutexLock(csp->mutex);
    // The chain is circular with csp->transports as its head, so an empty chain logs nothing.
    for (ZoChain *l = csp->transports.next; l != &csp->transports; l = l->next) {
        const auto *t = static_cast<const CspTransport *>(l->payload);
        CSP_LOG(ZO_PRINTER_NOTICE, "csp-xport %s \n",
                t->location != nullptr ? t->location->name : "-noname-");
    }
    zoMutexUnlock(csp->mutex);
}
