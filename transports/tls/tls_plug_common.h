// What the GUI TLS server plug and the device TLS plug have in common: the
// part of their records that carries framed records over one TLS session,
// and the routines that work on that part alone. Each plug writes its trace
// lines under its own module level and with its own text in front.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

#include "foundation/base/printer.h"
#include "foundation/base/zo_types.h"
#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/bv_select.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"

struct TlsPlugTrace {
    ZoLevelWord *level;
    const char *prefix;  // "GUITLSPLUG: ", "TLSPLUG: "
};

// The shared head of both plugs' records (allocated zero-filled).
struct TlsPlugCore {
    NetPlug *upper;  // own endpoint; NULL once the pair is gone
    uint32_t magic;
    PlugBuff input;
    uint32_t recordLength;  // 0 while the header is not read
    uint32_t recordsReceived[2];
    PlugBuff pending;
    uint32_t bytesPending;
    uint32_t recordsSent[2];
    uint8_t writePending;
    uint8_t writeWantsRead;
    uint8_t readWantsWrite;
    uint8_t reentry;
    uint8_t delayedDisconnect;
    uint8_t sslFatal;  // OpenSSL allows no more I/O, not even a close notify
    uint8_t delayedCause;  // the cause of the teardown the re-entry put off
    uint32_t state;
    SSL *ssl;
    BvEventTimer *timer;
};

struct TlsPlugCallbacks {
    NetPlugDataFunc dataXfer;
    NetPlugFlowFunc setFlow;
    NetPlugDisconnectFunc disconnect;
    NetPlugConnectFunc connect;
    NetPlugConfigFunc configure;
};

inline void tlsPlugChannelOp(BvSelectChannel *channel, int op)
{
    if (channel != nullptr) {
        bvSelectChannelConfig(channel, op, nullptr);
    }
}

// A 64-bit counter kept as two 32-bit words.
inline void tlsPlugCountRecord(uint32_t counter[2])
{
    if (++counter[0] == 0) {
        counter[1]++;
    }
}

// Runs a call out of the plug with the re-entry guard. False when a
// teardown was asked for meanwhile and `teardown` has now carried it out;
// the plug is then gone.
template <typename Call, typename Teardown>
bool tlsPlugGuarded(TlsPlugCore *core, Call call, Teardown teardown)
{
    const uint8_t outer = core->reentry;
    core->reentry = 1;
    call();
    core->reentry = outer;
    if (!outer && core->delayedDisconnect) {
        teardown();
        return false;
    }
    return true;
}

// Makes a fresh record (magic, state and socket set by the caller) the
// bottom of a new plug pair: its input buffer and callbacks. The far
// endpoint, or NULL with `record` freed.
NetPlug *tlsPlugAttach(const TlsPlugTrace &trace, TlsPlugCore *core, void *record, NetPlug **slot,
                       uint32_t serviceId, size_t headroom, size_t inputSize,
                       const TlsPlugCallbacks &callbacks);

// Teardown steps. The plug above is let go first (with the cause).
void tlsPlugDropUpper(TlsPlugCore *core, uint8_t cause);
// Within a call out of the plug the rest of a teardown waits for the call
// to return (the first cause asked for is kept): true then.
bool tlsPlugPutOffTeardown(const TlsPlugTrace &trace, TlsPlugCore *core, uint8_t cause);
// Frees the session; a close notify goes first when `notify` and the
// session is up and still allows I/O.
void tlsPlugFreeSession(TlsPlugCore *core, bool notify);
void tlsPlugReleaseBuffers(TlsPlugCore *core);
void tlsPlugDestructTimer(TlsPlugCore *core);

// An answer of the plug above to a delivered record that holds further
// input back (queued, or no receive queue): reading is switched off and
// true given.
bool tlsPlugInputHeldBack(const TlsPlugTrace &trace, BvSelectChannel *channel, int answer);

// The plug above holds its input back until it turns its flow on; records
// wait in the plug meanwhile.
inline bool tlsPlugUpperHoldsInput(const TlsPlugCore *core)
{
    return core->upper != nullptr && !netPlugOKtoSend(core->upper);
}

// Reading is on for the plug above, or for a write that waits on a read
// (a renegotiation under way): with neither, it goes off until the plug
// above turns its flow on, so that no record is read that it cannot take.
inline void tlsPlugReadingFollowsFlow(const TlsPlugCore *core, BvSelectChannel *channel)
{
    if (!core->writeWantsRead && tlsPlugUpperHoldsInput(core)) {
        tlsPlugChannelOp(channel, BV_SELECT_READ_OFF);
    }
}

// Hands a fresh plug (in `freshState`) a TLS session set up elsewhere; 1,
// or 0 when the plug is not fresh.
int tlsPlugAdoptSession(TlsPlugCore *core, NetPlug *far, SSL *ssl, uint32_t freshState,
                        uint32_t dataState);

// Starts the start-up timer (once); `group` NULL takes the scheduler's.
// 0, or -1 with the reason traced.
int tlsPlugStartTimer(const TlsPlugTrace &trace, TlsPlugCore *core, BvIOSched *sched,
                      uint32_t port, BvEventTimerGroup *group, BvEventTime timeout,
                      BvEventTimerFunc onTimer, void *record);

// The service check and the operations every bottom plug answers: the
// result, or -1 for an operation of the plug's own.
int tlsPlugConfigureCommon(TlsPlugCore *core, uint32_t ownId, uint32_t serviceId, uint32_t op,
                           uint32_t size, void *arg);

// Traces a failed SSL call's error code and OpenSSL's reason.
void tlsPlugDescribeError(const TlsPlugTrace &trace, int code, int result);

// Whether the plug takes a record from the plug above now: -1 when it
// does, else the answer (a plug out of the data state is torn down).
template <typename Destruct>
int tlsPlugSendGate(const TlsPlugTrace &trace, TlsPlugCore *core, uint32_t dataState,
                    Destruct destruct)
{
    if (core->state != dataState) {
        ZO_TRACE(*trace.level, ZO_PRINTER_DEBUG, "%ssend data while not in DATA_TRANSFER_STATE\n",
                 trace.prefix);
        // The answer tells the sender the pair is gone; the pair code frees
        // both endpoints.
        core->upper = nullptr;
        destruct(NETPLUG_CAUSE_PEER_CLOSED);
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (core->pending.storage != PLUG_BUFF_UNDEFINED) {
        // The sender was told to wait for flow; it did not.
        return NETPLUG_SEND_NONE;
    }
    return -1;
}

// A record from the plug above framed for the wire: the 4-byte length in
// front and, with `trailer`, that word behind; in the sender's own heap
// buffer when it has the room, else (and for memory that is not the
// sender's to give) in `copy`. The buffer to write, or NULL when out of
// memory.
PlugBuff *tlsPlugFrameRecord(PlugBuff *buf, PlugBuff *copy, size_t headroom,
                             const uint32_t *trailer);

// The answer when a record could not be written: within a call out of the
// plug the teardown waits for its end (and the record counts as queued),
// else the pair is gone.
template <typename Destruct>
int tlsPlugSendFailed(TlsPlugCore *core, Destruct destruct)
{
    if (core->reentry) {
        core->delayedCause = NETPLUG_CAUSE_PEER_CLOSED;
        core->delayedDisconnect = 1;
        return NETPLUG_SEND_QUEUED;
    }
    core->upper = nullptr;
    destruct(NETPLUG_CAUSE_PEER_CLOSED);
    return NETPLUG_SEND_DISCONNECTED;
}

// After the first write of a framed record (`work`, which is `buf` or
// `copy`): OK when it is all out, else QUEUED with the rest kept as the
// pending record.
int tlsPlugKeepRest(TlsPlugCore *core, PlugBuff *buf, PlugBuff *copy, PlugBuff *work);

// Marks the session dead for an error after which OpenSSL allows no I/O.
inline void tlsPlugNoteFatal(TlsPlugCore *core, int code)
{
    if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
        core->sslFatal = 1;
    }
}

// After SSL_read failed with `code`: true when it only has to wait (the
// event it waits for is switched on), false for an error.
bool tlsPlugReadWait(TlsPlugCore *core, BvSelectChannel *channel, int code);
// The same after SSL_write.
bool tlsPlugWriteWait(TlsPlugCore *core, BvSelectChannel *channel, int code);

// A readable event that a write stalled on (a key update, say) goes to
// the writer: true when that is the case (the mark is cleared).
bool tlsPlugTakeWriteWantsRead(const TlsPlugTrace &trace, TlsPlugCore *core);
// A writable event that a read stalled on goes to the reader likewise.
bool tlsPlugTakeReadWantsWrite(const TlsPlugTrace &trace, TlsPlugCore *core);

// After `written` bytes of `buf` went out: -1 when more went out than it
// held, 0 when the record is complete (counted), 1 when a part is left
// (the write event is on).
int tlsPlugWriteAdvance(TlsPlugCore *core, BvSelectChannel *channel, PlugBuff *buf, int written);

// Trace lines of a write-ready event that differ between the plugs (whole
// lines, their text in front); NULL where a plug writes none.
struct TlsPlugWriteReadyTexts {
    const char *writeFailed;  // notice: the pending record could not be written
    const char *flushed;      // debug: the pending record is out
    ZoPrinterLevel outgoingLevel;
    const char *outgoing;     // the plug above is connecting outward
    const char *delayed;      // notice: a teardown came during that connect
};

// A write-ready event in the data state: writes on the pending record and,
// once it is out, turns the flow of the plug above back on; or completes
// the outgoing connect of the plug above. `writeStep(buf)` is the plug's
// stepped write (-1 on error); `destruct(cause)` its teardown. True when
// the plug above got its flow back and the plug is still there: a flow-on
// of the plug above from inside that call found the plug busy, so input
// that waits for it is the caller's to resume.
template <typename WriteStep, typename Destruct>
bool tlsPlugWriteReadyData(const TlsPlugTrace &trace, TlsPlugCore *core, BvSelectChannel *channel,
                           const TlsPlugWriteReadyTexts &texts, WriteStep writeStep,
                           Destruct destruct)
{
    const uint32_t upperState = core->upper != nullptr ? core->upper->state : NETPLUG_STATE_FREED;
    if (upperState == NETPLUG_STATE_DATA) {
        if (core->pending.storage == PLUG_BUFF_UNDEFINED) {
            tlsPlugChannelOp(channel, BV_SELECT_WRITE_OFF);
            tlsPlugReadingFollowsFlow(core, channel);
            return false;
        }
        if (writeStep(&core->pending) < 0) {
            if (texts.writeFailed != nullptr) {
                ZO_TRACE(*trace.level, ZO_PRINTER_NOTICE, "%s", texts.writeFailed);
            }
            destruct(NETPLUG_CAUSE_PEER_CLOSED);
            return false;
        }
        // A readable event the write asked for served the write only.
        tlsPlugReadingFollowsFlow(core, channel);
        if (plugBuffDataLength(&core->pending) > 0) {
            return false;
        }
        if (texts.flushed != nullptr) {
            ZO_TRACE(*trace.level, ZO_PRINTER_DEBUG, "%s", texts.flushed);
        }
        tlsPlugChannelOp(channel, BV_SELECT_WRITE_OFF);
        netPlugReleaseBuff(&core->pending);
        return tlsPlugGuarded(
            core,
            [core] {
                if (core->upper != nullptr) {
                    netPlugSetFlow(core->upper, 1);
                }
            },
            [&destruct] { destruct(NETPLUG_CAUSE_PEER_CLOSED); });
    }
    if (upperState == NETPLUG_STATE_OUTGOING) {
        ZO_TRACE(*trace.level, texts.outgoingLevel, "%s", texts.outgoing);
        tlsPlugChannelOp(channel, BV_SELECT_WRITE_OFF);
        tlsPlugChannelOp(channel, BV_SELECT_READ_ON);
        const uint8_t outer = core->reentry;
        core->reentry = 1;
        const int ok = netPlugConnect(core->upper);
        core->reentry = outer;
        if (!ok) {
            ZO_TRACE(*trace.level, ZO_PRINTER_ERROR, "%sInternal TCP connection error\n",
                     trace.prefix);
            core->upper = nullptr;
            core->delayedDisconnect = 0;
            destruct(NETPLUG_CAUSE_CONNECT_REFUSED);
        } else if (!outer && core->delayedDisconnect) {
            if (texts.delayed != nullptr) {
                ZO_TRACE(*trace.level, ZO_PRINTER_NOTICE, "%s", texts.delayed);
            }
            destruct(NETPLUG_CAUSE_UNRESOLVED);
        }
        return false;
    }
    ZO_TRACE(*trace.level, ZO_PRINTER_ERROR,
             "%sTCP: Invalid state in write ready plug state = %d\n", trace.prefix, upperState);
    return false;
}

// Gives the input buffer back its standard size (a buffer grown for a
// large record is not kept for the small ones); false when out of memory.
bool tlsPlugRestockInput(PlugBuff *input, size_t headroom, size_t size);

// The framing around a record: the 4-byte big-endian length in front, and
// `frameExtra` bytes in all (4, or 8 with a trailer).
struct TlsPlugFraming {
    size_t frameExtra;
    size_t headroom;
    size_t growthExtra;  // bytes beyond the record length in a grown buffer
    uint32_t recordMax;
    size_t readStep;  // the most one read of the plug asks for
};

// Takes the record header at the front of the input while no record is
// under way (recordLength 0), and makes room for the next read of a record
// under way: the input grows as the record's bytes arrive (a read step
// ahead, at least doubling, up to the record's block), never for the
// length announced. 0
// when the record length is known or more bytes are needed for the header,
// else the teardown cause (the reason traced). `fd` and the peer (its
// text, or NULL for its IPv4 address) name the connection in the trace.
int tlsPlugTakeHeader(const TlsPlugTrace &trace, TlsPlugCore *core, const TlsPlugFraming &framing,
                      int fd, const char *peerText, uint32_t peerAddress);
