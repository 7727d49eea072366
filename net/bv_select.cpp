/*
 * Waits for activity on file descriptors with epoll or select() and calls the handlers bound to
 * them. A channel joins one descriptor to its handlers and is found through a process-wide table
 * indexed by descriptor, while each select object keeps its own read and write sets. Read and
 * write interest is held twice, as set membership for select() and as an event mask for epoll, and
 * both are changed together. The loop waits, then dispatches by looking each descriptor up again,
 * because a handler may destroy any channel, its own included. The table and the sets are used
 * without a lock.
 */
#include "net/bv_select.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

// One bit per descriptor: descriptor 70 is bit 6 of word 2. BV_SELECT_MAX_FD has to be a multiple
// of 32, or the highest descriptors would have no word.
constexpr int kWords = BV_SELECT_MAX_FD / 32;
// Upper bound on events taken per wait. Interest is level-triggered, so ready descriptors that do
// not fit are reported by a later epoll_wait.
constexpr int kEpollEvents = 8;

// The process-wide channel table, shared by every select object. A
// generation per descriptor tells a channel apart from a later one that
// happens to get the same address.
BvSelectChannel *channelTable[BV_SELECT_MAX_FD];
uint32_t channelGeneration[BV_SELECT_MAX_FD];
// Limits the table clearing in bvSelectConstruct to the first call; clearing it again would unbind
// the channels of select objects already in use.
bool tableChecked = false;
std::atomic<int> forcedMode{BV_SELECT_MODE_KERNEL};

bool validFd(int fd)
{
    return fd >= 0 && fd < BV_SELECT_MAX_FD;
}

// Gives null for an unbound descriptor and for one out of range, so the dispatch code can pass on
// whatever number the wait returned.
BvSelectChannel *channelOf(int fd)
{
    return validFd(fd) ? channelTable[fd] : nullptr;
}

// ---- descriptor sets ----

bool inSet(const BvSelectFdSet &set, int fd)
{
    return validFd(fd) && (set.bits[fd / 32] & (1u << (fd % 32))) != 0;
}

// The bounds of an empty set are chosen so that setAdd needs no special case: the first member is
// below lowest, and highest is either raised to it or already right for descriptor 0.
void setZero(BvSelectFdSet *set)
{
    memset(set, 0, sizeof(*set));
    set->highest = 0;
    set->lowest = BV_SELECT_MAX_FD;
}

// Lowest member at or above fd, or -1.
int memberFrom(const uint32_t *bits, int fd)
{
    for (int w = fd / 32; w < kWords; w++) {
        uint32_t word = bits[w];
        if (w == fd / 32) {
            // Drops the members below the starting descriptor, in its own word only. For fd 35 the
            // shift is 3, which clears the bits of 32 to 34.
            word &= ~0u << (fd % 32);
        }
        if (word != 0) {
            return w * 32 + __builtin_ctz(word);
        }
    }
    return -1;
}

// Highest member at or below fd, or -1.
int memberDownFrom(const uint32_t *bits, int fd)
{
    for (int w = fd / 32; w >= 0; w--) {
        uint32_t word = bits[w];
        // Keeps the bits up to fd: for 34 the mask is (1 << 3) - 1 = 7, leaving 32 to 34. At bit
        // 31 the whole word counts, and the mask would need a shift by 32, which is undefined.
        if (w == fd / 32 && fd % 32 != 31) {
            word &= (1u << (fd % 32 + 1)) - 1;
        }
        if (word != 0) {
            return w * 32 + 31 - __builtin_clz(word);
        }
    }
    return -1;
}

// Adding a member again changes nothing, so count stays equal to the number of set bits and the
// cursor is not moved by a repeated READ_ON or WRITE_ON.
void setAdd(BvSelectFdSet *set, int fd)
{
    if (inSet(*set, fd)) {
        return;
    }
    set->bits[fd / 32] |= 1u << (fd % 32);
    set->count++;
    if (fd > set->highest) {
        set->highest = fd;
    }
    if (fd < set->lowest) {
        set->lowest = fd;
    }
    set->cursor = fd;
    set->repeat = 1;
}

// The bounds are searched again only when an end of the set goes. Taking 70 out of {3, 40, 70}
// looks down from 69 and makes 40 the highest; taking out 40 leaves both bounds alone. Emptying
// the set brings back the bounds that setZero gives.
void setRemove(BvSelectFdSet *set, int fd)
{
    if (!inSet(*set, fd)) {
        return;
    }
    set->bits[fd / 32] &= ~(1u << (fd % 32));
    set->count--;
    const bool wasHighest = fd == set->highest;
    const bool wasLowest = fd == set->lowest;
    if (wasHighest) {
        const int h = fd > 0 ? memberDownFrom(set->bits, fd - 1) : -1;
        set->highest = h >= 0 ? h : 0;
    }
    if (wasLowest) {
        const int l = fd + 1 < BV_SELECT_MAX_FD ? memberFrom(set->bits, fd + 1) : -1;
        set->lowest = l >= 0 ? l : BV_SELECT_MAX_FD;
    }
    if (wasHighest || wasLowest) {
        // For an emptied set this is BV_SELECT_MAX_FD, which validFd rejects, so nextReady then
        // searches without a cursor.
        set->cursor = set->lowest;
    }
}

// Lowest ready descriptor in the words [from, to], or -1.
int readyInWords(const uint32_t *ready, int from, int to)
{
    // An empty range simply finds nothing, such as to = -1 when the cursor lies in word 0, or a
    // start of kWords when the set has no members.
    for (int w = from < 0 ? 0 : from; w <= to && w < kWords; w++) {
        if (ready[w] != 0) {
            return w * 32 + __builtin_ctz(ready[w]);
        }
    }
    return -1;
}

// Fair order: round-robin from the descriptor served last, letting the same
// descriptor come first at most three waits in a row.
int nextReady(BvSelectFdSet *set, uint32_t *ready)
{
    const int c = set->cursor;
    const int cw = validFd(c) ? c / 32 : -1;
    int d = -1;
    if (cw >= 0 && ready[cw] != 0) {
        // The cursor's word is taken first, but only if its lowest ready bit is at or above the
        // cursor. With the cursor at 40 and 35 and 70 ready, 35 is passed over, the words above
        // give 70, and the next call comes round to 35.
        const int lowestInWord = cw * 32 + __builtin_ctz(ready[cw]);
        if (lowestInWord == c) {
            if (set->repeat++ <= 2) {
                d = lowestInWord;
            }
        } else if (lowestInWord > c) {
            d = lowestInWord;
        }
    }
    if (d < 0) {
        const int hw = set->highest / 32;
        const int lw = set->lowest / 32;
        if (cw >= 0) {
            d = readyInWords(ready, cw + 1, hw);
            if (d < 0) {
                d = readyInWords(ready, lw, cw - 1);
            }
            if (d < 0) {
                // Last resort after the other words: this reaches ready bits below the cursor in
                // its own word, and the cursor itself when its repeats are used up and nothing
                // else is ready.
                d = readyInWords(ready, cw, cw);
            }
        } else {
            d = readyInWords(ready, lw, hw);
        }
    }
    if (d < 0) {
        set->repeat = 0;
        return -1;
    }
    // A handler that removes the highest member lowers this bound while the ready bits are still
    // those of the wait. Ending the scan leaves the remaining bits to the next select(), which
    // reports descriptors that are still ready again.
    if (d > set->highest) {
        return -1;
    }
    // Each call uses up one ready bit, which is what ends the callers' loops.
    ready[d / 32] &= ~(1u << (d % 32));
    if (d != c) {
        set->repeat = 0;
    }
    set->cursor = d;
    return d;
}

void dumpReady(const char *name, const uint32_t *ready, int highest)
{
    char line[1024];
    int len = snprintf(line, sizeof(line), " fd_set %s mx(%d): ", name, highest);
    // The margin of 16 bytes leaves room for one more number and its blank, so snprintf does not
    // cut an entry short.
    for (int fd = 0; fd <= highest && fd < BV_SELECT_MAX_FD && len < static_cast<int>(sizeof(line)) - 16;
         fd++) {
        if (ready[fd / 32] & (1u << (fd % 32))) {
            len += snprintf(line + len, sizeof(line) - len, "%d ", fd);
        }
    }
    BV_TRACE(ZO_PRINTER_INFO, "%s\n", line);
}

// ---- epoll interest ----

void epollApply(BvSelectChannel *ch, bool adding)
{
    BvSelect *sel = ch->select;
    if (sel == nullptr || !sel->epollMode) {
        return;
    }
    epoll_event ev{};
    // EPOLL_CTL_MOD replaces the whole mask held by the kernel, so callers change epollInterest
    // first and the complete value is sent. In select mode the early return leaves the sets to do
    // the work.
    ev.events = ch->epollInterest;
    ev.data.fd = ch->fd;
    if (epoll_ctl(sel->epollFd, EPOLL_CTL_MOD, ch->fd, &ev) != 0) {
        if (adding) {
            BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll_set_fd_event failed: %s\n", strerror(errno));
        } else {
            BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll_clear_fd_event failed: %s\n", strerror(errno));
        }
    }
}

// A failure is only traced, so unbinding goes on even if the owner has already closed the
// descriptor and epoll_ctl rejects it.
void epollDelete(BvSelect *sel, int fd)
{
    if (sel == nullptr || !sel->epollMode) {
        return;
    }
    epoll_event ev{};
    if (epoll_ctl(sel->epollFd, EPOLL_CTL_DEL, fd, &ev) != 0) {
        BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll_delete_fd failed: %s\n", strerror(errno));
    }
}

// Stops reading in both records, the read set and the epoll mask; write interest stays as it was.
// The channel must still be bound, since its select pointer is followed.
void readOff(BvSelectChannel *ch)
{
    setRemove(&ch->select->readSet, ch->fd);
    ch->epollInterest &= ~static_cast<uint32_t>(EPOLLIN);
    epollApply(ch, false);
}

// Exceptional condition, or destruction of the select object: the owner
// hears of it through its error handler; a channel the handler left bound
// is destroyed.
void errorTreatment(BvSelectChannel *ch, int reason)
{
    const int fd = ch->fd;
    // Taken before the handler runs, because the handler may free ch. The test afterwards compares
    // the pointer and the generation without reading through ch. The reason passed on is 0 from
    // bvSelectDestruct and 1 from the dispatch functions.
    const uint32_t generation = channelGeneration[fd];
    BV_TRACE(ZO_PRINTER_DEBUG, "IO error on channel %d\n", fd);
    readOff(ch);
    ch->errorFunc(ch->opaque, fd, reason);
    if (channelTable[fd] == ch && channelGeneration[fd] == generation) {
        bvSelectChannelDestruct(ch);
    }
}

// Tells whether the channel is the one now bound to its descriptor. It reads ch->fd, so a non-null
// pointer must refer to a channel that still exists.
bool validChannel(const BvSelectChannel *ch)
{
    return ch != nullptr && validFd(ch->fd) && channelTable[ch->fd] == ch;
}

// ---- dispatch ----

void dispatchEpoll(const epoll_event *events, int n)
{
    constexpr uint32_t known = EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP;
    for (int i = n - 1; i >= 0; i--) {
        const int fd = events[i].data.fd;
        const uint32_t bits = events[i].events;
        if (bits & EPOLLIN) {
            BvSelectChannel *ch = channelOf(fd);
            if (ch == nullptr) {
                BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll read fd %d has no control block\n", fd);
                // Skips the write and error parts as well, since they would look up the same
                // missing channel.
                continue;
            }
            // Reading may have been turned off by an earlier handler of
            // this same wait.
            if (ch->epollInterest & EPOLLIN) {
                ch->inputFunc(ch->opaque, fd);
            }
        }
        if (bits & EPOLLOUT) {
            // Looked up afresh, because the input handler called just above may have destroyed the
            // channel.
            BvSelectChannel *ch = channelOf(fd);
            if (ch == nullptr) {
                BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll write fd %d has no control block\n", fd);
            } else if (ch->writeReadyFunc != nullptr && (ch->epollInterest & EPOLLOUT)) {
                ch->writeReadyFunc(ch->opaque, fd);
            }
        }
        // The kernel reports hang-up and error whatever the interest, so a
        // descriptor whose reading is off would come back from every wait:
        // the owner must hear of it. With reading on, its input handler's
        // read meets the end or the error; with output pending, its write
        // handler's write does; with neither, the error handler runs and the
        // channel goes.
        if ((bits & (EPOLLERR | EPOLLHUP)) && !(bits & (EPOLLIN | EPOLLOUT))) {
            BvSelectChannel *ch = channelOf(fd);
            if (ch != nullptr) {
                if (ch->epollInterest & EPOLLIN) {
                    ch->inputFunc(ch->opaque, fd);
                } else if ((ch->epollInterest & EPOLLOUT) && ch->writeReadyFunc != nullptr) {
                    ch->writeReadyFunc(ch->opaque, fd);
                } else {
                    errorTreatment(ch, 1);
                }
            }
        }
        if (bits & ~known) {
            BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll_wait unhandled events: 0x%x\n", bits & ~known);
        }
    }
}

int popcount(const uint32_t *bits)
{
    int n = 0;
    for (int w = 0; w < kWords; w++) {
        n += __builtin_popcount(bits[w]);
    }
    return n;
}

// Returns 0 when the pass counts, else the loop's result. Every read or
// write descriptor the wait reported counts as served, also when an earlier
// handler of this dispatch destroyed its channel or turned its interest off
// (it is then skipped, or left for the next wait), so that a difference from
// select()'s count means an exceptional condition.
int dispatchSelect(BvSelect *sel, uint32_t *rd, uint32_t *wr, uint32_t *ex, int selected)
{
    // Counted before any handler runs, since nextReady clears the bits as it goes. select()
    // returns the bits set in all three sets: with 4 readable and 4 and 7 writable it returns 3,
    // which matches; an exceptional condition on 9 makes it 4 against 3 served.
    const int served = popcount(rd) + (wr != nullptr ? popcount(wr) : 0);
    if (wr != nullptr) {
        for (int fd; (fd = nextReady(&sel->writeSet, wr)) >= 0;) {
            BvSelectChannel *ch = channelOf(fd);
            if (ch == nullptr) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvSelectLoop(1) fd %d has no control block\n", fd);
            } else if (ch->writeReadyFunc != nullptr && inSet(sel->writeSet, fd)) {
                ch->writeReadyFunc(ch->opaque, fd);
            }
        }
    }
    for (int fd; (fd = nextReady(&sel->readSet, rd)) >= 0;) {
        BvSelectChannel *ch = channelOf(fd);
        if (ch == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvSelectLoop(2)fd %d has no control block\n", fd);
            // A member without a channel would come back from every select() with nobody to read
            // it. If destroying the channel has already taken it out, this does nothing.
            setRemove(&sel->readSet, fd);
        } else if (inSet(sel->readSet, fd)) {
            ch->inputFunc(ch->opaque, fd);
        }
    }
    if (served == selected) {
        return 0;
    }
    const int fd = nextReady(&sel->readSet, ex);
    if (fd >= 0) {
        BvSelectChannel *ch = channelOf(fd);
        if (ch == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvSelectLoop channel already gone %d\n", fd);
        } else {
            errorTreatment(ch, 1);
            if (channelOf(fd) != nullptr) {
                const int err = errno;
                BV_TRACE(ZO_PRINTER_ERROR,
                         "bvSelectLoop: Error handler failed to destruct channel fd:%d, errno:%d - %s\n",
                         fd, err, strerror(err));
            }
        }
        // One exceptional descriptor ends the loop even if passes remain. Others are reported by
        // the next call's select() while their condition lasts.
        return BV_SELECT_PASSES_DONE;
    }
    const int maxfd = sel->readSet.highest > sel->writeSet.highest ? sel->readSet.highest
                                                                   : sel->writeSet.highest;
    BV_TRACE(ZO_PRINTER_ERROR, "bvSelectLoop error, count(%d) != selresult(%d) wmp(%x) maxfd(%d)\n",
             served, selected, static_cast<unsigned>(wr != nullptr), maxfd);
    if (wr != nullptr) {
        dumpReady("writefds", wr, sel->writeSet.highest);
    }
    dumpReady("readfds", rd, sel->readSet.highest);
    return BV_SELECT_COUNT_ERROR;
}

// Parses "major.minor.patch..." into a comparable triple.
void parseRelease(const char *text, long part[3])
{
    part[0] = part[1] = part[2] = 0;
    const char *p = text;
    for (int i = 0; i < 3 && p != nullptr && *p >= '0' && *p <= '9'; i++) {
        char *end = nullptr;
        part[i] = strtol(p, &end, 10);
        // Only a dot leads on to the next part, and missing parts stay 0: "5.15-rc1" gives 5, 15,
        // 0.
        p = (end != nullptr && *end == '.') ? end + 1 : nullptr;
    }
}

} // namespace

// Read only in bvSelectConstruct, so objects that already exist keep the mode they were built
// with.
void bvSelectForceMode(BvSelectMode mode)
{
    forcedMode = mode;
}

// The release must be strictly newer than the reference: "2.5.66" itself gives 0, while "2.6" is
// read as 2, 6, 0 and gives 1. Text not starting with a digit gives 0.
int bvSelectKernelHasEpoll(const char *release)
{
    if (release == nullptr || release[0] < '0' || release[0] > '9') {
        return 0;
    }
    // Compared as numbers, so that "10.0" counts as newer than "2.5.66".
    long v[3];
    parseRelease(release, v);
    const long ref[3] = {2, 5, 66};
    for (int i = 0; i < 3; i++) {
        if (v[i] != ref[i]) {
            return v[i] > ref[i] ? 1 : 0;
        }
    }
    return 0;
}

BvSelect *bvSelectConstruct(void)
{
    if (!tableChecked) {
        tableChecked = true;
        memset(channelTable, 0, sizeof(channelTable));
        rlimit lim{};
        // The limit is only reported here, not raised.
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < BV_SELECT_MAX_FD) {
            BV_TRACE(ZO_PRINTER_WARN, "bvSelect init: adjust ulimit -n from %d to %d\n",
                     static_cast<int>(lim.rlim_cur), BV_SELECT_MAX_FD);
        }
    }
    auto *sel = static_cast<BvSelect *>(bvCalloc(1, sizeof(BvSelect)));
    if (sel == nullptr) {
        return nullptr;
    }
    setZero(&sel->readSet);
    setZero(&sel->writeSet);
    // bvCalloc leaves 0, which is a valid descriptor number that bvSelectDestruct would close; -1
    // marks that there is no epoll instance.
    sel->epollFd = -1;

    int mode = forcedMode.load();
    if (mode == BV_SELECT_MODE_KERNEL) {
        utsname names{};
        mode = (uname(&names) == 0 && bvSelectKernelHasEpoll(names.release)) ? BV_SELECT_MODE_EPOLL
                                                                             : BV_SELECT_MODE_SELECT;
    }
    if (mode == BV_SELECT_MODE_EPOLL) {
        sel->epollFd = epoll_create1(EPOLL_CLOEXEC);
        // There is no fallback to select() here: the caller gets null.
        if (sel->epollFd < 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "EPOLL: epoll_create failed: %s\n", strerror(errno));
            bvFree(sel);
            return nullptr;
        }
        sel->epollMode = 1;
    }
    return sel;
}

// Each channel of this object is ended through its error handler with reason 0. That has to come
// before the close and the free, because unbinding a channel still uses the object's sets and its
// epoll descriptor.
void bvSelectDestruct(BvSelect *select)
{
    if (select == nullptr) {
        return;
    }
    for (int fd = 0; fd < BV_SELECT_MAX_FD; fd++) {
        BvSelectChannel *ch = channelTable[fd];
        if (ch != nullptr && ch->select == select) {
            errorTreatment(ch, 0);
        }
    }
    if (select->epollFd >= 0) {
        close(select->epollFd);
    }
    bvFree(select);
}

// Binds a descriptor with reading on and writing off. The range is tested before the table is
// indexed. The traced err is 1 for a descriptor out of range, 2 for one already bound by any
// select object, 3 for a missing input handler, error handler or select object, and 4 for failed
// allocation. The write handler may be null.
BvSelectChannel *bvSelectChannelConstruct(BvSelect *select, int fd, BvSelectInputFunc inputFunc,
                                          BvSelectWriteReadyFunc writeReadyFunc,
                                          BvSelectErrorFunc errorFunc, void *opaque)
{
    int err = 0;
    if (!validFd(fd)) {
        if (fd >= BV_SELECT_MAX_FD) {
            BV_TRACE(ZO_PRINTER_ERROR, "File handle too large %d > %d\n", fd, BV_SELECT_MAX_FD - 1);
        }
        err = 1;
    } else if (channelTable[fd] != nullptr) {
        err = 2;
    } else if (inputFunc == nullptr || errorFunc == nullptr || select == nullptr) {
        err = 3;
    }
    BvSelectChannel *ch = nullptr;
    if (err == 0) {
        ch = static_cast<BvSelectChannel *>(bvCalloc(1, sizeof(BvSelectChannel)));
        if (ch == nullptr) {
            err = 4;
        }
    }
    if (err != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannot bind handle to input channel %d, err(%d)\n", fd, err);
        return nullptr;
    }
    ch->fd = fd;
    ch->opaque = opaque;
    ch->select = select;
    ch->inputFunc = inputFunc;
    ch->errorFunc = errorFunc;
    ch->writeReadyFunc = writeReadyFunc;
    ch->epollInterest = EPOLLIN;
    channelTable[fd] = ch;
    // Counts the bindings of this descriptor, so errorTreatment can notice that its handler
    // destroyed the channel and bound a new one.
    channelGeneration[fd]++;
    setAdd(&select->readSet, fd);
    if (select->epollMode) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        // A failure is only traced; the channel stays bound and is returned.
        if (epoll_ctl(select->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            BV_TRACE(ZO_PRINTER_INFO, "EPOLL: epoll_add_fd failed: %s\n", strerror(errno));
        }
    }
    return ch;
}

// Returns 0 only for a channel that is not bound. An unknown op, or WRITE_ON without a write
// handler, changes nothing and still returns 1.
int bvSelectChannelConfig(BvSelectChannel *channel, int op, void *)
{
    if (!validChannel(channel)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Invalid channel ptr %p\n", static_cast<void *>(channel));
        return 0;
    }
    BvSelect *sel = channel->select;
    switch (op) {
    case BV_SELECT_READ_ON:
        setAdd(&sel->readSet, channel->fd);
        channel->epollInterest |= EPOLLIN;
        epollApply(channel, true);
        break;
    case BV_SELECT_READ_OFF:
        readOff(channel);
        break;
    case BV_SELECT_WRITE_ON:
        // A writable descriptor with no handler to use it would end every wait at once, so write
        // interest is not turned on.
        if (channel->writeReadyFunc == nullptr) {
            BV_TRACE(ZO_PRINTER_DEBUG, "Acating async write, but no write handler is registered\n");
            break;
        }
        setAdd(&sel->writeSet, channel->fd);
        channel->epollInterest |= EPOLLOUT;
        epollApply(channel, true);
        break;
    case BV_SELECT_WRITE_OFF:
        setRemove(&sel->writeSet, channel->fd);
        channel->epollInterest &= ~static_cast<uint32_t>(EPOLLOUT);
        epollApply(channel, false);
        break;
    default:
        break;
    }
    return 1;
}

// Unbinds and frees the channel but does not close the descriptor, which stays with the owner.
// Handlers may call it during dispatch, even on their own channel.
int bvSelectChannelDestruct(BvSelectChannel *channel)
{
    if (!validChannel(channel)) {
        BV_TRACE(ZO_PRINTER_ERROR, "cannot disconnect handle %d from async_select\n",
                 channel != nullptr ? channel->fd : -1);
        return 0;
    }
    const int fd = channel->fd;
    BvSelect *sel = channel->select;
    setRemove(&sel->readSet, fd);
    setRemove(&sel->writeSet, fd);
    epollDelete(sel, fd);
    channel->fd = -1;
    channel->select = nullptr;
    // From here on channelOf gives null for this descriptor, which is how events still pending in
    // the current dispatch are skipped.
    channelTable[fd] = nullptr;
    bvFree(channel);
    return 1;
}

// Hands back the previous handler so that the caller can restore it. The new one must not be null,
// because dispatch calls it without a test.
BvSelectInputFunc bvSelectSetChannelReadFunc(BvSelectChannel *channel, BvSelectInputFunc inputFunc)
{
    if (channel == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Cannnot reprogram channel\n");
        return nullptr;
    }
    BvSelectInputFunc old = channel->inputFunc;
    channel->inputFunc = inputFunc;
    return old;
}

// The new pointer is what handlers receive from their next call on; the old one is neither freed
// nor returned.
int bvSelectOverwriteUserContext(BvSelectChannel *channel, void *opaque)
{
    channel->opaque = opaque;
    return 0;
}

int bvSelectOverwriteInputHandlerFunc(BvSelectChannel *channel, BvSelectInputFunc inputFunc)
{
    channel->inputFunc = inputFunc;
    return 0;
}

// Null is allowed here, unlike for the input and error handlers: both dispatch paths test this one
// before calling it.
int bvSelectOverwriteWriteReadyHandlerFunc(BvSelectChannel *channel,
                                           BvSelectWriteReadyFunc writeReadyFunc)
{
    channel->writeReadyFunc = writeReadyFunc;
    return 0;
}

// Must not be null, since errorTreatment calls it without a test.
int bvSelectOverwriteSelectErrorHandlerFunc(BvSelectChannel *channel, BvSelectErrorFunc errorFunc)
{
    channel->errorFunc = errorFunc;
    return 0;
}

BvSelectChannel *bvSelectChannelOfFd(int fd)
{
    return channelOf(fd);
}

// Runs up to the given number of passes, each one wait with its dispatch. The timeout applies to
// each wait and not to the whole call: three passes of 2 seconds can take nearly 6. A wait that
// finds nothing ends the loop with BV_SELECT_TIMEOUT, whatever passes remain.
int bvSelectLoop(BvSelect *select, uint32_t seconds, uint32_t microseconds, BvQuitMask *quit,
                 uint32_t passes)
{
    // Cleared on entry, so only a request made during this call counts, for example one made by a
    // handler.
    quit->store(0, std::memory_order_relaxed);
    if (passes == 0) {
        return BV_SELECT_PASSES_DONE;
    }
    uint32_t rd[kWords];
    uint32_t wr[kWords];
    uint32_t ex[kWords];
    for (;;) {
        bool counted = true;
        if (select->epollMode) {
            epoll_event events[kEpollEvents];
            // Whole milliseconds, rounded down: 2 seconds and 500999 microseconds give 2500.
            long ms = static_cast<long>(seconds) * 1000 + microseconds / 1000;
            // A remainder below a millisecond would make every wait return
            // at once until the timer is due.
            if (ms == 0 && microseconds != 0) {
                ms = 1;
            }
            // epoll_wait takes an int, and a larger value could turn negative in the cast, which
            // would mean waiting without limit.
            if (ms > 0x7FFFFFFF) {
                ms = 0x7FFFFFFF;
            }
            const int n = epoll_wait(select->epollFd, events, kEpollEvents, static_cast<int>(ms));
            if (n == 0) {
                return BV_SELECT_TIMEOUT;
            }
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) {
                    // An interrupted wait does not use up a pass and starts again with the full
                    // timeout, after the quit mask has been looked at. Other errors do use one up,
                    // so a wait that keeps failing still ends the loop.
                    counted = false;
                } else {
                    BV_TRACE(ZO_PRINTER_ERROR, "epoll_wait(%d) failed [errno=%d, %s]\n",
                             select->epollFd, err, strerror(err));
                }
            } else {
                dispatchEpoll(events, n);
            }
        } else {
            // Only the words up to the highest member are copied. The rest must be zeroed, because
            // popcount reads all kWords words and leftovers would spoil the comparison with
            // select()'s count. Exceptional conditions are watched for the read descriptors only.
            const int words = select->readSet.highest / 32 + 1;
            memcpy(rd, select->readSet.bits, sizeof(uint32_t) * words);
            memcpy(ex, select->readSet.bits, sizeof(uint32_t) * words);
            memset(rd + words, 0, sizeof(uint32_t) * (kWords - words));
            memset(ex + words, 0, sizeof(uint32_t) * (kWords - words));
            const bool writing = select->writeSet.count > 0;
            int nfds = select->readSet.highest + 1;
            if (writing) {
                memcpy(wr, select->writeSet.bits, sizeof(wr));
                if (select->writeSet.highest + 1 > nfds) {
                    nfds = select->writeSet.highest + 1;
                }
            }
            // Built anew for each wait, as Linux select() overwrites it with the time left.
            timeval tv{static_cast<time_t>(seconds), static_cast<suseconds_t>(microseconds)};
            // The bitmaps have the kernel's layout for descriptors up to
            // BV_SELECT_MAX_FD, beyond the library's fd_set size.
            const int n = ::select(nfds, reinterpret_cast<fd_set *>(rd),
                                   writing ? reinterpret_cast<fd_set *>(wr) : nullptr,
                                   reinterpret_cast<fd_set *>(ex), &tv);
            if (n == 0) {
                return BV_SELECT_TIMEOUT;
            }
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) {
                    counted = false;
                } else {
                    BV_TRACE(ZO_PRINTER_ERROR, "select(%d) failed [errno=%d, %s]\n", nfds, err,
                             strerror(err));
                }
            } else {
                const int r = dispatchSelect(select, rd, writing ? wr : nullptr, ex, n);
                if (r != 0) {
                    return r;
                }
            }
        }
        if (counted) {
            passes--;
        }
        // Tested after dispatch and before the pass count, so a quit requested in the last pass is
        // reported as BV_SELECT_QUIT. Setting the mask does not by itself wake a wait in progress.
        if (quit->load(std::memory_order_relaxed) != 0) {
            return BV_SELECT_QUIT;
        }
        if (passes == 0) {
            return BV_SELECT_PASSES_DONE;
        }
    }
}
