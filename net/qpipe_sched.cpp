/*
 * Builds and tears down the pipe, quit flag, sweep timer and select channel around one plug
 * scheduler, and supplies the callbacks they run. A queued message reaches wake() on the sender's
 * thread; readHandler() or sweep() then drains the queue on the I/O side. The callbacks all get
 * the same QpipeSched as their argument, so the block has to outlive them, and the destructor
 * accepts one that is only partly built.
 */
#include "net/qpipe_sched.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"

#define QPIPE_TRACE(level, ...) ZO_TRACE(serverCoreLinkSupport_level, level, __VA_ARGS__)

namespace {

// The content does not matter: readHandler() discards what it reads.
constexpr char kWakeBytes[4] = {'q', 'p', 'i', 'p'};

// Runs on whatever thread queued the message: a pipe write and an atomic
// quit flag, both safe anywhere. A full pipe already holds a wake-up.
void wake(void *arg)
{
    auto *qs = static_cast<QpipeSched *>(arg);
    ssize_t written;
    // Only an interrupted write is repeated. After other errors the quit flag below is still
    // raised.
    do {
        written = write(qs->writeFd, kWakeBytes, sizeof(kWakeBytes));
    } while (written < 0 && errno == EINTR);
    bvIOSchedQuit(qs->ioSched, qs->quitFlag);
}

int readHandler(void *opaque, int fd)
{
    auto *qs = static_cast<QpipeSched *>(opaque);
    // Every wake-up that is waiting goes at once; the queue is drained
    // whatever the count.
    char bytes[64];
    // One read takes up to 64 bytes, which is 16 wake-ups of 4 bytes.
    ssize_t got;
    do {
        got = read(fd, bytes, sizeof(bytes));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        QPIPE_TRACE(ZO_PRINTER_WARN, "qpipe read error (not a problem)\n");
    }
    processPlugQueue(qs->qsched);
    return 0;
}

void sweep(void *opaque, uint32_t)
{
    auto *qs = static_cast<QpipeSched *>(opaque);
    const int handled = processPlugQueue(qs->qsched);
    if (handled != 0) {
        QPIPE_TRACE(ZO_PRINTER_ERROR, "qpipe timeout found %d unprocessed Qplug messages\n",
                    handled);
    }
    // Runs after the drain, so parked data is retried once the fresh messages have been dealt
    // with.
    checkPlugQueue(qs->qsched);
}

int errorHandler(void *opaque, int, int)
{
    QPIPE_TRACE(ZO_PRINTER_ERROR, "Error while reading QPIPE, self Destruct!!!\n");
    qpipeSchedDestruct(static_cast<QpipeSched *>(opaque));
    return 0;
}

} // namespace

QpipeSched *qPipeSchedConstruct(BvIOSched *ioSched, uint32_t *quitFlag)
{
    auto *qs = static_cast<QpipeSched *>(bvCalloc(1, sizeof(QpipeSched)));
    if (qs == nullptr) {
        return nullptr;
    }
    // bvCalloc leaves 0, which is a valid descriptor; -1 keeps the destructor from closing it when
    // the pipe was not made.
    qs->readFd = -1;
    qs->writeFd = -1;
    int fds[2];
    if (zoPipe(fds) != 0) {
        QPIPE_TRACE(ZO_PRINTER_ERROR, "Cannot construct Qpipes for Q scheduling\n");
        bvFree(qs);
        return nullptr;
    }
    qs->readFd = fds[0];
    qs->writeFd = fds[1];
    qs->ioSched = ioSched;
    // The read end too: the handler reads what is there and never waits.
    zoSetNonBlocking(qs->readFd, 1);
    if (zoSetNonBlocking(qs->writeFd, 1) != 0) {
        QPIPE_TRACE(ZO_PRINTER_ERROR,
                    "Cannot set qpipe to non blocking IO, system will stall periodically\n");
    }
    qs->quitFlag = bvIOSchedAllocQuitFlag(ioSched);
    if (quitFlag != nullptr) {
        *quitFlag = qs->quitFlag;
    }
    qs->magic = QPIPE_SCHED_MAGIC;
    // wake() reads writeFd, ioSched and quitFlag from qs, so those are filled in before the
    // scheduler gets hold of it.
    qs->qsched = qPlugSchedulerConstruct(wake, qs);
    if (qs->qsched == nullptr) {
        QPIPE_TRACE(ZO_PRINTER_ERROR, "Qpipe cannot struct Qscheduler\n");
        qpipeSchedDestruct(qs);
        return nullptr;
    }
    qs->sweepTimer = bvEventTimerStart(bvIOSchedTimerObj(ioSched), QPIPE_SWEEP_PERIOD, sweep, qs,
                                       0, 1);
    qs->channel = bvSelectChannelConstruct(bvIOSchedSelectObj(ioSched), qs->readFd, readHandler,
                                           nullptr, errorHandler, qs);
    if (qs->channel == nullptr) {
        QPIPE_TRACE(ZO_PRINTER_ERROR, "Qpipe cannot construct select channel\n");
        qpipeSchedDestruct(qs);
        return nullptr;
    }
    return qs;
}

int qpipeSchedDestruct(QpipeSched *qs)
{
    if (qs == nullptr) {
        return 0;
    }
    qPlugSchedulerDestruct(qs->qsched);
    // processPlugQueue() and checkPlugQueue() accept null, so a callback that still ran would do
    // nothing.
    qs->qsched = nullptr;
    if (qs->sweepTimer != nullptr) {
        bvEventTimerDestruct(qs->sweepTimer);
    }
    if (qs->channel != nullptr) {
        bvSelectChannelDestruct(qs->channel);
    }
    if (qs->readFd >= 0) {
        zoClose(qs->readFd);
    }
    if (qs->writeFd >= 0) {
        zoClose(qs->writeFd);
    }
    qs->magic = 0;
    bvFree(qs);
    return 0;
}

QPlugScheduler *qPipePlugScheduler(QpipeSched *qs)
{
    return qs != nullptr ? qs->qsched : nullptr;
}
