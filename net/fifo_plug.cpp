/*
 * Carries messages between a NetPlug endpoint and named pipes, each message as a 4-byte length and
 * its payload. connectOutgoing opens the pipes, after which channel callbacks do the work:
 * readInput gathers a frame and deliver hands it up, while dataFromAbove writes one down and
 * leaves an unfinished one to writeReady. A write pipe without a reader is retried by writeTimer,
 * with at most one frame kept meanwhile. The layer above may disconnect while it is being called,
 * so calls that can end the plug hold a busy count and the record is freed once that drops to
 * zero. A scheduler must be configured before connecting.
 */
#include "net/fifo_plug.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"

namespace {

// Zero until the first registration; configure compares incoming service ids with it.
uint32_t fifoServiceId = 0;

// The headroom lies in front of the frame, so a received frame can go up in this same buffer
// without being copied.
constexpr size_t kReadBufferSize = ZO_FIFO_HEADROOM + ZO_FIFO_MAX_FRAME;
constexpr size_t kFlushChunk = 16384;
// Together these limit the wait for the rest of one frame to 50 pauses of 100, or 5000 in
// zoSleep's unit. The scheduler's callback does not return during that time.
constexpr int kRemainderPauses = 50;
constexpr uint32_t kRemainderPauseUsecs = 100;

// Each callback gets its record through here. Null, or a record whose magic does not match, yields
// null, and the callback returns without doing anything.
ZoFifoPlug *plugOf(void *opaque)
{
    auto *fp = static_cast<ZoFifoPlug *>(opaque);
    return fp != nullptr && fp->magic == ZO_FIFO_PLUG_MAGIC ? fp : nullptr;
}

// Paths are cut to 127 characters.
void copyPath(char *dst, const char *text, const char *more = nullptr)
{
    size_t n = 0;
    // Both parts share one count, so the limit applies to the joined text and one place is left
    // for the terminator.
    for (const char *part : {text, more}) {
        for (; part != nullptr && *part != '\0' && n < ZO_FIFO_PATH_SIZE - 1; part++) {
            dst[n++] = *part;
        }
    }
    dst[n] = '\0';
}

// ---- streams ----

void closeStream(ZoFifoStream *s)
{
    // The channel goes before the descriptor is closed; otherwise it would still watch a number
    // that the next open can reuse.
    if (s->channel != nullptr) {
        bvSelectChannelDestruct(s->channel);
        s->channel = nullptr;
    }
    if (s->fd >= 0) {
        close(s->fd);
    }
    s->fd = -1;
    // The buffer and the pending count are left alone, so a kept frame outlives a reopening.
    // Callers that want a retry set the waiting state after this call.
    s->state = ZO_FIFO_CLOSED;
}

// Goes further than closeStream by also dropping the timer, the buffer and any kept frame. The
// null pointers let connectOutgoing set the stream up afresh.
void destroyStream(ZoFifoStream *s)
{
    closeStream(s);
    bvEventTimerDestruct(s->timer);
    s->timer = nullptr;
    bvFree(s->buffer);
    s->buffer = nullptr;
    s->have = 0;
    s->pending = 0;
    s->written = 0;
}

// Call with a busy count of zero: callbacks further up the stack would otherwise go on with freed
// memory.
void destroy(ZoFifoPlug *fp)
{
    if (fp->write.state == ZO_FIFO_OPEN) {
        BV_TRACE(ZO_PRINTER_INFO, "disconnecting FIFO %s\n", fp->write.path);
    }
    destroyStream(&fp->read);
    destroyStream(&fp->write);
    fp->endpoint = nullptr;
    fp->scheduler = nullptr;
    fp->magic = 0;
    bvFree(fp);
}

// Frees the record now, or when the calls up in progress have returned.
void release(ZoFifoPlug *fp)
{
    // Once dead is set, callbacks that find it return early, and the outermost leave does the
    // freeing.
    if (fp->busy != 0) {
        fp->dead = 1;
        return;
    }
    destroy(fp);
}

// Ends the link: the layer above hears cause 0 while the pair exists.
void teardown(ZoFifoPlug *fp)
{
    if (NetPlug *ep = fp->endpoint) {
        // Cleared before the call, so that a second teardown reached from within it does not
        // disconnect the same pair again.
        fp->endpoint = nullptr;
        // While this is held, a disconnect coming back from above only marks the record dead.
        fp->busy++;
        netPlugDisconnect(ep, NETPLUG_CAUSE_UNRESOLVED);
        fp->busy--;
    }
    // The record may be gone after this, so callers return without touching it unless they hold a
    // busy count of their own.
    release(fp);
}

// Goes before a call to the layer above and is paired with one leave after it.
void enter(ZoFifoPlug *fp)
{
    fp->busy++;
}

// After a call up: true when the plug is finished and the caller must not
// touch it again.
bool leave(ZoFifoPlug *fp)
{
    // With two calls nested and the plug dead, the inner leave lowers busy from 2 to 1 and returns
    // true without freeing; the outer one reaches 0 and destroys the record.
    if (--fp->busy == 0 && fp->dead) {
        destroy(fp);
        return true;
    }
    return fp->dead != 0;
}

// A pipe made or found for this plug must be a FIFO of this user: anything
// else in its place could feed or read the session layer.
bool ownFifo(int fd, const char *path)
{
    struct stat st {};
    // Asks the open descriptor and not the path, so the object examined is the one that will be
    // used even if the path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO '%s' is not a pipe of this user, refused\n", path);
        return false;
    }
    return true;
}

int openFifo(const char *path, int flags)
{
    int fd;
    do {
        // Non-blocking, a read open succeeds without a writer, and a write open fails at once
        // without a reader instead of stalling the scheduler. O_NOFOLLOW refuses a symbolic link
        // as the last part of the path.
        fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool makeFifo(const char *path, const char *failFormat)
{
    // A name that exists already is accepted here, whatever it is; ownFifo judges it after the
    // opening.
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        // Saved first, because the trace call could change errno.
        const int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR, failFormat, err, strerror(err), path);
        return false;
    }
    return true;
}

bool openRead(ZoFifoPlug *fp)
{
    ZoFifoStream *s = &fp->read;
    BV_TRACE(ZO_PRINTER_INFO, "Setup FIFO %s\n", s->path);
    // Callers must close the stream beforehand, as restartRead does. Finding it open closes it and
    // counts as a failure.
    if (s->fd >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO file is already open '%s'\n", s->path);
        closeStream(s);
        return false;
    }
    // The read side always makes its pipe.
    if (!makeFifo(s->path, "Failed to create FIFO err:%d,%s %s  \n")) {
        return false;
    }
    const int fd = openFifo(s->path, O_RDONLY);
    if (fd < 0) {
        const int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR, "open('%s') failed [errno=%d, %s]\n", s->path, err,
                 strerror(err));
        return false;
    }
    if (!ownFifo(fd, s->path)) {
        close(fd);
        return false;
    }
    s->fd = fd;
    // Part of a frame from an earlier writer is dropped, so the first bytes of the new one are
    // read as a length.
    s->have = 0;
    return true;
}

// Declared ahead because the channels are built with these handlers, and the handlers in turn
// reopen the pipes and build channels.
int readInput(void *opaque, int fd);
int readError(void *opaque, int fd, int reason);
int writeStub(void *opaque, int fd);
int writeReady(void *opaque, int fd);
int writeError(void *opaque, int fd, int reason);

bool makeReadChannel(ZoFifoPlug *fp)
{
    ZoFifoStream *s = &fp->read;
    s->channel = bvSelectChannelConstruct(bvIOSchedSelectObj(fp->scheduler), s->fd, readInput,
                                          nullptr, readError, fp);
    if (s->channel == nullptr) {
        return false;
    }
    // Flow switched off by the layer above stays off across a reopening of the pipe.
    if (!fp->readingOn) {
        bvSelectChannelConfig(s->channel, BV_SELECT_READ_OFF, nullptr);
    }
    s->state = ZO_FIFO_OPEN;
    return true;
}

// One attempt; without a reader the stream stays waiting.
bool openWrite(ZoFifoPlug *fp)
{
    ZoFifoStream *s = &fp->write;
    if (s->fd >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO file is already open '%s'\n", s->path);
        closeStream(s);
        s->state = ZO_FIFO_WAITING;
        return false;
    }
    // Set before anything can fail, so that each early return below leaves a stream that
    // writeTimer will try again.
    s->state = ZO_FIFO_WAITING;
    if (fp->mkwrite && !makeFifo(s->path, "Failed to create FIFO err:%d %s %s  \n")) {
        return false;
    }
    const int fd = openFifo(s->path, O_WRONLY);
    // Having no reader yet is the usual cause, so this is not reported as an error.
    if (fd < 0) {
        return false;
    }
    if (!ownFifo(fd, s->path)) {
        close(fd);
        return false;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "Opened FIFO %d for write %s\n", fd, s->path);
    s->fd = fd;
    s->channel = bvSelectChannelConstruct(bvIOSchedSelectObj(fp->scheduler), fd, writeStub,
                                          writeReady, writeError, fp);
    if (s->channel == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot setup FIFO write channel %s\n", s->path);
        closeStream(s);
        s->state = ZO_FIFO_WAITING;
        return false;
    }
    // Nothing is ever read from the write end; writeStub only fills the handler's place.
    bvSelectChannelConfig(s->channel, BV_SELECT_READ_OFF, nullptr);
    s->state = ZO_FIFO_OPEN;
    return true;
}

// The reader of the write FIFO went away: wait for the next one. Bytes of a
// frame already in the pipe went with the reader, so the kept frame starts
// again from its beginning.
void writerWaits(ZoFifoPlug *fp)
{
    closeStream(&fp->write);
    // closeStream leaves the closed state, which writeTimer does not retry, so waiting has to be
    // set after it.
    fp->write.state = ZO_FIFO_WAITING;
    fp->write.written = 0;
}

void setWriteReady(ZoFifoPlug *fp, bool on)
{
    if (fp->write.channel != nullptr) {
        bvSelectChannelConfig(fp->write.channel, on ? BV_SELECT_WRITE_ON : BV_SELECT_WRITE_OFF,
                              nullptr);
    }
}

void setReading(ZoFifoPlug *fp, bool on)
{
    // Remembered even without a channel; makeReadChannel applies it to the next one.
    fp->readingOn = on ? 1 : 0;
    if (fp->read.channel != nullptr) {
        bvSelectChannelConfig(fp->read.channel, on ? BV_SELECT_READ_ON : BV_SELECT_READ_OFF,
                              nullptr);
    }
}

// ---- input ----

enum class ReadStep { Done, Again, Eof, Failed };

// Reads until `want` bytes of the frame are held; Again when the pipe is
// empty for now.
ReadStep readUpTo(ZoFifoStream *s, uint32_t want)
{
    // The count includes the length word and persists between events. For a payload of 10 the
    // caller asks for 4 and then for 14; with 9 held, at most 5 more are read, so the next frame
    // stays in the pipe.
    while (s->have < want) {
        const ssize_t n = read(s->fd, s->buffer + ZO_FIFO_HEADROOM + s->have, want - s->have);
        if (n > 0) {
            s->have += static_cast<uint32_t>(n);
            continue;
        }
        // At least one byte was asked for, so zero means that no writer has the pipe open.
        if (n == 0) {
            return ReadStep::Eof;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadStep::Again : ReadStep::Failed;
    }
    return ReadStep::Done;
}

// Every writer closed the read FIFO: open it again for the next writer.
// False when the plug has been torn down.
bool restartRead(ZoFifoPlug *fp)
{
    ZoFifoStream *s = &fp->read;
    BV_TRACE(ZO_PRINTER_DEBUG, "Restarting FIFO %s\n", s->path);
    // openRead refuses a stream that is still open.
    closeStream(s);
    if (!openRead(fp) || !makeReadChannel(fp)) {
        closeStream(s);
        s->state = ZO_FIFO_WAITING;
        teardown(fp);
        return false;
    }
    return true;
}

// Discards whatever the pipe holds after a length that can never be right.
void flushInput(ZoFifoStream *s)
{
    uint8_t scrap[kFlushChunk];
    ssize_t n;
    int flushed = 0;
    // With the boundary lost there is no way to find the next frame, so everything readable now is
    // thrown away. The next bytes to arrive are taken as a length.
    for (;;) {
        n = read(s->fd, scrap, sizeof(scrap));
        if (n > 0) {
            flushed += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    s->have = 0;
    BV_TRACE(ZO_PRINTER_NOTICE, "FIFO input flush complete actual:%d fushed:%d\n",
             static_cast<int>(n), flushed);
}

// Hands the frame held in the read buffer up. False when reading stops for
// this event (or the plug is gone).
bool deliver(ZoFifoPlug *fp, uint32_t length)
{
    ZoFifoStream *s = &fp->read;
    uint8_t *data = s->buffer + ZO_FIFO_HEADROOM + 4;
    PlugBuff buf{};
    // The buffer is only lent to the layer above: the next frame is read into the same memory.
    setupPlugBuff(&buf, PLUG_BUFF_BORROWED, s->buffer, data, data + length,
                  s->buffer + kReadBufferSize);
    // The frame is consumed whatever the answer.
    s->have = 0;
    if (fp->endpoint == nullptr) {
        return false;
    }
    enter(fp);
    const int r = netPlugSendData(fp->endpoint, &buf);
    // The pair has already ended, so the endpoint is cleared here and the teardown below only
    // releases the record.
    if (r == NETPLUG_SEND_DISCONNECTED) {
        fp->endpoint = nullptr;
    }
    if (leave(fp)) {
        return false;
    }
    switch (r) {
    case NETPLUG_SEND_OK:
        fp->messages++;
        fp->traffic++;
        return true;
    // The frame was accepted but no more are wanted. Reading stays off until flowFromAbove turns
    // it on, and the pipe fills up and holds back the writer meanwhile.
    case NETPLUG_SEND_QUEUED:
        fp->messages++;
        fp->traffic++;
        setReading(fp, false);
        return false;
    // This frame is lost. Reading stops as in the queued case, so that later ones wait in the
    // pipe.
    case NETPLUG_SEND_NONE:
        BV_TRACE(ZO_PRINTER_ERROR,
                 "Input dropped because input FC queueing is NOT implemented, DEACTIVATED.\n");
        setReading(fp, false);
        return false;
    case NETPLUG_SEND_DISCONNECTED:
        teardown(fp);
        return false;
    default:
        return false;
    }
}

int readInput(void *opaque, int)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 0;
    }
    ZoFifoStream *s = &fp->read;
    // The budget keeps a busy writer from holding the scheduler; frames beyond it wait for the
    // next input event.
    for (int frame = 0; frame < fp->budget; frame++) {
        // When an earlier event gave up in the middle of a frame, 4 or more bytes are already
        // held, so this returns at once and the same length is unpacked again.
        ReadStep step = readUpTo(s, 4);
        if (step == ReadStep::Again) {
            return 0;
        }
        if (step == ReadStep::Eof) {
            restartRead(fp);
            return 0;
        }
        if (step == ReadStep::Failed) {
            BV_TRACE(ZO_PRINTER_ERROR, "FIFO disconnect due to IO error\n");
            teardown(fp);
            return 0;
        }
        uint32_t length = 0;
        netUnpackInt(s->buffer + ZO_FIFO_HEADROOM, &length);
        // Tested before the length decides how much is read, because the buffer holds no more than
        // the largest frame.
        if (length > ZO_FIFO_MAX_PAYLOAD) {
            BV_TRACE(ZO_PRINTER_ERROR, "FIFO Bogus receive length %d , this may never sync up\n",
                     static_cast<int>(length));
            flushInput(s);
            return 0;
        }
        for (int pauses = 0;;) {
            step = readUpTo(s, 4 + length);
            if (step != ReadStep::Again) {
                break;
            }
            // What has arrived stays held: the next input event completes
            // the frame if this one gives up.
            if (pauses == kRemainderPauses) {
                BV_TRACE(ZO_PRINTER_ERROR, "Failed to receive remainder of message\n");
                return 0;
            }
            BV_TRACE(ZO_PRINTER_ERROR, "Waiting for remainder of packet\n");
            zoSleep(kRemainderPauseUsecs);
            pauses++;
        }
        // The writer left in the middle of a frame. Reopening resets the count, which discards the
        // piece.
        if (step == ReadStep::Eof) {
            restartRead(fp);
            return 0;
        }
        if (step == ReadStep::Failed) {
            BV_TRACE(ZO_PRINTER_ERROR, "FIFO IO Error, disconnecting\n");
            teardown(fp);
            return 0;
        }
        // False can also mean that the record has been freed, so the loop must not go on to the
        // next frame.
        if (!deliver(fp, length)) {
            return 0;
        }
    }
    return 0;
}

int readError(void *opaque, int, int reason)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 0;
    }
    // With reading off (flow control) a writer that closes is reported
    // here rather than as end of file: the pipe is opened again the same
    // way, so that the next writer finds it.
    if (reason == 1) {
        restartRead(fp);
        return 0;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "Channel error, destroying FIFO '%s'\n", fp->read.path);
    teardown(fp);
    return 0;
}

// ---- output ----

int writeStub(void *, int)
{
    BV_TRACE(ZO_PRINTER_ERROR, "The stub read function whould NEVER be called\n");
    return 0;
}

// Gives the layer above flow again. False when the plug is gone.
bool flowOn(ZoFifoPlug *fp)
{
    // With nobody above there is no flow to give, but the plug itself is alive, hence true.
    if (fp->endpoint == nullptr) {
        return true;
    }
    enter(fp);
    netPlugSetFlow(fp->endpoint, 1);
    return !leave(fp);
}

int writeReady(void *opaque, int)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 0;
    }
    ZoFifoStream *s = &fp->write;
    // Switching the interest off keeps the report from coming again while there is nothing to
    // write.
    if (s->pending == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Write callback while no data to transmit\n");
        setWriteReady(fp, false);
        return 0;
    }
    BV_TRACE(ZO_PRINTER_INFO, "FIFO Write Ready\n");
    ssize_t n;
    do {
        // Goes on where the last write stopped: with 60 bytes of a 104-byte frame gone, this
        // offers the 44 from offset 60.
        n = write(s->fd, s->buffer + s->written, s->pending - s->written);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        s->written += static_cast<uint32_t>(n);
        if (s->written < s->pending) {
            return 0;  // the rest at the next report
        }
        // Cleared, and the write interest switched off, before flowOn: the layer above may send
        // its next frame from inside that call, and must find the place free and any interest it
        // sets left standing.
        s->pending = 0;
        s->written = 0;
        fp->messages++;
        fp->traffic++;
        setWriteReady(fp, false);
        flowOn(fp);
        return 0;
    }
    // A write that returns 0 does not set errno, so an old value must not be read.
    const int err = n < 0 ? errno : 0;
    if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) {
        BV_TRACE(ZO_PRINTER_ERROR, "Not clear enough yet,bogus write ready callback\n");
        return 0;
    }
    BV_TRACE(ZO_PRINTER_DEBUG, "FIFO write error written:%d er:%d\n", static_cast<int>(n), err);
    // The reader has gone, which is not the end of the link: the frame stays in the buffer for the
    // next one.
    if (err == EPIPE) {
        writerWaits(fp);
        return 0;
    }
    teardown(fp);
    return 0;
}

int writeError(void *opaque, int, int reason)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 0;
    }
    // The write end reports an error while its reader is gone, whatever the
    // interest: waiting for the next reader ends the reports.
    if (reason == 1) {
        BV_TRACE(ZO_PRINTER_DEBUG, "FIFO disconnected, waiting for reconnect\n");
        writerWaits(fp);
        return 0;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "Channel error, destroying FIFO '%s'\n", fp->write.path);
    teardown(fp);
    return 0;
}

// Keeps a frame that could not be written now; 2, or 3 when one is kept
// already.
int keepFrame(ZoFifoPlug *fp, const uint8_t *frame, uint32_t size, uint32_t written)
{
    ZoFifoStream *s = &fp->write;
    // There is room for a single frame. A sender that goes on after being told to wait loses the
    // new frame, not the kept one.
    if (s->pending != 0) {
        BV_TRACE(ZO_PRINTER_INFO, "Pipe is FULL, user failed to backoff, data dropped!\n");
        return NETPLUG_SEND_NONE;
    }
    // Copied because the frame lies in the sender's buffer. dataFromAbove has already limited the
    // size.
    memcpy(s->buffer, frame, size);
    s->pending = size;
    // The bytes already in the pipe are counted as written, so that writeReady sends only the
    // rest.
    s->written = written;
    return NETPLUG_SEND_QUEUED;
}

int dataFromAbove(void *opaque, PlugBuff *buf)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return NETPLUG_SEND_NONE;
    }
    ZoFifoStream *s = &fp->write;
    // The length goes into the 4 bytes just before the payload, so that one write can take both
    // without a copy.
    if (plugBuffHeadroom(buf) < 4) {
        BV_TRACE(ZO_PRINTER_ERROR, "Buffer header error\n");
        return NETPLUG_SEND_ERROR;
    }
    const size_t length = plugBuffDataLength(buf);
    if (length > ZO_FIFO_MAX_PAYLOAD || s->buffer == nullptr) {
        return NETPLUG_SEND_ERROR;
    }
    uint8_t *frame = buf->dataStart - 4;
    netPackInt(frame, static_cast<uint32_t>(length));
    const uint32_t size = static_cast<uint32_t>(length) + 4;

    // Nothing goes ahead of a kept frame, and nothing is written while the
    // pipe has no reader: the frame waits for the reopened pipe.
    if (s->state != ZO_FIFO_OPEN || s->pending != 0) {
        return keepFrame(fp, frame, size, 0);
    }
    ssize_t n;
    do {
        n = write(s->fd, frame, size);
    } while (n < 0 && errno == EINTR);
    // Only a frame taken whole counts as sent; everything below deals with the rest.
    if (n == static_cast<ssize_t>(size)) {
        fp->messages++;
        fp->traffic++;
        return NETPLUG_SEND_OK;
    }
    const int err = n < 0 ? errno : 0;
    // If 4096 bytes of a 10004-byte frame were taken, the frame is kept with 4096 written and 5908
    // still to go.
    if (n >= 0 || err == EAGAIN || err == EWOULDBLOCK) {
        // Full pipe, or a frame larger than the room left: the rest goes at
        // the next write-ready report.
        const int r = keepFrame(fp, frame, size, n > 0 ? static_cast<uint32_t>(n) : 0);
        setWriteReady(fp, true);
        return r;
    }
    if (err == EPIPE) {
        BV_TRACE(ZO_PRINTER_DEBUG, "FIFO disconnected, waiting for reconnect\n");
        // Must come before the frame is kept. The frame then starts from byte 0 when writeTimer
        // has found a new reader.
        writerWaits(fp);
        return keepFrame(fp, frame, size, 0);
    }
    BV_TRACE(ZO_PRINTER_ERROR, "Failed to send FIFO data written:%d err:%d %s\n",
             static_cast<int>(n), err, s->path);
    // The record may be freed here, so only the constant is returned.
    teardown(fp);
    return NETPLUG_SEND_DISCONNECTED;
}

// ---- timers ----

void writeTimer(void *opaque, uint32_t)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return;
    }
    ZoFifoStream *s = &fp->write;
    if (s->state == ZO_FIFO_WAITING) {
        if (!openWrite(fp)) {
            return;
        }
        BV_TRACE(ZO_PRINTER_INFO, "OK, Delayed FIFO connection complete\n");
        // A reader that comes back is not announced as a new connection; the layer above only gets
        // its flow again.
        if (fp->connected) {
            // A kept frame goes first; flow comes back once it is written.
            if (s->pending != 0) {
                setWriteReady(fp, true);
            } else {
                flowOn(fp);
            }
            return;
        }
        // Set before the call up, so later reopenings take the branch above.
        fp->connected = 1;
        if (fp->endpoint == nullptr) {
            return;
        }
        enter(fp);
        const int r = netPlugConnect(fp->endpoint);
        if (leave(fp)) {
            return;
        }
        // The layer above did not accept the connection, so it gets no further calls. The record
        // stays until it is disconnected from above.
        if (r != 1) {
            BV_TRACE(ZO_PRINTER_ERROR, "FIXME: FIFO Connect/disconnect collision\n");
            fp->endpoint = nullptr;
        }
        return;
    }
    if (s->state == ZO_FIFO_OPEN) {
        // Frames in either direction since the last tick spare the check of the path; only a quiet
        // period goes on to it.
        if (fp->traffic != 0) {
            fp->traffic = 0;
            return;
        }
        struct stat st {};
        // After the name is deleted the open descriptor still works, but no new reader can find
        // that pipe. Closing it and opening the path again reaches whatever stands there now.
        if (stat(s->path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            BV_TRACE(ZO_PRINTER_INFO, "FIFO %d has disappeared, restarting\n", s->fd);
            closeStream(s);
            if (openWrite(fp) && s->pending != 0) {
                setWriteReady(fp, true);
            }
        }
    }
}

void readTimer(void *opaque, uint32_t)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return;
    }
    // In the other states the tick does nothing. A closed stream ends its own timer, and the null
    // pointer lets connectOutgoing start another.
    if (fp->read.state == ZO_FIFO_CLOSED) {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO timeout in undefined state, incomplete destruct?\n");
        bvEventTimerDestruct(fp->read.timer);
        fp->read.timer = nullptr;
    }
}

// ---- plug callbacks ----

int connectOutgoing(ZoFifoPlug *fp)
{
    // The mode bits come from configuring a path, so an untouched plug opens nothing. Returns 0
    // when connected or waiting, 1 when already open, 2 for missing settings or a refusal from
    // above, and 4 when setting up fails.
    if (fp->mode == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO IO mode not yet defined\n");
        return 2;
    }
    const bool reads = (fp->mode & ZO_FIFO_MODE_READ) != 0;
    const bool writes = (fp->mode & ZO_FIFO_MODE_WRITE) != 0;
    if ((reads && fp->read.fd >= 0) || (writes && fp->write.fd >= 0)) {
        return 1;
    }
    if (reads && fp->read.path[0] == '\0') {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO read pathname required\n");
        return 2;
    }
    if (writes && fp->write.path[0] == '\0') {
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO write pathname required\n");
        return 2;
    }
    if (fp->scheduler == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot start netplug, no IOScheduler\n");
        return 2;
    }
    BvEventTimerGroup *group = bvIOSchedTimerObj(fp->scheduler);
    bool failed = false;
    if (reads) {
        ZoFifoStream *s = &fp->read;
        // Buffers and timers left from an earlier attempt are used again.
        if (s->buffer == nullptr) {
            s->buffer = static_cast<uint8_t *>(bvCalloc(1, kReadBufferSize));
        }
        if (s->buffer == nullptr || !openRead(fp)) {
            failed = true;
        } else if (!makeReadChannel(fp)) {
            BV_TRACE(ZO_PRINTER_ERROR, "Cannot connect fifoPlug, internal error, no channel\n");
            failed = true;
        } else if (s->timer == nullptr) {
            s->timer = bvEventTimerStart(group, ZO_FIFO_TIMER_PERIOD, readTimer, fp, 0, 1);
        }
    }
    if (!failed && writes) {
        ZoFifoStream *s = &fp->write;
        if (s->buffer == nullptr) {
            s->buffer = static_cast<uint8_t *>(bvCalloc(1, ZO_FIFO_MAX_FRAME));
        }
        // Started before the pipe is opened, because it is this timer that repeats the attempt.
        if (s->timer == nullptr) {
            s->timer = bvEventTimerStart(group, ZO_FIFO_TIMER_PERIOD, writeTimer, fp, 0, 1);
        }
        if (s->buffer == nullptr || s->timer == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to setup fifoPlug timer\n");
            failed = true;
        } else if (openWrite(fp)) {
            BV_TRACE(ZO_PRINTER_INFO, "FIFO Connected %s\n", s->path);
        }
    }
    if (failed) {
        // The disconnect that follows from above frees the record.
        destroyStream(&fp->read);
        destroyStream(&fp->write);
        return 4;
    }
    if (writes && fp->write.state != ZO_FIFO_OPEN) {
        // The write timer completes the connection when a reader appears.
        return 0;
    }
    // Reached with the write pipe open, or with reading alone; the layer above is told at once.
    fp->connected++;
    enter(fp);
    const int r = netPlugConnect(fp->endpoint);
    // The layer above disconnected during the call, and the record may no longer exist.
    if (leave(fp)) {
        return 4;
    }
    if (r != 1) {
        fp->endpoint = nullptr;
        return 2;
    }
    return 0;
}

int connectPhase(void *opaque, int phase)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_INCOMING:
    case NETPLUG_CONNECT_ACCEPT:
        BV_TRACE(ZO_PRINTER_ERROR, "FIFO Incoming connect are not defined\n");
        return 3;
    // Opening a path is the only way to connect a pipe, so this is the one phase with work to do.
    case NETPLUG_CONNECT_OUTGOING:
        return connectOutgoing(fp);
    case NETPLUG_CONNECT_COMPLETE:
        return 0;
    default:
        return 4;
    }
}

int flowFromAbove(void *opaque, uint32_t on)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr || fp->dead) {
        return 0;
    }
    if (fp->read.channel == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot set underlying channel flow  %d,%d\n", fp->read.fd,
                 static_cast<int>(on));
        return 0;
    }
    // Only the lowest bit counts: 1 and 3 turn reading on, 0 and 2 turn it off.
    setReading(fp, (on & 1) != 0);
    return 0;
}

void disconnectFromAbove(void *opaque, uint8_t)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr) {
        return;
    }
    // The caller is ending the pair itself, so nothing more may be reported to it while the record
    // is released.
    fp->endpoint = nullptr;
    release(fp);
}

int configure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    ZoFifoPlug *fp = plugOf(opaque);
    if (fp == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    if (serviceId != fifoServiceId && serviceId != NETPLUG_SERVICE_ANY) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    // A result of zero or more means the general operation handler has answered; a negative one
    // leaves the operation to the switch.
    if (int r = netPlugConfigureBottomOps(fp->endpoint, fifoServiceId, op, size, arg); r >= 0) {
        return r;
    }
    switch (op) {
    case ZO_FIFO_OP_PATH: {
        const auto *a = static_cast<const ZoFifoPlugPathArg *>(arg);
        // Which 0 is the read pipe and any other value the write pipe. The same call sets the mode
        // bit that makes connectOutgoing open that direction.
        ZoFifoStream *s = a->which == 0 ? &fp->read : &fp->write;
        fp->mode |= a->which == 0 ? ZO_FIFO_MODE_READ : ZO_FIFO_MODE_WRITE;
        if (fp->basePath[0] != '\0') {
            // The base path is joined now, so it must be configured before the names: "/run/x" and
            // "in" give "/run/x/in". Setting it later does not change paths already stored.
            char base[ZO_FIFO_PATH_SIZE + 1];
            copyPath(base, fp->basePath, "/");
            copyPath(s->path, base, a->name);
        } else {
            copyPath(s->path, a->name);
        }
        return NETPLUG_CONFIG_DONE;
    }
    case ZO_FIFO_OP_SCHEDULER: {
        // The argument is the address of a scheduler pointer, not the scheduler itself.
        BvIOSched *sched = *static_cast<BvIOSched **>(arg);
        if (sched == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        fp->scheduler = sched;
        return NETPLUG_CONFIG_DONE;
    }
    case ZO_FIFO_OP_GET_TIMER:
        // The timer group belongs to the scheduler, so it can be asked for only after that has
        // been set.
        if (fp->scheduler == nullptr) {
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
        *static_cast<BvEventTimerGroup **>(arg) = bvIOSchedTimerObj(fp->scheduler);
        return NETPLUG_CONFIG_DONE;
    case ZO_FIFO_OP_BASEPATH:
        copyPath(fp->basePath, static_cast<const char *>(arg));
        return NETPLUG_CONFIG_DONE;
    case ZO_FIFO_OP_MKWRITE:
        fp->mkwrite = 1;
        return NETPLUG_CONFIG_DONE;
    default:
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

} // namespace

uint32_t initFifoNetplugService(void)
{
    // Later calls return the stored id. Constructing and configuring both come through here, so no
    // separate start-up call is needed.
    if (fifoServiceId == 0) {
        fifoServiceId = netPlugServiceRegister("basicMsgFifo", 21, zoFifoPlugConstruct);
        // A pipe whose reader has gone answers a write with EPIPE, and the
        // signal that comes with it must not end the process.
        signal(SIGPIPE, SIG_IGN);
    }
    return fifoServiceId;
}

NetPlug *zoFifoPlugConstruct(void *, NetPlug **slot)
{
    const uint32_t serviceId = initFifoNetplugService();
    auto *fp = static_cast<ZoFifoPlug *>(bvCalloc(1, sizeof(ZoFifoPlug)));
    if (fp == nullptr) {
        return nullptr;
    }
    fp->magic = ZO_FIFO_PLUG_MAGIC;
    fp->budget = ZO_FIFO_BUDGET;
    fp->readingOn = 1;
    // The record starts zeroed, and 0 is a valid descriptor; without -1 the streams would look
    // open and closing them would close standard input.
    fp->read.fd = -1;
    fp->write.fd = -1;
    // These names only fill the fields; the mode is still 0, so neither is opened until a path is
    // configured.
    copyPath(fp->read.path, "/tmp/fifopids");
    copyPath(fp->write.path, "/tmp/fifopids");

    // The slot holds the plug's own endpoint of an existing pair, or gets
    // the own endpoint of the new one.
    NetPlug *own = slot != nullptr ? *slot : nullptr;
    if (own == nullptr) {
        own = netPlugConstruct(fp, serviceId, NETPLUG_ROLE_UPPER);
        if (own != nullptr && slot != nullptr) {
            *slot = own;
        }
    }
    if (own == nullptr) {
        bvFree(fp);
        return nullptr;
    }
    fp->endpoint = own;
    if (!netPlugAttachCallbacks2(own, fp, dataFromAbove, flowFromAbove, disconnectFromAbove,
                                 connectPhase, configure, serviceId)) {
        // The record is about to be freed, so it lets go of the endpoint first. The pair is
        // disconnected only while it still has its other half.
        fp->endpoint = nullptr;
        if (own->peer != nullptr) {
            netPlugDisconnect(own, NETPLUG_CAUSE_UNRESOLVED);
        }
        fp->magic = 0;
        bvFree(fp);
        return nullptr;
    }
    // The caller gets the far end of the pair, to which the layer above attaches; the near end
    // stays with the plug.
    return own->peer;
}

namespace {

// Supplies the service id, registering the service if nobody has yet, so that configure recognises
// the request as its own.
int configureFifo(NetPlug *endpoint, uint32_t op, uint32_t size, void *arg)
{
    return netPlugConfigure(endpoint, initFifoNetplugService(), op, size, arg);
}

} // namespace

int zoFifoPlugConfigurePath(NetPlug *endpoint, uint32_t which, const char *name)
{
    // The name needs to live only during the call, since configure copies the text.
    ZoFifoPlugPathArg arg{which, name};
    return configureFifo(endpoint, ZO_FIFO_OP_PATH, sizeof(arg), &arg);
}

int zoFifoPlugConfigureScheduler(NetPlug *endpoint, BvIOSched *scheduler)
{
    // Passes the address of the local pointer, which matches the extra dereference in configure.
    return configureFifo(endpoint, ZO_FIFO_OP_SCHEDULER, sizeof(scheduler), &scheduler);
}

int zoFifoPlugConfigureGetTimer(NetPlug *endpoint, BvEventTimerGroup **group)
{
    // Here the caller's own pointer is handed on, because the answer is written through it.
    return configureFifo(endpoint, ZO_FIFO_OP_GET_TIMER, sizeof(*group), group);
}

int zoFifoPlugConfigureBasepath(NetPlug *endpoint, const char *path)
{
    // The text itself is the argument, while the size is that of the pointer. The cast is harmless
    // because configure only copies from it.
    return configureFifo(endpoint, ZO_FIFO_OP_BASEPATH, sizeof(path), const_cast<char *>(path));
}

int zoFifoPlugConfigureMkwrite(NetPlug *endpoint, int value)
{
    return configureFifo(endpoint, ZO_FIFO_OP_MKWRITE, sizeof(value), &value);
}
