// Descriptor channels: the binding of one open descriptor to the handlers
// the I/O thread calls when it is readable, writable or failing, and the
// select object that waits on all of them (epoll, or select() where the
// kernel predates epoll). One process-wide table of 8192 channels, indexed
// by descriptor, bounds the whole I/O layer.
#pragma once

#include <cstdint>

#include "net/bv_event_timer.h"

enum : int { BV_SELECT_MAX_FD = 8192 };

struct BvSelectFdSet {
    int32_t count;
    int32_t highest;  // 0 when empty
    int32_t lowest;   // BV_SELECT_MAX_FD when empty
    int32_t cursor;   // descriptor served last
    int32_t repeat;   // times in a row the cursor has come first
    uint32_t bits[BV_SELECT_MAX_FD / 32];
};

struct BvSelect {
    BvSelectFdSet readSet;
    BvSelectFdSet writeSet;
    int32_t epollFd;
    uint32_t epollMode;  // 1 epoll, 0 select()
};

// Handler results are ignored. Any handler may destroy its own channel and
// close its descriptor.
using BvSelectInputFunc = int (*)(void *opaque, int fd);
using BvSelectWriteReadyFunc = int (*)(void *opaque, int fd);
// reason 1: an exceptional condition reported by the wait; 0: the select
// object is being destroyed.
using BvSelectErrorFunc = int (*)(void *opaque, int fd, int reason);

struct BvSelectChannel {
    int32_t fd;  // -1 once destroyed
    void *opaque;
    BvSelect *select;
    BvSelectInputFunc inputFunc;
    BvSelectErrorFunc errorFunc;
    BvSelectWriteReadyFunc writeReadyFunc;
    uint32_t epollInterest;  // EPOLLIN while reading is on, EPOLLOUT while write-ready is on
};

enum BvSelectChannelOp : int {
    BV_SELECT_READ_ON = 1,
    BV_SELECT_READ_OFF = 2,
    BV_SELECT_WRITE_ON = 3,
    BV_SELECT_WRITE_OFF = 4,
};

enum BvSelectLoopResult : int {
    BV_SELECT_PASSES_DONE = 1,
    BV_SELECT_TIMEOUT = 2,
    BV_SELECT_COUNT_ERROR = 3,
    BV_SELECT_QUIT = 5,
};

// Mode of the select objects built from now on: the kernel's choice (epoll
// on kernels after 2.5.66), or forced, so that both dispatchers stay in use.
enum BvSelectMode : int { BV_SELECT_MODE_KERNEL = -1, BV_SELECT_MODE_SELECT = 0, BV_SELECT_MODE_EPOLL = 1 };
void bvSelectForceMode(BvSelectMode mode);
// 1 when a kernel release text ("6.1.0-18-amd64") is newer than 2.5.66.
int bvSelectKernelHasEpoll(const char *release);

BvSelect *bvSelectConstruct(void);
void bvSelectDestruct(BvSelect *select);
BvSelectChannel *bvSelectChannelConstruct(BvSelect *select, int fd, BvSelectInputFunc inputFunc,
                                          BvSelectWriteReadyFunc writeReadyFunc,
                                          BvSelectErrorFunc errorFunc, void *opaque);
int bvSelectChannelConfig(BvSelectChannel *channel, int op, void *unused);
int bvSelectChannelDestruct(BvSelectChannel *channel);
BvSelectInputFunc bvSelectSetChannelReadFunc(BvSelectChannel *channel, BvSelectInputFunc inputFunc);
int bvSelectOverwriteUserContext(BvSelectChannel *channel, void *opaque);
int bvSelectOverwriteInputHandlerFunc(BvSelectChannel *channel, BvSelectInputFunc inputFunc);
int bvSelectOverwriteWriteReadyHandlerFunc(BvSelectChannel *channel,
                                           BvSelectWriteReadyFunc writeReadyFunc);
int bvSelectOverwriteSelectErrorHandlerFunc(BvSelectChannel *channel, BvSelectErrorFunc errorFunc);
// The channel bound to a descriptor, or NULL.
BvSelectChannel *bvSelectChannelOfFd(int fd);

int bvSelectLoop(BvSelect *select, uint32_t seconds, uint32_t microseconds, BvQuitMask *quit,
                 uint32_t passes);
