/*
 * Runs the log service: one thread waits on a command group, reads a message and sorts it by its
 * first byte into KXP log frames, channel messages and BVP connection messages. An init message
 * binds its session to a device; with link kind 2 it also asks for channel 2, whose open response
 * arrives on a second session and leads to the hello, the subscription and a connect item. Log
 * data then moves to the recorder's queues together with the ownership of its buffer. A binding is
 * both an entry of an unlocked list and the opaque of its command, so the two have to change
 * together.
 */
#include "broker/devicedaemon/dd_log_broker.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_recorder.h"
#include "broker/devicedaemon/dd_ssh_internal.h"
#include "foundation/base/memory.h"
#include "foundation/sys/process_state.h"
#include "session/bvp/bvp_arg_list.h"
#include "session/bvp/bvp_server_utils.h"

namespace devicedaemon {

namespace {

// The subscription is these three pieces; the message id is the time in
// seconds. The device's parser wants the two spaces before xmlns as they
// stand.
constexpr const char *kSubscriptionHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rpc message-id=\"%u\"  xmlns=\"";
constexpr const char *kNetconfNamespace = "urn:ietf:params:xml:ns:netconf:base:1.0";
constexpr const char *kSubscriptionTail =
    "\" ><get-syslog-events><stream>%s</stream></get-syslog-events></rpc>\n]]>]]>";

constexpr const char kEndOfMessage[] = "]]>]]>";
// sizeof counts the closing NUL as well: 7 - 1 = 6 bytes to compare.
constexpr size_t kEndOfMessageLength = sizeof(kEndOfMessage) - 1;
constexpr const char kSubsystem[] = "netconf";
// The recorder's kind of a schema-managed device's syslog fragment.
constexpr uint32_t kSyslogFragmentKind = 4;

// Room after a request's bytes, as the device command's writer expects.
constexpr size_t kRequestTailroom = 256;

// The session a command carries: the device its init message (or, on a
// channel session, its open response) named.
struct LogSession {
    // Tells two sessions of one device apart: openAskedFor skips the binding whose command is the
    // one asking.
    SyncCmd *cmd;
    uint32_t domainId;
    uint32_t deviceId;
    uint32_t linkKind;
    // An SSH device's init whose open request for channel 2 went out: the
    // channel's own session may bind to it.
    bool openAsked;
    LogSession *prev;
    LogSession *next;
};

// Head of a doubly linked list; the entry whose prev is NULL is the head.
LogSession *sessions = nullptr;

BvDdBvpServer *theLogBroker = nullptr;
// Written by whoever stops the service and read by its thread, hence atomic. Setting it wakes
// nobody.
std::atomic<bool> logStopping{false};
std::atomic<bool> logRunning{false};

// Turns a command's opaque into its binding. NULL and the 1 from bvDdBvpCmdConstructorLog both
// mean that there is none, and the 1 must not be dereferenced.
LogSession *bindingOf(void *opaque)
{
    if (opaque == nullptr || opaque == reinterpret_cast<void *>(1)) {
        return nullptr;
    }
    return static_cast<LogSession *>(opaque);
}

// Adds a binding at the head of the list. bvCalloc's zeroes supply prev = NULL, which marks the
// head, and openAsked = false. The command does not know the binding until the caller passes it to
// setOpaque. Bindings of the same device are not looked for, because an SSH device has two: its
// init session and its channel session.
LogSession *bindSession(SyncCmd *cmd, uint32_t domainId, uint32_t deviceId, uint32_t linkKind)
{
    auto *s = static_cast<LogSession *>(bvCalloc(1, sizeof(LogSession)));
    if (s == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "log session of device [%u %u]: allocation failed\n", domainId, deviceId);
        return nullptr;
    }
    s->cmd = cmd;
    s->domainId = domainId;
    s->deviceId = deviceId;
    s->linkKind = linkKind;
    s->next = sessions;
    if (sessions != nullptr) {
        sessions->prev = s;
    }
    sessions = s;
    return s;
}

// Unlinks and frees the binding; NULL is allowed, so an unbound session can be ended in the same
// way. Any opaque that still holds the pointer dangles afterwards, so the caller must drop it or
// end its command.
void forgetSession(LogSession *s)
{
    if (s == nullptr) {
        return;
    }
    if (s->prev != nullptr) {
        s->prev->next = s->next;
    } else {
        sessions = s->next;
    }
    if (s->next != nullptr) {
        s->next->prev = s->prev;
    }
    bvFree(s);
}

// The live session of an SSH device whose channel 2 was asked for.
LogSession *openAskedFor(uint32_t domainId, uint32_t deviceId, SyncCmd *other)
{
    for (LogSession *s = sessions; s != nullptr; s = s->next) {
        // openAsked is set only when the open request was written, and the first accepted response
        // clears it, so a second response finds no match.
        if (s->openAsked && s->cmd != other && s->domainId == domainId && s->deviceId == deviceId) {
            return s;
        }
    }
    return nullptr;
}

// Changes both copies of the binding. *opaque serves the code that is handling the current
// message, and for a first message it is also what joins the group; it is a variable that ends
// with its function, so the command needs its own copy for later events.
void setOpaque(SyncCmd *cmd, void **opaque, LogSession *s)
{
    *opaque = s;
    syncCmdSetOpaque(cmd, s);
}

// Whether a message of the session names its device; else it is dropped
// with its line.
bool namesItsDevice(LogSession *s, uint32_t domainId, uint32_t deviceId, const char *what)
{
    if (s == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: %s for device [%u %u] on a session without init message, dropped\n",
               what, domainId, deviceId);
        return false;
    }
    if (s->domainId != domainId || s->deviceId != deviceId) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: %s for device [%u %u] on the session of device [%u %u], dropped\n",
               what, domainId, deviceId, s->domainId, s->deviceId);
        return false;
    }
    return true;
}

// Drops the binding first and then disconnects. Neither the command nor the binding may be used by
// the caller afterwards.
void endSession(SyncCmd *cmd, void *opaque)
{
    forgetSession(bindingOf(opaque));
    syncCmdSendDisconnect(cmd);
}

// Releases the bytes and then the descriptor, which is on the heap itself. NULL is accepted, so
// the common exit of processMessageLogBuffer also works for a message that a queue has taken.
void freeMessage(PlugBuff *message)
{
    if (message != nullptr) {
        netPlugReleaseBuff(message);
        bvFree(message);
    }
}

// Reads an argument of one of the three integer kinds. On failure *value keeps what it held, so
// the result must be tested before the value is used.
bool argInt(const BvpArgList *list, int index, int32_t *value)
{
    const BvpArgItem *item = get_item_from_arg_list(list, index);
    if (item == nullptr ||
        (item->kind != BVP_ARG_INT && item->kind != BVP_ARG_BYTE && item->kind != BVP_ARG_SHORT)) {
        return false;
    }
    *value = item->value;
    return true;
}

// Writes [type][channel][u16 BE length field][text] on cmd; the write's
// result, or 5 when the message cannot be built.
uint32_t writeChannelRequest(SyncCmd *cmd, int type, uint32_t channel, const char *text, uint32_t length)
{
    // The length field has 16 bits and counts the 4 head bytes too, so at most 65535 - 4 = 65531
    // bytes of text fit.
    if (length > 0xFFFFu - 4u || (length > 0 && text == nullptr)) {
        DD_LOG(ZO_PRINTER_ERROR, "channel request of %u bytes does not fit its length field\n", length);
        return 5;
    }
    // For "netconf" this is 7 + 4 = 11, sent as the bytes 00 0B.
    const uint32_t field = length + 4;
    const uint8_t head[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(channel),
                             static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
    PlugBuff buf{};
    if (!netPlugAllocBuff(&buf, BV_DD_HEADROOM, field + kRequestTailroom) ||
        !netPlugAppendBuff(&buf, head, sizeof(head)) ||
        (length > 0 && !netPlugAppendBuff(&buf, text, length))) {
        DD_LOG(ZO_PRINTER_ERROR, "channel request %d: allocation failed\n", type);
        netPlugReleaseBuff(&buf);
        return 5;
    }
    // The result is kept over the release because sendLogRequestToHviDevice tells a timeout, 1,
    // from other errors; the 5 returned above is reported there like a write error.
    const uint32_t r = syncCmdWrite(cmd, &buf);
    netPlugReleaseBuff(&buf);
    return r;
}

// The subscription text into out; its length, or 0 when it does not fit.
size_t renderSubscription(char *out, size_t size, uint32_t messageId, const char *stream)
{
    char format[256];
    // The pieces go in as arguments, so their %u and %s are copied untouched and are filled only
    // by the second snprintf.
    const int f = snprintf(format, sizeof(format), "%s%s%s", kSubscriptionHead, kNetconfNamespace, kSubscriptionTail);
    if (f < 0 || static_cast<size_t>(f) >= sizeof(format)) {
        return 0;
    }
    const int n = snprintf(out, size, format, messageId, stream);
    // snprintf returns the length the full text needs, without the NUL. A result equal to size
    // therefore already means a cut text, which must not be sent.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return 0;
    }
    return static_cast<size_t>(n);
}

// Channel 2 of an SSH device has opened on cmd, its own session: hello,
// subscription, connect item.
void openedLogChannel(SyncCmd *cmd, uint32_t domainId, uint32_t deviceId, uint32_t channel, uint32_t linkKind,
                      uint32_t family)
{
    char rpc[512];
    const size_t n = renderSubscription(rpc, sizeof(rpc), static_cast<uint32_t>(time(nullptr)), BV_DD_LOG_STREAM);
    // Without its text the channel is neither greeted nor reported as connected, but the session
    // stays bound.
    if (n == 0) {
        DD_LOG(ZO_PRINTER_ERROR, "prepare rpc message for get-syslog-events failed!\n");
        return;
    }
    DD_LOG(ZO_PRINTER_DEBUG,
           "processMessageLog: AAAA send get-syslog-events msg: %s, length %d on channel [%u %u %u] devFamily = %d\n",
           rpc, static_cast<int>(n), domainId, deviceId, channel, static_cast<int>(family));
    // The hello goes out before the subscription, since a NETCONF session starts with the exchange
    // of hellos.
    sendHelloMsgHviDevice(cmd, domainId, deviceId, channel);
    sendLogRequestToHviDevice(cmd, BV_DD_SSH_DATA, domainId, deviceId, channel, rpc, static_cast<uint32_t>(n));
    // The connect item of an SSH device is queued here and not at its init, because the family is
    // first known from the open response.
    processLogMessage(nullptr, domainId, deviceId, linkKind, BV_DD_LOG_OP_CONNECT, family);
}

// A channel message: [3][channel][value][type], ids and link kind, then
// the family (type 18) or the data (type 6). 1 when cmd was ended.
int channelMessage(SyncCmd *cmd, void **opaque, PlugBuff **message)
{
    PlugBuff *pb = *message;
    const uint8_t *m = pb->dataStart;
    const size_t length = plugBuffDataLength(pb);
    // The fields below reach up to byte 15, the last one being four bytes at offset 12, so 16
    // bytes must be there before any of them is read.
    if (length < BV_DD_LOG_HEAD) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: channel message of %zu bytes, shorter than its head, dropped\n",
               length);
        return 0;
    }
    const uint32_t channel = m[1];
    const int type = m[3];
    const uint32_t domainId = ddGet32(m + 4);
    const uint32_t deviceId = ddGet32(m + 8);
    const uint32_t linkKind = ddGet32(m + 12);
    if (channel != BV_DD_LOG_CHANNEL) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: message on channel %u of device [%u %u], not the log channel, dropped\n",
               channel, domainId, deviceId);
        return 0;
    }
    LogSession *s = bindingOf(*opaque);
    switch (type) {
    case BV_DD_SSH_DATA: {
        if (!namesItsDevice(s, domainId, deviceId, "syslog data")) {
            return 0;
        }
        const size_t dataLength = length - BV_DD_LOG_HEAD;
        // Only the front of the data is compared. "]]>]]>" followed by a newline is dropped as a
        // whole, whereas "x]]>]]>" is queued unchanged.
        if (dataLength >= kEndOfMessageLength && memcmp(m + BV_DD_LOG_HEAD, kEndOfMessage, kEndOfMessageLength) == 0) {
            DD_LOG(ZO_PRINTER_DEBUG, "Dropping document end tag\n");
            return 0;
        }
        if (dataLength == 0) {
            DD_LOG(ZO_PRINTER_DEBUG, "processMessageLog: empty syslog data of device [%u %u] dropped\n", domainId,
                   deviceId);
            return 0;
        }
        // Moving the start hides the 16 head bytes from the queue without copying the text.
        pb->dataStart += BV_DD_LOG_HEAD;
        // On 0 the buffer and its descriptor belong to the queue, and clearing *message keeps
        // processMessageLogBuffer from freeing them. On any other result they stay with the
        // caller, which frees them.
        if (bvDdHviSyslogDataEnQueue(domainId, deviceId, kSyslogFragmentKind, pb) == 0) {
            *message = nullptr;  // the queue's now
        }
        return 0;
    }
    case BV_DD_SSH_OPEN_RESPONSE: {
        // The family takes four bytes behind the head, so the shortest valid response has 16 + 4 =
        // 20 bytes.
        if (length < BV_DD_LOG_HEAD + 4) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: open-channel response of %zu bytes without its family, dropped\n",
                   length);
            return 0;
        }
        const uint32_t family = ddGet32(m + BV_DD_LOG_HEAD);
        if (s == nullptr) {
            // The channel's own session: only for a device that was asked
            // to open it.
            LogSession *init = openAskedFor(domainId, deviceId, cmd);
            if (init == nullptr) {
                DD_LOG(ZO_PRINTER_ERROR,
                       "processMessageLog: open-channel response for device [%u %u] that was not asked to open its log channel, dropped\n",
                       domainId, deviceId);
                return 0;
            }
            // openAsked of the init session is cleared only after this has worked, so a failed
            // allocation does not use up the open request.
            s = bindSession(cmd, domainId, deviceId, linkKind);
            if (s == nullptr) {
                return 0;
            }
            // One open request, one channel session.
            init->openAsked = false;
            setOpaque(cmd, opaque, s);
        } else if (!namesItsDevice(s, domainId, deviceId, "open-channel response")) {
            return 0;
        }
        // Set before the writes: they block the whole service up to it.
        syncCmdSetTimeout(cmd, BV_DD_LOG_CMD_TIMEOUT_MS);
        openedLogChannel(cmd, domainId, deviceId, channel, linkKind, family);
        return 0;
    }
    case BV_DD_SSH_CLOSE_CHANNEL:
        if (!namesItsDevice(s, domainId, deviceId, "channel close")) {
            return 0;
        }
        DD_LOG(ZO_PRINTER_NOTICE, "processMessageLog: received SSH_CLOSE_CHANNEL_MSG msg: for channel [%u %u %u]\n",
               domainId, deviceId, channel);
        endSession(cmd, s);
        *opaque = nullptr;
        // Tells bvDdBvpServerProcessRequestLog not to put the ended command into its group.
        return 1;
    default:
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: received invalid ssh operation %d\n", type);
        return 0;
    }
}

// A KXP frame: kind 3 carries log records behind ids and link kind.
void kxpLogFrame(void *opaque, PlugBuff *pb)
{
    const uint8_t *m = pb->dataStart;
    const size_t length = plugBuffDataLength(pb);
    // Byte 3 is read only when at least four bytes are there. A shorter frame is traced as kind
    // -1.
    if (length < 4 || static_cast<int8_t>(m[3]) != 3) {
        DD_LOG(ZO_PRINTER_DEBUG, "processMessageLog: KXP frame of kind %d dropped\n",
               length < 4 ? -1 : static_cast<int>(static_cast<int8_t>(m[3])));
        return;
    }
    if (length < BV_DD_LOG_HEAD) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: log frame of %zu bytes, shorter than its head, dropped\n", length);
        return;
    }
    const uint32_t domainId = ddGet32(m + 4);
    const uint32_t deviceId = ddGet32(m + 8);
    const uint32_t linkKind = ddGet32(m + 12);
    if (!namesItsDevice(bindingOf(opaque), domainId, deviceId, "log frame")) {
        return;
    }
    pb->dataStart += BV_DD_LOG_HEAD;
    // The bytes move into a new descriptor there, while the emptied pb is still freed by
    // processMessageLogBuffer.
    processLogMessage(pb, domainId, deviceId, linkKind, BV_DD_LOG_OP_RECORDS, 0);
}

// The next message of ecmd.
void processMessageLog(BvDdBvpServer *c, SyncCmd *ecmd, void *opaque)
{
    // The descriptor comes from the heap because the syslog queue may keep it beyond this call.
    auto *pb = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    if (pb == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: zoCalloc of pb_ptr failed\n");
        return;
    }
    if (syncCmdRead(ecmd, pb) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: read message failed\n");
        freeMessage(pb);
        return;
    }
    // The result is not needed: nothing here touches the command again. The opaque is a local
    // copy, so a new binding lasts only through the command's own copy that setOpaque writes.
    processMessageLogBuffer(c, ecmd, &opaque, pb);
}

} // namespace

void *bvDdBvpCmdConstructorLog(void *, PlugBuff *)
{
    return reinterpret_cast<void *>(1);
}

int initDeviceBrokerServiceForLog(Csp *csp)
{
    BvDdBvpServer *c = bvDdBvpServerConstruct(csp, 2);
    if (c == nullptr || syncCmdHandlerRegister(csp, 1, BV_DD_LOG_SERVICE_NAME, c, bvDdBvpCmdConstructorLog,
                                               bvDdBvpServerProcessRequestLog) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to register DeviceBroker for log\n");
        bvDdBvpServerDestruct(c);
        return 0;
    }
    // One thread must serve all sessions, since the list of bindings has no lock. A service that
    // cannot be made a singleton is therefore taken down again.
    if (syncCmdHandlerSetSingleton(1, BV_DD_LOG_SERVICE_NAME) != 1) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to make Log DeviceBroker a singleton\n");
        DD_LOG(ZO_PRINTER_ERROR, "Failed to register DeviceBroker for log\n");
        // The handler was registered with c as its context, so it has to go before c is
        // destructed.
        syncCmdHandlerUnregister(BV_DD_LOG_SERVICE_NAME);
        bvDdBvpServerDestruct(c);
        return 0;
    }
    // A stop asked of an earlier run would otherwise end the new loop at once.
    logStopping.store(false);
    theLogBroker = c;
    return 1;
}

// Body of the service thread. The first command is handled and joined to its group; then the loop
// serves an event at a time for whichever command of the group it concerns. Nothing runs in
// parallel, so a slow write holds up all devices.
int bvDdBvpServerProcessRequestLog(SyncCmd *cmd, void *user, PlugBuff *first, PlugBuff *)
{
    auto *c = static_cast<BvDdBvpServer *>(user);
    logRunning.store(true);
    SyncCmdGroup *group = syncCmdGetGroup(cmd);
    void *opaque = nullptr;
    int ended = 0;
    // The first message is handled as any later one: an init message, or
    // what a session without one may not send.
    auto *pb = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
    // processMessageLogBuffer takes over a heap descriptor and frees it, so the bytes of first are
    // moved into one of our own.
    if (pb == nullptr || !netPlugTransferBuff(first, pb)) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageLog: zoCalloc of pb_ptr failed\n");
        bvFree(pb);
    } else {
        ended = processMessageLogBuffer(c, cmd, &opaque, pb);
    }
    // This is tested only after the first message was handled, which may have made a binding
    // already; hence the clearing before the return.
    if (group == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to get cmd group\n");
        bvDdLogSessionsClear();
        logRunning.store(false);
        return -1;
    }
    // An ended command must not join the group. One whose first message was dropped does join,
    // unbound, and may still send its init.
    if (ended == 0) {
        syncCmdGroupInsertMember(cmd, cmd, opaque);
        // Input that arrived while the first message was handled was queued
        // before the command was a member, so no event announces it yet.
        syncCmdGroupSetReadEvent(cmd, 1);
    }
    while (zoProcessIsAlive() && !logStopping.load()) {
        SyncCmd *ecmd = nullptr;
        void *eopaque = nullptr;
        const uint32_t event = syncApiWaitEvent(group, &ecmd, &eopaque);
        // The stop may have been asked for during the wait. In that case the event that ended the
        // wait is left unhandled.
        if (logStopping.load()) {
            break;
        }
        if (ecmd == nullptr) {
            continue;
        }
        switch (event) {
        case SYNC_CMD_DISCONNECT_EVENT:
            endSession(ecmd, eopaque);
            break;
        case SYNC_CMD_READ_EVENT:
            processMessageLog(c, ecmd, eopaque);
            break;
        default:
            break;
        }
    }
    // The group's commands end with the group; their bindings go here.
    bvDdLogSessionsClear();
    // Comes after the clearing, so that whoever sees the service as not running also finds its
    // bindings gone.
    logRunning.store(false);
    return 0;
}

// Picks the handler by the first byte: 2 for a KXP frame, 3 for a channel message, and everything
// else is tried as BVP. Only the channel handler can give the whole message away or end the
// command.
int processMessageLogBuffer(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, PlugBuff *message)
{
    int ended = 0;
    if (message == nullptr) {
        return 0;
    }
    // The switch reads the first byte, so an empty message has to leave here.
    if (plugBuffDataLength(message) == 0) {
        freeMessage(message);
        return 0;
    }
    switch (message->dataStart[0]) {
    case 2:
        kxpLogFrame(*opaque, message);
        break;
    case 3:
        ended = channelMessage(cmd, opaque, &message);
        break;
    default:
        processConnectionMessageLog(c, cmd, message, opaque);
        break;
    }
    // message is NULL here if the syslog queue took it; otherwise at least the descriptor is still
    // ours.
    freeMessage(message);
    return ended;
}

void processConnectionMessageLog(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *buf, void **opaque)
{
    LogSession *s = bindingOf(*opaque);
    const uint8_t *m = buf->dataStart;
    const auto length = static_cast<uint32_t>(plugBuffDataLength(buf));
    // Set before the open request: a write blocks the whole service up to it.
    syncCmdSetTimeout(cmd, BV_DD_LOG_CMD_TIMEOUT_MS);
    BvpOid oid{};
    if (getBvpOid(m, length, &oid) < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "processConnectionMessageLog: message too short for its OID, dropped\n");
    } else if (oid.group == 22 && oid.index == 10) {
        // The request is a separate object to be destructed below, after the ids and the link kind
        // were copied out of it.
        BvBvpRequest *req = buffToRequest(buf, c->responseCache);
        int32_t domainId = 0;
        int32_t deviceId = 0;
        int32_t linkKind = 0;
        if (req == nullptr) {
            // buffToRequest has said why.
        } else if (!argInt(req->argList, 2, &domainId) || !argInt(req->argList, 3, &deviceId) ||
                   !argInt(req->argList, 7, &linkKind)) {
            DD_LOG(ZO_PRINTER_ERROR, "processConnectionMessageLog: init message without its ids and link kind, dropped\n");
        } else {
            const auto dom = static_cast<uint32_t>(domainId);
            const auto dev = static_cast<uint32_t>(deviceId);
            const auto kind = static_cast<uint32_t>(linkKind);
            // A repeated init for the same device passes: it refreshes the link kind and asks for
            // the channel, or queues the connect item, once more. One for another device changes
            // nothing.
            if (s != nullptr && (s->domainId != dom || s->deviceId != dev)) {
                DD_LOG(ZO_PRINTER_ERROR,
                       "processConnectionMessageLog: init for device [%u %u] on the session of device [%u %u], dropped\n",
                       dom, dev, s->domainId, s->deviceId);
            } else {
                if (s == nullptr) {
                    s = bindSession(cmd, dom, dev, kind);
                }
                if (s != nullptr) {
                    s->linkKind = kind;
                    if (kind == 2) {
                        // Records whether the request was written. If it was not, openAskedFor
                        // finds nothing and no channel session can bind to this device. The
                        // length, 8 - 1 = 7, leaves out the NUL.
                        s->openAsked = sendLogRequestToHviDevice(cmd, BV_DD_SSH_OPEN_CHANNEL, dom, dev, BV_DD_LOG_CHANNEL,
                                                                 kSubsystem, sizeof(kSubsystem) - 1) == 0;
                    } else {
                        processLogMessage(nullptr, dom, dev, kind, BV_DD_LOG_OP_CONNECT, 0);
                    }
                }
            }
        }
        if (req != nullptr) {
            bvBvpRequestDestruct(req);
        }
    } else if (oid.group == 22) {
        DD_LOG(ZO_PRINTER_ERROR, "processConnectionMessageLog: First message is not an init message\n");
    }
    // Reached on every path. For a session that is still unbound it replaces the constructor's 1
    // by NULL, and otherwise it stores the new or the same binding.
    setOpaque(cmd, opaque, s);
}

int sendLogRequestToHviDevice(SyncCmd *cmd, int type, uint32_t domainId, uint32_t deviceId, uint32_t channel,
                              const char *text, uint32_t length)
{
    // The type is tested before the command, so an invalid type is reported as such even when cmd
    // is NULL.
    if (type != BV_DD_SSH_OPEN_CHANNEL && type != BV_DD_SSH_DATA && type != BV_DD_SSH_CLOSE_CHANNEL) {
        DD_LOG(ZO_PRINTER_ERROR, "sendLogRequestToHviDevice: invalid request %d from application\n", type);
        return -1;
    }
    if (cmd == nullptr) {
        DD_LOG(ZO_PRINTER_NOTICE, "sendLogRequestToHviDevice: cmd object of device [%u %u] is null for op %d\n",
               deviceId, domainId, type);
        return -1;
    }
    const uint32_t r = writeChannelRequest(cmd, type, channel, text, length);
    if (r == 0) {
        DD_LOG(ZO_PRINTER_NOTICE,
               "sendLogRequestToHviDevice: syncCmdWrite succeeded sending data to device [%u %u %u] for op %d\n",
               deviceId, domainId, channel, type);
        return 0;
    }
    if (r == 1) {
        DD_LOG(ZO_PRINTER_ERROR, "sendLogRequestToHviDevice: syncCmdWrite timedout, Device %u %u\n", domainId,
               deviceId);
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "sendLogRequestToHviDevice: syncCmdWrite returned error %d Device %u %u\n",
               static_cast<int>(r), deviceId, domainId);
    }
    return -1;
}

// Builds an item for the recorder's queue and moves the bytes of buf into it, so the caller is
// left with an empty descriptor that it still has to free if it came from the heap. Running out of
// memory drops the item but returns 0; only an unknown type gives -1.
int processLogMessage(PlugBuff *buf, uint32_t domainId, uint32_t deviceId, uint32_t linkKind, int type,
                      uint32_t family)
{
    PlugBuff *data = nullptr;
    // A descriptor without a base counts as no data, and the item then carries NULL.
    if (buf != nullptr && buf->base != nullptr) {
        data = static_cast<PlugBuff *>(bvCalloc(1, sizeof(PlugBuff)));
        if (data == nullptr || !netPlugTransferBuff(buf, data)) {
            DD_LOG(ZO_PRINTER_ERROR, "processLogMessage: log data of device [%u %u] cannot be kept, dropped\n",
                   domainId, deviceId);
            bvFree(data);
            return 0;
        }
    }
    uint16_t kind = 0;
    switch (type) {
    case BV_DD_LOG_OP_CONNECT:
        kind = BV_DD_LOG_ITEM_CONNECTED;
        break;
    case BV_DD_LOG_OP_DISCONNECT:
        kind = BV_DD_LOG_ITEM_DISCONNECTED;
        break;
    case BV_DD_LOG_OP_RECORDS:
        // Link kind 1 gives item kind 4, and all others give 3.
        kind = linkKind == 1 ? BV_DD_LOG_ITEM_TPX : BV_DD_LOG_ITEM_RECORDS;
        break;
    default:
        DD_LOG(ZO_PRINTER_NOTICE, "processLogMessage: Devbroker received invalid log opcode from device [%u %u]\n",
               domainId, deviceId);
        bvDdFreeLogBuffer(data);
        return -1;
    }
    if (kind != BV_DD_LOG_ITEM_RECORDS && kind != BV_DD_LOG_ITEM_TPX) {
        // Connection items carry no data.
        bvDdFreeLogBuffer(data);
        data = nullptr;
    }
    auto *item = static_cast<BvDdLogItem *>(bvCalloc(1, sizeof(BvDdLogItem)));
    if (item == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processLogMessage: log item of device [%u %u]: allocation failed\n", domainId,
               deviceId);
        bvDdFreeLogBuffer(data);
        return 0;
    }
    item->type = kind;
    // Only the low 16 bits are kept: 0x10077 becomes 0x0077.
    item->deviceFamily = static_cast<uint16_t>(family);
    item->domainId = domainId;
    item->deviceId = deviceId;
    item->data = data;
    // -1 means that the queue refused the item, so item and data are freed here. On any other
    // result they belong to the queue and must not be touched.
    if (bvDdDbLogDataEnQueue(item) == -1) {
        bvDdFreeLogBuffer(item->data);
        bvFree(item);
    }
    return 0;
}

// Each round removes the head, so the loop ends with an empty list. It frees bindings only and
// disconnects no command.
void bvDdLogSessionsClear(void)
{
    while (sessions != nullptr) {
        forgetSession(sessions);
    }
}

BvDdBvpServer *bvDdLogBrokerContext(void)
{
    return theLogBroker;
}

void bvDdLogBrokerRequestStop(void)
{
    logStopping.store(true);
}

bool bvDdLogBrokerRunning(void)
{
    return logRunning.load();
}

// Does not ask for the stop itself, so bvDdLogBrokerRequestStop belongs before it. The service is
// unregistered before its context is destructed, because the thread works with that context, and
// the pointer is cleared first so that bvDdLogBrokerContext cannot hand out a freed one.
int bvDdLogBrokerShutdown(void)
{
    syncCmdHandlerUnregister(BV_DD_LOG_SERVICE_NAME);
    BvDdBvpServer *c = theLogBroker;
    theLogBroker = nullptr;
    return bvDdBvpServerDestruct(c);
}

}  // namespace devicedaemon
