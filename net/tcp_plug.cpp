#include "net/tcp_plug.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/async_fd.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"

namespace {

uint32_t tcpServiceId = 0;

constexpr BvEventTime kTickPeriod = 10000000u;

struct AddressText {
    char text[INET_ADDRSTRLEN];
};

AddressText addressText(uint32_t address)
{
    AddressText t{};
    const in_addr a{htonl(address)};
    inet_ntop(AF_INET, &a, t.text, sizeof(t.text));
    return t;
}

TcpPlug *plugOf(void *opaque)
{
    auto *tp = static_cast<TcpPlug *>(opaque);
    return tp != nullptr && tp->magic == TCP_PLUG_MAGIC ? tp : nullptr;
}

// ---- channel interest ----

void setReading(TcpPlug *tp, bool on)
{
    tp->readingOn = on ? 1 : 0;
    if (tp->channel != nullptr) {
        bvSelectChannelConfig(tp->channel, on ? BV_SELECT_READ_ON : BV_SELECT_READ_OFF, nullptr);
    }
}

void setWriteBlocked(TcpPlug *tp, bool on)
{
    if (tp->writeBlocked == (on ? 1u : 0u)) {
        return;
    }
    tp->writeBlocked = on ? 1 : 0;
    if (tp->channel != nullptr) {
        bvSelectChannelConfig(tp->channel, on ? BV_SELECT_WRITE_ON : BV_SELECT_WRITE_OFF, nullptr);
    }
}

// ---- teardown ----

// Ends the connection: the layer above hears the cause (if the pair still
// exists), and the plug releases everything and frees itself.
void teardown(TcpPlug *tp, int cause)
{
    tp->tearingDown = 1;
    if (NetPlug *ep = tp->endpoint) {
        tp->endpoint = nullptr;
        netPlugDisconnect(ep, cause);
    }
    if (tp->writeBlocked) {
        setWriteBlocked(tp, false);
    }
    if (tp->channel != nullptr) {
        bvSelectChannelDestruct(tp->channel);
        tp->channel = nullptr;
    }
    if (tp->fd >= 0) {
        asyncFdClose(tp->fd);
        tp->fd = -1;
    }
    netPlugReleaseBuff(&tp->input);
    netPlugReleaseBuff(&tp->frameBuff);
    netPlugReleaseBuff(&tp->pending);
    bvEventTimerDestruct(tp->timer);
    tp->timer = nullptr;
    bvEventTimerDestruct(tp->resumeTimer);
    tp->resumeTimer = nullptr;
    tp->magic = 0;
    bvFree(tp);
}

// Runs after a call up to the layer above: acts on what happened during it.
// Returns true when the plug is gone.
bool afterCallUp(TcpPlug *tp, int failureCause)
{
    if (--tp->inDelivery != 0) {
        return false;
    }
    if (tp->upperGone) {
        teardown(tp, NETPLUG_CAUSE_NORMAL);
        return true;
    }
    if (tp->deferredFailure) {
        teardown(tp, failureCause);
        return true;
    }
    return false;
}

// ---- output ----

enum class WriteStep { Done, Partial, Failed };

WriteStep writeStep(TcpPlug *tp, PlugBuff *out)
{
    if (out->dataStart > out->dataEnd) {
        BV_TRACE(ZO_PRINTER_ERROR, "ERROR: pktFrameWriteStep, Output overrun\n");
        tp->pendingFlag = 0;
        return WriteStep::Done;
    }
    size_t length = plugBuffDataLength(out);
    if (length > TCP_PLUG_IO_CHUNK) {
        length = TCP_PLUG_IO_CHUNK;
    }
    const int n = asyncFdWrite(tp->fd, out->dataStart, length);
    if (n == -1) {
        setWriteBlocked(tp, true);
        return WriteStep::Partial;
    }
    if (n < 0) {
        const int err = errno;
        BV_TRACE(ZO_PRINTER_ERROR,
                 "ERROR: pktFrameWriteStep, fp:%08x Socket %d while writing %d bytes err(%d) %s PET %u\n",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(tp)), tp->fd,
                 static_cast<int>(length), err, strerror(err), tp->pet);
        return WriteStep::Failed;
    }
    tp->slowTicks = 0;
    out->dataStart += n;
    if (out->dataStart == out->dataEnd) {
        tp->pendingFlag = 0;
        setWriteBlocked(tp, false);
        return WriteStep::Done;
    }
    setWriteBlocked(tp, true);
    return WriteStep::Partial;
}

int output(TcpPlug *tp, PlugBuff *buf, bool framed)
{
    if (tp->tearingDown || tp->fd < 0) {
        return NETPLUG_SEND_NONE;
    }
    if (tp->pendingFlag) {
        BV_TRACE(ZO_PRINTER_ERROR, "ERROR: pktFramePutPacket: Not clear to send\n");
        return NETPLUG_SEND_NONE;
    }
    if (!netPlugValidBuff(buf)) {
        return NETPLUG_SEND_ERROR;
    }
    // Every sender leaves room for the length; one that does not gets its
    // message copied rather than a length written in front of its block.
    PlugBuff copy{};
    PlugBuff *out = buf;
    if (framed && plugBuffHeadroom(buf) < 4) {
        if (!netPlugTransferBuffExpand(buf, &copy, TCP_PLUG_HEADROOM, 0)) {
            return NETPLUG_SEND_NONE;
        }
        out = &copy;
    }
    if (framed) {
        const auto length = static_cast<uint32_t>(plugBuffDataLength(out));
        out->dataStart -= 4;
        netPackInt(out->dataStart, length);
    }
    tp->pendingFlag = 1;
    switch (writeStep(tp, out)) {
    case WriteStep::Done:
        netPlugReleaseBuff(&copy);
        return NETPLUG_SEND_OK;
    case WriteStep::Partial:
        if (!netPlugTransferBuff(out, &tp->pending)) {
            break;
        }
        return NETPLUG_SEND_QUEUED;
    case WriteStep::Failed:
        break;
    }
    netPlugReleaseBuff(&copy);
    tp->pendingFlag = 0;
    BV_TRACE(ZO_PRINTER_DEBUG, "tcpPlug Disconnect while writing\n");
    if (tp->inDelivery) {
        tp->deferredFailure = 1;
        return NETPLUG_SEND_QUEUED;
    }
    tp->endpoint = nullptr;
    teardown(tp, NETPLUG_CAUSE_PEER_CLOSED);
    return NETPLUG_SEND_DISCONNECTED;
}

int framedOutput(void *opaque, PlugBuff *buf)
{
    TcpPlug *tp = plugOf(opaque);
    return tp != nullptr ? output(tp, buf, true) : NETPLUG_SEND_NONE;
}

int unframedOutput(void *opaque, PlugBuff *buf)
{
    TcpPlug *tp = plugOf(opaque);
    return tp != nullptr ? output(tp, buf, false) : NETPLUG_SEND_NONE;
}

// The PET frame: 00 00 00 04 and the PET, in one write.
bool sendPet(TcpPlug *tp)
{
    if (tp->pet == 0) {
        return true;
    }
    uint8_t frame[8];
    netPackInt(netPackInt(frame, 4), tp->pet);
    if (asyncFdWrite(tp->fd, frame, sizeof(frame)) != static_cast<int>(sizeof(frame))) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to send PET (Protocol Identification Tag)\n");
        return false;
    }
    return true;
}

// The connection is up: the PET goes out first, then the endpoint hears of
// it. False when the plug was torn down on the way.
bool callUpConnected(TcpPlug *tp, bool traceRefusal)
{
    if (!sendPet(tp)) {
        teardown(tp, NETPLUG_CAUSE_INCOMPLETE_WRITE);
        return false;
    }
    tp->inDelivery++;
    const int r = netPlugConnect(tp->endpoint);
    if (afterCallUp(tp, NETPLUG_CAUSE_UNRESOLVED)) {
        return false;
    }
    if (r != 1) {
        if (traceRefusal) {
            BV_TRACE(ZO_PRINTER_ERROR, "Internal TCP connection error\n");
        }
        teardown(tp, NETPLUG_CAUSE_CONNECT_REFUSED);
        return false;
    }
    return true;
}

// ---- input ----

void startNextFrame(TcpPlug *tp)
{
    tp->inputLength = 0;
    tp->inputTicks = 0;
}

// Hands one message up and makes its buffer ready for the next one (a
// buffer the receiver took over is replaced, one it left is reused).
// Returns false when the plug is gone.
bool deliver(TcpPlug *tp, PlugBuff *buf)
{
    tp->inDelivery++;
    const int r = tp->endpoint != nullptr ? netPlugSendData(tp->endpoint, buf)
                                          : NETPLUG_SEND_DISCONNECTED;
    buf->trace = 0;
    if (r == NETPLUG_SEND_DISCONNECTED) {
        // The pair is gone and its endpoints freed.
        tp->endpoint = nullptr;
        tp->upperGone = 1;
    }
    if (afterCallUp(tp, NETPLUG_CAUSE_PEER_CLOSED)) {
        return false;
    }
    switch (r) {
    case NETPLUG_SEND_OK:
        break;
    case NETPLUG_SEND_QUEUED:
        BV_TRACE(ZO_PRINTER_INFO, "TCP Input deactivated\n");
        setReading(tp, false);
        break;
    default:
        // Not taken (3) or refused with an error (1): the message is dropped,
        // never read again as the start of the next frame.
        setReading(tp, false);
        BV_TRACE(ZO_PRINTER_ERROR, "Data lost , no input receive queue\n");
        break;
    }
    startNextFrame(tp);
    // A block grown for a large frame is not kept for the small ones.
    if (buf->storage == PLUG_BUFF_HEAP &&
        static_cast<size_t>(buf->limit - buf->base) > TCP_PLUG_INPUT_SIZE) {
        netPlugReleaseBuff(buf);
    }
    netPlugRestockBuff(buf, TCP_PLUG_HEADROOM, TCP_PLUG_INPUT_SIZE);
    return true;
}

// Reads into the input buffer; returns the byte count, -1 when it would
// block, 0 when the plug has been torn down.
int readInput(TcpPlug *tp, size_t want)
{
    const size_t room = static_cast<size_t>(tp->input.limit - tp->input.dataEnd);
    if (want > room) {
        want = room;
    }
    const int n = asyncFdRead(tp->fd, tp->input.dataEnd, want);
    if (n == 0) {
        teardown(tp, NETPLUG_CAUSE_PEER_CLOSED);
    }
    return n;
}

// The plug of an input event whose input buffer is usable, or NULL (the
// plug then torn down if it was the buffer).
TcpPlug *inputPlug(void *opaque)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp != nullptr && !netPlugValidBuff(&tp->input)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Input buffer validation failed for %d IP %s DISCONNECTING \n",
                 tp->fd, addressText(tp->config.address).text);
        teardown(tp, NETPLUG_CAUSE_READ_ERROR);
        return nullptr;
    }
    return tp;
}

// Moves the bytes held to the front of the input buffer, behind its
// headroom, so the whole of its room is open to the next read.
void compactInput(TcpPlug *tp)
{
    uint8_t *front = tp->input.base + TCP_PLUG_HEADROOM;
    if (tp->input.dataStart <= front || front > tp->input.limit) {
        return;
    }
    const size_t held = plugBuffDataLength(&tp->input);
    memmove(front, tp->input.dataStart, held);
    tp->input.dataStart = front;
    tp->input.dataEnd = front + held;
}

// After a frame went up out of a block grown for it, the block goes back
// to the standard size when what it still holds fits there: memory follows
// the bytes held, not the lengths announced.
void shrinkInput(TcpPlug *tp)
{
    const size_t held = plugBuffDataLength(&tp->input);
    if (tp->input.storage != PLUG_BUFF_HEAP ||
        static_cast<size_t>(tp->input.limit - tp->input.base) <= TCP_PLUG_INPUT_SIZE ||
        held + TCP_PLUG_HEADROOM >= TCP_PLUG_INPUT_SIZE) {
        return;
    }
    PlugBuff small{};
    if (netPlugAllocBuff(&small, TCP_PLUG_HEADROOM, TCP_PLUG_INPUT_SIZE)) {
        netPlugAppendBuff(&small, tp->input.dataStart, held);
        small.userWord = tp->input.userWord;
        netPlugReleaseBuff(&tp->input);
        tp->input = small;
    }
}

// Parses the length at the head of the input buffer. Nothing is allocated
// for it: a peer may announce 100 MB and send nothing more. False when the
// plug has been torn down.
bool parseHeader(TcpPlug *tp)
{
    uint32_t length = 0;
    netUnpackInt(tp->input.dataStart, &length);
    if (length == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Header indicates zero size packet %d IP %s DISCONNECTING \n",
                 tp->fd, addressText(tp->config.address).text);
        teardown(tp, NETPLUG_CAUSE_ENCODING_ERROR);
        return false;
    }
    if (length > TCP_PLUG_MAX_FRAME) {
        BV_TRACE(ZO_PRINTER_ERROR, "Header indicates oversize packet %d,0x%08x DISCONNECTING\n",
                 tp->fd, length);
        teardown(tp, NETPLUG_CAUSE_TOO_LARGE);
        return false;
    }
    if (const TcpPlugFrameCheckArg first = tp->firstFrameCheck; first.check != nullptr) {
        tp->firstFrameCheck = TcpPlugFrameCheckArg{};
        if (const int cause = first.check(first.user, length); cause != 0) {
            teardown(tp, cause);
            return false;
        }
    }
    tp->inputLength = length;
    return true;
}

// Makes room for the rest of the frame at the head of the input buffer as
// its bytes arrive. The block a frame ends in leaves 124 bytes behind it
// for the layers above (a frame's end plus 128 from its header, or the
// L + 256 block of a large frame); up to that block it grows only when it
// is full, at least doubling. False when the plug has been torn down.
bool makeRoom(TcpPlug *tp)
{
    compactInput(tp);
    PlugBuff *in = &tp->input;
    const size_t length = tp->inputLength;
    const size_t held = plugBuffDataLength(in);  // less than length + 4
    const size_t toEnd = length + TCP_PLUG_HEADROOM - held;
    const size_t lacking = length + 4 - held;
    // A doubled block that the rest of the frame would end in goes to the
    // frame's own block at once, so no read ends the frame short of it.
    for (;;) {
        const size_t room = static_cast<size_t>(in->limit - in->dataEnd);
        if (room >= toEnd || (room != 0 && lacking > room)) {
            return true;
        }
        if (!netPlugGrowBuff(in, room == 0 ? 1 : toEnd, length + 256)) {
            BV_TRACE(ZO_PRINTER_ERROR, "Buffer expansion error\n");
            teardown(tp, NETPLUG_CAUSE_NO_BUFFER);
            return false;
        }
    }
}

// Copies the frame at the head of the input buffer into a buffer of its
// own, shaped as the input buffer would have been for it alone, so that
// what the layer above does with it (keep it, write headers in front of
// it, grow it) never touches the frames read behind it, and so that it
// has the room behind it that the input may lack.
bool copyFrameOut(TcpPlug *tp)
{
    const size_t length = tp->inputLength;
    const size_t size = length + 2 * TCP_PLUG_HEADROOM <= TCP_PLUG_INPUT_SIZE ? TCP_PLUG_INPUT_SIZE
                                                                               : length + 256;
    PlugBuff *fb = &tp->frameBuff;
    // A buffer kept from an earlier frame serves only when it gives this one
    // the room of its own block behind it.
    if (fb->storage != PLUG_BUFF_UNDEFINED && static_cast<size_t>(fb->limit - fb->base) < size) {
        netPlugReleaseBuff(fb);
    }
    if (!netPlugRestockBuff(fb, TCP_PLUG_HEADROOM, size)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Buffer expansion error\n");
        teardown(tp, NETPLUG_CAUSE_NO_BUFFER);
        return false;
    }
    netPlugAppendBuff(fb, tp->input.dataStart + 4, length);
    fb->userWord = tp->input.userWord;
    tp->input.dataStart += length + 4;
    if (tp->input.dataStart == tp->input.dataEnd) {
        // A frame that filled the block to its end leaves nothing held: the
        // next read starts behind the headroom again, never at the limit.
        tp->input.dataStart = tp->input.dataEnd = tp->input.base + TCP_PLUG_HEADROOM;
    }
    return true;
}

// Hands up every whole frame the input buffer holds, in order, for as long
// as the layer above takes them; a partial frame stays for the next read.
// Returns false when the plug is gone.
bool deliverHeld(TcpPlug *tp)
{
    while (tp->readingOn && tp->input.storage != PLUG_BUFF_UNDEFINED) {
        const size_t held = plugBuffDataLength(&tp->input);
        if (held < 4) {
            if (held != 0) {
                BV_TRACE(ZO_PRINTER_DEBUG, "Still not enough for header %d\n", static_cast<int>(held));
                BV_TRACE(ZO_PRINTER_ERROR, "TCP-PLUG_ERROR %s\n",
                         "Framing error, incomplete 4 byte header, OK\n");
            }
            return true;
        }
        if (tp->inputLength == 0 && !parseHeader(tp)) {
            return false;
        }
        const size_t frame = tp->inputLength + 4u;
        if (held < frame) {
            return makeRoom(tp);
        }
        if (held == frame &&
            static_cast<size_t>(tp->input.limit - tp->input.dataEnd) >= TCP_PLUG_HEADROOM - 4) {
            // The common case: the read ended with the frame, which goes up
            // in the input buffer itself (with the room behind it that every
            // frame leaves the layers above).
            tp->input.dataStart += 4;
            if (!deliver(tp, &tp->input)) {
                return false;
            }
            continue;
        }
        if (!copyFrameOut(tp) || !deliver(tp, &tp->frameBuff)) {
            return false;
        }
        shrinkInput(tp);
    }
    return true;
}

// True when the input buffer holds at least one whole frame (or a header
// not yet looked at).
bool holdsFrame(const TcpPlug *tp)
{
    if (tp->input.storage == PLUG_BUFF_UNDEFINED) {
        return false;
    }
    const size_t held = plugBuffDataLength(&tp->input);
    return held >= 4 && (tp->inputLength == 0 || held >= tp->inputLength + 4u);
}

// One read per readiness event, as much as the socket has and the buffer
// holds, then every whole frame in it goes up. The channels wait
// level-triggered, so bytes the read left in the socket wake the loop again
// at once; no second read is needed before sleeping.
int framedInput(void *opaque, int)
{
    TcpPlug *tp = inputPlug(opaque);
    if (tp == nullptr) {
        return 0;
    }
    compactInput(tp);
    const size_t room = static_cast<size_t>(tp->input.limit - tp->input.dataEnd);
    if (room == 0) {
        // Whole frames wait for flow from above (a frame under way always
        // has room: it grows as its bytes arrive).
        return 0;
    }
    const int n = readInput(tp, room);
    if (n <= 0) {
        return 0;
    }
    tp->input.dataEnd += n;
    deliverHeld(tp);
    return 0;
}

// Frames held back while reading was off go up from the event loop, not
// from inside the call that gave flow.
void heldInput(void *opaque, uint32_t)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp != nullptr && !tp->tearingDown && tp->inDelivery == 0) {
        deliverHeld(tp);
    }
}

void scheduleHeldInput(TcpPlug *tp)
{
    if (tp->sched == nullptr) {
        return;
    }
    if (tp->resumeTimer == nullptr) {
        tp->resumeTimer = bvEventTimerConstruct(bvIOSchedTimerObj(tp->sched), 0, heldInput, tp, 0, 0);
        if (tp->resumeTimer == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate timer\n");
            return;
        }
    }
    if (!bvEventTimerRunning(tp->resumeTimer)) {
        bvEventTimerActivate(tp->resumeTimer);
    }
}

// Grows the input buffer of a line that outgrew it.
bool growLine(TcpPlug *tp)
{
    const size_t held = plugBuffDataLength(&tp->input);
    PlugBuff grown{};
    if (!netPlugAllocBuff(&grown, TCP_PLUG_HEADROOM, 2 * (held + TCP_PLUG_HEADROOM))) {
        BV_TRACE(ZO_PRINTER_ERROR, "Buffer expansion error\n");
        teardown(tp, NETPLUG_CAUSE_NO_BUFFER);
        return false;
    }
    netPlugAppendBuff(&grown, tp->input.dataStart, held);
    netPlugReleaseBuff(&tp->input);
    tp->input = grown;
    return true;
}

int lineInput(void *opaque, int)
{
    TcpPlug *tp = inputPlug(opaque);
    if (tp == nullptr) {
        return 0;
    }
    for (;;) {
        // A line past the buffer grows it (up to the frame limit) rather
        // than running over its end.
        if (tp->input.dataEnd >= tp->input.limit - 1 && !growLine(tp)) {
            return 0;
        }
        const int n = readInput(tp, 1);
        if (n <= 0) {
            return 0;
        }
        if (*tp->input.dataEnd != '\n') {
            tp->input.dataEnd++;
            if (++tp->inputLength > TCP_PLUG_MAX_FRAME) {
                BV_TRACE(ZO_PRINTER_ERROR, "Header indicates oversize packet %d,0x%08x DISCONNECTING\n",
                         tp->fd, tp->inputLength);
                teardown(tp, NETPLUG_CAUSE_TOO_LARGE);
                return 0;
            }
            continue;
        }
        const size_t held = plugBuffDataLength(&tp->input);
        if (held >= 2 && tp->input.dataEnd[-1] == '\r') {
            tp->input.dataEnd++;
            BV_TRACE(ZO_PRINTER_DEBUG, "Full Data Recieved\n");
        }
        deliver(tp, &tp->input);
        return 0;
    }
}

// Flow from above, any value: reading resumes.
int inputResume(void *opaque, uint32_t)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        return 0;
    }
    if (tp->channel == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "No channel, zombie circuit\n");
        return 0;
    }
    setReading(tp, true);
    if (!tp->lineMode && holdsFrame(tp)) {
        scheduleHeldInput(tp);
    }
    return 0;
}

// ---- write-ready, connect, timer, errors ----

int writeReady(void *opaque, int)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        return 0;
    }
    const uint32_t state = tp->endpoint != nullptr ? tp->endpoint->state : 0;
    if (state == NETPLUG_STATE_DATA) {
        if (tp->pendingFlag) {
            if (writeStep(tp, &tp->pending) == WriteStep::Failed) {
                teardown(tp, NETPLUG_CAUSE_PEER_CLOSED);
                return 0;
            }
            if (tp->pendingFlag) {
                return 0;
            }
        }
        setWriteBlocked(tp, false);
        netPlugReleaseBuff(&tp->pending);
        tp->inDelivery++;
        netPlugSetFlow(tp->endpoint, 1);
        afterCallUp(tp, NETPLUG_CAUSE_PEER_CLOSED);
        return 0;
    }
    if (state == NETPLUG_STATE_OUTGOING) {
        if (asyncFdSocketError(tp->fd) != 0) {
            teardown(tp, NETPLUG_CAUSE_CONNECT_ERROR);
            return 0;
        }
        setWriteBlocked(tp, false);
        setReading(tp, true);
        callUpConnected(tp, true);
        return 0;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "TCP: Invalid state in write ready\n");
    teardown(tp, NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

int channelError(void *opaque, int, int)
{
    BV_TRACE(ZO_PRINTER_ERROR, "tcpPlug select error, disconnecting\n");
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Corrupt TCP Plug frame ptr\n");
        return 0;
    }
    teardown(tp, NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

bool makeChannel(TcpPlug *tp)
{
    BvSelect *sel = tp->sched != nullptr ? bvIOSchedSelectObj(tp->sched) : nullptr;
    tp->channel = sel != nullptr
                      ? bvSelectChannelConstruct(sel, tp->fd, tp->lineMode ? lineInput : framedInput,
                                                 writeReady, channelError, tp)
                      : nullptr;
    tp->readingOn = tp->channel != nullptr ? 1 : 0;
    return tp->channel != nullptr;
}

void tick(void *opaque, uint32_t)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        return;
    }
    const AddressText peer = addressText(tp->config.address);
    if (tp->writeBlocked) {
        tp->slowTicks++;
        if (tp->slowTicks > 3 && tp->slowTicks % 3 == 0) {
            BV_TRACE(ZO_PRINTER_NOTICE, "TCP OUTPUT appears to be slow to %s, socket %d\n",
                     peer.text, tp->fd);
        }
    }
    if (tp->endpoint != nullptr && tp->endpoint->state == NETPLUG_STATE_OUTGOING) {
        BV_TRACE(ZO_PRINTER_DEBUG, " TCP outgoing connect timeout to %s\n", peer.text);
        teardown(tp, NETPLUG_CAUSE_CONNECT_ERROR);
        return;
    }
    if (tp->inputLength != 0 || plugBuffDataLength(&tp->input) != 0) {
        if (++tp->inputTicks >= 3) {
            BV_TRACE(ZO_PRINTER_NOTICE, "TcpPlug input framing timeout....from Address %s, socket %d\n",
                     peer.text, tp->fd);
        }
    }
}

bool startTimer(TcpPlug *tp)
{
    if (tp->sched == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "No IO Scheduler\n");
        return false;
    }
    if ((tp->config.port & 0xFFFF) == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "No remote  port\n");
        return false;
    }
    if (tp->timer == nullptr) {
        tp->timer = bvEventTimerStart(bvIOSchedTimerObj(tp->sched), kTickPeriod, tick, tp, 0, 1);
        if (tp->timer == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate timer\n");
            return false;
        }
    }
    return true;
}

int connectOutgoing(TcpPlug *tp)
{
    if (!startTimer(tp)) {
        return 2;
    }
    int32_t now = 0;
    tp->fd = zoTcpAsyncFdConnect(tp->config.address, static_cast<int>(tp->config.port & 0xFFFF),
                                 static_cast<int>(tp->config.receiveBufferSize), 0, &now);
    if (tp->fd < 0) {
        BV_TRACE(ZO_PRINTER_DEBUG, "TcpPlug Cannot connect to %u:%u\n", tp->config.address,
                 tp->config.port);
        teardown(tp, NETPLUG_CAUSE_CONNECT_REFUSED);
        return 4;
    }
    if (!makeChannel(tp)) {
        teardown(tp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return 4;
    }
    if (!now) {
        setWriteBlocked(tp, true);
        setReading(tp, false);
        return 0;
    }
    return callUpConnected(tp, false) ? 0 : 4;
}

int connectPhase(void *opaque, int phase)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT:
        if (!makeChannel(tp)) {
            BV_TRACE(ZO_PRINTER_ERROR, tp->lineMode ? "TpxPlug failed to fully accept connection\n"
                                                    : "tcpPlug failed to fully accept connection\n");
            teardown(tp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
            return 4;
        }
        return 0;
    case NETPLUG_CONNECT_OUTGOING:
        return connectOutgoing(tp);
    case NETPLUG_CONNECT_COMPLETE:
        return 0;
    case NETPLUG_CONNECT_INCOMING:
        BV_TRACE(ZO_PRINTER_ERROR, "tcpFrame - connect phase error, incoming\n");
        return 4;
    default:
        return 4;
    }
}

// The layer above disconnected: the pair is gone; tear down without a
// further notice (later, when the plug is itself calling up just now).
void upperDisconnected(void *opaque, uint8_t)
{
    auto *tp = static_cast<TcpPlug *>(opaque);
    if (tp == nullptr || tp->magic != TCP_PLUG_MAGIC) {
        ZO_TRACE_CORE("Disconnect defunct TCP plug\n");
    }
    tp->endpoint = nullptr;
    if (tp->tearingDown) {
        return;
    }
    if (tp->inDelivery) {
        tp->upperGone = 1;
        return;
    }
    teardown(tp, NETPLUG_CAUSE_NORMAL);
}

int configure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    TcpPlug *tp = plugOf(opaque);
    if (tp == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    if (serviceId != tcpServiceId && serviceId != NETPLUG_SERVICE_ANY) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    if (int r = netPlugConfigureBottomOps(tp->endpoint, tcpServiceId, op, size, arg); r >= 0) {
        return r;
    }
    switch (op) {
    case TCP_PLUG_OP_CONFIG_SET:
        memcpy(&tp->config, arg, sizeof(TcpPlugConfig));
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_CONFIG_GET:
        memcpy(arg, &tp->config, sizeof(TcpPlugConfig));
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_GET_TIMER_GROUP:
        if (tp->sched == nullptr) {
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
        *static_cast<BvEventTimerGroup **>(arg) = bvIOSchedTimerObj(tp->sched);
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_SET_SCHEDULER_PTR: {
        BvIOSched *sched = *static_cast<BvIOSched **>(arg);
        if (sched == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        tp->sched = sched;
        return NETPLUG_CONFIG_DONE;
    }
    case TCP_PLUG_OP_SET_SCHEDULER:
        if (tp->sched != nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "Cannot overwrite scheduler\n");
            return NETPLUG_CONFIG_REFUSED;
        }
        tp->sched = static_cast<BvIOSched *>(arg);
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_SET_PET:
        tp->pet = *static_cast<const uint32_t *>(arg);
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_GET_CHANNEL:
        if (tp->channel == nullptr) {
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
        *static_cast<BvSelectChannel **>(arg) = tp->channel;
        return NETPLUG_CONFIG_DONE;
    case TCP_PLUG_OP_SET_FIRST_FRAME_CHECK:
        tp->firstFrameCheck = *static_cast<const TcpPlugFrameCheckArg *>(arg);
        return NETPLUG_CONFIG_DONE;
    default:
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

int configureTcp(NetPlug *endpoint, uint32_t op, uint32_t size, void *arg)
{
    return netPlugConfigure(endpoint, initTcpPlugService(), op, size, arg);
}

} // namespace

uint32_t initTcpPlugService(void)
{
    if (tcpServiceId == 0) {
        tcpServiceId = netPlugServiceRegister("tcpPlug", 22, tcpPlugConstruct);
        signal(SIGPIPE, SIG_IGN);
    }
    return tcpServiceId;
}

NetPlug *tcpPlugConstruct(void *, NetPlug **slot)
{
    const uint32_t serviceId = initTcpPlugService();
    auto *tp = static_cast<TcpPlug *>(bvCalloc(1, sizeof(TcpPlug)));
    if (tp == nullptr) {
        return nullptr;
    }
    tp->magic = TCP_PLUG_MAGIC;
    tp->fd = -1;
    if (!netPlugAllocBuff(&tp->input, TCP_PLUG_HEADROOM, TCP_PLUG_INPUT_SIZE)) {
        bvFree(tp);
        return nullptr;
    }
    tp->endpoint = netPlugFillPlug(slot, tp, serviceId, NETPLUG_ROLE_UPPER);
    if (tp->endpoint == nullptr) {
        netPlugReleaseBuff(&tp->input);
        bvFree(tp);
        return nullptr;
    }
    if (!netPlugAttachCallbacks(tp->endpoint, tp, framedOutput, inputResume, upperDisconnected,
                                connectPhase, configure)) {
        teardown(tp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    return tp->endpoint->peer;
}

int tcpPlugConfigSet(NetPlug *endpoint, const TcpPlugConfig *config)
{
    return configureTcp(endpoint, TCP_PLUG_OP_CONFIG_SET, sizeof(TcpPlugConfig),
                        const_cast<TcpPlugConfig *>(config));
}

int tcpPlugConfigGet(NetPlug *endpoint, TcpPlugConfig *config)
{
    return configureTcp(endpoint, TCP_PLUG_OP_CONFIG_GET, sizeof(TcpPlugConfig), config);
}

int tcpPlugConfigSetScheduler(NetPlug *endpoint, BvIOSched *sched)
{
    return configureTcp(endpoint, TCP_PLUG_OP_SET_SCHEDULER, sizeof(BvIOSched *), sched);
}

int tcpPlugConfigGetChannel(NetPlug *endpoint, BvSelectChannel **channel)
{
    return configureTcp(endpoint, TCP_PLUG_OP_GET_CHANNEL, sizeof(BvSelectChannel *), channel);
}

int tcpPlugConfigSetPET(NetPlug *endpoint, uint32_t pet)
{
    return configureTcp(endpoint, TCP_PLUG_OP_SET_PET, sizeof(pet), &pet);
}

int tcpPlugConfigSetFirstFrameCheck(NetPlug *endpoint, TcpPlugFrameCheck check, void *user)
{
    TcpPlugFrameCheckArg arg{check, user};
    return configureTcp(endpoint, TCP_PLUG_OP_SET_FIRST_FRAME_CHECK, sizeof(arg), &arg);
}

int tcpPlugAdoptAccepted(NetPlug *farEnd, int fd, uint32_t peerAddress, uint16_t port,
                         BvIOSched *sched, int lineMode)
{
    TcpPlug *tp = farEnd != nullptr && farEnd->peer != nullptr ? plugOf(farEnd->peer->opaque) : nullptr;
    if (tp == nullptr) {
        asyncFdClose(fd);
        return 0;
    }
    tp->fd = fd;
    tp->config.socket = static_cast<uint32_t>(fd);
    tp->config.address = peerAddress;
    tp->config.port = port;
    tp->sched = sched;
    if (lineMode) {
        tp->lineMode = 1;
        tp->endpoint->dataXfer = unframedOutput;
    }
    netPlugForceState(tp->endpoint, NETPLUG_STATE_INCOMING);
    if (!startTimer(tp)) {
        teardown(tp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return 0;
    }
    return 1;
}
