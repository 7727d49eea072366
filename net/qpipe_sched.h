// The qpipe scheduler joins a QPlugScheduler to the I/O scheduler. The
// first message queued on an empty queue writes 4 bytes into a pipe whose
// read end is a descriptor channel of the I/O thread, and raises a quit
// flag so that a loop waiting elsewhere returns and drains the queue too;
// the read handler drains it, and a 5-second sweep catches whatever a lost
// wake-up left behind.
#pragma once

#include <cstdint>

#include "net/bv_event_timer.h"
#include "net/bv_io_sched.h"
#include "net/bv_select.h"
#include "net/queued_plug.h"

enum : uint32_t { QPIPE_SCHED_MAGIC = 0x20031020 };

inline constexpr BvEventTime QPIPE_SWEEP_PERIOD = 5000000;

struct QpipeSched {
    uint32_t magic;
    QPlugScheduler *qsched;
    int writeFd; // non-blocking
    int readFd;
    uint32_t quitFlag;
    BvIOSched *ioSched;
    BvEventTimer *sweepTimer;
    BvSelectChannel *channel;
};

// A qpipe scheduler on the I/O scheduler; its quit flag goes to *quitFlag.
// NULL when it cannot be built.
QpipeSched *qPipeSchedConstruct(BvIOSched *ioSched, uint32_t *quitFlag);
// NULL accepted; 0.
int qpipeSchedDestruct(QpipeSched *qs);
QPlugScheduler *qPipePlugScheduler(QpipeSched *qs);
