// The FIFO plug: a plug module that carries framed messages over a pair of
// named pipes instead of a socket. It reads frames (a 4-byte big-endian
// length, 0 to 16380, and the payload) from its read FIFO and hands each
// message up, and writes every message it is given into its write FIFO. A
// peer process on the same host writes the first pipe and reads the second,
// and must run as the same user: the plug creates its pipes for its owner
// only and refuses a pipe that someone else owns.
//
// All its work runs on the I/O scheduler's thread: two descriptor channels
// and two periodic timers. A read FIFO that every writer closed is reopened
// at once; a write FIFO that lost its reader is reopened by the write timer
// while the layer above waits (flow off) with its last frame kept.
#pragma once

#include <cstdint>

#include "net/bv_io_sched.h"
#include "net/net_plug.h"

inline constexpr uint32_t ZO_FIFO_PLUG_MAGIC = 0x20050621;
inline constexpr uint32_t ZO_FIFO_MAX_PAYLOAD = 16380;
inline constexpr uint32_t ZO_FIFO_MAX_FRAME = ZO_FIFO_MAX_PAYLOAD + 4;
inline constexpr uint32_t ZO_FIFO_HEADROOM = 128;
inline constexpr uint32_t ZO_FIFO_PATH_SIZE = 128;
inline constexpr int ZO_FIFO_BUDGET = 32;
// Period of both stream timers.
inline constexpr BvEventTime ZO_FIFO_TIMER_PERIOD = 15000000u;

enum ZoFifoMode : uint32_t {
    ZO_FIFO_MODE_READ = 1,
    ZO_FIFO_MODE_WRITE = 2,
};

enum ZoFifoStreamState : int {
    ZO_FIFO_CLOSED = 0,
    ZO_FIFO_WAITING = 1,  // to be opened (again) by the write timer
    ZO_FIFO_OPEN = 2,
};

// Configure ops of the plug (service "basicMsgFifo").
enum ZoFifoPlugConfigOp : uint32_t {
    ZO_FIFO_OP_PATH = 7,
    ZO_FIFO_OP_SCHEDULER = 8,
    ZO_FIFO_OP_GET_TIMER = 9,
    ZO_FIFO_OP_BASEPATH = 10,
    ZO_FIFO_OP_MKWRITE = 11,
};

// Argument of ZO_FIFO_OP_PATH: which 0 names the read FIFO, any other value
// the write FIFO.
struct ZoFifoPlugPathArg {
    uint32_t which;
    const char *name;
};

struct ZoFifoStream {
    int state;  // ZoFifoStreamState
    BvEventTimer *timer;
    int fd;  // -1 when none
    BvSelectChannel *channel;
    char path[ZO_FIFO_PATH_SIZE];
    uint8_t *buffer;
    // Read stream: bytes of the frame being read (length word first) held
    // at the buffer's headroom, kept from one input event to the next.
    uint32_t have;
    // Write stream: length of the frame waiting in the buffer, and how much
    // of it a partial write has already put into the pipe.
    uint32_t pending;
    uint32_t written;
};

struct ZoFifoPlug {
    uint32_t magic;
    uint32_t mode;        // ZoFifoMode bits
    NetPlug *endpoint;    // own endpoint; NULL once the pair is gone
    BvIOSched *scheduler;
    int budget;           // most messages delivered per read event
    int messages;         // frames delivered upwards and written
    int connected;        // non-zero once the plug asked the layer above to connect
    char basePath[ZO_FIFO_PATH_SIZE];
    int mkwrite;          // the plug also creates its write FIFO
    int traffic;          // frames moved since the write timer last looked
    uint32_t readingOn;   // the layer above takes input
    ZoFifoStream read;
    ZoFifoStream write;
    // Calls up to the layer above in progress. A tear-down or a disconnect
    // from above meanwhile frees the record only when they have returned.
    uint32_t busy;
    uint32_t dead;
};

// Registers the service "basicMsgFifo" once; its id.
uint32_t initFifoNetplugService(void);
// The far endpoint of the plug's pair, or NULL. With a slot holding an
// endpoint the plug adopts that endpoint's peer; with an empty slot it
// stores the far end of its new pair there. The user argument is not used.
NetPlug *zoFifoPlugConstruct(void *user, NetPlug **slot);

// Configuration through the far endpoint; the configure result.
int zoFifoPlugConfigurePath(NetPlug *endpoint, uint32_t which, const char *name);
int zoFifoPlugConfigureScheduler(NetPlug *endpoint, BvIOSched *scheduler);
int zoFifoPlugConfigureGetTimer(NetPlug *endpoint, BvEventTimerGroup **group);
int zoFifoPlugConfigureBasepath(NetPlug *endpoint, const char *path);
int zoFifoPlugConfigureMkwrite(NetPlug *endpoint, int value);
