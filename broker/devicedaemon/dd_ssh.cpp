// SSH devices: completion at their init message, the netconf channels of
// their links and the database proxies' commands on those channels.
//
// A channel is multiplexed by the device's NthConn plug: the broker asks
// for it on the device's own command, the device answers on a new session
// that becomes the channel's command, and RPC text then flows on that
// session. The proxies speak set text; every answer a device gives is
// turned into a "sendRpc" response for the proxy the record chooses.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "broker/device_broker_internal.h"
#include "broker/devicedaemon/dd_ssh_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"

namespace devicedaemon {

// The text ends in the end-of-message mark that NETCONF 1.0 framing needs, and 1.0 is the one base
// version it offers. sendHelloMsgHviDevice sends it without the terminating zero of the C string.
const char kBvDdNetconfHello[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hello>\n<capabilities>\n<capability>"
    "urn:ietf:params:netconf:base:1.0"
    "</capability>\n</capabilities>\n</hello>\n]]>]]>";

namespace {

// The position in this list is the number sshSubsystemIndex returns and an open channel stores, so
// inserting or reordering names changes those numbers. The last entry is an ordinary name at index
// 6, not an end mark.
const char *const kSubsystems[] = {"netconf", "config", "status", "inventory", "log", "profile", "null"};

// Shared by the channel responses and the RPC responses: two strings first, then three signed
// numbers, in this order. The strings go in unescaped, so the functions here pass it fixed words;
// device text is added to the parsed set afterwards instead.
const char kResponseTemplate[] =
    "(\n    :command (%s)\n    :status (%s)\n    :domainId (%d)\n    :deviceId (%d)\n    :channelId (%d)\n)\n";

enum : size_t {
    // Length of the head before the payload of a channel message. Incoming, byte 1 is the channel,
    // byte 2 the value and byte 3 the type; outgoing, the order is type, channel and a two-byte
    // length field.
    kChannelHead = 4,
    kIdsEnd = 12,           // head and the two ids of types 18 and 19
    kChannelResponseSize = 8192,
    // Enough for the template and its three numbers alone. The RPC text is appended to the set
    // later and does not have to fit.
    kRpcResponseSize = 1024,
    kRequestExtra = 260,
};

// The record keeps its table as an untyped pointer that sshNewChannelTable supplied. Null comes
// back for a missing record as well as for a record without channels, so one test by the caller
// covers both.
BvDdChannelTable *tableOf(BvDdSession *record)
{
    return record != nullptr ? static_cast<BvDdChannelTable *>(record->channelTable) : nullptr;
}

// The constructor's mark for "no record yet" counts as none.
BvDdSession *recordOf(void **opaque)
{
    if (opaque == nullptr || *opaque == nullptr || *opaque == reinterpret_cast<void *>(1)) {
        return nullptr;
    }
    return static_cast<BvDdSession *>(*opaque);
}

// Compares addresses and nothing else. A null cmd therefore equals any role that is currently not
// connected, which is why the callers test for null on their own.
bool isPeerRole(const BvDdBvpServer *c, const SyncCmd *cmd)
{
    return cmd == c->dcConn || cmd == c->ddhConn || cmd == c->logMgrConn || cmd == c->proxy8859Conn ||
           cmd == c->proxyUTF8Conn || cmd == c->profilerCmd;
}

// The channel of the record whose command cmd is, or -1.
int channelHolding(BvDdSession *record, const SyncCmd *cmd)
{
    BvDdChannelTable *t = tableOf(record);
    // A channel without a session holds a null command, so a search for null would match the first
    // idle channel instead of finding nothing.
    if (t == nullptr || cmd == nullptr) {
        return -1;
    }
    // The search starts at 0 and not at BV_DD_CHANNEL_FIRST, because channels below the range the
    // broker hands out can hold a session too.
    for (uint32_t i = 0; i < BV_DD_CHANNEL_COUNT; i++) {
        if (t->channels[i].command == cmd) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Whether anything the broker keeps refers to cmd: a peer role, a device's
// own command, or a channel of the device(s) concerned.
bool commandHeld(const BvDdBvpServer *c, SyncCmd *cmd, BvDdSession *record, BvDdSession *owner)
{
    if (isPeerRole(c, cmd)) {
        return true;
    }
    // Either record may be null and both may be the same one. This answer decides whether
    // bvDdEndCommand may be called, so a new place that stores a command has to be added here, or
    // a session still in use could be ended.
    for (BvDdSession *r : {record, owner}) {
        if (r != nullptr && (r->cmd == cmd || channelHolding(r, cmd) >= 0)) {
            return true;
        }
    }
    return false;
}

// Makes a channel number available again. The session itself is not ended here: the caller ends or
// detaches the command first, since its pointer is lost with this call. The subsystem and open
// time keep their old values until the next open request overwrites them.
void resetChannel(BvDdChannelTable *t, uint32_t ch)
{
    t->channels[ch].state = BV_DD_CHANNEL_CLOSED;
    t->channels[ch].command = nullptr;
    // Channels below the handed-out range are opened without takeChannelNumber and so without
    // being counted; the test keeps the count from dropping below zero when such a channel is
    // reset.
    if (t->openCount > 0) {
        t->openCount--;
    }
    t->inUse[ch] = 0;
}

// Decimal text of an unsigned 32-bit value, nothing else.
bool parseU32(const char *text, uint32_t *out)
{
    // The first character must be a digit because strtoull itself skips leading blanks and accepts
    // a sign: "-1" would otherwise come back as a huge positive number.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure of this call.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // Three separate rejections: more than 64 bits ("99999999999999999999"), trailing text ("12x")
    // and values that need more than 32 bits ("4294967296").
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// A signed decimal that fits 32 bits (unsigned values are taken modulo 2^32).
bool parseWord(const char *text, int64_t *out)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    // The accepted range runs from -2147483648 to 4294967295, so one 32-bit value may be written
    // signed or unsigned. Cast to uint32_t, as the disconnect request does, "-1" and "4294967295"
    // become the same number.
    if (errno != 0 || *end != '\0' || end == text || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) {
        return false;
    }
    *out = v;
    return true;
}

// The channel a proxy names: its number for the responses (-1 when it is
// none) and whether the broker could have handed it out.
bool proxyChannel(const char *text, int *shown)
{
    int64_t v = 0;
    // parseWord also lets through values above INT32_MAX, which do not fit the int used in the
    // responses. "4294967295" is thus shown as -1 and refused.
    if (!parseWord(text, &v) || v < INT32_MIN || v > INT32_MAX) {
        *shown = -1;
        return false;
    }
    *shown = static_cast<int>(v);
    // A number outside the range is still left in shown, so that the failure response can repeat
    // what the proxy asked for. Only a true result makes it fit as an index into the channel
    // table.
    return v >= BV_DD_CHANNEL_FIRST && v <= BV_DD_CHANNEL_LAST;
}

// rpcData as the device must see it: a backslash that only escapes a double
// quote for the set text is left out.
char *unescapeRpc(const char *text)
{
    const size_t n = strlen(text);
    // Leaving characters out can only shorten the text, so the input length plus the terminator is
    // enough. The caller releases the copy with bvFree.
    auto *out = static_cast<char *>(bvCalloc(1, n + 1));
    if (out == nullptr) {
        return nullptr;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        // Looking one character ahead is within bounds, since after the last character comes the
        // terminator. A backslash before anything but a double quote is kept: backslash,
        // backslash, quote becomes backslash, quote, because just the second backslash stands
        // before the quote.
        if (text[i] == '\\' && text[i + 1] == '"') {
            continue;
        }
        out[o++] = text[i];
    }
    out[o] = '\0';
    return out;
}

// Hands out the next free number, going round the range so that a number just released is not the
// first to be reused. Free means inUse is 0, which says nothing about the state: a number whose
// close the device has not yet confirmed is free as well, so the caller must look at the state.
// Returns -1 when all numbers of the range are taken.
int takeChannelNumber(BvDdChannelTable *t)
{
    uint32_t hint = t->nextHint;
    // A hint outside the range starts the search at the first number instead of indexing past the
    // numbers meant for proxies.
    if (hint < BV_DD_CHANNEL_FIRST || hint > BV_DD_CHANNEL_LAST) {
        hint = BV_DD_CHANNEL_FIRST;
    }
    int found = -1;
    for (uint32_t i = hint; i <= BV_DD_CHANNEL_LAST && found < 0; i++) {
        if (t->inUse[i] == 0) {
            found = static_cast<int>(i);
        }
    }
    // Second half of the round: the numbers before the hint, tried when none from the hint up to
    // the last was free. Together the two loops look at each number of the range once.
    for (uint32_t i = BV_DD_CHANNEL_FIRST; i < hint && found < 0; i++) {
        if (t->inUse[i] == 0) {
            found = static_cast<int>(i);
        }
    }
    if (found < 0) {
        return -1;
    }
    // The next search begins behind the number found, or at the first one again after the last,
    // which keeps the hint within the range.
    t->nextHint = static_cast<uint8_t>(found == static_cast<int>(BV_DD_CHANNEL_LAST) ? static_cast<int>(BV_DD_CHANNEL_FIRST) : found + 1);
    t->openCount++;
    t->inUse[found] = 1;
    return found;
}

// ---- the proxy commands ----

struct ProxyCommand {
    BvDdBvpServer *c;
    // Belongs to processDevBrokerProxyMessageFrom, which destroys it once the handler has
    // returned. A handler must not keep the set or the leaf texts it reads from it.
    ZoSet *set;
    // The ids go into the responses even when they did not parse. The domain is read first and a
    // failure stops there: domain "x" leaves both at 0, domain "5" with device "x" leaves 5 and 0.
    uint32_t domainId;
    uint32_t deviceId;
    BvDdSession *device;  // the device's record, NULL when there is none
    BvDdSession *record;  // the same when it has netconf channels, else NULL
    SyncCmd *proxy;       // where its answers go: the record's choice, else
                          // the proxy command it came on

    int dom() const { return static_cast<int>(domainId); }
    // dom and dev give the signed form the %d traces expect, so an id of 4294967295 appears as -1.
    // Lookups and comparisons use the unsigned members.
    int dev() const { return static_cast<int>(deviceId); }
};

// A leaf of a proxy's command, or NULL after the trace naming it missing.
const char *leafOf(const ProxyCommand &p, const char *leaf, const char *missing)
{
    const char *value = zoSetGetName(p.set, leaf);
    if (value == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: %s\n", missing);
    }
    return value;
}

// Reserves a number and asks the device for a channel. After a sent request the proxy gets no
// answer yet; it follows from sshProcessOpenChannelResponse when the device replies. Failures past
// the missing-leaf check are answered here at once with code 2.
int sshOpenChannelRequest(ProxyCommand &p)
{
    const char *subsystem = leafOf(p, "subSystem", "subSystemStr is null");
    if (subsystem == nullptr) {
        return -1;
    }
    // Also true for a device that is connected but has no channel table; the proxy gets the same
    // failure in both cases.
    if (p.record == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshOpenChannelRequest: device [%d %d] does not exist, reject open channel request\n",
               p.dom(), p.dev());
        sendChannelResponse(p.proxy, "openChannel", p.domainId, p.deviceId, -1, 2);
        return -1;
    }
    BvDdSession *r = p.record;
    // The presence of the leaf is what counts, its value is not read. The choice is stored in the
    // record and so holds for later answers of this device too; p.proxy was picked before this
    // point and has to be picked again.
    if (zoSetGet(p.set, "encoding") != nullptr) {
        r->use8859Proxy = 0;
        p.proxy = getProxySession(p.c, 0);
    }
    BvDdChannelTable *t = tableOf(r);
    // From here on the number counts as taken, so the failure of the request below has to give it
    // back through resetChannel.
    const int c = takeChannelNumber(t);
    if (c < 0) {
        DD_LOG(ZO_PRINTER_ERROR, "sshOpenChannelRequest: can not find unused channel number for [%d %d]\n", p.dom(),
               p.dev());
        sendChannelResponse(p.proxy, "openChannel", p.domainId, p.deviceId, -1, 2);
        return -1;
    }
    BvDdChannel &ch = t->channels[c];
    switch (ch.state) {
    case BV_DD_CHANNEL_OPEN_REQUESTED:
        DD_LOG(ZO_PRINTER_ERROR, "sshOpenChannelRequest: device [%d %d %d], previous channel state = pending\n",
               p.dom(), p.dev(), c);
        return 0;
    // An open channel needs no further session, so the proxy is told success with this number
    // straight away.
    case BV_DD_CHANNEL_OPENED:
        DD_LOG(ZO_PRINTER_WARN, "sshOpenChannelRequest: device [%d %d %d], previous channel state = opened\n",
               p.dom(), p.dev(), c);
        sendChannelResponse(p.proxy, "openChannel", p.domainId, p.deviceId, c, 1);
        return 0;
    case BV_DD_CHANNEL_CLOSED:
        DD_LOG(ZO_PRINTER_NOTICE, "sshOpenChannelRequest: device [%d %d %d], previous channel state = closed\n",
               p.dom(), p.dev(), c);
        break;
    // A channel whose close is still pending arrives here: sshCloseChannelRequest released its
    // number at once, while its state and command remained for the device's confirmation.
    default:
        break;
    }
    // A command still waiting for the device's close of the number's earlier
    // use is dropped here; that close then only ends its own command.
    ch.state = BV_DD_CHANNEL_OPEN_REQUESTED;
    ch.command = nullptr;
    // An unknown name gives -1 here and does not stop the request; the device receives the name
    // itself and decides.
    ch.subsystem = sshSubsystemIndex(subsystem);
    ch.openTime = static_cast<uint32_t>(time(nullptr));
    // Goes out on the device's own command, as the channel has no session yet. The length counts
    // the terminating zero, which sendRequestToHviDevice leaves off.
    if (sendRequestToHviDevice(BV_DD_SSH_OPEN_CHANNEL, static_cast<uint32_t>(c), r, subsystem,
                               strlen(subsystem) + 1) != 0) {
        // Nothing will answer a request that never left: the number is free.
        resetChannel(t, static_cast<uint32_t>(c));
        sendChannelResponse(p.proxy, "openChannel", p.domainId, p.deviceId, c, 2);
        return -1;
    }
    return 0;
}

// Asks the device to end a channel. The success response comes later, from processSshMessageClose,
// except for a channel that is already closed, which is answered right here.
int sshCloseChannelRequest(ProxyCommand &p)
{
    const char *channelText = leafOf(p, "channelId", "channelIdStr is null");
    if (channelText == nullptr) {
        return -1;
    }
    int shown = -1;
    // Parsed before the device is looked at, so that the response for an unknown device can still
    // name the channel.
    const bool valid = proxyChannel(channelText, &shown);
    if (p.record == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshCloseChannelRequest: device does not exist, reject open channel request for [%d %d %d]\n",
               p.dom(), p.dev(), shown);
        sendChannelResponse(p.proxy, "closeChannel", p.domainId, p.deviceId, shown, 2);
        return -1;
    }
    if (!valid) {
        DD_LOG(ZO_PRINTER_ERROR, "sshCloseChannelRequest: channel %s out of range for device [%d %d]\n", channelText,
               p.dom(), p.dev());
        sendChannelResponse(p.proxy, "closeChannel", p.domainId, p.deviceId, shown, 2);
        return -1;
    }
    BvDdChannelTable *t = tableOf(p.record);
    const auto c = static_cast<uint32_t>(shown);
    BvDdChannel &ch = t->channels[c];
    // Kept so that a close that could not be sent can put the channel back exactly as it was.
    const uint8_t before = ch.state;
    switch (before) {
    // The proxy hears success because the channel is in the state it wants. The result is still
    // -1, since nothing was sent to the device.
    case BV_DD_CHANNEL_CLOSED:
        DD_LOG(ZO_PRINTER_NOTICE, "sshCloseChannelRequest: channel = %d, state = closed, device [%d %d]\n", shown,
               p.dom(), p.dev());
        sendChannelResponse(p.proxy, "closeChannel", p.domainId, p.deviceId, shown, 1);
        return -1;
    // Such a channel has no command yet, as sshOpenChannelRequest sets it to null. The send below
    // therefore fails, the state returns to open requested and the proxy is answered with failure.
    case BV_DD_CHANNEL_OPEN_REQUESTED:
        DD_LOG(ZO_PRINTER_NOTICE, "sshCloseChannelRequest: channel = %d, state = pending, device [%d %d]\n", shown,
               p.dom(), p.dev());
        break;
    case BV_DD_CHANNEL_OPENED:
        DD_LOG(ZO_PRINTER_NOTICE, "sshCloseChannelRequest: channel = %d, state = opened, device [%d %d]\n", shown,
               p.dom(), p.dev());
        break;
    // A second close while the first is unconfirmed ends here and is refused, leaving the pending
    // one undisturbed.
    default:
        DD_LOG(ZO_PRINTER_WARN, "sshCloseChannelRequest: channel = %d, state = close pending, device [%d %d]\n",
               shown, p.dom(), p.dev());
        sendChannelResponse(p.proxy, "closeChannel", p.domainId, p.deviceId, shown, 2);
        return -1;
    }
    ch.state = BV_DD_CHANNEL_CLOSE_REQUESTED;
    // The word is a mere length carrier: 4 with its zero gives a body of 3, which
    // sendRequestToHviDevice writes as three zero bytes behind the four-byte head.
    if (sendRequestToHviDevice(BV_DD_SSH_CLOSE_CHANNEL, c, p.record, "any", 4) != 0) {
        // No close is pending when none was sent: the channel stays usable.
        ch.state = before;
        sendChannelResponse(p.proxy, "closeChannel", p.domainId, p.deviceId, shown, 2);
        return -1;
    }
    // The number may be handed out again before the device confirms. The command stays in the
    // table for now, so that the device's close, or sshCleanChannleCmds when the device goes
    // first, can still find it.
    t->inUse[c] = 0;
    return 0;
}

// Forwards RPC text on an open channel. Success is silent here, because the device's reply reaches
// the proxy through sshProcessDeviceData; a missing device, a channel that is not open and a
// failed write are answered with a failure and empty data.
int sshSendDataRequest(ProxyCommand &p)
{
    const char *channelText = leafOf(p, "channelId", "channelIdStr is null");
    if (channelText == nullptr) {
        return -1;
    }
    const char *rpc = leafOf(p, "rpcData", "rpcDatadStr is null");
    if (rpc == nullptr) {
        return -1;
    }
    char *data = unescapeRpc(rpc);
    if (data == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: failed to calloc memory for data\n");
        return -1;
    }
    int shown = -1;
    const bool valid = proxyChannel(channelText, &shown);
    DD_LOG(ZO_PRINTER_DEBUG, "sshSendDataRequest: to device [%d %d %d]\n", p.dom(), p.dev(), shown);
    // Starts as failure so that the branches below need only set success, and they all meet at the
    // one response and the one bvFree of the copy.
    int result = -1;
    if (p.record == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshSendDataRequest: device [%d %d %d] does not exist to send data on the channel\n",
               p.dom(), p.dev(), shown);
    } else if (!valid || tableOf(p.record)->channels[shown].state != BV_DD_CHANNEL_OPENED) {
        // The condition tests valid before it reads the state, since shown may be used as a table
        // index only when it lies in the range.
        DD_LOG(ZO_PRINTER_ERROR, "sshSendDataRequest: channel not in open state for device [%d %d %d]\n", p.dom(),
               p.dev(), shown);
    } else if (sendRequestToHviDevice(BV_DD_SSH_DATA, static_cast<uint32_t>(shown), p.record, data,
                                      strlen(data) + 1) == 0) {
        result = 0;
    }
    if (result != 0) {
        sendRpcSendResponse(p.proxy, p.domainId, p.deviceId, shown, "", 0, false);
    }
    bvFree(data);
    return result;
}

int sshDisconnectDeviceRequest(ProxyCommand &p)
{
    const char *handleText = leafOf(p, "linkHandle", "linkHandle is null");
    if (handleText == nullptr) {
        return -1;
    }
    // Uses the device and not the record, so a device without netconf channels can be disconnected
    // as well. No response goes to the proxy in either case; the result is for the caller.
    BvDdSession *r = p.device;
    if (r == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshDisconnectDeviceRequest: device already disconnected [%d %d]\n", p.dom(), p.dev());
        return -1;
    }
    // A command without link (handle 0) is identified by no handle.
    int64_t handle = 0;
    // Comparing with the handle of the present connection keeps a request that carries another
    // handle from ending it. A handle of 4294967295 matches the text "-1" as well as "4294967295".
    const uint32_t current = syncCmdGetLinkHandle(r->cmd);
    if (current != 0 && parseWord(handleText, &handle) && static_cast<uint32_t>(handle) == current) {
        devicedaemon::processSessionDisconnect(p.c, r->cmd, r);
        return 0;
    }
    DD_LOG(ZO_PRINTER_ERROR,
           "sshDisconnectDeviceRequest: trying to disconnect device with the wrong link handle - ignore the request.\n");
    return -1;
}

// ---- messages from the device side ----

int sshProcessDeviceData(BvDdBvpServer *c, PlugBuff *message, BvDdSession *r, uint32_t ch)
{
    const uint8_t *m = message->dataStart;
    // processMessageFromDevice has already checked that the message holds at least the four-byte
    // head, so subtracting kChannelHead below cannot wrap around.
    const size_t len = plugBuffDataLength(message);
    if (ch == BV_DD_CHANNEL_PROFILER) {
        // Byte 7 of the message is the fourth payload byte, and the length test makes sure it is
        // there. Anything else on this channel is treated as the profiler's hello and goes no
        // further.
        if (len > 7 && m[7] == BV_DD_THREATFLOW) {
            DD_LOG(ZO_PRINTER_NOTICE, "processMessageFromDevice: received ThreatFlow data:\n");
            // A view of the frame behind the channel head; the profiler path
            // copies what it keeps.
            uint8_t *frame = const_cast<uint8_t *>(m) + kChannelHead;
            PlugBuff data;
            // The view starts four bytes into the message and has the remaining length, 96 bytes
            // of a 100-byte message. It points into memory owned by the message, so it lasts no
            // longer than that and is not released here.
            setupPlugBuff(&data, PLUG_BUFF_BORROWED, frame, frame, frame + (len - kChannelHead),
                          frame + (len - kChannelHead));
            return processMessageProfiler(c, &data, r);
        }
        DD_LOG(ZO_PRINTER_NOTICE, "processMessageFromDevice: received hello for profiler channel\n");
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(m + kChannelHead);
    const size_t n = len - kChannelHead;
    // Affects the trace alone: a hello is passed to the proxy like any other data. The length test
    // is needed because the payload has no terminating zero to stop the comparison.
    if (n >= 6 && memcmp(text, "<hello", 6) == 0) {
        DD_LOG(ZO_PRINTER_NOTICE, "sshProcessDeviceData: received %s msg from device [%d %d] for channel %d\n", "Hello",
               static_cast<int>(r->domainId), static_cast<int>(r->deviceId), static_cast<int>(ch));
    }
    // The text is passed with its length because it is not terminated; sshRpcResponseSet stops at
    // that length or at the first zero byte, whichever comes first.
    return sendRpcSendResponse(getProxySession(c, static_cast<int>(r->use8859Proxy)), r->domainId, r->deviceId,
                               static_cast<int>(ch), text, n, true);
}

int sshProcessOpenChannelResponse(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, uint32_t ch, uint8_t value,
                                  uint32_t domainId, uint32_t deviceId)
{
    const int dom = static_cast<int>(domainId);
    const int dev = static_cast<int>(deviceId);
    const int chs = static_cast<int>(ch);
    DD_LOG(ZO_PRINTER_NOTICE, "sshProcessOpenChannelResponse: received response %d for device [%d %d %d]\n", value,
           dom, dev, chs);
    // The device id comes first in this call, the reverse of the order of this function's own
    // parameters; swapping the two still compiles but finds the wrong record.
    BvDdSession *r = findDevSession(c, deviceId, domainId);
    BvDdChannelTable *t = tableOf(r);
    // tableOf returns null for a null record too, so passing this test also means that r may be
    // used below.
    if (t == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshProcessOpenChannelResponse: device [%d %d] is not in device list\bn", dom, dev);
        return -1;
    }
    // ch is a valid index because processMessageFromDevice refuses channels from
    // BV_DD_CHANNEL_COUNT up.
    BvDdChannel &channel = t->channels[ch];
    SyncCmd *proxy = getProxySession(c, static_cast<int>(r->use8859Proxy));
    // The numbers the broker hands out are answered only while asked for;
    // a stray answer must not open a channel whose number is free.
    const bool handedOut = ch >= BV_DD_CHANNEL_FIRST;
    if (value == BV_DD_SSH_REFUSED) {
        if (handedOut && channel.state != BV_DD_CHANNEL_OPEN_REQUESTED) {
            DD_LOG(ZO_PRINTER_ERROR, "sshProcessOpenChannelResponse: no open request for device [%d %d %d], ignored\n",
                   dom, dev, chs);
            return -1;
        }
        resetChannel(t, ch);
        sendChannelResponse(proxy, "openChannel", domainId, deviceId, chs, BV_DD_SSH_REFUSED);
        return 0;
    }
    // The record this session is already attached to, or null for a fresh session that belongs to
    // no device so far.
    BvDdSession *owner = recordOf(opaque);
    // An opened channel is let through, so that a second answer can give it a new session; the
    // older one is dealt with below.
    const bool strayState = handedOut && channel.state != BV_DD_CHANNEL_OPEN_REQUESTED &&
                            channel.state != BV_DD_CHANNEL_OPENED;
    // A channel gets a session of its own; one that already serves the
    // broker (another device, the device itself, another channel, a peer)
    // cannot become it.
    const bool taken = (owner != nullptr && owner != r) || isPeerRole(c, cmd) || r->cmd == cmd ||
                       (channelHolding(r, cmd) >= 0 && channel.command != cmd);
    if (strayState || taken || cmd == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshProcessOpenChannelResponse: no open request for device [%d %d %d], ignored\n",
               dom, dev, chs);
        // A fresh session that came with a rejected answer would be left with no user, so it is
        // ended. If it is, for example, the device's own command, it is held and stays untouched.
        if (cmd != nullptr && !commandHeld(c, cmd, r, owner)) {
            bvDdEndCommand(c, cmd);
        }
        return -1;
    }
    if (channel.command != nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sshProcessOpenChannelResponse: cmd object for device [%d %d %d] exist\n", dom, dev,
               chs);
        SyncCmd *old = channel.command;
        // Cleared before commandHeld is asked, which would otherwise find the old command on this
        // very channel and keep it from being ended. When the same session answers twice, old
        // equals cmd and must survive.
        channel.command = nullptr;
        if (old != cmd && !commandHeld(c, old, r, nullptr)) {
            bvDdEndCommand(c, old);
        }
    }
    channel.command = cmd;
    channel.state = BV_DD_CHANNEL_OPENED;
    // NETCONF starts with a hello from each side, so the broker's goes out before the proxy learns
    // that the channel is open and can send its first RPC.
    sendHelloMsgHviDevice(cmd, domainId, deviceId, ch);
    // Ties the session to the device, both in the command and in the caller's own copy of the
    // pointer. Data messages carry no ids, so this is how processMessageFromDevice finds their
    // record.
    syncCmdSetOpaque(cmd, r);
    if (opaque != nullptr) {
        *opaque = r;
    }
    syncCmdSetTimeout(cmd, BV_DD_CHANNEL_CMD_TIMEOUT_MS);
    sendChannelResponse(proxy, "openChannel", domainId, deviceId, chs, value);
    return 0;
}

// Handles the device's close message, whether it confirms a request or comes unasked. If the
// session is the channel's current one, the channel is reset and the proxy informed; otherwise the
// channel stays as it is and no response is sent.
int processSshMessageClose(BvDdBvpServer *c, SyncCmd *cmd, void **opaque, uint32_t ch, uint8_t value,
                           uint32_t domainId, uint32_t deviceId)
{
    const int dom = static_cast<int>(domainId);
    const int dev = static_cast<int>(deviceId);
    DD_LOG(ZO_PRINTER_NOTICE, "processSshMessageFromDevice: received SSH_CLOSE_CHANNEL_MSG from device [%d %d %d]\n",
           dom, dev, static_cast<int>(ch));
    BvDdSession *r = findDevSession(c, deviceId, domainId);
    if (r == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processSshMessageFromDevice: device [%d %d] is not in device list\bn", dom, dev);
        return -1;
    }
    BvDdChannelTable *t = tableOf(r);
    // The channel is recognised by its session and not by its state, because the number in the
    // message may already stand for a newer use.
    if (t != nullptr && cmd != nullptr && t->channels[ch].command == cmd) {
        bvDdEndCommand(c, cmd);
        resetChannel(t, ch);
        if (opaque != nullptr) {
            *opaque = nullptr;
        }
        sendChannelResponse(getProxySession(c, static_cast<int>(r->use8859Proxy)), "closeChannel", domainId, deviceId,
                            static_cast<int>(ch), value);
        return 0;
    }
    // The close of a number's earlier use (handed out again meanwhile), or
    // of a command that no longer has a channel: only that command ends.
    BvDdSession *owner = recordOf(opaque);
    // Example: a proxy closes a channel and its number is handed out again before the device
    // confirms. The open request set the channel's command to null, so the late close does not
    // match above; its session is held by nothing and ends here, while the new open request
    // remains pending.
    if (cmd != nullptr && !commandHeld(c, cmd, r, owner)) {
        bvDdEndCommand(c, cmd);
        if (opaque != nullptr) {
            *opaque = nullptr;
        }
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "processSshMessageFromDevice: close for device [%d %d %d] on another command, ignored\n",
               dom, dev, static_cast<int>(ch));
    }
    return 0;
}

} // namespace

// Exact, case-sensitive match: "config" gives 1, "Config" gives -1, as do null and any name not in
// the list.
int16_t sshSubsystemIndex(const char *name)
{
    if (name == nullptr) {
        return -1;
    }
    for (size_t i = 0; i < sizeof(kSubsystems) / sizeof(kSubsystems[0]); i++) {
        if (strcmp(name, kSubsystems[i]) == 0) {
            return static_cast<int16_t>(i);
        }
    }
    return -1;
}

void sshComputedSerial(uint32_t domainId, uint32_t deviceId, char out[17])
{
    // Domain 1 and device 5 give 1048576 + 5, printed as "0000000001048581". Domains from 2048 to
    // 4095 set the sign bit: 2048 with device 0 prints "-000002147483648". Both forms have 16
    // characters, which with the terminator fill the 17 bytes exactly.
    const auto value = static_cast<int32_t>((domainId & 0xFFFu) << 20 | (deviceId & 0xFFFFFu));
    snprintf(out, 17, "%016d", static_cast<int>(value));
}

// The zeroed memory means that no number is in use and no channel has a command; just the search
// hint needs a real start value. Returns null when memory runs out, and tableOf then reports the
// device as having no channels.
void *sshNewChannelTable(void)
{
    auto *t = static_cast<BvDdChannelTable *>(bvCalloc(1, sizeof(BvDdChannelTable)));
    if (t != nullptr) {
        t->nextHint = BV_DD_CHANNEL_FIRST;
    }
    return t;
}

// Completes a device's connection. The serial is settled first because the registration and the
// connect message that follow both use it. The results of those later calls are not examined, so 0
// means the steps were carried out, not that every peer was reached.
int dbNotifyHviDeviceConnection(BvDdBvpServer *c, BvDdSession **record)
{
    BvDdSession *r = record != nullptr ? *record : nullptr;
    if (r == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "dbNotifyHviDeviceConnection: dds is null!\n");
        return -1;
    }
    char computed[17];
    sshComputedSerial(r->domainId, r->deviceId, computed);
    // The computed serial also applies when the query reports success but leaves no serial in the
    // record.
    if (queryDeviceSerial(c, r) != 0 || r->serial == nullptr) {
        DD_LOG(ZO_PRINTER_WARN, "dbNotifyHviDeviceConnection: HVI device serial number not known!\n");
        char *copy = static_cast<char *>(bvMalloc(sizeof(computed)));
        // The old serial is released only once the new copy exists, so a failed allocation leaves
        // the record as it was. The copied 17 bytes include the terminator.
        if (copy != nullptr) {
            memcpy(copy, computed, sizeof(computed));
            bvFree(r->serial);
            r->serial = copy;
        }
    }
    DD_LOG(ZO_PRINTER_WARN, "dbNotifyHviDeviceConnection: HVI device serial number = %s\n",
           r->serial != nullptr ? r->serial : "");
    r->state = BV_DD_STATE_CONNECTED;
    addDeviceSerial(c, &r);
    addDevSession(c, &r);
    sendDeviceConnectionStatus(c->proxy8859Conn, r->domainId, r->deviceId, r->ipAddress, r->cmd, true);
    sendConnectMessage(r->serial, r->domainId, r->deviceId, c);
    DD_LOG(ZO_PRINTER_NOTICE, "NTHCONN SSH: domainId %u, deviceId %u: ** Complete Nth Conn Success **\n", r->domainId,
           r->deviceId);
    return 0;
}

// Parses one proxy command and runs its handler. from is the command the text came on and receives
// the answers as long as no record with channels decides otherwise. Returns the handler's result,
// or -1 for text that cannot be parsed, lacks one of the three common leaves or names an unknown
// command.
int processDevBrokerProxyMessageFrom(BvDdBvpServer *c, SyncCmd *from, PlugBuff *message)
{
    ZoSet *set = nullptr;
    if (message != nullptr && message->dataStart != nullptr && message->dataEnd > message->dataStart) {
        char error[ZOSET_ERROR_TEXT_LEN] = "";
        // The length is passed along because the buffer is not assumed to end in a zero.
        set = zoSetFromBufWithSize(reinterpret_cast<const char *>(message->dataStart), plugBuffDataLength(message), 0,
                                   error);
    }
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: requestSet form devBrkProxy is null\n");
        return -1;
    }
    const char *command = zoSetGetName(set, "command");
    const char *domainText = zoSetGetName(set, "domainId");
    const char *deviceText = zoSetGetName(set, "deviceId");
    int result = -1;
    if (command == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: cmdStr is null\n");
    } else if (domainText == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: domainIdStr is null\n");
    } else if (deviceText == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: deviceIdStr is null\n");
    } else {
        ProxyCommand p{c, set, 0, 0, nullptr, nullptr, from};
        // Ids that are not numbers name no device.
        const bool ids = parseU32(domainText, &p.domainId) && parseU32(deviceText, &p.deviceId);
        // With ids that did not parse the command still reaches its handler, so that a proxy
        // waiting for an answer to openChannel, closeChannel or sendRpc gets a failure.
        p.device = ids ? findDevSession(c, p.deviceId, p.domainId) : nullptr;
        // A device without a channel table keeps record null, so the three channel commands treat
        // it as absent, while disconnectDevice still works on it through device.
        if (p.device != nullptr && tableOf(p.device) != nullptr) {
            p.record = p.device;
            p.proxy = getProxySession(c, static_cast<int>(p.device->use8859Proxy));
        } else if (p.device != nullptr) {
            DD_LOG(ZO_PRINTER_NOTICE, "processDevBrokerProxyMessage: device [%d %d] has no netconf channels\n",
                   static_cast<int>(p.domainId), static_cast<int>(p.deviceId));
        }
        if (strcmp(command, "openChannel") == 0) {
            result = sshOpenChannelRequest(p);
        } else if (strcmp(command, "closeChannel") == 0) {
            result = sshCloseChannelRequest(p);
        } else if (strcmp(command, "sendRpc") == 0) {
            result = sshSendDataRequest(p);
        } else if (strcmp(command, "disconnectDevice") == 0) {
            result = sshDisconnectDeviceRequest(p);
        } else {
            DD_LOG(ZO_PRINTER_ERROR, "processDevBrokerProxyMessage: received invalid command type %s\n", command);
        }
    }
    // Comes after the handler on purpose: the command name and the leaf texts are read from the
    // set up to this point.
    zoSetDestruct(set);
    return result;
}

// Entry for callers that do not say where the text came from. The 8859 proxy is assumed, which
// matters just for devices without channels or without a record; for the others the record picks
// the proxy.
int processDevBrokerProxyMessage(BvDdBvpServer *c, PlugBuff *message)
{
    return processDevBrokerProxyMessageFrom(c, c != nullptr ? c->proxy8859Conn : nullptr, message);
}

// Entry for the messages of the device side. It checks the length and the channel number once, and
// the handlers behind it rely on both. opaque is the caller's place for the session's record: it
// is read to find the device and rewritten when a channel opens or closes.
int processMessageFromDevice(BvDdBvpServer *c, SyncCmd *cmd, PlugBuff *message, void **opaque)
{
    // Null, empty and reversed buffers all count as length 0, so the single length test below
    // turns them away together.
    const size_t len = message != nullptr && message->dataStart != nullptr && message->dataEnd > message->dataStart
                           ? plugBuffDataLength(message)
                           : 0;
    if (len < kChannelHead) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageFromDevice: message of %d bytes is too short\n", static_cast<int>(len));
        return -1;
    }
    const uint8_t *m = message->dataStart;
    const uint32_t ch = m[1];
    const uint8_t value = m[2];
    const uint8_t type = m[3];
    // The number comes from the device and is used as a table index by the handlers below, hence
    // the check before any of them runs.
    if (ch >= BV_DD_CHANNEL_COUNT) {
        DD_LOG(ZO_PRINTER_ERROR, "processMessageFromDevice: channel %d out of range, ssh message %d ignored\n",
               static_cast<int>(ch), type);
        return -1;
    }
    switch (type) {
    case BV_DD_SSH_DATA: {
        // Data names no device, so a session that has not been tied to a record by an accepted
        // open response has its data dropped.
        BvDdSession *r = recordOf(opaque);
        if (r == nullptr) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessageFromDevice: data for channel %d without device, dropped\n",
                   static_cast<int>(ch));
            return -1;
        }
        return sshProcessDeviceData(c, message, r, ch);
    }
    case BV_DD_SSH_OPEN_RESPONSE:
    case BV_DD_SSH_CLOSE_CHANNEL: {
        // These two types carry the domain id at offset 4 and the device id at offset 8, four
        // bytes each, and so need 12 bytes.
        if (len < kIdsEnd) {
            DD_LOG(ZO_PRINTER_ERROR, "processMessageFromDevice: ssh message %d of %d bytes is too short\n", type,
                   static_cast<int>(len));
            return -1;
        }
        const uint32_t domainId = ddGet32(m + 4);
        const uint32_t deviceId = ddGet32(m + 8);
        if (type == BV_DD_SSH_OPEN_RESPONSE) {
            return sshProcessOpenChannelResponse(c, cmd, opaque, ch, value, domainId, deviceId);
        }
        return processSshMessageClose(c, cmd, opaque, ch, value, domainId, deviceId);
    }
    default:
        DD_LOG(ZO_PRINTER_ERROR, "processMessageFromDevice: Unknown ssh message %d for\n", type);
        return -1;
    }
}

namespace {

// Writes a request to the device's command and releases the buffer; 0, or
// -1 with who's trace.
int writeToDevice(SyncCmd *cmd, PlugBuff *out, const char *who, uint32_t deviceId, uint32_t domainId)
{
    const uint32_t w = syncCmdWrite(cmd, out);
    // Released whatever the write returned, so the caller must not touch the buffer again, not
    // even on failure.
    netPlugReleaseBuff(out);
    if (w == 0) {
        return 0;
    }
    if (w == 1) {
        DD_LOG(ZO_PRINTER_ERROR, "%s: syncCmdWrite timedout, Device %u %u\n", who, deviceId, domainId);
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "%s: syncCmdWrite returned error %d Device %u %u\n", who, static_cast<int>(w),
               deviceId, domainId);
    }
    return -1;
}

} // namespace

// Builds one request and writes it to the session its type calls for: an open to the device's own
// command, data and close to the channel's. length counts the terminating zero of text, which is
// not sent. Returns 0 once written, and -1 without any answer to the proxy, which the callers send
// themselves.
int sendRequestToHviDevice(uint8_t type, uint32_t channel, BvDdSession *r, const char *text, size_t length)
{
    if (r == nullptr) {
        return -1;
    }
    SyncCmd *cmd = nullptr;
    if (type == BV_DD_SSH_OPEN_CHANNEL) {
        cmd = r->cmd;
    } else if (type == BV_DD_SSH_DATA || type == BV_DD_SSH_CLOSE_CHANNEL) {
        BvDdChannelTable *t = tableOf(r);
        // No table, a number out of range and a channel without a session all become null here and
        // share the one failure path below.
        cmd = t != nullptr && channel < BV_DD_CHANNEL_COUNT ? t->channels[channel].command : nullptr;
    } else {
        DD_LOG(ZO_PRINTER_ERROR, "sendRequestToHviDevice: invalid request %d from application\n", type);
        return -1;
    }
    if (cmd == nullptr) {
        DD_LOG(ZO_PRINTER_NOTICE, "sendRequestToHviDevice: cmd object of device [%u %u] is null for op %d\n",
               r->deviceId, r->domainId, type);
        return -1;
    }
    // The test for 0 keeps the unsigned subtraction from wrapping to an enormous length.
    const size_t body = length > 0 ? length - 1 : 0;
    size_t field = 0;
    if (type == BV_DD_SSH_OPEN_CHANNEL) {
        // The field counts the head as well: "netconf" comes with length 8, has a body of 7 and
        // gives 11, stored high byte first as 0 and 11. For data and close requests the two bytes
        // stay zero.
        field = 4 + body;
        // Two bytes hold at most 65535, so a name of more than 65531 characters would be sent with
        // a truncated length.
        if (field > 0xFFFF) {
            DD_LOG(ZO_PRINTER_ERROR, "sendRequestToHviDevice: subsystem name of %d bytes too long, Device %u %u\n",
                   static_cast<int>(body), r->deviceId, r->domainId);
            return -1;
        }
    }
    PlugBuff out;
    // Blank from the start, because the cleanup below releases the buffer even if its allocation
    // was what failed.
    zeroPlugBuff(&out);
    const uint8_t head[4] = {type, static_cast<uint8_t>(channel), static_cast<uint8_t>(field >> 8),
                             static_cast<uint8_t>(field)};
    bool built = netPlugAllocBuff(&out, BV_DD_HEADROOM, length + kRequestExtra) != 0 &&
                 netPlugAppendBuff(&out, head, sizeof(head)) != 0;
    if (built && body > 0) {
        if (type == BV_DD_SSH_CLOSE_CHANNEL) {
            // A close carries no text, only as many zero bytes.
            uint8_t zeros[16] = {};
            // Written in pieces of up to 16 bytes: a body of 3 takes one round, one of 40 takes
            // rounds of 16, 16 and 8. A failed append ends the loop through built.
            for (size_t left = body; built && left > 0;) {
                const size_t n = left < sizeof(zeros) ? left : sizeof(zeros);
                built = netPlugAppendBuff(&out, zeros, n) != 0;
                left -= n;
            }
        } else {
            built = netPlugAppendBuff(&out, text, body) != 0;
        }
    }
    if (!built) {
        netPlugReleaseBuff(&out);
        DD_LOG(ZO_PRINTER_ERROR, "sendRequestToHviDevice: failed to calloc memory\n");
        return -1;
    }
    return writeToDevice(cmd, &out, "sendRequestToHviDevice", r->deviceId, r->domainId);
}

// Takes the session directly instead of looking it up in the channel table; the channel number
// serves for the head and the trace.
int sendHelloMsgHviDevice(SyncCmd *cmd, uint32_t domainId, uint32_t deviceId, uint32_t channel)
{
    if (cmd == nullptr) {
        DD_LOG(ZO_PRINTER_NOTICE, "sendHelloMsgHviDevice: cmd object of device [%u %u] \n", deviceId, domainId);
        return -1;
    }
    const size_t n = sizeof(kBvDdNetconfHello) - 1;
    // Unlike data sent through sendRequestToHviDevice, the hello carries its length in the head,
    // counting the four head bytes.
    const size_t field = 4 + n;
    const uint8_t head[4] = {BV_DD_SSH_DATA, static_cast<uint8_t>(channel), static_cast<uint8_t>(field >> 8),
                             static_cast<uint8_t>(field)};
    PlugBuff out;
    if (!bvDdMakeBuff(&out, static_cast<uint32_t>(n + 1 + kRequestExtra - BV_DD_HEADROOM), head, sizeof(head),
                      kBvDdNetconfHello, static_cast<uint32_t>(n))) {
        DD_LOG(ZO_PRINTER_ERROR, "sendRequestToHviDevice: failed to calloc memory\n");
        return -1;
    }
    if (writeToDevice(cmd, &out, "sendHelloMsgHviDevice", deviceId, domainId) != 0) {
        return -1;
    }
    DD_LOG(ZO_PRINTER_NOTICE, "sendHelloMsgHviDevice: syncCmdWrite succeeded sending data to device [%u %u %u] \n",
           deviceId, domainId, channel);
    return 0;
}

// Tells a proxy the outcome of an open or close. Code 2 reads as failure and any other code as
// success; channel is -1 when there is no number to name. A return of 0 means the response was
// built and handed on, as the result of the sending is not passed back.
int sendChannelResponse(SyncCmd *proxy, const char *command, uint32_t domainId, uint32_t deviceId, int channel,
                        int code)
{
    char text[kChannelResponseSize];
    snprintf(text, sizeof(text), kResponseTemplate, command, code == 2 ? "failure" : "success",
             static_cast<int>(domainId), static_cast<int>(deviceId), channel);
    text[sizeof(text) - 1] = '\0';
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, error);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", error);
        return -1;
    }
    sendNotificationToApplication(proxy, set);
    zoSetDestruct(set);
    return 0;
}

// Builds the answer that carries RPC text. The caller owns the returned set and destroys it; null
// means that memory, parsing or appending failed. Since the data is appended as a value after the
// template was parsed, brackets or quotes in it cannot disturb the template.
ZoSet *sshRpcResponseSet(uint32_t domainId, uint32_t deviceId, int channel, const char *data, size_t length,
                        bool success)
{
    // The set text cannot carry a value that ends in a backslash (the
    // reader would take it as an escape): one space follows it instead.
    const size_t n = data != nullptr ? strnlen(data, length) : 0;
    // Two bytes more than the data: one for the space that may follow and one for the terminator.
    // With "ab" and a backslash, n is 3, five bytes are allocated, the space goes to index 3 and
    // the zero to index 4.
    auto *copy = static_cast<char *>(bvMalloc(n + 2));
    if (copy == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "sendRpcSendResponse: failed to calloc memory\n");
        return nullptr;
    }
    if (n > 0) {
        memcpy(copy, data, n);
    }
    size_t end = n;
    if (end > 0 && copy[end - 1] == '\\') {
        copy[end++] = ' ';
    }
    copy[end] = '\0';
    char text[kRpcResponseSize];
    snprintf(text, sizeof(text), kResponseTemplate, "sendRpc", success ? "success" : "failure",
             static_cast<int>(domainId), static_cast<int>(deviceId), channel);
    text[sizeof(text) - 1] = '\0';
    char error[ZOSET_ERROR_TEXT_LEN] = "";
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, error);
    if (set == nullptr) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to construct request set: %s\n", error);
        bvFree(copy);
        return nullptr;
    }
    if (zoSetAppend(set, "rpcData", copy) != 0) {
        DD_LOG(ZO_PRINTER_ERROR, "Failed to add RPC response %s to resposne set\n", copy);
        zoSetDestruct(set);
        bvFree(copy);
        return nullptr;
    }
    bvFree(copy);
    return set;
}

// Wraps the text in a set, sends it and destroys the set. Unlike sendChannelResponse it returns
// the result of the sending, and sshProcessDeviceData passes that on.
int sendRpcSendResponse(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId, int channel, const char *data,
                        size_t length, bool success)
{
    ZoSet *set = sshRpcResponseSet(domainId, deviceId, channel, data, length, success);
    if (set == nullptr) {
        return -1;
    }
    DD_LOG(ZO_PRINTER_DEBUG, "sendRpcSendResponse: sending rpc response to devBrokerProxy, device [%d %d %d]\n",
           static_cast<int>(domainId), static_cast<int>(deviceId), channel);
    const int r = sendNotificationToApplication(proxy, set);
    zoSetDestruct(set);
    return r;
}

int sendDeviceConnectionStatus(SyncCmd *proxy, uint32_t domainId, uint32_t deviceId, uint32_t ipAddress,
                               SyncCmd *command, bool connected)
{
    return bvDdSendDeviceConnectionStatus(proxy, domainId, deviceId, ipAddress, command, connected);
}

int sendNotificationToApplication(SyncCmd *proxy, ZoSet *set)
{
    return bvDdSendNotificationToApplication(proxy, set);
}

// Gives null for a device without channels, a number outside the table and a channel that has no
// session, without telling them apart.
SyncCmd *sshChannelCommand(BvDdSession *record, uint32_t channel)
{
    BvDdChannelTable *t = tableOf(record);
    if (t == nullptr || channel >= BV_DD_CHANNEL_COUNT) {
        return nullptr;
    }
    return t->channels[channel].command;
}

// Detaches a session from whatever channel holds it and returns 1, or 0 when none does. The
// command itself is neither ended nor disconnected, and no proxy is told; both stay with the
// caller.
int sshForgetChannelCmd(BvDdSession *record, SyncCmd *cmd)
{
    const int ch = channelHolding(record, cmd);
    if (ch < 0) {
        return 0;
    }
    // record cannot be null here, because channelHolding returns -1 for a null record.
    DD_LOG(ZO_PRINTER_NOTICE, "sshForgetChannelCmd: channel %d of device [%d %d] ended\n", ch,
           static_cast<int>(record->domainId), static_cast<int>(record->deviceId));
    resetChannel(tableOf(record), static_cast<uint32_t>(ch));
    return 1;
}

// Disconnects all channel sessions of a device. The table itself stays allocated and attached to
// the record, so a second call finds no commands and does no harm.
int sshCleanChannleCmds(BvDdSession *record)
{
    BvDdChannelTable *t = tableOf(record);
    if (t == nullptr) {
        return 0;
    }
    DD_LOG(ZO_PRINTER_NOTICE, "sshCleanChannleCmds: device [%d %d]\n", static_cast<int>(record->domainId),
           static_cast<int>(record->deviceId));
    // Every channel's session ends with the device, those whose close is
    // pending (their numbers are free already) included.
    for (uint32_t i = 0; i < BV_DD_CHANNEL_COUNT; i++) {
        SyncCmd *cmd = t->channels[i].command;
        if (cmd == nullptr) {
            continue;
        }
        DD_LOG(ZO_PRINTER_NOTICE, "sshCleanChannleCmds: cmd object for device [%d %d %d] exist\n",
               static_cast<int>(record->domainId), static_cast<int>(record->deviceId), static_cast<int>(i));
        // Detached before the disconnect, so that if the ending session leads back to
        // sshForgetChannelCmd, no channel refers to it any more and it is not reset twice.
        t->channels[i].command = nullptr;
        syncCmdSendDisconnect(cmd);
        resetChannel(t, i);
    }
    // A number whose open request is still unanswered was counted but has no command, so the loop
    // passes it by; the count is therefore set to zero outright.
    t->openCount = 0;
    return 0;
}

}  // namespace devicedaemon
