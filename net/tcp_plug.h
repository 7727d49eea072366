// The TCP framing plug, bottom module of every TCP connection. It owns the
// non-blocking socket and its channel, cuts the incoming stream into
// messages by a 4-byte big-endian length (1 to 104,857,600) and hands each
// one up through its endpoint, writes the messages it gets from above with
// the same prefix, makes outgoing connections (optionally announcing a PET
// as the first frame), watches connects and slow output with a 10-second
// timer, and tears itself down with a disconnect cause when the stream ends
// or breaks. Line mode delivers newline-terminated lines and writes output
// unframed.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"
#include "net/plug_buff.h"

inline constexpr uint32_t TCP_PLUG_MAX_FRAME = 0x6400000;
inline constexpr uint32_t TCP_PLUG_IO_CHUNK = 20480;
inline constexpr uint32_t TCP_PLUG_HEADROOM = 128;
inline constexpr uint32_t TCP_PLUG_INPUT_SIZE = 2048;
inline constexpr uint32_t TCP_PLUG_MAGIC = 0x19631969;

struct TcpPlugConfig {
    uint32_t address;  // IPv4, host order: the remote end
    uint32_t port;     // low 16 bits
    uint32_t receiveBufferSize;
    uint32_t sendBufferSize;  // kept, not used
    uint32_t waterMark;       // kept, not used
    uint32_t socket;          // the accepted socket, for information
};

// Configure ops of the plug (service "tcpPlug" or 1).
enum TcpPlugConfigOp : uint32_t {
    TCP_PLUG_OP_CONFIG_SET = 7,
    TCP_PLUG_OP_CONFIG_GET = 8,
    TCP_PLUG_OP_GET_TIMER_GROUP = 9,
    TCP_PLUG_OP_SET_SCHEDULER_PTR = 10,
    TCP_PLUG_OP_SET_SCHEDULER = 11,
    TCP_PLUG_OP_SET_PET = 12,
    TCP_PLUG_OP_GET_CHANNEL = 13,
    TCP_PLUG_OP_SET_FIRST_FRAME_CHECK = 14,
};

// Looks at the length the first frame header of a connection announces,
// before a byte of that frame is waited for: 0 lets the frame come, any
// other value is the cause the connection then ends with. Called once, on
// the I/O thread, from inside the plug: it must not act on the stack.
using TcpPlugFrameCheck = int (*)(void *user, uint32_t length);

struct TcpPlugFrameCheckArg {
    TcpPlugFrameCheck check;
    void *user;
};

struct TcpPlug {
    uint32_t magic;
    TcpPlugConfig config;
    NetPlug *endpoint;  // own upper endpoint; NULL once the pair is gone
    BvIOSched *sched;
    BvEventTimer *timer;
    BvEventTimer *resumeTimer;  // hands up frames held while reading was off
    int fd;
    BvSelectChannel *channel;
    // What one read per readiness event brought and the layer above has not
    // had yet: whole frames held while it gave no flow, then the start of
    // the next frame.
    PlugBuff input;
    uint32_t inputLength;  // length of the frame at the head of input, 0 before its header
    PlugBuff frameBuff;    // a frame copied out of the input buffer, which holds more behind it
    PlugBuff pending;      // output not yet written
    uint32_t pendingFlag;
    uint32_t writeBlocked;
    uint32_t readingOn;
    uint32_t slowTicks;
    uint32_t inputTicks;
    // Set while the plug calls the layer above; a write failure or a
    // disconnect from above meanwhile is acted on when the call returns, so
    // the plug never frees itself under its own feet.
    uint32_t inDelivery;
    uint32_t deferredFailure;
    uint32_t upperGone;
    uint32_t tearingDown;
    uint32_t pet;
    uint32_t lineMode;
    TcpPlugFrameCheckArg firstFrameCheck;  // cleared once a header was looked at
};

uint32_t initTcpPlugService(void);
NetPlug *tcpPlugConstruct(void *user, NetPlug **slot);
int tcpPlugConfigSet(NetPlug *endpoint, const TcpPlugConfig *config);
int tcpPlugConfigGet(NetPlug *endpoint, TcpPlugConfig *config);
int tcpPlugConfigSetScheduler(NetPlug *endpoint, BvIOSched *sched);
int tcpPlugConfigGetChannel(NetPlug *endpoint, BvSelectChannel **channel);
int tcpPlugConfigSetPET(NetPlug *endpoint, uint32_t pet);
// Configure op 14: the check of the next frame header to arrive (NULL
// check: none).
int tcpPlugConfigSetFirstFrameCheck(NetPlug *endpoint, TcpPlugFrameCheck check, void *user);

// Gives a plug just built with tcpPlugConstruct (farEnd is what it
// returned) an accepted socket: peer address and the listening port into
// its configuration, the scheduler, line mode when asked, both endpoints in
// the incoming state and its timer started. Returns 1; 0 when the timer
// cannot be started, the plug then torn down and the socket closed.
int tcpPlugAdoptAccepted(NetPlug *farEnd, int fd, uint32_t peerAddress, uint16_t port,
                         BvIOSched *sched, int lineMode);

