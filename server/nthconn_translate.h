// Translation between device frames and session (CSP) messages inside the
// NthConn plug, and the plug internals the translation shares with it.
//
// Frames are rewritten in place: headers go into the buffer's headroom in
// front of the data, or are stripped by moving the data start; the buffer
// stays its sender's. Every prefix checks its room first: a frame without
// enough headroom is refused with result 1 and nothing is written before
// the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "server/nthconn_plug.h"

#define NTHCONN_LOG(level, ...) ZO_TRACE(NthConnLinkSupport_level, level, __VA_ARGS__)

// CSP opcodes as the plug sees them.
enum : uint32_t {
    NTHCONN_CSP_HEARTBEAT = 1,
    NTHCONN_CSP_HEARTBEAT_REPLY = 2,
    NTHCONN_CSP_INITIATE = 3,
    NTHCONN_CSP_EXCHANGE_ID = 4,
    NTHCONN_CSP_FLOW = 5,
    NTHCONN_CSP_DATA = 6,
    NTHCONN_CSP_DISCONNECT = 7,
    NTHCONN_CSP_DIAGNOSTIC = 8,
    NTHCONN_CSP_PROBE = 9,
    NTHCONN_CSP_HEADER = 12,  // opcode word, sender, receiver
    // SSH plug message types.
    NTHCONN_SSH_HEARTBEAT = 1,
    NTHCONN_SSH_HEARTBEAT_REPLY = 2,
    NTHCONN_SSH_INIT = 3,
    NTHCONN_SSH_DATA = 6,
    NTHCONN_SSH_OPEN_CHANNEL = 17,
    NTHCONN_SSH_OPEN_RESPONSE = 18,
    NTHCONN_SSH_CLOSE_CHANNEL = 19,
    NTHCONN_SSH_LOG_CHANNEL = 2,
    NTHCONN_SSH_FLOW_CHANNEL = 3,
};

// Holds the plug across a call: a teardown inside it frees the record only
// when the outermost call returns.
void nthConnFreePlug(BvNthConnPlug *plug);

class NthConnCall {
public:
    explicit NthConnCall(BvNthConnPlug *plug) : plug_(plug) { plug_->callDepth++; }
    ~NthConnCall()
    {
        if (--plug_->callDepth == 0 && plug_->dying) {
            nthConnFreePlug(plug_);
        }
    }
    NthConnCall(const NthConnCall &) = delete;
    NthConnCall &operator=(const NthConnCall &) = delete;

private:
    BvNthConnPlug *plug_;
};

// Teardown, once: both endpoints still held are detached from the plug and
// disconnected with the cause.
void bvNthConnPlugDestruct(BvNthConnPlug *plug, int cause);
// Drops the plug's hold on an endpoint that its neighbour frees (a data
// answer 4 in either direction): detached, not disconnected.
void nthConnForget(NetPlug *&endpoint);
// An endpoint that is still one end of a live pair.
bool nthConnAlive(const NetPlug *endpoint);
// The init message failed: the session side hears cause 0, the device side
// the plug's cause.
void nthConnFailInit(BvNthConnPlug *plug);
// The device's ready frame came (or the plug ends): the plain link's
// set-up limit no longer runs.
void nthConnReadyReceived(BvNthConnPlug *plug);
// The endian configuration message, down.
void nthConnSendEndianMsg(BvNthConnPlug *plug);
// Connects the upper endpoint when it is at or below the given state; false
// when the connect failed (or the plug died meanwhile).
bool nthConnConnectUpper(BvNthConnPlug *plug, uint32_t atMost);

// The data callbacks: a frame from below, a CSP message from above.
int bvNthConnPlugLowerPlugData(void *opaque, PlugBuff *buf);
int bvNthConnPlugTopPlugData(void *opaque, PlugBuff *buf);

// Kind 2 builders: a response of an SSH channel to "DeviceBroker", and log
// data (or a response of the log channel) to the log recorder's session on
// channel 2. 0, or -1.
int bvNthConnSendResponeToDevBroker(BvNthConnPlug *plug, uint32_t type, uint32_t channel,
                                    uint32_t value, PlugBuff *buf);
int bvNthConnSendLogToLogRecorderService(BvNthConnPlug *plug, uint32_t type, uint32_t channel,
                                         uint32_t value, PlugBuff *buf);

// A 32-bit big-endian word, byte by byte; the position after it.
inline uint8_t *nthConnPut32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

// Room for n more bytes in front of the data.
inline bool nthConnHasHeadroom(const PlugBuff *buf, size_t n)
{
    return buf->dataStart >= buf->base && plugBuffHeadroom(buf) >= n;
}
