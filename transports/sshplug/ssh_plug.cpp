#include "transports/sshplug/ssh_plug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"
#include "net/device_auth_info.h"
#include "net/net_plug_service.h"
#include "server/nthconn_plug.h"
#include "transports/ssh/ssh_api.h"
#include "transports/ssh/ssh_channel.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_userauth.h"

#define SP_LOG(level, ...) ZO_TRACE(sshplugLinkSupport_level, level, __VA_ARGS__)

struct SshPlugListener {
    uint32_t magic;
    ZoIca *ica;
    char *name;
    BvIOSched *sched;
    SshPlugAcceptFunc accept;
    void *user;
};

namespace {

struct HeldBuff {
    PlugBuff buf;
    HeldBuff *next;
};

struct sshChannelConfig {
    uint32_t channel;
    uint32_t upFlow;
    uint32_t downFlow;
    sshChannelConfig *next;
    // Buffers from above whose data the SSH channel still sends from.
    HeldBuff *held;
    // The device closed the channel; the close goes up after its data.
    int closedByDevice;
    // The upward flow went off because the layer above answered 2, not by
    // its own word: its flow-on for the link brings it back too.
    int queuedOff;
    // Tells this record from a later one of the same number: the layer
    // above may close and reopen a number inside the call that hands it
    // data, and the data's window credit is only this record's.
    uint32_t serial;
};

// A message for the layer above that it could not take yet.
struct PendingUp {
    uint8_t opcode;
    uint8_t status;
    uint32_t channel;
    PendingUp *next;
};

struct BvSSHPlug {
    NetPlug *upper;
    uint32_t magic;
    uint32_t peerAddress;
    uint32_t peerPort;
    int socket;
    uint32_t authMethod;
    BvSelectChannel *channel;
    SshDevConnInfo *connInfo;
    PlugBuff recv;
    size_t endOffset;
    uint32_t readCount;
    sshPlugDbCtx db;
    BvIOSched *sched;
    BvEventTimer *timer;
    uint32_t state;
    int phase;
    sshChannelConfig *channels;
    // Messages for the layer above that wait for its flow, oldest first;
    // channel data goes up only behind them.
    PendingUp *pendingUp;
    PendingUp *pendingUpTail;
    // Set while messages go up; a request made meanwhile (a flow-on from
    // the layer above inside its data callback) runs the loop once more.
    int pumping;
    int pumpAgain;
    uint32_t channelSerial;
    SshApiSession *session;
    char peerText[16];
    uint32_t (*dbGet)(sshPlugDbCtx *);
    uint32_t (*dbSave)(sshPlugDbCtx *);
    uint32_t (*dbCleanup)(sshPlugDbCtx *);
    int headerPhase;
    // The device has shown in the key exchange that it holds its host key
    // and waits for a device of its bulk pool.
    int claiming;
    // Teardown waits while a handler of the plug is still on the stack.
    int depth;
    int doomed;
    int doomCause;
};

NetPlugService *service = nullptr;
Csp *serviceCsp = nullptr;

BvSSHPlug *plugOf(void *opaque)
{
    auto *p = static_cast<BvSSHPlug *>(opaque);
    return p != nullptr && p->magic == SSH_PLUG_MAGIC ? p : nullptr;
}

void putU32(uint8_t *to, uint32_t v)
{
    to[0] = static_cast<uint8_t>(v >> 24);
    to[1] = static_cast<uint8_t>(v >> 16);
    to[2] = static_cast<uint8_t>(v >> 8);
    to[3] = static_cast<uint8_t>(v);
}

uint32_t getU32(const uint8_t *from)
{
    return (static_cast<uint32_t>(from[0]) << 24) | (static_cast<uint32_t>(from[1]) << 16) |
           (static_cast<uint32_t>(from[2]) << 8) | from[3];
}

// ---- channels ----

sshChannelConfig *findChannel(BvSSHPlug *p, uint32_t number)
{
    for (sshChannelConfig *c = p->channels; c != nullptr; c = c->next) {
        if (c->channel == number) {
            return c;
        }
    }
    return nullptr;
}

void releaseHeld(sshChannelConfig *c)
{
    while (c->held != nullptr) {
        HeldBuff *h = c->held;
        c->held = h->next;
        netPlugReleaseBuff(&h->buf);
        bvFree(h);
    }
}

void removeChannel(BvSSHPlug *p, uint32_t number)
{
    for (sshChannelConfig **link = &p->channels; *link != nullptr; link = &(*link)->next) {
        if ((*link)->channel == number) {
            sshChannelConfig *c = *link;
            *link = c->next;
            releaseHeld(c);
            bvFree(c);
            return;
        }
    }
}

// Frees the buffers of channels whose queued data has all gone out.
void reapHeld(BvSSHPlug *p)
{
    for (sshChannelConfig *c = p->channels; c != nullptr; c = c->next) {
        if (c->held != nullptr && sshApiChannelQueuedBytes(p->session, c->channel) <= 0) {
            releaseHeld(c);
        }
    }
}

// ---- teardown ----

void destroy(BvSSHPlug *p, int cause)
{
    SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Destroying sshPlug,  cause=%u\n", p->peerText,
           static_cast<unsigned>(cause));
    p->state = SSH_PLUG_STATE_UNDEFINED;
    NetPlug *upper = p->upper;
    p->upper = nullptr;
    p->magic = 0;
    if (upper != nullptr && upper->state != NETPLUG_STATE_FREED && upper->peer != nullptr) {
        netPlugDisconnect(upper, cause);
    }
    sshPlugDbCtxClean(&p->db);
    while (p->pendingUp != nullptr) {
        PendingUp *m = p->pendingUp;
        p->pendingUp = m->next;
        bvFree(m);
    }
    p->pendingUpTail = nullptr;
    while (p->channels != nullptr) {
        sshChannelConfig *c = p->channels;
        p->channels = c->next;
        releaseHeld(c);
        bvFree(c);
    }
    if (p->channel != nullptr) {
        bvSelectChannelDestruct(p->channel);
        p->channel = nullptr;
    }
    if (p->session != nullptr) {
        sshApiClean(p->session);
        p->session = nullptr;
    }
    if (p->socket >= 0) {
        asyncFdClose(p->socket);
        p->socket = -1;
    }
    netPlugReleaseBuff(&p->recv);
    if (p->connInfo != nullptr) {
        sshPlugFreeConnInfo(p->connInfo);
        bvFree(p->connInfo);
        p->connInfo = nullptr;
    }
    if (p->timer != nullptr) {
        bvEventTimerDestruct(p->timer);
        p->timer = nullptr;
    }
    OPENSSL_cleanse(&p->db, sizeof(p->db));
    bvFree(p);
}

// Teardown now, or when the outermost handler of the plug returns.
void teardown(BvSSHPlug *p, int cause)
{
    if (p->doomed) {
        return;
    }
    if (p->depth > 0) {
        p->doomed = 1;
        p->doomCause = cause;
        p->state = SSH_PLUG_STATE_UNDEFINED;
        return;
    }
    destroy(p, cause);
}

struct Enter {
    BvSSHPlug *p;
    explicit Enter(BvSSHPlug *plug) : p(plug) { p->depth++; }
    ~Enter()
    {
        if (--p->depth == 0 && p->doomed) {
            destroy(p, p->doomCause);
        }
    }
};

// ---- messages upward ----

// The layer above takes data now: its endpoint is there and its flow is on.
bool upOpen(BvSSHPlug *p)
{
    return p->upper != nullptr && p->upper->peer != nullptr && netPlugOKtoSend(p->upper) != 0;
}

int sendUp(BvSSHPlug *p, PlugBuff *buf)
{
    if (p->upper == nullptr || p->upper->peer == nullptr) {
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_DISCONNECTED;
    }
    return netPlugSendData(p->upper, buf);
}

// One control word straight up: the send's result.
int sendWord(BvSSHPlug *p, uint8_t opcode, uint32_t channel, uint8_t status)
{
    PlugBuff buf{};
    if (!netPlugAllocBuff(&buf, SSHAPI_HEADROOM, SSHAPI_HEADROOM + 4)) {
        return NETPLUG_SEND_ERROR;
    }
    uint8_t word[4] = {opcode, static_cast<uint8_t>(channel), status, 0};
    netPlugAppendBuff(&buf, word, sizeof(word));
    const int r = sendUp(p, &buf);
    // A receiver that keeps the buffer takes it over; what is left is ours.
    netPlugReleaseBuff(&buf);
    if (r == NETPLUG_SEND_DISCONNECTED) {
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug failed to send commands to upper plug.");
    }
    return r;
}

// A word the layer above has taken (or refused for good); false when it
// must wait for the flow of the layer above. Its answer 4 ends the plug.
bool wordGone(BvSSHPlug *p, int r)
{
    switch (r) {
    case NETPLUG_SEND_OK:
    case NETPLUG_SEND_QUEUED:
        return true;
    case NETPLUG_SEND_DISCONNECTED:
        teardown(p, NETPLUG_CAUSE_NORMAL);
        return true;
    case NETPLUG_SEND_ERROR:
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug failed to send commands to upper plug.");
        return true;
    default:
        return false;
    }
}

enum class Delivery { Delivered, Empty, Stopped };

// Hands the channel's oldest waiting data upward.
Delivery deliverOne(BvSSHPlug *p, uint32_t number)
{
    if (!upOpen(p)) {
        return Delivery::Stopped;
    }
    uint8_t *memory = nullptr;
    int32_t start = 0;
    int32_t end = 0;
    int32_t size = 0;
    sshChannelConfig *from = findChannel(p, number);
    if (from == nullptr ||
        sshApiGetDataFromChannel(p->session, number, &memory, &start, &end, &size) != 1) {
        return Delivery::Empty;
    }
    const uint32_t serial = from->serial;
    PlugBuff buf{};
    setupPlugBuff(&buf, PLUG_BUFF_HEAP, memory, memory + start - 4, memory + end, memory + size);
    putU32(buf.dataStart, (static_cast<uint32_t>(SSH_PLUG_OPCODE_DATA) << 24) |
                              ((number & 0xFF) << 16));
    SP_LOG(ZO_PRINTER_INFO, "SSHPLUG(%s): Got Data Size %d in channel %d\n", p->peerText,
           static_cast<int>(end - start), static_cast<int>(number));
    const int r = sendUp(p, &buf);
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED || r == NETPLUG_SEND_DISCONNECTED) {
        // Taken: a receiver that keeps it has taken the buffer over.
        netPlugReleaseBuff(&buf);
    }
    // The layer above may have closed the channel meanwhile, and opened the
    // number again: the window credit and a refused buffer belong to the
    // record the data came from, or to none.
    sshChannelConfig *c = findChannel(p, number);
    if (c != nullptr && c->serial != serial) {
        c = nullptr;
    }
    switch (r) {
    case NETPLUG_SEND_OK:
        if (c != nullptr) {
            sshApiAdjustChannelWindow(p->session, number, static_cast<uint32_t>(end - start));
        }
        return Delivery::Delivered;
    case NETPLUG_SEND_QUEUED:
        if (c != nullptr) {
            sshApiAdjustChannelWindow(p->session, number, static_cast<uint32_t>(end - start));
        }
        SP_LOG(ZO_PRINTER_WARN, "SSHPLUG(%s): Channel %d  upper layer can't accept any more data\n",
               p->peerText, static_cast<int>(number));
        if (c != nullptr) {
            c->upFlow = 0;
            c->queuedOff = 1;
        }
        if (p->upper != nullptr) {
            p->upper->flow = 1;
        }
        return Delivery::Stopped;
    case NETPLUG_SEND_DISCONNECTED:
        SP_LOG(ZO_PRINTER_WARN,
               "SSHPLUG(%s): Channel %d upper layer is at disconnection status\n", p->peerText,
               static_cast<int>(number));
        teardown(p, NETPLUG_CAUSE_NORMAL);
        return Delivery::Stopped;
    default:
        SP_LOG(ZO_PRINTER_WARN, "SSHPLUG(%s): Channel %d  upper layer rejected data\n",
               p->peerText, static_cast<int>(number));
        // Kept, in order, for when the flow of the layer above comes back.
        if (c == nullptr ||
            sshApiSendDataBackToChannel(p->session, number, memory, start, end, size) != 0) {
            bvFree(memory);
        }
        if (p->upper != nullptr) {
            p->upper->flow = 1;
        }
        return Delivery::Stopped;
    }
}

void forgetChannel(BvSSHPlug *p, uint32_t number)
{
    removeChannel(p, number);
    if (p->channels == nullptr && p->state == SSH_PLUG_STATE_CHANNELS) {
        p->state = SSH_PLUG_STATE_CONNECTED;
    }
}

void sendControl(BvSSHPlug *p, uint8_t opcode, uint32_t channel, uint8_t status);

// A channel the device closed: once its data is all up, the close follows.
void reportClose(BvSSHPlug *p, uint32_t number)
{
    if (!upOpen(p) || sshApiChannelDataWaiting(p->session, number) > 0) {
        return;
    }
    // The number is free before the layer above hears of the close: it may
    // open the channel again from inside the callback that tells it. The
    // release answers the device's close with ours; a link that cannot take
    // even that is ended.
    if (sshApiReleaseChannel(p->session, number) == -2) {
        teardown(p, NETPLUG_CAUSE_IO_ERROR);
        return;
    }
    forgetChannel(p, number);
    SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send closechannel to upper plug\n", p->peerText);
    const int r = sendWord(p, SSH_PLUG_OPCODE_CLOSE, number, 2);
    if (!p->doomed && !wordGone(p, r)) {
        // Not taken yet: it waits with the control messages, in order.
        sendControl(p, SSH_PLUG_OPCODE_CLOSE, number, 2);
    }
}

// Everything waiting for the layer above, as far as its flow lets it go:
// control messages in order, then each channel's data (a channel the device
// closed ends with its close).
void pumpUp(BvSSHPlug *p)
{
    if (p->pumping) {
        p->pumpAgain = 1;
        return;
    }
    p->pumping = 1;
    do {
        p->pumpAgain = 0;
        while (p->pendingUp != nullptr && !p->doomed && upOpen(p)) {
            PendingUp *m = p->pendingUp;
            const int r = sendWord(p, m->opcode, m->channel, m->status);
            if (p->doomed || !wordGone(p, r)) {
                break;
            }
            p->pendingUp = m->next;
            if (p->pendingUp == nullptr) {
                p->pendingUpTail = nullptr;
            }
            bvFree(m);
        }
        if (p->pendingUp != nullptr || p->doomed) {
            continue;
        }
        // By number: the layer above may close channels while it is called.
        uint32_t numbers[256];
        size_t count = 0;
        for (sshChannelConfig *c = p->channels; c != nullptr && count < 256; c = c->next) {
            numbers[count++] = c->channel;
        }
        for (size_t i = 0; i < count && !p->doomed; i++) {
            Delivery d = Delivery::Delivered;
            for (sshChannelConfig *c = findChannel(p, numbers[i]);
                 c != nullptr && c->upFlow && d == Delivery::Delivered && !p->doomed;
                 c = findChannel(p, numbers[i])) {
                d = deliverOne(p, numbers[i]);
            }
            sshChannelConfig *c = findChannel(p, numbers[i]);
            if (c != nullptr && c->closedByDevice && !p->doomed) {
                reportClose(p, numbers[i]);
            }
        }
    } while (p->pumpAgain && !p->doomed);
    p->pumping = 0;
}

// A control message for the layer above, sent as soon as its flow allows.
void sendControl(BvSSHPlug *p, uint8_t opcode, uint32_t channel, uint8_t status)
{
    if (opcode == SSH_PLUG_OPCODE_KEEPALIVE) {
        // One answer waiting says all there is to say.
        for (PendingUp *m = p->pendingUp; m != nullptr; m = m->next) {
            if (m->opcode == opcode) {
                return;
            }
        }
    }
    auto *m = static_cast<PendingUp *>(bvCalloc(1, sizeof(PendingUp)));
    if (m == nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug failed to send commands to upper plug.");
        return;
    }
    m->opcode = opcode;
    m->channel = channel;
    m->status = status;
    if (p->pendingUpTail != nullptr) {
        p->pendingUpTail->next = m;
    } else {
        p->pendingUp = m;
    }
    p->pendingUpTail = m;
    pumpUp(p);
}

// ---- the steps ----

void startKex(BvSSHPlug *p)
{
    p->state = SSH_PLUG_STATE_KEX;
    p->phase = 0;
    if (sshApiKexInitSend(p->session, 0) != 0) {
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug: Failed to send kexinit to device.");
        teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
    }
}

void bannerStep(BvSSHPlug *p)
{
    if (p->phase == SSHAPI_CONNINFO_WHOLE_BANNER) {
        // Nothing may come before our KEXINIT: the device is out of step.
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug: banner receiving got error.");
        teardown(p, NETPLUG_CAUSE_PEER_CLOSED);
        return;
    }
    const int rc = sshApiBannerReceive(p->session);
    if (rc < 0) {
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug: banner receiving got error.");
        teardown(p, NETPLUG_CAUSE_PEER_CLOSED);
        return;
    }
    if (rc == 0) {
        SP_LOG(ZO_PRINTER_INFO, "SSHPLUG(%s): doesn't receive the whole banner yet.\n",
               p->peerText);
        p->phase = SSHAPI_CONNINFO_PARTIAL_BANNER;
        return;
    }
    SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): received the whole banner.\n", p->peerText);
    p->phase = SSHAPI_CONNINFO_WHOLE_BANNER;
    if (p->state == SSH_PLUG_STATE_WAIT_BANNER) {
        startKex(p);
    }
}

void headerStep(BvSSHPlug *p)
{
    auto fail = [p] {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): sshPlugDeviceConnInfo() got error!\n", p->peerText);
        teardown(p, NETPLUG_CAUSE_PEER_CLOSED);
    };
    if (p->recv.base == nullptr &&
        !netPlugAllocBuff(&p->recv, SSH_PLUG_HEADER_HEADROOM,
                          SSH_PLUG_HEADER_BUFFER)) {
        fail();
        return;
    }
    const size_t capacity = static_cast<size_t>(p->recv.limit - p->recv.dataStart);
    size_t length = p->endOffset;
    int phase = 0;
    const int rc = sshApiDevConnInfo(p->session, p->recv.dataStart, &length, capacity, &phase);
    p->readCount++;
    if (rc < 0) {
        fail();
        return;
    }
    if (rc == 0) {
        p->endOffset = length;
        if (length < capacity && p->readCount < SSH_PLUG_HEADER_READS) {
            SP_LOG(ZO_PRINTER_INFO, "SSHPLUG(%s): sshPlug needs more conn-info data.\n",
                   p->peerText);
            return;
        }
        fail();
        return;
    }
    auto *info = static_cast<SshDevConnInfo *>(bvCalloc(1, sizeof(SshDevConnInfo)));
    if (info == nullptr || sshPlugParseConnInfo(p->recv.dataStart, length, info) != 0 ||
        info->deviceId == nullptr) {
        if (info != nullptr) {
            sshPlugFreeConnInfo(info);
            bvFree(info);
        }
        fail();
        return;
    }
    p->connInfo = info;
    sshPlugSetDeviceName(p->db.name, info->deviceId);
    netPlugReleaseBuff(&p->recv);
    p->readCount = 0;
    p->endOffset = 0;
    p->state = SSH_PLUG_STATE_DB_LOOKUP;
    p->phase = phase;
    if (p->dbGet(&p->db) != SSHPLUG_DBCTX_STATUS_IN_FLIGHT && p->db.pendingRequest == nullptr &&
        p->state == SSH_PLUG_STATE_DB_LOOKUP) {
        // Nothing will answer: no reason to hold the device until the
        // connection manager's set-up timer.
        SP_LOG(ZO_PRINTER_ERROR,
               "SSHPLUG: Database request returned '%u' != SSHPLUG_DBCTX_STATUS_SUCCESS\n",
               p->db.status);
        teardown(p, NETPLUG_CAUSE_UNRESOLVED);
    }
}

int deviceCheck(BvSSHPlug *p)
{
    SshDevConnInfo *info = p->connInfo;
    bool hmacOk = false;
    if (info->hmac != nullptr) {
        if (info->hostKey == nullptr ||
            sshApiOtpVerification(p->session, p->db.otp, info->hostKey, info->hmac) != 0) {
            SP_LOG(ZO_PRINTER_ERROR,
                   "SshPlug(%s): Failed to verify hmac. It could be caused by OTP mismatch.\n",
                   p->peerText);
            return -1;
        }
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): passed hmac verification.\n", p->peerText);
        hmacOk = true;
    }
    const char *accepted = nullptr;
    if (info->hostKey != nullptr) {
        const bool stored = p->db.noStoredHostKey == 0 && p->db.hostKey[0] != '\0';
        const bool same =
            stored && sshApiHostKeyVerification(p->session, p->db.hostKey, info->hostKey) == 0;
        if (!same) {
            if (!hmacOk) {
                return -1;
            }
            snprintf(p->db.hostKey, sizeof(p->db.hostKey), "%s", info->hostKey);
        }
        accepted = info->hostKey;
    } else if (p->db.noStoredHostKey == 0 && p->db.hostKey[0] != '\0') {
        accepted = p->db.hostKey;
    } else {
        // No key announced and none stored: nothing to hold the device to.
        return -1;
    }
    if (sshApiHostKeyInit(p->session, info->hostKey != nullptr ? info->hostKey : "ssh-rsa") != 0 ||
        sshApiSetAcceptedHostKey(p->session, accepted) != 0) {
        SP_LOG(ZO_PRINTER_ERROR, "SshPlug(%s): failed to initialize hostkey\n", p->peerText);
        return -1;
    }
    return 0;
}

// False (the plug is going) when a database answer failed or came in
// another state than the one that waits for it.
bool dbAnswered(BvSSHPlug *p, uint32_t status, uint32_t waitingState)
{
    if (status != SSHPLUG_DBCTX_STATUS_SUCCESS) {
        SP_LOG(ZO_PRINTER_ERROR,
               "SSHPLUG: Database request returned '%u' != SSHPLUG_DBCTX_STATUS_SUCCESS\n", status);
        teardown(p, NETPLUG_CAUSE_UNRESOLVED);
        return false;
    }
    if (p->state != waitingState) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG: Database request returned in wrong sshPlug state %d\n",
               static_cast<int>(p->state));
        teardown(p, NETPLUG_CAUSE_UNRESOLVED);
        return false;
    }
    return true;
}

void askUserAuth(BvSSHPlug *p)
{
    if (sshApiServiceReq(p->session, "ssh-userauth") != 0) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): failed to request ssh-userauth service\n",
               p->peerText);
        teardown(p, NETPLUG_CAUSE_INCOMPLETE_WRITE);
        return;
    }
    p->state = SSH_PLUG_STATE_USERAUTH;
    p->phase = 0;
}

// The device can answer nothing more: its end of stream, a reset or a
// hang-up is there, even behind bytes it sent before and nobody read.
bool deviceGone(BvSSHPlug *p)
{
    pollfd pfd{p->socket, POLLRDHUP, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int claimDeviceGone(sshPlugDbCtx *ctx)
{
    BvSSHPlug *p = plugOf(ctx->owner);
    return p != nullptr && deviceGone(p) ? 1 : 0;
}

// The bulk pool's answer: the device has its record and logs in.
void claimDone(BvSSHPlug *p, uint32_t status)
{
    p->claiming = 0;
    if (status != SSHPLUG_DBCTX_STATUS_SUCCESS && deviceGone(p)) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): select error, disconnecting\n", p->peerText);
        teardown(p, NETPLUG_CAUSE_IO_ERROR);
        return;
    }
    if (!dbAnswered(p, status, SSH_PLUG_STATE_KEX)) {
        return;
    }
    bvSelectChannelConfig(p->channel, BV_SELECT_READ_ON, nullptr);
    askUserAuth(p);
}

// The header's check covers only its static text, which anyone who has seen
// it can send again: a record of the pool is taken only once the key
// exchange has shown that the device holds the private key of the host key
// it was accepted with. Nothing is read from the device meanwhile: it waits
// for our service request. Reading stays on all the same, so that a device
// that goes away during the claim (its end of stream is a readable event)
// ends the link before a record is taken for it (claimWatch). A device that
// spoke early has reading off, so each step of the claim asks again
// (claimDeviceGone).
void claimBulkDevice(BvSSHPlug *p)
{
    p->claiming = 1;
    const uint32_t status = sshPlugDbClaimBulkDevice(&p->db);
    if (status != SSHPLUG_DBCTX_STATUS_IN_FLIGHT) {
        claimDone(p, status);
    }
}

// A readable event while the pool record is claimed: nothing is read, the
// device's bytes wait for the claim's end. An end of stream, a reset or a
// half-close (the device can answer nothing more) ends the link at once,
// which abandons the claim. A device that speaks early has its input left
// where it is and reading goes off until the claim is answered, or the
// level-triggered event would come back on every pass of the loop.
void claimWatch(BvSSHPlug *p)
{
    if (deviceGone(p)) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): select error, disconnecting\n", p->peerText);
        teardown(p, NETPLUG_CAUSE_IO_ERROR);
        return;
    }
    bvSelectChannelConfig(p->channel, BV_SELECT_READ_OFF, nullptr);
}

void onDbDone(sshPlugDbCtx *ctx)
{
    BvSSHPlug *p = plugOf(ctx->owner);
    if (p == nullptr || p->doomed) {
        return;
    }
    Enter enter(p);
    if (p->claiming) {
        claimDone(p, ctx->status);
        return;
    }
    if (!dbAnswered(p, ctx->status, SSH_PLUG_STATE_DB_LOOKUP)) {
        return;
    }
    // A record of a bulk pool is taken only after the key exchange.
    if (deviceCheck(p) != 0) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlug failed to verify the device conn info\n");
        teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return;
    }
    p->state = SSH_PLUG_STATE_SEND_BANNER;
    if (sshApiBannerSend(p->session) != 0) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlug failed to send banner\n");
        teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return;
    }
    if (p->phase == SSHAPI_CONNINFO_WHOLE_BANNER) {
        startKex(p);
    } else {
        p->state = SSH_PLUG_STATE_WAIT_BANNER;
    }
}

void kexStep(BvSSHPlug *p)
{
    struct Step {
        int (*recv)(SshApiSession *);
        const char *ok;
        const char *failed;
    };
    static const Step steps[] = {
        {sshApiKexInitRecv, "SSHPLUG(%s): succeeded to get SSH_MSG_KEXINIT\n",
         "SSHPLUG(%s): Failed to process SSH_MSG_KEXINIT message\n"},
        {sshApiKexDHInitRecv, "SSHPLUG(%s): succeeded to get SSH_MSG_KEX_DHINIT\n",
         "SSHPLUG(%s): failed to get SSH_MSG_KEX_DHINIT\n"},
        {sshApiKexGexRecv, "SSHPLUG(%s): succeeded to get SSH_MSG_GEX_REQ\n",
         "SSHPLUG(%s): failed to get SSH_MSG_GEX_REQ\n"},
        {sshApiKexGexInitRecv, "SSHPLUG(%s): succeeded to get SSH_MSG_KEX_GEX_INIT\n",
         "SSHPLUG(%s): failed to get SSH_MSG_KEX_GEX_INIT\n"},
        {sshApiKexNewRecv, "SSHPLUG(%s): succeeded to get SSH_MSG_KEX_NEWKEYS\n",
         "SSHPLUG(%s): failed to get SSH_MSG_KEX_NEWKEYS\n"},
    };
    if (p->claiming) {
        return;
    }
    if (p->phase < 0 || p->phase > 4) {
        teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return;
    }
    const Step &s = steps[p->phase];
    const int rc = s.recv(p->session);
    if (rc == 0) {
        return;
    }
    if (rc < 0) {
        SP_LOG(ZO_PRINTER_ERROR, s.failed, p->peerText);
        teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return;
    }
    SP_LOG(ZO_PRINTER_DEBUG, s.ok, p->peerText);
    if (p->phase == 0) {
        if (sshApiKexExchangeSend(p->session, &p->phase) != 0) {
            teardown(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        }
        return;
    }
    if (p->phase < 4) {
        sshApiKexExchangeSend(p->session, &p->phase);
        return;
    }
    if (p->db.bulkPending) {
        claimBulkDevice(p);
        return;
    }
    askUserAuth(p);
}

void linkUp(BvSSHPlug *p)
{
    p->state = SSH_PLUG_STATE_CONNECTED;
    SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): pass user authentication\n", p->peerText);
    PlugBuff empty{};
    bool ok = netPlugAllocBuff(&empty, SSHAPI_HEADROOM, SSHAPI_HEADROOM + 4) != 0;
    int r = ok ? sendUp(p, &empty) : NETPLUG_SEND_ERROR;
    netPlugReleaseBuff(&empty);
    ok = ok && (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) && !p->doomed;
    if (ok && !upOpen(p)) {
        // The layer above took the first one but is full: the word follows
        // when its flow comes back, ahead of everything else.
        sendControl(p, SSH_PLUG_OPCODE_LINK_UP, 0, 0);
    } else if (ok) {
        r = sendWord(p, SSH_PLUG_OPCODE_LINK_UP, 0, 0);
        ok = (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) && !p->doomed;
    }
    if (!ok) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): failed to build upper level plugs.\n",
               p->peerText);
        teardown(p, NETPLUG_CAUSE_INCOMPLETE_WRITE);
        return;
    }
    SP_LOG(ZO_PRINTER_NOTICE, "SSHPLUG(%s): ssh connection is established.\n", p->peerText);
}

void authStep(BvSSHPlug *p)
{
    const char *user = p->db.adminName;
    const char *password = p->db.adminPass;
    if (p->phase == SSHAPI_AUTH_WAIT_SERVICE) {
        int progress = SSHAPI_AUTH_WAIT_SERVICE;
        const int rc = sshApiUserAuthRev(p->session, &progress);
        if (rc == 0) {
            return;
        }
        if (rc < 0 || progress == SSHAPI_AUTH_FAILED) {
            SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): failed on user auth service request\n",
                   p->peerText);
            teardown(p, NETPLUG_CAUSE_READ_ERROR);
            return;
        }
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): passed user auth service request\n", p->peerText);
        p->phase = progress;
        if (progress == SSHAPI_AUTH_WAIT_ANSWER &&
            sshApiUserAuthPwd(p->session, user, strlen(user), password, strlen(password),
                              SSHAPI_AUTH_PASSWORD) != 0) {
            teardown(p, NETPLUG_CAUSE_READ_ERROR);
        }
        return;
    }
    if (p->phase == SSHAPI_AUTH_CHANGE_REQUESTED) {
        p->phase = SSHAPI_AUTH_WAIT_ANSWER;
    }
    int progress = SSHAPI_AUTH_WAIT_ANSWER;
    const int rc = sshApiUserAuthRev(p->session, &progress);
    if (rc == 0) {
        return;
    }
    if (rc < 0 || progress == SSHAPI_AUTH_FAILED) {
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): failed on user auth request\n", p->peerText);
        teardown(p, NETPLUG_CAUSE_READ_ERROR);
        return;
    }
    if (progress == SSHAPI_AUTH_CHANGE_REQUESTED) {
        p->phase = SSHAPI_AUTH_CHANGE_REQUESTED;
        sshApiUserAuthPwd(p->session, user, strlen(user), password, strlen(password),
                          SSHAPI_AUTH_PASSWORD_CHANGE);
        return;
    }
    if (progress == SSHAPI_AUTH_DONE) {
        linkUp(p);
    }
}

void onSessionFlow(void *owner, uint32_t channel, int on);

void connectionDriver(BvSSHPlug *p)
{
    for (;;) {
        if (p->doomed) {
            return;
        }
        uint32_t number = 0;
        int event = 0;
        int status = 0;
        const int rc = sshApiConnectionRev(p->session, &number, &event, &status);
        if (rc == 0) {
            break;
        }
        if (rc < 0) {
            SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): received error on  sshApiConnectionRev()\n",
                   p->peerText);
            teardown(p, NETPLUG_CAUSE_READ_ERROR);
            return;
        }
        switch (event) {
        case 0:
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): opcode is NONE, ssh-msg %d\n", p->peerText,
                   status);
            break;
        case SSHAPI_EVENT_DATA: {
            // Handed up below, with everything else waiting.
            sshChannelConfig *c = findChannel(p, number);
            if (c == nullptr || !c->upFlow || !upOpen(p)) {
                SP_LOG(ZO_PRINTER_DEBUG,
                       "SSHPLUG(%s): channel %d can't send data due to flow control\n",
                       p->peerText, static_cast<int>(number));
            }
            break;
        }
        case SSHAPI_EVENT_OPEN_RESULT:
            if (status == 1 && findChannel(p, number) == nullptr) {
                auto *c = static_cast<sshChannelConfig *>(bvCalloc(1, sizeof(sshChannelConfig)));
                if (c == nullptr) {
                    SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): failed on malloc sshChannelConfig\n",
                           p->peerText);
                    teardown(p, NETPLUG_CAUSE_NO_BUFFER);
                    return;
                }
                c->channel = number;
                c->serial = ++p->channelSerial;
                c->upFlow = 1;
                c->downFlow = 1;
                c->next = p->channels;
                p->channels = c;
                p->state = SSH_PLUG_STATE_CHANNELS;
            }
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send openchannel response to upper plug\n",
                   p->peerText);
            sendControl(p, SSH_PLUG_OPCODE_OPEN_RESULT, number, status == 1 ? 1 : 2);
            break;
        case SSHAPI_EVENT_CLOSED:
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): receive closing channel %d command from device\n",
                   p->peerText, static_cast<int>(number));
            if (sshChannelConfig *c = findChannel(p, number)) {
                // Its data received before the close goes up first; nothing
                // more goes to the device on it.
                c->closedByDevice = 1;
                reapHeld(p);
                // What its window held back went with the close, and no
                // window of it will turn the flow on again: the close does.
                onSessionFlow(p, number, 1);
            } else {
                SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send closechannel to upper plug\n",
                       p->peerText);
                sendControl(p, SSH_PLUG_OPCODE_CLOSE, number, 2);
            }
            break;
        case SSHAPI_EVENT_KEEPALIVE:
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Receive heartbeat reply\n", p->peerText);
            sendControl(p, SSH_PLUG_OPCODE_KEEPALIVE, 0, 1);
            break;
        default:
            break;
        }
        pumpUp(p);
    }
    reapHeld(p);
}

// ---- select-channel handlers ----

int onReadable(void *opaque, int)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr || p->doomed) {
        return 0;
    }
    Enter enter(p);
    if (p->claiming) {
        claimWatch(p);
        return 0;
    }
    switch (p->state) {
    case SSH_PLUG_STATE_CONN_INFO:
        headerStep(p);
        break;
    case SSH_PLUG_STATE_DB_LOOKUP:
    case SSH_PLUG_STATE_SEND_BANNER:
    case SSH_PLUG_STATE_WAIT_BANNER:
        bannerStep(p);
        break;
    case SSH_PLUG_STATE_KEX:
        kexStep(p);
        break;
    case SSH_PLUG_STATE_USERAUTH:
        authStep(p);
        break;
    case SSH_PLUG_STATE_CONNECTED:
    case SSH_PLUG_STATE_CHANNELS:
        connectionDriver(p);
        break;
    default:
        SP_LOG(ZO_PRINTER_ERROR, "sshPlug received data when it is in undefined state");
        teardown(p, NETPLUG_CAUSE_READ_ERROR);
        break;
    }
    return 0;
}

int onWritable(void *opaque, int)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr || p->doomed) {
        return 0;
    }
    Enter enter(p);
    const int rc = sshApiFlushOutput(p->session);
    if (rc < 0) {
        teardown(p, NETPLUG_CAUSE_IO_ERROR);
        return 0;
    }
    if (p->state == SSH_PLUG_STATE_CONNECTED || p->state == SSH_PLUG_STATE_CHANNELS) {
        sshApiSendChannelData(p->session);
        reapHeld(p);
    }
    if (!sshApiOutputPending(p->session)) {
        bvSelectChannelConfig(p->channel, BV_SELECT_WRITE_OFF, nullptr);
    }
    return 0;
}

// The descriptor reported an error or a hang-up that no read or write of
// ours will meet (reading may be off while a pool record is claimed), or the
// select object goes: the link ends as on a transport error. The channel
// goes first, so that the select object does not free it under us.
int onError(void *opaque, int, int)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): select error, disconnecting\n", p->peerText);
    if (p->channel != nullptr) {
        bvSelectChannelDestruct(p->channel);
        p->channel = nullptr;
    }
    teardown(p, NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

// ---- session callbacks ----

void onDeviceDisconnect(void *owner, uint32_t reason)
{
    BvSSHPlug *p = plugOf(owner);
    if (p == nullptr) {
        return;
    }
    SP_LOG(ZO_PRINTER_NOTICE, "SSHPLUG(%s): Device disconnects ssh connection with cause %d.\n",
           p->peerText, static_cast<int>(reason));
    teardown(p, NETPLUG_CAUSE_BAD_KEYS);
}

void onSessionFlow(void *owner, uint32_t channel, int on)
{
    BvSSHPlug *p = plugOf(owner);
    if (p == nullptr || p->doomed) {
        return;
    }
    sshChannelConfig *c = findChannel(p, channel);
    if (c == nullptr) {
        return;
    }
    if (on) {
        reapHeld(p);
    }
    const uint32_t value = on ? 1 : 0;
    if (c->downFlow == value) {
        return;
    }
    c->downFlow = value;
    SP_LOG(ZO_PRINTER_DEBUG, "Sshplug set flow control to %d on channel %d\n", on,
           static_cast<int>(channel));
    if (p->upper != nullptr && p->upper->peer != nullptr) {
        netPlugSetFlow(p->upper, ((channel & 0x3FFFFFFFu) << 1) | value);
    }
}

void onSessionLog(void *owner, const char *text, int level)
{
    BvSSHPlug *p = plugOf(owner);
    static const ZoPrinterLevel map[] = {ZO_PRINTER_FATAL, ZO_PRINTER_ERROR, ZO_PRINTER_DEBUG,
                                         ZO_PRINTER_NOTICE, ZO_PRINTER_INFO};
    if (level < 1 || level > 4) {
        return;
    }
    SP_LOG(map[level], "SSHPLUG(%s): %s\n", p != nullptr ? p->peerText : "?", text);
}

void onSessionOutput(void *owner, int pending)
{
    BvSSHPlug *p = plugOf(owner);
    if (p != nullptr && p->channel != nullptr) {
        bvSelectChannelConfig(p->channel, pending ? BV_SELECT_WRITE_ON : BV_SELECT_WRITE_OFF,
                              nullptr);
    }
}

// ---- plug callbacks ----

int sendToDevice(BvSSHPlug *p, uint32_t number, PlugBuff *buf)
{
    buf->dataStart += 4;
    if (buf->dataEnd > buf->dataStart && buf->dataEnd[-1] == 0) {
        buf->dataEnd--;
    }
    const int32_t length = static_cast<int32_t>(buf->dataEnd - buf->dataStart);
    SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send data to chan %d size %d\n", p->peerText,
           static_cast<int>(number), static_cast<int>(length));
    sshChannelConfig *c = findChannel(p, number);
    if (c == nullptr || c->closedByDevice) {
        // The layer above may send on a channel the device closed before it
        // hears of the close. A refusal would turn the link's flow off, and
        // no window of that channel will ever turn it on again: the data is
        // taken and dropped, and the other channels go on.
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): Failed to send data. Channel %d is not openning\n",
               p->peerText, static_cast<int>(number));
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_OK;
    }
    if (!c->downFlow) {
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Failed to send data. Channel %d is full\n",
               p->peerText, static_cast<int>(number));
        buf->dataStart -= 4;
        p->upper->flow = 1;
        return NETPLUG_SEND_NONE;
    }
    auto *held = static_cast<HeldBuff *>(bvCalloc(1, sizeof(HeldBuff)));
    if (held == nullptr) {
        buf->dataStart -= 4;
        return NETPLUG_SEND_NONE;
    }
    if (buf->dataStart - buf->base < SSHAPI_CHANNEL_DATA_HEADER || buf->storage != PLUG_BUFF_HEAP) {
        // The SSH header goes in front of the data: copy into room for it.
        if (!netPlugAllocBuff(&held->buf, SSHAPI_HEADROOM,
                              SSHAPI_HEADROOM + static_cast<size_t>(length) + 1) ||
            !netPlugAppendBuff(&held->buf, buf->dataStart, static_cast<size_t>(length))) {
            netPlugReleaseBuff(&held->buf);
            bvFree(held);
            buf->dataStart -= 4;
            return NETPLUG_SEND_NONE;
        }
        netPlugReleaseBuff(buf);
    } else {
        netPlugTransferBuff(buf, &held->buf);
    }
    PlugBuff &b = held->buf;
    const int rc = sshApiSendData(p->session, number, b.base,
                                  static_cast<int32_t>(b.dataStart - b.base), length,
                                  static_cast<int32_t>(b.limit - b.base));
    if (rc < 0) {
        netPlugReleaseBuff(&b);
        bvFree(held);
        teardown(p, NETPLUG_CAUSE_IO_ERROR);
        return NETPLUG_SEND_OK;
    }
    if (sshApiChannelQueuedBytes(p->session, number) > 0) {
        held->next = c->held;
        c->held = held;
        if (rc == 0) {
            c->downFlow = 0;
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Queued data. Channel %d is full\n",
                   p->peerText, static_cast<int>(number));
            p->upper->flow = 1;
            return NETPLUG_SEND_QUEUED;
        }
        return NETPLUG_SEND_OK;
    }
    netPlugReleaseBuff(&b);
    bvFree(held);
    return NETPLUG_SEND_OK;
}

int dataFromAbove(void *opaque, PlugBuff *buf)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr || p->doomed || buf == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    Enter enter(p);
    if (plugBuffDataLength(buf) < 4) {
        netPlugReleaseBuff(buf);
        return NETPLUG_SEND_OK;
    }
    const uint32_t word = getU32(buf->dataStart);
    const uint32_t opcode = word >> 24;
    const uint32_t number = (word >> 16) & 0xFF;
    switch (opcode) {
    case SSH_PLUG_OPCODE_HEARTBEAT:
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send heartbeat to device\n", p->peerText);
        if (p->state < SSH_PLUG_STATE_CONNECTED ||
            sshApiSendCmd(p->session, 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0) < 0) {
            SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): Failed to send heartbeat.\n", p->peerText);
        }
        break;
    case SSH_PLUG_OPCODE_DATA:
        if (p->state < SSH_PLUG_STATE_CONNECTED) {
            netPlugReleaseBuff(buf);
            return NETPLUG_SEND_ERROR;
        }
        return sendToDevice(p, number, buf);
    case SSH_PLUG_OPCODE_DISCONNECT:
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send disconnect message\n", p->peerText);
        break;
    case SSH_PLUG_OPCODE_OPEN: {
        size_t nameLength = (word & 0xFFFF) >= 4 ? (word & 0xFFFF) - 4 : 0;
        const size_t have = plugBuffDataLength(buf) - 4;
        if (nameLength > have) {
            nameLength = have;
        }
        if (findChannel(p, number) != nullptr) {
            SP_LOG(ZO_PRINTER_ERROR,
                   "SSHPLUG(%s): Failed to open channel, channel id %d exists\n", p->peerText,
                   static_cast<int>(number));
            break;
        }
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): send openchannel chanid %d\n", p->peerText,
               static_cast<int>(number));
        if (number == 0 || p->state < SSH_PLUG_STATE_CONNECTED ||
            sshApiSendCmd(p->session, number, SSHAPI_CMD_OPEN,
                          reinterpret_cast<const char *>(buf->dataStart + 4), nameLength) < 0) {
            // Refused here (the number may still be held by a close the
            // device has not answered yet): the layer above waits for an
            // open result, so it gets the refusal.
            SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): Failed to open channel. \n", p->peerText);
            SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Send openchannel response to upper plug\n",
                   p->peerText);
            sendControl(p, SSH_PLUG_OPCODE_OPEN_RESULT, number, 2);
        }
        break;
    }
    case SSH_PLUG_OPCODE_CLOSE:
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): send close channel %d\n", p->peerText,
               static_cast<int>(number));
        if (sshChannelConfig *c = findChannel(p, number); c == nullptr || c->closedByDevice) {
            SP_LOG(ZO_PRINTER_ERROR,
                   "SSHPLUG(%s): Failed to close channel, channel %d is closed already\n",
                   p->peerText, static_cast<int>(number));
            if (c != nullptr) {
                // The device closed it first: what it sent is no longer
                // wanted, and the layer above knows of the close.
                if (sshApiReleaseChannel(p->session, number) == -2) {
                    teardown(p, NETPLUG_CAUSE_IO_ERROR);
                }
                forgetChannel(p, number);
            }
            break;
        }
        // The SSH channel lets go of the buffers of its queued data before
        // they are freed. A close that cannot be written (the device has
        // not read what waits for it) leaves the device's side open for
        // good: the link ends.
        if (const int closed = sshApiSendCmd(p->session, number, SSHAPI_CMD_CLOSE, nullptr, 0);
            closed < 0) {
            SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): Failed to close channel. \n", p->peerText);
            if (closed == -2) {
                teardown(p, NETPLUG_CAUSE_IO_ERROR);
            }
        }
        removeChannel(p, number);
        if (p->channels == nullptr) {
            p->state = SSH_PLUG_STATE_CONNECTED;
        }
        break;
    default:
        SP_LOG(ZO_PRINTER_ERROR, "SSHPLUG(%s): Couldn't handle command code %d\n", p->peerText,
               static_cast<int>(opcode));
        break;
    }
    netPlugReleaseBuff(buf);
    return NETPLUG_SEND_OK;
}

int flowFromAbove(void *opaque, uint32_t word)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr || p->doomed) {
        return 0;
    }
    Enter enter(p);
    const uint32_t number = (word >> 1) & 0x3FFFFFFFu;
    const uint32_t on = word & 1;
    SP_LOG(ZO_PRINTER_NOTICE, "SSHPLUG(%s): Set flow control to %d on channel %d\n", p->peerText,
           static_cast<int>(on), static_cast<int>(number));
    sshChannelConfig *c = findChannel(p, number);
    if (c != nullptr && c->upFlow == on) {
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Try to set flowcontrol to %d from %d on channel %d\n",
               p->peerText, static_cast<int>(on), static_cast<int>(c->upFlow),
               static_cast<int>(number));
    } else if (c != nullptr) {
        SP_LOG(ZO_PRINTER_DEBUG, "SSHPLUG(%s): Upper level set flow control to %d on channel %d\n",
               p->peerText, static_cast<int>(on), static_cast<int>(number));
        c->upFlow = on;
        c->queuedOff = 0;
    } else if (on) {
        // A flow-on for no channel of ours (0: the link as a whole) ends the
        // stops the layer above caused by answering 2.
        for (sshChannelConfig *q = p->channels; q != nullptr; q = q->next) {
            if (q->queuedOff) {
                q->upFlow = 1;
                q->queuedOff = 0;
            }
        }
    }
    if (!on) {
        return 0;
    }
    // Whatever waits goes up now, on every channel: data refused while
    // another channel was full waits on a channel whose flow never went off.
    pumpUp(p);
    c = findChannel(p, number);
    if (c != nullptr && c->upFlow && !p->doomed &&
        sshApiChannelDataWaiting(p->session, number) <= 0) {
        SP_LOG(ZO_PRINTER_INFO, "No data in DataQueue for channel %d\n", static_cast<int>(number));
    }
    return 0;
}

void disconnectFromAbove(void *opaque, uint8_t cause)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return;
    }
    p->upper = nullptr; // the pair is gone
    teardown(p, cause);
}

int setupChannel(BvSSHPlug *p)
{
    if (p->socket < 0) {
        SP_LOG(ZO_PRINTER_ERROR, "cannnot setup channel without socket");
        return -1;
    }
    if (p->channel != nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "Tcp select channel already setup (internal error)");
        return -1;
    }
    if (sshApiConfig(p->session, p->socket) != 0 || p->sched == nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlug failed to fully accept connection");
        return -1;
    }
    p->channel = bvSelectChannelConstruct(bvIOSchedSelectObj(p->sched), p->socket, onReadable,
                                          onWritable, onError, p);
    if (p->channel == nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlug failed to fully accept connection");
        return -1;
    }
    bvSelectChannelConfig(p->channel, BV_SELECT_READ_ON, nullptr);
    p->state = SSH_PLUG_STATE_CONN_INFO;
    return 0;
}

int connectFromAbove(void *opaque, int phase)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT:
        if (setupChannel(p) != 0) {
            teardown(p, NETPLUG_CAUSE_CONSTRUCT_FAILED);
            return 4;
        }
        return 0;
    case NETPLUG_CONNECT_OUTGOING:
        if (p->upper == nullptr || netPlugConnect(p->upper) != 0) {
            teardown(p, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        return 0;
    case NETPLUG_CONNECT_COMPLETE:
        return 0;
    default:
        SP_LOG(ZO_PRINTER_ERROR, "sshPlugConnect - connect phase error, incoming");
        return 4;
    }
}

int configure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    BvSSHPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    if (op <= NETPLUG_OP_LOWER_SERVICE_ID && p->upper != nullptr) {
        const int r = netPlugConfigureBottomOps(p->upper, service != nullptr ? service->id : 0,
                                                op, size, arg);
        if (r != -1) {
            return r;
        }
    }
    if (service == nullptr || (serviceId != service->id && serviceId != NETPLUG_SERVICE_ANY)) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlugConfigure got wrong serviceId.");
        return NETPLUG_CONFIG_REFUSED;
    }
    switch (op) {
    case SSH_PLUG_OP_GET_DB_CONTEXT:
        if (arg == nullptr || size < sizeof(sshPlugDbCtx)) {
            return NETPLUG_CONFIG_REFUSED;
        }
        memcpy(arg, &p->db, sizeof(sshPlugDbCtx));
        return NETPLUG_CONFIG_DONE;
    case SSH_PLUG_OP_GET_REMOTE_ADDRESS:
        if (arg == nullptr || size < 4) {
            return NETPLUG_CONFIG_REFUSED;
        }
        memcpy(arg, &p->peerAddress, 4);
        return NETPLUG_CONFIG_DONE;
    case SSH_PLUG_OP_CONFIG_GET: {
        if (arg == nullptr || size < SSH_PLUG_CONFIG_SIZE) {
            return NETPLUG_CONFIG_REFUSED;
        }
        const uint32_t words[6] = {p->peerAddress,
                                   p->peerPort,
                                   static_cast<uint32_t>(p->socket),
                                   p->authMethod,
                                   p->channel != nullptr ? 1u : 0u,
                                   p->connInfo != nullptr ? 1u : 0u};
        memcpy(arg, words, sizeof(words));
        return NETPLUG_CONFIG_DONE;
    }
    default:
        SP_LOG(ZO_PRINTER_ERROR, "sshPlugConfigure got unsupported serviceId.");
        return NETPLUG_CONFIG_REFUSED;
    }
}

void onTimer(void *, uint32_t) {}

int incoming(BvSelect *, int fd, uint32_t peerAddress, uint16_t port, void *user)
{
    auto *l = static_cast<SshPlugListener *>(user);
    if (l == nullptr || l->magic != SSH_PLUG_MAGIC) {
        SP_LOG(ZO_PRINTER_ERROR, "Factory tag error\n");
        asyncFdClose(fd);
        return 0;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 &&
        peer.sin_family == AF_INET) {
        port = ntohs(peer.sin_port);
    }
    NetPlug *far = sshPlugAdoptSocket(fd, l->sched, peerAddress, port);
    if (far == nullptr) {
        return 0;
    }
    BvSSHPlug *p = plugOf(far->peer->opaque);
    Enter enter(p);
    const int taken = l->accept != nullptr ? l->accept(far, l->user, peerAddress, port) : 0;
    if (taken == 0 && !p->doomed) {
        teardown(p, SSH_PLUG_CAUSE_REFUSED);
    }
    return taken != 0 ? 1 : 0;
}

int getDeviceHook(NetPlug *lower, DeviceAuthInfo *info, uint32_t *family)
{
    uint32_t status = 0;
    return sshPlugConfigureGetDevice(lower, &info->domainId, &info->deviceId, &info->isFirstConn,
                                     &status, family);
}

int getAddressHook(NetPlug *lower, uint32_t *address)
{
    return sshPlugConfigGetRemoteAddress(lower, address);
}

} // namespace

// ---- header parsing ----

void sshPlugFreeConnInfo(SshDevConnInfo *info)
{
    char **fields[] = {&info->msgId, &info->msgVer, &info->deviceId, &info->hostKey, &info->hmac};
    for (char **f : fields) {
        if (*f != nullptr) {
            OPENSSL_cleanse(*f, strlen(*f));
            bvFree(*f);
            *f = nullptr;
        }
    }
}

int sshPlugParseConnInfo(const uint8_t *header, size_t length, SshDevConnInfo *info)
{
    static const char *const keys[] = {"MSG-ID:", "MSG-VER:", "DEVICE-ID:", "HOST-KEY:", "HMAC:"};
    char **fields[] = {&info->msgId, &info->msgVer, &info->deviceId, &info->hostKey, &info->hmac};
    size_t pos = 0;
    while (pos < length) {
        size_t end = pos;
        while (end < length && header[end] != '\r') {
            if ((end == pos && header[end] >= 0x80) || header[end] == 0 || header[end] == '\n') {
                return -1;
            }
            end++;
        }
        if (end + 1 >= length || header[end + 1] != '\n') {
            return -1;
        }
        const size_t lineLength = end - pos;
        if (lineLength == 0) {
            return 0; // the empty line ends the header
        }
        if (lineLength >= 1024) {
            return -1;
        }
        const char *line = reinterpret_cast<const char *>(header + pos);
        size_t keyLength = 0;
        while (keyLength < lineLength && line[keyLength] != ' ' && line[keyLength] != '\t') {
            keyLength++;
        }
        if (keyLength == lineLength || keyLength == 0) {
            return -1; // a line needs a key, one separator and a value
        }
        int entry = -1;
        for (int i = 0; i < 5; i++) {
            if (strlen(keys[i]) >= keyLength && memcmp(keys[i], line, keyLength) == 0) {
                entry = i;
                break;
            }
        }
        if (entry < 0) {
            return -1;
        }
        const char *value = line + keyLength + 1;
        const size_t valueLength = lineLength - keyLength - 1;
        if ((entry == 0 && valueLength == 0) || (entry == 3 && valueLength < 20)) {
            pos = end + 2;
            continue;
        }
        auto *copy = static_cast<char *>(bvMalloc(valueLength + 1));
        if (copy == nullptr) {
            return -1;
        }
        memcpy(copy, value, valueLength);
        copy[valueLength] = '\0';
        if (*fields[entry] != nullptr) {
            bvFree(*fields[entry]);
        }
        *fields[entry] = copy;
        pos = end + 2;
    }
    return -1;
}

void sshPlugSetDeviceName(char name[SSHPLUG_DB_NAME_LEN + 1], const char *deviceId)
{
    for (size_t i = 0; i < 6; i++) {
        if (deviceId[i] == '\0') {
            name[34 + i] = '\0';
            return;
        }
        name[34 + i] = deviceId[i];
    }
}

// ---- service, construction, listening ----

NetPlugService *bvSSHPlugInitService(Csp *csp)
{
    if (service == nullptr) {
        const uint32_t id = netPlugServiceRegister(SSH_PLUG_SERVICE_NAME, SSH_PLUG_SERVICE_TYPE,
                                                   bvSSHPlugConstruct);
        service = id != 0 ? netPlugServiceFindId(id) : nullptr;
        static const NthConnIdentityHooks hooks = {getDeviceHook, getAddressHook};
        bvNthConnSetIdentityHooks(NTHCONN_KIND_SSH, &hooks);
    }
    serviceCsp = csp;
    return service;
}

NetPlugService *bvSSHPlugServiceID(void)
{
    return service;
}

NetPlug *bvSSHPlugConstruct(void *, NetPlug **slot)
{
    if (service == nullptr) {
        return nullptr;
    }
    auto *p = static_cast<BvSSHPlug *>(bvCalloc(1, sizeof(BvSSHPlug)));
    if (p == nullptr) {
        return nullptr;
    }
    p->magic = SSH_PLUG_MAGIC;
    p->socket = -1;
    p->authMethod = 2;
    snprintf(p->peerText, sizeof(p->peerText), "0.0.0.0");
    p->session = sshApiInit(p);
    if (p->session == nullptr) {
        bvFree(p);
        return nullptr;
    }
    sshApiRegisterDisconnectCB(p->session, onDeviceDisconnect);
    sshApiRegisterSetFlowCB(p->session, onSessionFlow);
    sshApiRegisterSetLogCB(p->session, onSessionLog);
    sshApiRegisterOutputCB(p->session, onSessionOutput);
    p->dbGet = sshPlugDbGetClientData;
    p->dbSave = sshPlugDbSaveClientData;
    p->dbCleanup = sshPlugDbCleanupClientData;
    sshPlugDbCtxInit(&p->db, p, serviceCsp);
    p->db.completion = onDbDone;
    p->db.deviceGone = claimDeviceGone;
    p->upper = netPlugFillPlug(slot, p, service->id, NETPLUG_ROLE_UPPER);
    if (p->upper == nullptr) {
        sshApiClean(p->session);
        bvFree(p);
        return nullptr;
    }
    if (!netPlugAttachCallbacks2(p->upper, p, dataFromAbove, flowFromAbove, disconnectFromAbove,
                                 connectFromAbove, configure, service->id)) {
        destroy(p, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    return p->upper->peer;
}

NetPlug *sshPlugAdoptSocket(int fd, BvIOSched *sched, uint32_t peerAddress, uint16_t port)
{
    NetPlug *far = bvSSHPlugConstruct(nullptr, nullptr);
    if (far == nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "sshPlugIncomingHandler cannnot allocate netplug\n");
        asyncFdClose(fd);
        return nullptr;
    }
    BvSSHPlug *p = plugOf(far->peer->opaque);
    p->socket = fd;
    p->sched = sched;
    p->peerAddress = peerAddress;
    p->peerPort = port;
    snprintf(p->peerText, sizeof(p->peerText), "%u.%u.%u.%u", (peerAddress >> 24) & 0xFF,
             (peerAddress >> 16) & 0xFF, (peerAddress >> 8) & 0xFF, peerAddress & 0xFF);
    netPlugForceState(far, NETPLUG_STATE_INCOMING);
    netPlugForceState(p->upper, NETPLUG_STATE_INCOMING);
    if (sched == nullptr) {
        SP_LOG(ZO_PRINTER_ERROR, "No IO Scheduler\n");
    } else if (port == 0) {
        SP_LOG(ZO_PRINTER_ERROR, "No remote  port\n");
    } else {
        p->timer = bvEventTimerStart(bvIOSchedTimerObj(sched), 10000000, onTimer, p, 0, 1);
        if (p->timer == nullptr) {
            SP_LOG(ZO_PRINTER_ERROR, "Failed to allocate timer\n");
        }
    }
    return far;
}

namespace {

BvSSHPlug *plugBelow(NetPlug *upperFar)
{
    return upperFar != nullptr && upperFar->peer != nullptr ? plugOf(upperFar->peer->opaque)
                                                            : nullptr;
}

} // namespace

uint32_t sshPlugStateOf(NetPlug *upperFar)
{
    BvSSHPlug *p = plugBelow(upperFar);
    return p != nullptr ? p->state : 0;
}

int sshPlugDataWaitingOf(NetPlug *upperFar, uint32_t channel)
{
    BvSSHPlug *p = plugBelow(upperFar);
    return p != nullptr && p->session != nullptr ? sshApiChannelDataWaiting(p->session, channel)
                                                 : -1;
}

SshPlugListener *sshPlugListen(ZoIca *ica, const char *appName, uint32_t port, BvIOSched *sched,
                               SshPlugAcceptFunc accept, void *user)
{
    if (appName == nullptr || bvSSHPlugInitService(serviceCsp) == nullptr) {
        return nullptr;
    }
    auto *l = static_cast<SshPlugListener *>(bvCalloc(1, sizeof(SshPlugListener)));
    const size_t n = strlen(appName) + 1;
    char *name = l != nullptr ? static_cast<char *>(bvMalloc(n)) : nullptr;
    if (name == nullptr) {
        bvFree(l);
        return nullptr;
    }
    memcpy(name, appName, n);
    l->magic = SSH_PLUG_MAGIC;
    l->ica = ica;
    l->name = name;
    l->sched = sched;
    l->accept = accept;
    l->user = user;
    if (!zoIcaAppRegister(ica, appName, port, l, incoming)) {
        bvFree(l->name);
        bvFree(l);
        return nullptr;
    }
    return l;
}

int sshPlugUnlisten(SshPlugListener *listener)
{
    if (listener == nullptr || listener->magic != SSH_PLUG_MAGIC) {
        return 0;
    }
    zoIcaAppDeregister(listener->ica, listener->name);
    listener->magic = 0;
    bvFree(listener->name);
    bvFree(listener);
    return 1;
}

int sshPlugConfigureGetDevice(NetPlug *endpoint, uint32_t *domainId, uint32_t *deviceId,
                              uint32_t *firstConnection, uint32_t *status, uint32_t *family)
{
    if (service == nullptr) {
        return -1;
    }
    auto *ctx = static_cast<sshPlugDbCtx *>(bvCalloc(1, sizeof(sshPlugDbCtx)));
    if (ctx == nullptr) {
        return -1;
    }
    const int r = netPlugConfigure(endpoint, service->id, SSH_PLUG_OP_GET_DB_CONTEXT,
                                   sizeof(sshPlugDbCtx), ctx);
    if (r == NETPLUG_CONFIG_DONE) {
        *domainId = ctx->domainId;
        *deviceId = ctx->deviceId;
        *firstConnection = ctx->noStoredHostKey;
        *status = 0;
        *family = sshPlugDbFamilyCode(ctx->deviceFamily);
    }
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    bvFree(ctx);
    return r == NETPLUG_CONFIG_DONE ? 0 : -1;
}

int sshPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address)
{
    if (service == nullptr) {
        return -1;
    }
    return netPlugConfigure(endpoint, service->id, SSH_PLUG_OP_GET_REMOTE_ADDRESS, 4, address) ==
                   NETPLUG_CONFIG_DONE
               ? 0
               : -1;
}
