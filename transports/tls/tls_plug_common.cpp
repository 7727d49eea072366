/*
 * Carries length-framed records over one TLS session on behalf of the plug that owns the
 * TlsPlugCore. No SSL_read or SSL_write is made here: the plug makes those calls and brings their
 * results back, and these routines move the buffers, marks and select events to match. An outgoing
 * record is framed, written, advanced by what went out, and its rest kept as the pending record.
 * An incoming record stays in the input buffer behind its header, whose length decides how far the
 * buffer grows before the next read. A plug is built by the attach routine and taken apart in
 * separate steps, which the plug puts off while it is inside a guarded call.
 */
#include "transports/tls/tls_plug_common.h"

#include <openssl/err.h>

#include <cstdio>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"

// A line of the plug's own, with its text in front.
#define PLUG_LOG(trace, lineLevel, format, ...)                                              \
    ZO_TRACE(*(trace).level, lineLevel, "%s" format, (trace).prefix __VA_OPT__(, ) __VA_ARGS__)

// Takes over the record: on failure it is freed here, so the caller must not touch it after a
// NULL. On success the plug keeps its own endpoint in core->upper, and the caller gets that
// endpoint's peer.
NetPlug *tlsPlugAttach(const TlsPlugTrace &trace, TlsPlugCore *core, void *record, NetPlug **slot,
                       uint32_t serviceId, size_t headroom, size_t inputSize,
                       const TlsPlugCallbacks &callbacks)
{
    core->upper = netPlugFillPlug(slot, record, serviceId, NETPLUG_ROLE_UPPER);
    if (core->upper == nullptr) {
        bvFree(record);
        return nullptr;
    }
    bool ok = netPlugAllocBuff(&core->input, headroom, inputSize) != 0;
    if (!ok) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "netPlugAllocBuff() failed\n");
    }
    // The send gate reads this buffer's storage mark to tell whether a record is waiting, so it is
    // set before the callbacks can bring one in.
    zeroPlugBuff(&core->pending);
    if (ok && !netPlugAttachCallbacks2(core->upper, record, callbacks.dataXfer, callbacks.setFlow,
                                       callbacks.disconnect, callbacks.connect,
                                       callbacks.configure, serviceId)) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "netPlugAttachCallbacks2() failed\n");
        ok = false;
    }
    if (!ok) {
        netPlugDisconnect(core->upper, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        netPlugReleaseBuff(&core->input);
        core->magic = 0;
        bvFree(record);
        return nullptr;
    }
    return core->upper->peer;
}

void tlsPlugDropUpper(TlsPlugCore *core, uint8_t cause)
{
    // The pointer is cleared before the disconnect, so that code re-entered from that call finds
    // no endpoint to disconnect a second time.
    if (NetPlug *upper = core->upper) {
        core->upper = nullptr;
        netPlugDisconnect(upper, cause);
    }
}

bool tlsPlugPutOffTeardown(const TlsPlugTrace &trace, TlsPlugCore *core, uint8_t cause)
{
    if (!core->reentry) {
        return false;
    }
    PLUG_LOG(trace, ZO_PRINTER_DEBUG, "Reentry detected, setting delayed disconnect\n");
    // Only the first request sets the cause, so the flag must be tested before it is set below.
    // tlsPlugGuarded runs the teardown once the outermost guarded call has returned.
    if (!core->delayedDisconnect) {
        core->delayedCause = cause;
    }
    core->delayedDisconnect = 1;
    return true;
}

void tlsPlugFreeSession(TlsPlugCore *core, bool notify)
{
    if (core->ssl != nullptr) {
        // OpenSSL forbids SSL_shutdown after a fatal error, and it fails during a handshake. The
        // single call sends the close notify without waiting for the peer's, and its result is not
        // needed because the session is freed next.
        if (notify && !core->sslFatal && SSL_is_init_finished(core->ssl)) {
            SSL_shutdown(core->ssl);
        }
        SSL_free(core->ssl);
        core->ssl = nullptr;
    }
}

void tlsPlugReleaseBuffers(TlsPlugCore *core)
{
    netPlugReleaseBuff(&core->input);
    netPlugReleaseBuff(&core->pending);
}

void tlsPlugDestructTimer(TlsPlugCore *core)
{
    if (core->timer != nullptr) {
        bvEventTimerDestruct(core->timer);
        // With the pointer cleared a repeated call does nothing, and tlsPlugStartTimer would
        // create a new timer.
        core->timer = nullptr;
    }
}

bool tlsPlugInputHeldBack(const TlsPlugTrace &trace, BvSelectChannel *channel, int answer)
{
    // The two answers differ in what became of the record: queued means it was accepted, none
    // means it is lost, yet the connection stays up. Any other answer, a disconnect included,
    // gives false and is left to the caller.
    if (answer == NETPLUG_SEND_QUEUED) {
        PLUG_LOG(trace, ZO_PRINTER_INFO, "TCP Input deactivated\n");
        tlsPlugChannelOp(channel, BV_SELECT_READ_OFF);
        return true;
    }
    if (answer == NETPLUG_SEND_NONE) {
        tlsPlugChannelOp(channel, BV_SELECT_READ_OFF);
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "Data lost , no input receive queue\n");
        return true;
    }
    return false;
}

int tlsPlugAdoptSession(TlsPlugCore *core, NetPlug *far, SSL *ssl, uint32_t freshState,
                        uint32_t dataState)
{
    // On 0 nothing has been changed and the session still belongs to the caller. On 1 the core
    // owns it, and tlsPlugFreeSession frees it.
    if (ssl == nullptr || core->ssl != nullptr || core->state != freshState) {
        return 0;
    }
    core->ssl = ssl;
    core->state = dataState;
    netPlugForceState(far, NETPLUG_STATE_DATA);
    return 1;
}

int tlsPlugStartTimer(const TlsPlugTrace &trace, TlsPlugCore *core, BvIOSched *sched,
                      uint32_t port, BvEventTimerGroup *group, BvEventTime timeout,
                      BvEventTimerFunc onTimer, void *record)
{
    if (sched == nullptr) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "IO Scheduler is NULL\n");
        return -1;
    }
    if (port == 0) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "Remote  port is not set\n");
        return -1;
    }
    // A timer that already runs is kept with its old timeout, and the call still succeeds.
    if (core->timer == nullptr) {
        core->timer = bvEventTimerStart(group != nullptr ? group : bvIOSchedTimerObj(sched),
                                        timeout, onTimer, record, 0, 1);
    }
    if (core->timer == nullptr) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "bvEventTimerStart() failed\n");
        return -1;
    }
    return 0;
}

int tlsPlugConfigureCommon(TlsPlugCore *core, uint32_t ownId, uint32_t serviceId, uint32_t op,
                           uint32_t size, void *arg)
{
    if (serviceId != ownId && serviceId != NETPLUG_SERVICE_ANY) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    const int r = netPlugConfigureBottomOps(core->upper, ownId, op, size, arg);
    // Every negative result is folded into -1, so the caller has one value to test before trying
    // its own operations.
    return r >= 0 ? r : -1;
}

void tlsPlugDescribeError(const TlsPlugTrace &trace, int code, int result)
{
    switch (code) {
    case SSL_ERROR_SSL:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_SSL\n");
        break;
    case SSL_ERROR_WANT_READ:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_WANT_READ\n");
        break;
    case SSL_ERROR_WANT_WRITE:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_WANT_WRITE\n");
        break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_WANT_X509_LOOKUP\n");
        break;
    case SSL_ERROR_SYSCALL:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_SYSCALL\n");
        break;
    case SSL_ERROR_ZERO_RETURN:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_ZERO_RETURN\n");
        break;
    case SSL_ERROR_WANT_CONNECT:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tSSL_ERROR_WANT_CONNECT\n");
        break;
    default:
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tUnknown error code '%d'\n", code);
        break;
    }
    // Peeking leaves the entry in OpenSSL's error queue. The result of the failed call is
    // consulted only when that queue is empty.
    const unsigned long e = ERR_peek_error();
    if (e != 0) {
        const char *reason = ERR_reason_error_string(e);
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\t%s\n", reason != nullptr ? reason : "?");
    } else if (result == 0) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tEOF has been observed and that violates the protocol\n");
    } else if (result == -1) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tUnderlying BIO reported the error\n");
    } else {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "\tUnexpected error\n");
    }
}

PlugBuff *tlsPlugFrameRecord(PlugBuff *buf, PlugBuff *copy, size_t headroom,
                             const uint32_t *trailer)
{
    // Taken before the header and trailer are added, so the length on the wire counts the payload
    // alone: 100 bytes with a trailer are announced as 100 and occupy 108.
    const size_t length = plugBuffDataLength(buf);
    const size_t tail = trailer != nullptr ? 4 : 0;
    PlugBuff *work = buf;
    // Framing in place needs 4 free bytes in front and, with a trailer, 4 behind. Otherwise the
    // payload is copied and the sender's buffer is left unchanged; the headroom passed in must
    // then be at least 4, as the header is written into it.
    if (buf->storage != PLUG_BUFF_HEAP || plugBuffHeadroom(buf) < 4 ||
        static_cast<size_t>(buf->limit - buf->dataEnd) < tail) {
        if (!netPlugAllocBuff(copy, headroom, headroom + length + tail) ||
            !netPlugAppendBuff(copy, buf->dataStart, length)) {
            netPlugReleaseBuff(copy);
            return nullptr;
        }
        work = copy;
    }
    work->dataStart -= 4;
    netPackInt(work->dataStart, static_cast<uint32_t>(length));
    if (trailer != nullptr) {
        work->dataEnd = netPackInt(work->dataEnd, *trailer);
    }
    return work;
}

int tlsPlugKeepRest(TlsPlugCore *core, PlugBuff *buf, PlugBuff *copy, PlugBuff *work)
{
    // The copy is released even when the record was framed in place, so the caller must hand it in
    // initialised.
    if (plugBuffDataLength(work) == 0) {
        netPlugReleaseBuff(copy);
        return NETPLUG_SEND_OK;
    }
    if (work == copy) {
        // A plain struct assignment moves the block to the pending record, so the caller must not
        // release the copy afterwards.
        core->pending = *copy;
    } else {
        netPlugTransferBuff(buf, &core->pending);
    }
    return NETPLUG_SEND_QUEUED;
}

bool tlsPlugReadWait(TlsPlugCore *core, BvSelectChannel *channel, int code)
{
    if (code == SSL_ERROR_WANT_READ) {
        tlsPlugChannelOp(channel, BV_SELECT_READ_ON);
        return true;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
        // Waiting for the opposite direction needs a mark, or the next writable event would be
        // taken for the writer's. tlsPlugTakeReadWantsWrite picks it up and clears it.
        core->readWantsWrite = 1;
        tlsPlugChannelOp(channel, BV_SELECT_WRITE_ON);
        return true;
    }
    return false;
}

bool tlsPlugWriteWait(TlsPlugCore *core, BvSelectChannel *channel, int code)
{
    if (code == SSL_ERROR_WANT_WRITE) {
        tlsPlugChannelOp(channel, BV_SELECT_WRITE_ON);
        return true;
    }
    if (code == SSL_ERROR_WANT_READ) {
        // The mark also stops tlsPlugReadingFollowsFlow from switching reading off while the plug
        // above holds its input back, which would leave this write stalled.
        core->writeWantsRead = 1;
        tlsPlugChannelOp(channel, BV_SELECT_READ_ON);
        return true;
    }
    return false;
}

bool tlsPlugTakeWriteWantsRead(const TlsPlugTrace &trace, TlsPlugCore *core)
{
    if (!core->writeWantsRead) {
        return false;
    }
    ZO_TRACE(*trace.level, ZO_PRINTER_DEBUG,
             "Read indication while writing, probably due to key renegotiation\n");
    // One mark serves one event; if the repeated write stalls on a read again, tlsPlugWriteWait
    // sets it anew.
    core->writeWantsRead = 0;
    return true;
}

bool tlsPlugTakeReadWantsWrite(const TlsPlugTrace &trace, TlsPlugCore *core)
{
    if (!core->readWantsWrite) {
        return false;
    }
    ZO_TRACE(*trace.level, ZO_PRINTER_DEBUG,
             "Write indication while reading, probably due to key renegotiation\n");
    core->readWantsWrite = 0;
    return true;
}

int tlsPlugWriteAdvance(TlsPlugCore *core, BvSelectChannel *channel, PlugBuff *buf, int written)
{
    // With 108 bytes held and 100 written, 8 stay pending, the write event goes on and the result
    // is 1. When those 8 go out the record is counted and the result is 0.
    buf->dataStart += written;
    if (buf->dataStart > buf->dataEnd) {
        core->bytesPending = 0;
        return -1;
    }
    core->bytesPending = static_cast<uint32_t>(plugBuffDataLength(buf));
    if (core->bytesPending == 0) {
        tlsPlugCountRecord(core->recordsSent);
        core->writePending = 0;
        return 0;
    }
    tlsPlugChannelOp(channel, BV_SELECT_WRITE_ON);
    core->writePending = 1;
    return 1;
}

bool tlsPlugRestockInput(PlugBuff *input, size_t headroom, size_t size)
{
    // The size is that of the whole block, headroom included. Releasing a block of another size
    // drops its bytes, so the input must hold nothing still needed.
    if (input->storage == PLUG_BUFF_HEAP && static_cast<size_t>(input->limit - input->base) != size) {
        netPlugReleaseBuff(input);
    }
    return netPlugRestockBuff(input, headroom, size) != 0;
}

int tlsPlugTakeHeader(const TlsPlugTrace &trace, TlsPlugCore *core, const TlsPlugFraming &framing,
                      int fd, const char *peerText, uint32_t peerAddress)
{
    PlugBuff *input = &core->input;
    const size_t held = plugBuffDataLength(input);
    // The header is not consumed here, so the bytes held include its 4 throughout the record.
    if (core->recordLength == 0) {
        if (held < 4) {
            if (held > 0) {
                PLUG_LOG(trace, ZO_PRINTER_DEBUG, "Still not enough for header %d\n",
                         static_cast<int>(held));
                PLUG_LOG(trace, ZO_PRINTER_DEBUG, "Framing error, incomplete 4 byte header, OK\n");
            }
            return 0;
        }
        uint32_t length = 0;
        netUnpackInt(input->dataStart, &length);
        // A zero length cannot be accepted, because recordLength 0 means that no header has been
        // read.
        if (length == 0) {
            char ip[20];
            if (peerText == nullptr) {
                // The address is taken with its first octet in the top byte: 0x0A000001 prints as
                // 10.0.0.1.
                const uint32_t a = peerAddress;
                snprintf(ip, sizeof(ip), "%u.%u.%u.%u", a >> 24 & 0xFF, a >> 16 & 0xFF,
                         a >> 8 & 0xFF, a & 0xFF);
                peerText = ip;
            }
            PLUG_LOG(trace, ZO_PRINTER_ERROR,
                     "Header indicates 0 size packet for fd=%d, IP=%s DISCONNECTING\n", fd, peerText);
            return NETPLUG_CAUSE_ENCODING_ERROR;
        }
        if (length > framing.recordMax) {
            // The hexadecimal form stays readable where the signed one does not: 0xFFFFFFFF shows
            // as -1.
            PLUG_LOG(trace, ZO_PRINTER_ERROR,
                     "Header indicates oversize packet size=%d=0x%08x DISCONNECTING\n",
                     static_cast<int>(length), length);
            return NETPLUG_CAUSE_TOO_LARGE;
        }
        // Stored only after both checks, so a record under way has a length from 1 to recordMax.
        core->recordLength = length;
    }
    // For a 100-byte record with frameExtra 4 the total is 104. With only the header held, 100
    // bytes are missing, and a read step of at least 100 asks for room for 101.
    const size_t total = static_cast<size_t>(core->recordLength) + framing.frameExtra;
    if (held >= total) {
        return 0;
    }
    // The read that ends the record still leaves a byte behind it, as a
    // record that fits the first block always has.
    const size_t next = total - held <= framing.readStep ? total - held + 1 : framing.readStep;
    if (!netPlugGrowBuff(input, next, core->recordLength + framing.growthExtra)) {
        PLUG_LOG(trace, ZO_PRINTER_ERROR, "Buffer expansion error\n");
        return NETPLUG_CAUSE_NO_BUFFER;
    }
    return 0;
}
