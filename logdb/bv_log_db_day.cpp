/*
 * Serves one day directory of stored records: it settles how many records may be read and turns a
 * record number into pointers to that record's fields. A fetch runs through getLog, which checks
 * the number against the cached count, copies the record's words, and then follows their offsets
 * into mapped segments and into two whole-file windows for combo strings and comments. Files and
 * windows are opened on first use under their own mutexes, and an atomic flag set last lets later
 * callers skip the lock. The numLogs file keeps the count twice; a writer's opening and a reader's
 * look at a past day compare it with the record files. Updates fetch a record first and then
 * change single words of it in place. Segments stay held in the caller's BvLogDbSegRefs, so
 * pointers into them end when it is released.
 */
#include "logdb/bv_log_db_file_end.h"
#include "logdb/bv_log_db_day.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/base/hash32.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_counted_string.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_path.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_var_data.h"

#define DAY_TRACE(level, ...) ZO_TRACE(logDbLinkSupport_level, level, __VA_ARGS__)

// Longest time in milliseconds that one NumLogsLock waits for the file lock. It is read when a
// wait starts, so a change applies from the next wait on; 0 makes the wait end without another
// try.
std::atomic<int> logDbNumLogsLockWaitMs{1000};
// Counts the waits begun, whether or not the lock was got in the end.
std::atomic<uint32_t> logDbNumLogsLockWaits{0};

namespace
{

// Null stands for the built-in source: today() then asks zoDayGetTodayGm().
std::atomic<BvLogDbTodayFn> todayFn{nullptr};
// Null likewise makes fileSize() use zoFileSize().
std::atomic<BvLogDbFileSizeFn> fileSizeFn{nullptr};

int fileSize(int fd, uint32_t *size)
{
    // The pointer is loaded once and then tested and called from the local copy, so a concurrent
    // reset to null can't fall between the test and the call.
    BvLogDbFileSizeFn fn = fileSizeFn.load(std::memory_order_relaxed);
    return fn != nullptr ? fn(fd, size) : zoFileSize(fd, size);
}

// Combo strings of a busy day run to the hundreds of thousands; the table's
// default byte-XOR hash would chain them.
uint32_t comboHashFunc(const void *key, uint32_t keyLength)
{
    return zoHash32(key, keyLength);
}

// Its answer decides in bvLogDbDayGetNumLogs whether a day is past, and so recounted and repaired,
// or still the current one.
ZoDayId today()
{
    BvLogDbTodayFn fn = todayFn.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : zoDayGetTodayGm();
}

// Descriptor 0 means "not open" throughout the day object, which is also what the zeroed
// allocation gives. Setting it back to 0 lets a later open or a second close see the true state.
void closeFd(int &fd)
{
    zoLogDbDayCloseFile(fd);
    fd = 0;
}

// Succeeds only when all n bytes were read: the end of the file is a failure just like an error.
// pread leaves the descriptor's position alone, so threads sharing one descriptor don't disturb
// each other.
int preadAll(int fd, void *buf, size_t n, uint64_t offset)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return 0;
}

// Both copies of the count. A numLogs file still being written (shorter than
// the copies) is waited for a short while.
int readCounts(int fd, uint32_t counts[2])
{
    uint8_t buf[8];
    struct timeval start;
    zoGetTimeOfDay(&start);
    for (;;) {
        const ssize_t r = pread(fd, buf, sizeof buf, ZO_LOGDB_DAY_FILE_HEADER_LEN);
        if (r == static_cast<ssize_t>(sizeof buf)) {
            counts[0] = bvLogLoad32(buf);
            counts[1] = bvLogLoad32(buf + 4);
            return 0;
        }
        // A short read or an interrupted one goes round again after the sleep; other errors end
        // the wait at once. The time is tested after a read, so at least one attempt is made
        // however short the limit.
        if ((r < 0 && errno != EINTR) ||
            zoGetElapsedUsecs(&start) >= BV_LOG_DB_NUM_LOGS_WAIT_USECS) {
            return -1;
        }
        zoSleep(1);
    }
}

// A failure may leave the first part of the data in the file. A write of 0 bytes counts as a
// failure, since repeating it could loop without end.
int pwriteAll(int fd, const void *data, size_t n, uint64_t offset)
{
    auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

// Used when opening a file reported a bad version. dirExists is cleared on success alone, so after
// a failed attempt the day still counts as present.
void quarantine(BvLogDbDay *day)
{
    char moved[ZO_LOGDB_PATH_LEN + 32];
    if (zoLogDbDayQuarantine(day->path, moved, sizeof moved) == 0) {
        day->dirExists = 0;
    }
}

// Read-only views of a few day files at once, for the check of the records
// at the end of a day: each file opened once, its size taken once.
class DayFileProbe {
public:
    // Keeps the pointer and not a copy, so the directory string has to outlive the probe.
    explicit DayFileProbe(const char *dayDir) : dir_(dayDir) {}
    ~DayFileProbe()
    {
        for (Slot &s : slots_) {
            if (s.fd >= 0) {
                close(s.fd);
            }
        }
    }
    DayFileProbe(const DayFileProbe &) = delete;
    DayFileProbe &operator=(const DayFileProbe &) = delete;

    // Size of "<name>.<number>" (number < 0: "<name>"); a missing file has
    // size 0. False when the file can't be looked at.
    bool size(const char *name, int number, uint64_t *out)
    {
        const Slot *s = find(name, number);
        if (s == nullptr) {
            return false;
        }
        *out = s->size;
        return true;
    }
    // True when all n bytes at offset were read.
    bool read(const char *name, int number, uint64_t offset, void *buf, size_t n)
    {
        const Slot *s = find(name, number);
        // A missing file has a slot with fd -1 and is refused here. The range is tested against
        // the size taken at opening, so bytes appended since then don't count.
        return s != nullptr && s->fd >= 0 && offset + n <= s->size && preadAll(s->fd, buf, n, offset) == 0;
    }

private:
    // One remembered file. used is set last, after the open and the size have been settled, so a
    // lookup that failed is tried afresh next time; a file that doesn't exist is remembered with
    // size 0.
    struct Slot {
        char path[ZO_LOGDB_PATH_LEN] = {};
        int fd = -1;
        uint64_t size = 0;
        bool used = false;
    };
    // Returns the slot for a path, opening the file on first use, or null when it can't be looked
    // at. The pointer holds until the slot is taken again, so the callers use it before the next
    // lookup.
    const Slot *find(const char *name, int number)
    {
        char path[ZO_LOGDB_PATH_LEN];
        const int made = number < 0 ? zoLogDbDayFilePath(dir_, name, path, sizeof path)
                                    : zoLogDbDayNumberedFilePath(dir_, name, static_cast<uint32_t>(number), path,
                                                                 sizeof path);
        if (made != 0) {
            return nullptr;
        }
        for (const Slot &s : slots_) {
            if (s.used && strcmp(s.path, path) == 0) {
                return &s;
            }
        }
        Slot &s = slots_[next_];
        // Slots are reused in turn, not by last use: after eight different paths, a ninth closes
        // the file of the first.
        next_ = (next_ + 1) % std::size(slots_);
        if (s.fd >= 0) {
            close(s.fd);
        }
        // Back to fd -1 before the open, so that if the new open fails the destructor doesn't
        // close the old descriptor number a second time.
        s = Slot{};
        memcpy(s.path, path, sizeof path);
        s.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (s.fd < 0) {
            // ENOENT is an answer, a file of size 0. Any other error, such as a refused
            // permission, says nothing about the contents and must not lead to records being
            // dropped.
            if (errno != ENOENT) {
                return nullptr;
            }
        } else {
            struct stat st;
            if (fstat(s.fd, &st) != 0) {
                close(s.fd);
                s.fd = -1;
                return nullptr;
            }
            s.size = static_cast<uint64_t>(st.st_size);
        }
        s.used = true;
        return &s;
    }
    const char *dir_;
    Slot slots_[8];
    size_t next_ = 0;
};

// whole keeps a record, missing means a file was looked at and is too short, and unknown means it
// could not be looked at. countBackedRecords drops records on missing alone.
enum class Backing { whole, missing, unknown };

// Whether everything a stored record refers to lies inside its files: the
// combo strings, the comment, the var block, the IPv6 addresses and the
// de-dup entry. A record whose own fields are out of range is not judged
// here (its fetch reports it).
Backing recordBacking(DayFileProbe &probe, uint32_t recordId)
{
    uint8_t raw[BV_LOG_DB_RECORD_LEN];
    // The record lies within the counted part of the logs files, so a failed read here is no proof
    // of a cut and gives unknown.
    if (!probe.read("logs", static_cast<int>(zoLogDbRecordFileNum(recordId)), zoLogDbRecordFileOffset(recordId), raw,
                    sizeof raw)) {
        return Backing::unknown;
    }
    BvLogDbRecord rec{};
    bvLogDbRecordRead(raw, &rec);
    const auto *core = reinterpret_cast<const BvLogCoreData *>(rec.coreData);
    // end is exclusive: data ending exactly at the file's size is inside. It is 64 bits wide
    // because a 32-bit offset plus a length could wrap.
    auto inside = [&](const char *name, int number, uint64_t end, Backing *verdict) {
        uint64_t size = 0;
        if (!probe.size(name, number, &size)) {
            *verdict = Backing::unknown;
            return false;
        }
        if (size < end) {
            *verdict = Backing::missing;
            return false;
        }
        return true;
    };
    // A string is whole when its NUL is in the file. The longest string
    // stored is 0xFFFF characters: a longer run is damage, not a cut, and
    // is left to the fetch.
    auto stringInside = [&](const char *name, uint64_t off, Backing *verdict) {
        uint64_t size = 0;
        if (!probe.size(name, -1, &size)) {
            *verdict = Backing::unknown;
            return false;
        }
        // 0x10000 covers 0xFFFF characters and the NUL. With off 100 and a file of 70000 bytes the
        // search stops at 65636 and finding no NUL still returns true; with a file of 60000 bytes
        // the same search runs to the end of the file and gives missing.
        const uint64_t stop = off + 0x10000;
        const bool capped = size > stop;
        if (capped) {
            size = stop;
        }
        uint8_t chunk[512];
        // An offset at or past the end skips the loop, and as such a file isn't capped either, the
        // verdict is missing. A missing file, with size 0, goes the same way.
        while (off < size) {
            const size_t n = size - off < sizeof chunk ? static_cast<size_t>(size - off) : sizeof chunk;
            if (!probe.read(name, -1, off, chunk, n)) {
                *verdict = Backing::unknown;
                return false;
            }
            if (memchr(chunk, 0, n) != nullptr) {
                return true;
            }
            off += n;
        }
        if (capped) {
            return true;
        }
        *verdict = Backing::missing;
        return false;
    };
    Backing verdict = Backing::whole;
    const uint32_t combos[5] = {rec.userComboOffset, rec.srcZoneComboOffset, rec.dstZoneComboOffset,
                                rec.srcIfComboOffset, rec.dstIfComboOffset};
    for (uint32_t off : combos) {
        // Offset 0 means the record has no such string; getLog answers an empty string for it
        // without touching the file.
        if (off != 0 && !stringInside("comboStrings", off, &verdict)) {
            return verdict;
        }
    }
    if (rec.commentOffset != 0 && !stringInside("comments", rec.commentOffset, &verdict)) {
        return verdict;
    }
    uint32_t words[4] = {bvLogCore32(core, BV_LOG_OFF_SRC_ADDR), bvLogCore32(core, BV_LOG_OFF_DST_ADDR), 0, 0};
    uint32_t len = bvLogDbRecordVarLen(&rec);
    // A packet section at offset 0 of the block makes the packet header decide the block's length.
    // getLog applies the same rule, and the two must stay alike or good records would be dropped
    // here.
    const bool packetFirst = rec.packetOffset == 0 && bvLogCoreGet(core, BV_LOG_HAS_PACKET_DATA);
    if ((len != 0 || packetFirst) && rec.varDataFileNum <= ZO_LOGDB_MAX_FILE_NUM) {
        const int varNum = rec.varDataFileNum;
        if (packetFirst) {
            uint8_t word[4];
            // The length word itself must be in the file before it can be read and used.
            if (!inside("varData", varNum, static_cast<uint64_t>(rec.varOffset) + sizeof word, &verdict)) {
                return verdict;
            }
            if (!probe.read("varData", varNum, rec.varOffset, word, sizeof word)) {
                return Backing::unknown;
            }
            const uint32_t w = bvLogLoad32(word);
            // A word of 100 without the flag gives the header length plus 100. With the flag set
            // the section has the fixed reference length, and the word's other bits don't count
            // towards it.
            len = BV_LOG_PACKET_HDR_LEN + ((w & BV_LOG_PACKET_REF_FLAG) ? uint32_t{BV_LOG_PACKET_REF_LEN} : w);
        }
        if (!inside("varData", varNum, static_cast<uint64_t>(rec.varOffset) + len, &verdict)) {
            return verdict;
        }
        // The NAT section may carry two more addresses. It is read after the whole block was found
        // inside the file, and one that doesn't fit the block is passed over.
        if (rec.natOffset != ZO_LOGDB_NO_OFFSET && bvLogCoreGet(core, BV_LOG_HAS_NAT_DATA) &&
            rec.natOffset + uint32_t{BV_LOG_NAT_LEN} <= len) {
            uint8_t nat[8];
            if (!probe.read("varData", varNum, static_cast<uint64_t>(rec.varOffset) + rec.natOffset, nat, sizeof nat)) {
                return Backing::unknown;
            }
            words[2] = bvLogLoad32(nat + BV_LOG_NAT_OFF_SRC_ADDR);
            words[3] = bvLogLoad32(nat + BV_LOG_NAT_OFF_DST_ADDR);
        }
    }
    const bool hasDeDup = bvLogCoreGet(core, BV_LOG_HAS_DEDUP_DATA) != 0;
    uint64_t addrEnd = 0;
    // The low 24 bits of an IPv6 word are a byte offset into addrData: 0xFF000020 means offset 32.
    // The furthest end is enough to test, because the other addresses lie before it in the same
    // file.
    for (uint32_t w : words) {
        if (bvLogAddrIsV6(w)) {
            const uint64_t end = static_cast<uint64_t>(w & 0xFFFFFF) + BV_LOG_IPV6_LEN;
            addrEnd = end > addrEnd ? end : addrEnd;
        }
    }
    const uint32_t addrNum = hasDeDup ? 0 : rec.addrDataFileNum;
    if (addrEnd != 0 && addrNum <= ZO_LOGDB_MAX_FILE_NUM &&
        !inside("addrData", static_cast<int>(addrNum), addrEnd, &verdict)) {
        return verdict;
    }
    // The reference packs a file number into the low two bits and a multiple of 4 as the offset:
    // 0x1003 is offset 0x1000 in walkerData.3.
    if (hasDeDup && !inside("walkerData", static_cast<int>(rec.addrDataFileNum & 3),
                            static_cast<uint64_t>(rec.addrDataFileNum & ~3u) + BV_LOG_DB_DEDUP_RECORD_LEN,
                            &verdict)) {
        return verdict;
    }
    return Backing::whole;
}

// The day's record count from its logs files, less the records at the end
// whose side data never reached the disk (a crash in the middle of a
// flush). Side data goes out in record order, so the walk stops at the
// first record from the end that has all of it.
// *whole is the count of the logs files alone.
int countBackedRecords(const char *dayDir, uint32_t dayId, uint32_t *count, uint32_t *whole = nullptr)
{
    uint32_t total = 0;
    if (zoLogDbDayCalcNumLogs(dayDir, &total) != 0) {
        return -1;
    }
    DayFileProbe probe(dayDir);
    uint32_t backed = total;
    // Records are numbered from 0, so backed - 1 is the last one still counted. With 100 records
    // of which 99 and 98 lack side data and 97 has it, the walk ends with backed 98 while *whole
    // gets 100.
    while (backed > 0) {
        const Backing b = recordBacking(probe, backed - 1);
        if (b == Backing::unknown) {
            // Nothing is dropped on a guess.
            DAY_TRACE(ZO_PRINTER_ERROR, "logDb day %u: cannot check record %u against its side files\n", dayId,
                      backed - 1);
            break;
        }
        if (b == Backing::whole) {
            break;
        }
        backed--;
    }
    if (backed != total) {
        DAY_TRACE(ZO_PRINTER_WARN,
                  "logDb day %u: records %u to %u have side data missing on disk (interrupted flush), "
                  "counting %u records\n",
                  dayId, backed, total - 1, backed);
    }
    *count = backed;
    if (whole != nullptr) {
        *whole = total;
    }
    return 0;
}

// Cuts the logs files to hold exactly count records (the writer's set-up
// then appends behind the last whole record).
int cutLogsFiles(const char *dayDir, uint32_t dayId, uint32_t count)
{
    // Runs over every possible file number from the one that holds record number count, so later
    // files are reached even past a gap in the numbering.
    for (uint32_t n = zoLogDbRecordFileNum(count); n <= ZO_LOGDB_MAX_FILE_NUM; n++) {
        char path[ZO_LOGDB_PATH_LEN];
        if (zoLogDbDayNumberedFilePath(dayDir, "logs", n, path, sizeof path) != 0) {
            return -1;
        }
        struct stat st;
        // A file that can't be looked at is taken as not there and skipped.
        if (stat(path, &st) != 0) {
            continue;
        }
        // The file where the next record goes is cut at that record's offset. Files after it keep
        // their header alone and are not deleted. A file already shorter than that is left as it
        // is.
        const uint64_t keep = n == zoLogDbRecordFileNum(count) ? zoLogDbRecordFileOffset(count)
                                                                  : uint64_t{ZO_LOGDB_DAY_FILE_HEADER_LEN};
        if (static_cast<uint64_t>(st.st_size) > keep) {
            const int cut = truncate(path, static_cast<off_t>(keep));
            bvLogDbFileCutNotice();
            if (cut != 0) {
                DAY_TRACE(ZO_PRINTER_ERROR, "logDb day %u: cannot cut %s to %llu bytes\n", dayId, path,
                          static_cast<unsigned long long>(keep));
                return -1;
            }
        }
    }
    return 0;
}

// Fills comboHash with the file's strings, each with its file offset as the value. len, start and
// overlong live outside the chunk loop, so a string split between two chunks is joined. Text after
// the last NUL is not inserted.
int loadComboStrings(BvLogDbDay *day)
{
    uint32_t size = 0;
    if (fileSize(day->comboFd, &size) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoFileSize(logDbDay->comboFd) failed\n");
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayReadComboStrings(%u) failed\n", day->dayId);
        return -1;
    }
    uint8_t chunk[65536];
    char str[BV_LOG_DB_COMBO_MAX_LEN + 1];
    uint32_t len = 0;
    uint32_t start = ZO_LOGDB_DAY_FILE_HEADER_LEN;
    bool overlong = false;
    for (uint32_t pos = ZO_LOGDB_DAY_FILE_HEADER_LEN; pos < size;) {
        const uint32_t want = size - pos < sizeof chunk ? size - pos : sizeof chunk;
        if (preadAll(day->comboFd, chunk, want, pos) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoRead(\"%s/comboStrings\", 1) failed\n", day->path);
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayReadComboStrings(%u) failed\n", day->dayId);
            return -1;
        }
        for (uint32_t i = 0; i < want; i++) {
            const uint8_t c = chunk[i];
            if (c != 0) {
                // Characters beyond the limit are dropped but the run is still followed to its
                // NUL, so that the next string starts at its true offset.
                if (len < BV_LOG_DB_COMBO_MAX_LEN) {
                    str[len++] = static_cast<char>(c);
                } else {
                    overlong = true;
                }
                continue;
            }
            if (overlong) {
                // A damaged run: no record can name it whole.
                DAY_TRACE(ZO_PRINTER_WARN, "logDb %s/comboStrings: string at %u longer than %u skipped\n",
                          day->path, start, static_cast<unsigned>(BV_LOG_DB_COMBO_MAX_LEN));
            } else if (len > 0) {
                // A string that occurs twice in the file is no failure. It also lets a load that
                // broke off be repeated from the beginning, when the strings already inserted are
                // met again.
                const int rc = bbHashInsert(day->comboHash, str, len, &start, sizeof start);
                if (rc != BB_HASH_STATUS_NO_ERRORS && rc != BB_HASH_ELEMENT_ALREADY_EXISTS) {
                    // str has one byte more than the longest string, which leaves room for this
                    // NUL; the insert itself goes by length.
                    str[len] = 0;
                    DAY_TRACE(ZO_PRINTER_ERROR, "bbHashInsert(\"%s\", %u, %u, %u) failed (%s)\n",
                              str, len, start, static_cast<unsigned>(sizeof start),
                              bbHashStatusToStr(rc));
                    return -1;
                }
            }
            len = 0;
            overlong = false;
            // The next string begins right after the NUL: "ab" at offset 100 has its NUL at 102,
            // so start becomes 103.
            start = pos + i + 1;
        }
        pos += want;
    }
    return 0;
}

// Ends each pointer handed out from this chain of windows, the older ones included. The head is
// emptied first, so a second call finds nothing to free.
void windowsDestroy(std::atomic<BvLogDbDayWindow *> &head)
{
    BvLogDbDayWindow *w = head.exchange(nullptr);
    while (w != nullptr) {
        BvLogDbDayWindow *older = w->older;
        zoMmapDestruct2(w->mmap);
        bvFree(w);
        w = older;
    }
}

// A fresh whole-file view in front of the older ones (mmap lock held).
int windowRemap(std::atomic<BvLogDbDayWindow *> &head, int fd)
{
    auto *w = static_cast<BvLogDbDayWindow *>(bvCalloc(1, sizeof(BvLogDbDayWindow)));
    if (w == nullptr) {
        return -1;
    }
    w->mmap = zoMmapConstruct2(fd, ZO_MMAP_MAPPING_READ_ONLY);
    void *address = nullptr;
    size_t size = 0;
    // A failure leaves the head as it was, so the older windows go on serving the texts they hold.
    if (w->mmap == nullptr || zoMmapGet2(w->mmap, &address, &size) != 0) {
        zoMmapDestruct2(w->mmap);
        bvFree(w);
        return -1;
    }
    w->address = static_cast<const char *>(address);
    // A mapping without an address becomes an empty window of size 0, in which windowText finds
    // nothing; it is not an error.
    w->size = address != nullptr ? static_cast<uint32_t>(size) : 0;
    // Older windows stay mapped, because texts returned from them may still be in use. They are
    // freed together in windowsDestroy.
    w->older = head.load(std::memory_order_relaxed);
    // Stored last and with release order: a reader that loads the head with acquire order sees the
    // address and size already filled in.
    head.store(w, std::memory_order_release);
    return 0;
}

// The NUL-terminated text at offset of the window, or NULL.
// fileEnd: the file's size now. A file cut short since it was mapped leaves
// pages of the window that fault when touched, so nothing past it is read.
const char *windowText(const BvLogDbDayWindow *w, uint32_t offset, uint32_t fileEnd)
{
    if (w == nullptr || w->address == nullptr) {
        return nullptr;
    }
    // The readable part is the smaller of the mapping and the file. For a window of 1000 bytes
    // over a file now 800 long, a text at 790 with its NUL at 795 is returned, but one whose NUL
    // is at 805 is not.
    const uint32_t end = w->size < fileEnd ? w->size : fileEnd;
    if (offset >= end) {
        return nullptr;
    }
    return memchr(w->address + offset, 0, end - offset) != nullptr ? w->address + offset : nullptr;
}

// The text at offset, remapping once when the file has grown past the window.
// 0 found, 1 beyond the file, 2 the remap failed.
int windowLookup(BvLogDbDay *day, std::atomic<BvLogDbDayWindow *> &head, int fd,
                 BvLogDbFileEnd *seen, uint32_t offset, const char **text, const char *what)
{
    // The common case: the file still holds the whole window.
    const BvLogDbDayWindow *mapped = head.load(std::memory_order_acquire);
    // No lock and no fresh size query here. A text that isn't found in the window falls through to
    // the slower path, where the file may turn out to have grown.
    if (mapped != nullptr && bvLogDbFileEndReaches(seen, fd, mapped->size)) {
        *text = windowText(mapped, offset, mapped->size);
        if (*text != nullptr) {
            return 0;
        }
    }
    uint32_t size = 0;
    if (zoFileSize(fd, &size) != 0) {
        *text = nullptr;
        DAY_TRACE(ZO_PRINTER_ERROR, "logDb day %u: size of %s unknown, read refused\n",
                  static_cast<unsigned>(day->dayId), what);
        return 2;
    }
    *text = windowText(head.load(std::memory_order_acquire), offset, size);
    if (*text != nullptr) {
        return 0;
    }
    // Looked up again under the lock, since another thread may have remapped in the meantime;
    // without the second look each waiting thread would add a window of its own.
    zoMutexLock(day->mmapLock);
    BvLogDbDayWindow *w = head.load(std::memory_order_acquire);
    *text = windowText(w, offset, size);
    if (*text == nullptr) {
        // A new mapping can help only if the file is longer than the window. With a window of 4096
        // bytes, a file of 6000 and offset 5000, the remap brings the text into reach if its NUL
        // lies before 6000.
        if (w == nullptr || size > w->size) {
            if (windowRemap(head, fd) != 0) {
                zoMutexUnlock(day->mmapLock);
                DAY_TRACE(ZO_PRINTER_ERROR, "zoMmapGet %s failed\n", what);
                return 2;
            }
            DAY_TRACE(ZO_PRINTER_DEBUG, "Remapped %s %d, %d\n", what, static_cast<int>(day->dayId),
                      static_cast<int>(size));
            *text = windowText(head.load(std::memory_order_acquire), offset, size);
        } else if (size < w->size && offset < w->size) {
            // The file has shrunk under the window. The text is refused with result 1, and the
            // mapping stays, since its earlier part may still be needed.
            DAY_TRACE(ZO_PRINTER_ERROR, "logDb day %u: %s cut to %u bytes under its reader, read refused\n",
                      static_cast<unsigned>(day->dayId), what, static_cast<unsigned>(size));
        }
    }
    zoMutexUnlock(day->mmapLock);
    return *text != nullptr ? 0 : 1;
}

// ---- the writer's day, for comment updates ----

std::mutex writerDayLock;
// The day this process writes, or null; read and set under writerDayLock. The pointer is not
// owned, and it is dereferenced for its path, so it has to be replaced through
// bvLogDbDayRegisterWriter before that day is freed.
BvLogDbDay *writerDay = nullptr;

} // namespace

// Returns the function set before, so that a caller can put it back; null restores the default.
BvLogDbTodayFn bvLogDbDaySetToday(BvLogDbTodayFn fn)
{
    return todayFn.exchange(fn);
}

// Replaces the size query for the writer's check of numLogs and for loading the combo strings.
// windowLookup and the append paths call zoFileSize directly and are not affected.
BvLogDbFileSizeFn bvLogDbDaySetFileSize(BvLogDbFileSizeFn fn)
{
    return fileSizeFn.exchange(fn);
}

// Takes null to say that no day is being written. It waits for a comment append that is using the
// earlier day under the same lock.
void bvLogDbDayRegisterWriter(BvLogDbDay *day)
{
    std::lock_guard<std::mutex> guard(writerDayLock);
    writerDay = day;
}

namespace
{

// This process's writer has the day open for append.
bool writerHasDay(const BvLogDbDay *day)
{
    if (day->openedForAppend.load()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(writerDayLock);
    // Compared by path as well as by address, because a reader may have a day object of its own
    // for the directory the writer is using.
    return writerDay != nullptr && (writerDay == day || strcmp(writerDay->path, day->path) == 0);
}

} // namespace

// Prepares the object without opening any file. A directory that doesn't exist is no failure and
// leaves dirExists at 0; null is returned for an impossible day number or when a part can't be
// made.
BvLogDbDay *bvLogDbDayConstruct(const char *logDir, ZoDayId dayId)
{
    DAY_TRACE(ZO_PRINTER_INFO, "constructing day %u\n", dayId);
    if (!zoIsNumADay(dayId)) {
        DAY_TRACE(ZO_PRINTER_ERROR, "Impossible dayId(%u)!\n", dayId);
        return nullptr;
    }
    // The zeroed memory matters: descriptors start as not open, flags as unset, and the clean-up
    // below tells from null pointers what was never made.
    auto *day = static_cast<BvLogDbDay *>(bvCalloc(1, sizeof(BvLogDbDay)));
    if (day == nullptr) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %u) failed\n", static_cast<unsigned>(sizeof(BvLogDbDay)));
        return nullptr;
    }
    // Checked by bvLogDbDayDestruct before it touches anything else, and cleared there just before
    // the memory is freed.
    day->tag = BV_LOG_DB_DAY_TAG;
    day->dayId = dayId;
    bool ok = zoLogDbDayDirPath(logDir, dayId, day->path, sizeof day->path) == 0;
    if (ok) {
        day->dirExists = zoTestDir(day->path) ? 1 : 0;
        const int rc = bbHashConstruct(&day->comboHash, "comboHash", 0);
        if (rc == BB_HASH_STATUS_NO_ERRORS) {
            // The hash function has to be set before the first insert, or strings stored earlier
            // would be looked for in the wrong chains.
            bbHashOverrideHashFunc(day->comboHash, comboHashFunc);
        } else {
            DAY_TRACE(ZO_PRINTER_ERROR, "bbHashConstruct(\"comboHash\", 0) failed (%s)\n",
                      bbHashStatusToStr(rc));
            ok = false;
        }
    }
    // One table serves both the construction and the clean-up, so a mutex added to the day needs
    // one new line here and its own destruct call in bvLogDbDayDestruct.
    const struct {
        ZoMutex **lock;
        const char *name;
    } locks[] = {{&day->comboHashLock, "comboHash"},
                 {&day->fileLock, "file"},
                 {&day->mmapLock, "mmap"},
                 {&day->fileArrayLock, "fileArray"},
                 {&day->numLogsLock, "numLogs"}};
    for (const auto &l : locks) {
        if (!ok) {
            break;
        }
        *l.lock = zoMutexConstruct();
        if (*l.lock == nullptr) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoMutexConstruct(%s) failed\n", l.name);
            ok = false;
        }
    }
    // Undoes a partial construction, whichever step failed: locks and hash table are destroyed
    // only where they exist.
    if (!ok) {
        for (const auto &l : locks) {
            if (*l.lock != nullptr) {
                zoMutexDestruct(*l.lock);
            }
        }
        if (day->comboHash != nullptr) {
            bbHashDestruct(day->comboHash, nullptr, nullptr);
        }
        bvFree(day);
        return nullptr;
    }
    return day;
}

// Returns 0 once the day is freed and -1 when it is refused, in which case the object stays valid.
// It refuses a day open for append and one whose segments are still in use. No other thread may be
// using the day during the call.
int bvLogDbDayDestruct(BvLogDbDay *day)
{
    if (day == nullptr || day->tag != BV_LOG_DB_DAY_TAG) {
        return -1;
    }
    if (day->openedForAppend) {
        DAY_TRACE(ZO_PRINTER_ERROR, "logDb Attempt to destruct day %d that is opened for append, ignored\n",
                  static_cast<int>(day->dayId));
        return -1;
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_DAY);
    const int open = day->openSegmentFiles;
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_DAY);
    if (open != 0) {
        // Idle segments still hold files open: unmap them first.
        for (BvLogDbDayFile **table : {day->logs, day->varData, day->addrData}) {
            for (uint32_t i = 0; i < BV_LOG_DB_FILE_SLOTS; i++) {
                // A file that was destroyed must leave its slot null, because the loops further
                // down hand every slot to bvLogDbDayFileDestruct. One still in use stays in the
                // table.
                if (table[i] != nullptr && bvLogDbDayFileTryDestruct(table[i]) == 0) {
                    table[i] = nullptr;
                }
            }
        }
        for (BvLogDbDayFile *&f : day->walkerData) {
            if (f != nullptr && bvLogDbDayFileTryDestruct(f) == 0) {
                f = nullptr;
            }
        }
        // Counted again under the master lock after the idle files have gone; what is left belongs
        // to someone still holding a segment. A refusal here can come after some idle files were
        // already closed.
        zoLogDbMasterLock(BV_LOG_DB_LOCK_DAY);
        const int still = day->openSegmentFiles;
        zoLogDbMasterUnlock(BV_LOG_DB_LOCK_DAY);
        if (still != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR,
                      "Calling logdb day destruct while there are mapped files open (cache?)\n");
            return -1;
        }
    }
    DAY_TRACE(ZO_PRINTER_INFO, "zoLogDbDayDestruct(%u)\n", day->dayId);
    for (BvLogDbDayFile **table : {day->logs, day->varData, day->addrData}) {
        for (uint32_t i = 0; i < BV_LOG_DB_FILE_SLOTS; i++) {
            bvLogDbDayFileDestruct(table[i]);
        }
    }
    for (BvLogDbDayFile *f : day->walkerData) {
        bvLogDbDayFileDestruct(f);
    }
    zoMutexDestruct(day->fileArrayLock);
    zoMutexDestruct(day->numLogsLock);
    // Combo strings and comments returned by getLog point into these windows and end here, even if
    // their segments were released long before.
    windowsDestroy(day->comboWindow);
    windowsDestroy(day->commentsWindow);
    closeFd(day->numLogsFd);
    closeFd(day->comboFd);
    closeFd(day->commentsFd);
    closeFd(day->walkerFd);
    day->filesOpened = 0;
    day->mmapsOpened = 0;
    zoMutexDestruct(day->mmapLock);
    zoMutexDestruct(day->fileLock);
    zoMutexDestruct(day->comboHashLock);
    bbHashDestruct(day->comboHash, nullptr, nullptr);
    day->tag = 0;
    bvFree(day);
    return 0;
}

// Unlike bvLogDbDayDestruct it makes no attempt to close idle segment files: a day with any file
// still open is left alone with -1.
int bvLogDbDayCycle(BvLogDbDay *day)
{
    if (day->openedForAppend) {
        return -1;
    }
    zoLogDbMasterLock(BV_LOG_DB_LOCK_DAY);
    const int open = day->openSegmentFiles;
    zoLogDbMasterUnlock(BV_LOG_DB_LOCK_DAY);
    return open == 0 ? bvLogDbDayDestruct(day) : -1;
}

ZoDayId bvLogDbDayDayId(const BvLogDbDay *day)
{
    return day->dayId;
}

// The pointer is stored as given and is not freed with the day, so its owner stays responsible for
// it.
void bvLogDbDaySetContainer(BvLogDbDay *day, void *company)
{
    day->container = company;
}

void bvLogDbDayGetContainer(const BvLogDbDay *day, void **company)
{
    *company = day->container;
}

namespace
{

// Every write of a numLogs file, the writer's and a reader's repair, goes
// under this pair: the day object's numLogs mutex for its threads (they
// share one descriptor), the file lock for other day objects and processes.
// A reader's repair reads the file again under it, so no flush of the writer
// lands between the read and the write. Each day has a mutex of its own, so
// that a wait on one day's file never holds another day's count.
//
// Another process may hold the file lock and be stopped there (a suspended
// tool). The writer waits for it a bounded time; once a wait ran out, the
// day object only tries the lock, without waiting, until it has it again: a
// stopped holder costs one wait, not one per flush. Without the lock the
// writer writes anyway (and writes again under it later). A reader only
// tries it (mayWait false): without it a reader answers its recount all the
// same and leaves the repair to a later look, so a wait would only stall
// it, once for each day object it makes.
class NumLogsLock {
public:
    // The mutex comes first and is held for the object's whole life, even if the file lock can't
    // be had. The constructor doesn't fail: callers ask held() whether other processes are shut
    // out too.
    NumLogsLock(BvLogDbDay *day, int fd, bool mayWait) : day(day), fd(fd)
    {
        zoMutexLock(day->numLogsLock);
        locked = tryLock();
        // A wait makes sense only when another holder is the cause. A real flock error would
        // repeat, and a day marked as stuck has already spent its wait.
        if (!locked && busy && mayWait && day->numLogsLockStuck.load(std::memory_order_relaxed) == 0) {
            waitForLock();
        }
        // Getting the lock clears the mark, so the next holder met is waited for again.
        if (locked && day->numLogsLockStuck.exchange(0, std::memory_order_relaxed) != 0) {
            DAY_TRACE(ZO_PRINTER_NOTICE, "logDb day %u: numLogs lock had again\n", day->dayId);
        }
        if (!locked) {
            DAY_TRACE(busy ? ZO_PRINTER_DEBUG : ZO_PRINTER_ERROR, "logDb day %u: cannot lock numLogs: %s\n",
                      day->dayId, busy ? "locked elsewhere" : strerror(error));
        }
    }
    ~NumLogsLock()
    {
        // The file lock goes before the mutex. flock belongs to the open file, so if the mutex
        // went first, another thread on the same descriptor could take the lock and this call
        // would drop it for that thread.
        if (locked) {
            flock(fd, LOCK_UN);
        }
        zoMutexUnlock(day->numLogsLock);
    }
    NumLogsLock(const NumLogsLock &) = delete;
    NumLogsLock &operator=(const NumLogsLock &) = delete;
    bool held() const { return locked; }

private:
    // One attempt that doesn't block. On a descriptor that already has the lock flock succeeds
    // again, so it can't keep this day's own threads apart; the mutex does that.
    bool tryLock()
    {
        int rc;
        do {
            rc = flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        error = rc == 0 ? 0 : errno;
        // busy separates "held by someone else" from a failure of the call, and both the wait and
        // the trace level depend on it.
        busy = rc != 0 && error == EWOULDBLOCK;
        return rc == 0;
    }
    void waitForLock()
    {
        logDbNumLogsLockWaits.fetch_add(1, std::memory_order_relaxed);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(logDbNumLogsLockWaitMs.load(std::memory_order_relaxed));
        // Tries about once a millisecond, so the default limit of 1000 allows at most about a
        // thousand tries. The steady clock keeps a change of the system time from stretching or
        // cutting the wait. An error other than busy ends it early.
        while (!locked && busy && std::chrono::steady_clock::now() < deadline) {
            usleep(1000);
            locked = tryLock();
        }
        if (!locked && busy) {
            day->numLogsLockStuck.store(1, std::memory_order_relaxed);
            DAY_TRACE(ZO_PRINTER_ERROR,
                      "logDb day %u: numLogs stays locked elsewhere; the lock is only tried until it is had again\n",
                      day->dayId);
        }
    }

    BvLogDbDay *day;
    int fd;
    bool locked = false;
    bool busy = false;
    // errno of the last attempt, kept because later calls may overwrite errno before the message
    // is made.
    int error = 0;
};

// Writes the two copies side by side right after the header. The file numbers in the words behind
// them are left untouched. The day's numLogs mutex must be held; the file lock may be absent.
int writeNumLogsLocked(BvLogDbDay *day, int fd, uint32_t count)
{
    uint8_t both[8];
    bvLogStore32(both, count);
    bvLogStore32(both + 4, count);
    if (pwriteAll(fd, both, sizeof both, ZO_LOGDB_DAY_FILE_HEADER_LEN) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoWriteN(%u/numLogs, %u, sizeof(zoLogDbLogIndexedFields)) failed\n",
                  day->dayId, count);
        return -1;
    }
    return 0;
}

// A reader's repair of a past day's count: the file is raised to the records
// counted on disk, never lowered (a count below the file's is a day still
// being written, unpacked or flushed, or one that lost records in a crash,
// which the writer's own recount settles when it opens the day). *holds:
// the file holds *answer afterwards, read or written under the lock.
//
// While this process's writer has the day open, the file is the writer's:
// records past its count may be a flush under way that a full disk makes
// the writer cut again, so the count is neither raised nor answered above
// the file's.
//
// Without the lock the file is not trusted later: the other process's
// holder may be a reader that read a lower count before the writer wrote
// its own without the lock, and that writes it back after; once the writer
// has left the day, nothing but a recount raises it again.
int raiseNumLogs(BvLogDbDay *day, int fd, uint32_t actual, bool writerOpen, uint32_t *answer, bool *holds)
{
    *holds = false;
    *answer = actual;
    NumLogsLock lock(day, fd, false);
    // Without the file lock another process may write between the read and
    // the write: the file is then only read.
    const bool locked = lock.held();
    uint32_t counts[2] = {0, 0};
    // The count the caller read before may be out of date, so the decision rests on this second
    // read.
    if (readCounts(fd, counts) != 0) {
        DAY_TRACE(ZO_PRINTER_DEBUG, "zoReadNWithTimeout(%u/numLogs, 2*sizeof(zoUint32)) failed\n", day->dayId);
        return -1;
    }
    if (counts[0] == actual && counts[1] == actual) {
        *holds = locked;
        return 0;
    }
    // Copies that differ were never written together: the lower one holds.
    const uint32_t low = counts[0] < counts[1] ? counts[0] : counts[1];
    // With 50 in the file and 53 records on disk, the answer is 50 while a writer is open. The
    // result may be remembered only if the lock was held and both copies agree.
    if (writerOpen && actual > low) {
        DAY_TRACE(ZO_PRINTER_DEBUG, "logDb day %u: %u records on disk, the writer's numLogs holds %u\n",
                  day->dayId, actual, low);
        *answer = low;
        *holds = locked && counts[0] == counts[1];
        return 0;
    }
    DAY_TRACE(ZO_PRINTER_WARN, "numLogs values recorded (%u & %u) do not match actual number (%u) for day %u\n",
              counts[0], counts[1], actual, day->dayId);
    // With 50 in both copies and 48 records on disk the caller is told 48 and the file keeps 50.
    // *holds stays false, so the next call counts again.
    if (actual < low) {
        DAY_TRACE(ZO_PRINTER_NOTICE,
                  "logDb day %u: %u records counted on disk, numLogs keeps %u until the day is whole\n",
                  day->dayId, actual, low);
        return 0;
    }
    // The recount is still the answer, but nothing is written and *holds stays false; a later call
    // gets another chance to repair the file.
    if (!locked) {
        return 0;
    }
    DAY_TRACE(ZO_PRINTER_NOTICE, "logDb bvLogDbDayGetNumLogs, fixing numLogs values recorded for day %u...\n",
              day->dayId);
    // Reached when the copies differ or are too low. Copies of 40 and 50 with 45 records on disk
    // both become 45.
    if (writeNumLogsLocked(day, fd, actual) != 0) {
        return -1;
    }
    *holds = true;
    return 0;
}

} // namespace

// Writes even when the file lock was not had; *locked, if asked for, tells the caller so that it
// can write again later. The return value speaks of the write alone.
int zoLogDbDayWriteNumLogs(BvLogDbDay *day, int fd, uint32_t count, bool *locked)
{
    NumLogsLock lock(day, fd, true);
    if (locked != nullptr) {
        *locked = lock.held();
    }
    return writeNumLogsLocked(day, fd, count);
}

// Opens numLogs, comboStrings and comments together or not at all. With create set, the counts are
// also checked and the logs files may be cut, which is the writer's preparation for appending. A
// day already open returns at once whatever create says, so that check belongs to the first
// successful call.
int zoLogDbDayOpenFiles(BvLogDbDay *day, int create)
{
    if (day->filesOpened.load(std::memory_order_acquire)) {
        return 0;
    }
    zoMutexLock(day->fileLock);
    // Another thread may have opened the files while this one waited. The mutex already gives the
    // ordering, so a relaxed load is enough.
    if (day->filesOpened.load(std::memory_order_relaxed)) {
        zoMutexUnlock(day->fileLock);
        return 0;
    }
    int status = ZO_LOGDB_DAY_FILE_OK;
    char path[ZO_LOGDB_PATH_LEN];
    // Common way out for each failure: it closes what was opened and releases the lock before the
    // directory is put aside. Closing sets the descriptors to 0, so the next call starts from the
    // beginning.
    auto fail = [&]() {
        closeFd(day->numLogsFd);
        closeFd(day->comboFd);
        closeFd(day->commentsFd);
        zoMutexUnlock(day->fileLock);
        if (status == ZO_LOGDB_DAY_FILE_BAD_VERSION) {
            quarantine(day);
        }
        return -1;
    };

    // 1. numLogs.
    if (zoLogDbDayFilePath(day->path, "numLogs", path, sizeof path) != 0) {
        return fail();
    }
    day->numLogsFd = zoLogDbDayOpenFile(path, ZO_LOGDB_NUM_LOGS_FILE_ID, create, &status);
    if (day->numLogsFd == 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFile(\"%s\", ZO_LOGDB_NUM_LOGS_FILE_ID, %u) failed\n",
                  path, static_cast<unsigned>(create));
        return fail();
    }
    if (create) {
        uint32_t size = 0;
        if (fileSize(day->numLogsFd, &size) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoFileSize(logDbDay->comboFd) failed\n");
            return fail();
        }
        if (size == ZO_LOGDB_DAY_FILE_HEADER_LEN) {
            // 3. A new day.
            DAY_TRACE(ZO_PRINTER_NOTICE, "new day - setting num logs to zero!\n");
            // Four words: the two counts, then the current varData and addrData file numbers, in
            // the order in which they are read back below.
            uint8_t zeros[16] = {};
            if (pwriteAll(day->numLogsFd, zeros, sizeof zeros, ZO_LOGDB_DAY_FILE_HEADER_LEN) != 0) {
                DAY_TRACE(ZO_PRINTER_ERROR,
                          "zoWriteN(%u/numLogs, %u, sizeof(zoLogDbLogIndexedFields)) failed\n",
                          day->dayId, 0u);
                return fail();
            }
            day->numLogs = 0;
            day->varDataFileNum = 0;
            day->addrDataFileNum = 0;
        } else {
            // 4. Counts checked against the logs files.
            uint8_t words[16] = {};
            // Up to 16 bytes are read and the rest of words stays 0, so a file from before the
            // fourth word gives addrData number 0. A file too short for even the old layout is
            // refused before the read.
            const uint32_t have = size - ZO_LOGDB_DAY_FILE_HEADER_LEN < sizeof words
                                      ? size - ZO_LOGDB_DAY_FILE_HEADER_LEN
                                      : static_cast<uint32_t>(sizeof words);
            if (size < ZO_LOGDB_NUM_LOGS_FILE_OLD_LEN ||
                preadAll(day->numLogsFd, words, have, ZO_LOGDB_DAY_FILE_HEADER_LEN) != 0) {
                DAY_TRACE(ZO_PRINTER_ERROR, "zoReadN(%u/numLogs, 2*sizeof(zoUint32)) failed\n", day->dayId);
                return fail();
            }
            const uint32_t first = bvLogLoad32(words);
            const uint32_t second = bvLogLoad32(words + 4);
            uint32_t count = 0;
            uint32_t whole = 0;
            if (countBackedRecords(day->path, day->dayId, &count, &whole) != 0) {
                DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayCalcNumLogs(%u) failed\n", day->dayId);
                return fail();
            }
            // Records whose side data is missing leave the logs files, so
            // that the next record appended takes their place.
            if (count != whole && cutLogsFiles(day->path, day->dayId, count) != 0) {
                // The cut comes before the count is written. If it fails the day is not opened,
                // since appending behind records without side data would make them part of the
                // day.
                return fail();
            }
            // Both copies must match the records found. Unlike a reader's repair this may lower
            // the count: 12 and 12 with 10 backed records become 10 and 10.
            if (first != count || first != second) {
                DAY_TRACE(ZO_PRINTER_WARN,
                          "numLogs values recorded (%u & %u) do not match actual number (%u) for day %u\n",
                          first, second, count, day->dayId);
                if (first != second) {
                    DAY_TRACE(ZO_PRINTER_WARN,
                              "inconsistent values (%u & %u) listed in %u/numLogs...correct value is %u\n",
                              first, second, day->dayId, count);
                }
                DAY_TRACE(ZO_PRINTER_NOTICE, "logDb openDayFile, fixing numLogs values recorded for day %u...\n",
                          day->dayId);
                // fileLock is held here and the numLogs mutex is taken inside, so code holding
                // that mutex must not open the day's files.
                if (zoLogDbDayWriteNumLogs(day, day->numLogsFd, count) != 0) {
                    return fail();
                }
            }
            day->numLogs = count;
            const uint32_t varNum = bvLogLoad32(words + 8);
            // Checked before it is stored, because the day's file number later picks the file to
            // append to.
            if (varNum > ZO_LOGDB_MAX_FILE_NUM) {
                DAY_TRACE(ZO_PRINTER_ERROR, "VardataFileNum out of bunds %d\n", static_cast<int>(varNum));
                return fail();
            }
            day->varDataFileNum = varNum;
            uint32_t addrNum = 0;
            if (size <= ZO_LOGDB_NUM_LOGS_FILE_OLD_LEN) {
                DAY_TRACE(ZO_PRINTER_DEBUG, "Older Logs fixing num logs file\n");
            } else {
                addrNum = bvLogLoad32(words + 12);
            }
            if (addrNum > ZO_LOGDB_MAX_FILE_NUM) {
                DAY_TRACE(ZO_PRINTER_ERROR, "VardataFileNum out of bunds %d\n", static_cast<int>(varNum));
                return fail();
            }
            day->addrDataFileNum = addrNum;
            DAY_TRACE(ZO_PRINTER_DEBUG, "OK opened logDbfile %d, logs:%d\n", static_cast<int>(day->dayId),
                      static_cast<int>(count));
        }
    }

    // 5. comboStrings.
    if (zoLogDbDayFilePath(day->path, "comboStrings", path, sizeof path) != 0) {
        return fail();
    }
    day->comboFd = zoLogDbDayOpenFile(path, ZO_LOGDB_COMBO_STR_FILE_ID, create, &status);
    if (day->comboFd == 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFile(\"%s\", ZO_LOGDB_COMBO_STR_FILE_ID, %u) failed\n",
                  path, static_cast<unsigned>(create));
        return fail();
    }

    // 6. comments.
    if (zoLogDbDayFilePath(day->path, "comments", path, sizeof path) != 0) {
        return fail();
    }
    day->commentsFd = zoLogDbDayOpenFile(path, ZO_LOGDB_COMMENTS_FILE_ID, create, &status);
    if (day->commentsFd == 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFile(\"%s\", ZO_LOGDB_COMMENTS_FILE_ID, %u) failed\n",
                  path, static_cast<unsigned>(create));
        return fail();
    }
    day->dirExists = 1;
    // Published after the descriptors and the counts are in place; the acquire load at the top
    // relies on this order.
    day->filesOpened.store(1, std::memory_order_release);
    zoMutexUnlock(day->fileLock);
    return 0;
}

// Needs the day's files open, since it reads through comboFd and does not open it. The lock is
// held for the whole load, so concurrent callers wait and then find the table complete. After a
// failure the flag stays 0 and the next call loads again.
int bvLogDbDayLoadComboHash(BvLogDbDay *day)
{
    if (day->comboHashLoaded.load(std::memory_order_acquire)) {
        return 0;
    }
    zoMutexLock(day->comboHashLock);
    int rc = 0;
    if (!day->comboHashLoaded.load(std::memory_order_relaxed)) {
        rc = loadComboStrings(day);
        if (rc == 0) {
            day->comboHashLoaded.store(1, std::memory_order_release);
        } else {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayReadComboString(\"%s/comboStrings\") failed\n", day->path);
        }
    }
    zoMutexUnlock(day->comboHashLock);
    return rc;
}

// Creates the first window on comboStrings and on comments, opening the files if need be. Later
// growth is handled by windowLookup, so one success is enough for the day's life.
int zoLogDbDayOpenMmaps(BvLogDbDay *day)
{
    if (day->mmapsOpened.load(std::memory_order_acquire)) {
        return 0;
    }
    zoLogDbMmapMaster();
    zoMutexLock(day->mmapLock);
    int rc = 0;
    if (!day->mmapsOpened.load(std::memory_order_relaxed)) {
        // Takes fileLock while mmapLock is held. The order must stay that way round everywhere, or
        // two threads could block each other.
        if (zoLogDbDayOpenFiles(day, 0) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFiles(%u, ZO_FALSE) failed\n", day->dayId);
            rc = -1;
        } else if (windowRemap(day->comboWindow, day->comboFd) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoMmapConstruct(%u/combo, ZO_MMAP_MAPPING_READ_ONLY) failed\n",
                      day->dayId);
            rc = -1;
        } else if (windowRemap(day->commentsWindow, day->commentsFd) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoMmapConstruct(%u/comments, ZO_MMAP_MAPPING_READ_ONLY) failed\n",
                      day->dayId);
            // Both windows or none: without this, a later attempt would put a second combo window
            // in front of the first one.
            windowsDestroy(day->comboWindow);
            rc = -1;
        } else {
            day->mmapsOpened.store(1, std::memory_order_release);
        }
    }
    zoMutexUnlock(day->mmapLock);
    return rc;
}

// Chooses between the numLogs file and a recount. A past day is recounted until its file has been
// seen to hold the result; the current day is read from the file unless its two copies differ. On
// failure -1 is returned and *count is not set.
int bvLogDbDayGetNumLogs(BvLogDbDay *day, uint32_t *count)
{
    uint32_t counts[2] = {0, 0};
    int fd = 0;
    bool ownFd = false;
    if (day->filesOpened.load(std::memory_order_acquire)) {
        fd = day->numLogsFd;
        if (readCounts(fd, counts) != 0) {
            DAY_TRACE(ZO_PRINTER_DEBUG, "zoReadNWithTimeout(%u/numLogs, 2*sizeof(zoUint32)) failed\n",
                      day->dayId);
            return -1;
        }
    } else {
        // A count doesn't need the whole day open, so numLogs is opened for this call alone and
        // filesOpened stays unset.
        DAY_TRACE(ZO_PRINTER_DEBUG, "bvLogDbDayGetNumLogs inside (logDbDay->filesOpened == ZO_FALSE) \n");
        char path[ZO_LOGDB_PATH_LEN];
        if (zoLogDbDayFilePath(day->path, "numLogs", path, sizeof path) != 0) {
            return -1;
        }
        // No numLogs file means a day without records: the answer is 0 and success.
        if (!zoTestFile(path)) {
            *count = 0;
            day->numLogs = 0;
            return 0;
        }
        int status = 0;
        fd = zoLogDbDayOpenFile(path, ZO_LOGDB_NUM_LOGS_FILE_ID, 0, &status);
        if (fd == 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFile(\"%s\", ZO_LOGDB_NUM_LOGS_FILE_ID, ZO_FALSE) failed\n",
                      path);
            if (status == ZO_LOGDB_DAY_FILE_BAD_VERSION) {
                quarantine(day);
            }
            return -1;
        }
        ownFd = true;
        if (readCounts(fd, counts) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoReadNWithTimeout(\"%s\", 2*sizeof(zoUint32)) failed\n", path);
            closeFd(fd);
            return -1;
        }
    }
    int rc = 0;
    // Bit 32 marks a count as verified, which keeps a verified 0 (0x100000000) apart from a day
    // not verified yet (0). A verified 7 is 0x100000007, and a file that now holds 8 no longer
    // matches and leads to a recount.
    const uint64_t verified = day->verifiedNumLogs.load(std::memory_order_acquire);
    if (day->dayId != today() && counts[0] == counts[1] && verified == ((1ull << 32) | counts[0])) {
        *count = counts[0];
        day->numLogs = counts[0];
    } else if (day->dayId != today()) {
        // 3. A past day: the logs files decide, and the file is repaired.
        // A writer of this process open on the day before or after the
        // count may have had a flush under way during it.
        bool writerOpen = writerHasDay(day);
        uint32_t actual = 0;
        if (countBackedRecords(day->path, day->dayId, &actual) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayCalcNumLogs(%u) failed\n", day->dayId);
            rc = -1;
        } else {
            // This call answers the recount; the next one trusts the file
            // without a recount only once the file holds that same count.
            writerOpen = writerHasDay(day) || writerOpen;
            bool holds = false;
            uint32_t answer = 0;
            if (raiseNumLogs(day, fd, actual, writerOpen, &answer, &holds) != 0) {
                rc = -1;
            } else {
                *count = answer;
                day->numLogs = answer;
                // Remembered together with the count it applies to. When the file could not be
                // locked or differs from the answer, the next call does the recount again.
                if (holds) {
                    day->verifiedNumLogs.store((1ull << 32) | answer, std::memory_order_release);
                }
            }
        }
    } else if (counts[0] == counts[1]) {
        *count = counts[0];
        // A 0 read for the current day is answered but doesn't replace the cached number, so
        // day->numLogs can be above *count here.
        if (counts[0] != 0) {
            day->numLogs = counts[0];
        }
    } else {
        // A count being written: the logs files tell.
        uint32_t actual = 0;
        // The recount is only answered and not written back, because the current day's file is in
        // the hands of its writer.
        if (countBackedRecords(day->path, day->dayId, &actual) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayCalcNumLogs(%u) failed\n", day->dayId);
            rc = -1;
        } else {
            DAY_TRACE(ZO_PRINTER_DEBUG, "inconsistent values in %u/numLogs %d,%d, recalculated:%d\n",
                      day->dayId, static_cast<int>(counts[0]), static_cast<int>(counts[1]),
                      static_cast<int>(actual));
            *count = actual;
            day->numLogs = actual;
        }
    }
    // The day's shared descriptor must stay open for other threads; only the one opened in this
    // call is closed.
    if (ownFd) {
        closeFd(fd);
    }
    return rc;
}

namespace
{

// Pointer to a var-block section of size bytes at off, or NULL when the
// record says so; *bad when the block cannot hold it.
uint8_t *section(uint8_t *block, uint32_t blockLen, uint16_t off, uint32_t size, bool *bad)
{
    if (off == ZO_LOGDB_NO_OFFSET) {
        return nullptr;
    }
    // Added in 32 bits, so an offset near 0xFFFF can't wrap. In a block of 40 bytes a section of
    // 12 at offset 30 would end at 42 and sets *bad. The flag is never cleared here, so one flag
    // can gather several checks.
    if (static_cast<uint32_t>(off) + size > blockLen) {
        *bad = true;
        return nullptr;
    }
    return block + off;
}

const char *sectionStr(uint8_t *block, uint32_t blockLen, uint16_t off, bool *bad)
{
    if (off == ZO_LOGDB_NO_OFFSET) {
        return nullptr;
    }
    // The offset is tested first, or the length passed to memchr would wrap. The NUL has to lie
    // inside the block, so that a caller reading the string can't run out of it.
    if (off >= blockLen || memchr(block + off, 0, blockLen - off) == nullptr) {
        *bad = true;
        return nullptr;
    }
    return reinterpret_cast<const char *>(block + off);
}

// Stored records are amended in place while other threads read them: every
// word is read once, atomically, and updates replace whole words.
uint32_t load32(const uint8_t *slot, uint32_t at)
{
    // atomic_ref needs an aligned object, so slot + at must be a multiple of 4. Relaxed order
    // keeps each word whole but promises nothing between two words.
    return std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t *>(slot + at))
        .load(std::memory_order_relaxed);
}
uint16_t load16(const uint8_t *slot, uint32_t at)
{
    return std::atomic_ref<const uint16_t>(*reinterpret_cast<const uint16_t *>(slot + at))
        .load(std::memory_order_relaxed);
}

// Makes a private copy of the stored fields. getLog takes its decisions from the copy, so a word
// amended halfway through a fetch can't be seen with two values.
void loadRecord(const uint8_t *slot, BvLogDbRecord *rec)
{
    rec->timeReceived = load32(slot, 0);
    rec->varDataFileNum = load16(slot, 48);
    rec->varLenLow = load16(slot, 50);
    rec->varOffset = load32(slot, 52);
    rec->natOffset = load16(slot, 56);
    rec->acctOffset = load16(slot, 58);
    rec->packetOffset = load16(slot, 60);
    rec->varDataOffset = load16(slot, 62);
    rec->roleOffset = load16(slot, 64);
    rec->uriOffset = load16(slot, 66);
    rec->miscOffset = load16(slot, 68);
    rec->varLenHigh = load16(slot, 70);
    rec->userComboOffset = load32(slot, 72);
    rec->srcZoneComboOffset = load32(slot, 76);
    rec->dstZoneComboOffset = load32(slot, 80);
    rec->srcIfComboOffset = load32(slot, 84);
    rec->dstIfComboOffset = load32(slot, 88);
    rec->commentOffset = load32(slot, 92);
    rec->addrDataFileNum = load32(slot, 96);
    // The step of 4 asks for a core length that is a multiple of 4; the last load would otherwise
    // reach past it.
    for (uint32_t i = 0; i < BV_LOG_CORE_LEN; i += 4) {
        const uint32_t w = load32(slot, BV_LOG_DB_REC_CORE + i);
        memcpy(rec->coreData + i, &w, 4);
    }
}

// Reads a table slot that another thread may be filling; the acquire load makes the file object's
// contents visible with the pointer. n must be below the table's size.
BvLogDbDayFile *fileAt(BvLogDbDayFile **table, uint32_t n)
{
    return std::atomic_ref<BvLogDbDayFile *>(table[n]).load(std::memory_order_acquire);
}

// Releases all held segments on failure, also those kept from an earlier fetch with the same refs.
// Pointers from that earlier log are then no longer valid.
int fetchFail(BvLogDbSegRefs *refs, int result)
{
    bvLogDbSegRefsRelease(refs);
    return result;
}

} // namespace

// Fills *log for one record. CORE_ADDR gives the core and its addresses, CORE_COMBO the core and
// the combo strings, ALL everything. On success the segments stay in refs, and the caller releases
// them when done with the pointers; on failure they are already released and *log must not be
// used.
int getLog(BvLogDbDay *day, uint32_t recordId, BvLogDbLog *log, BvLogDbSegRefs *refs, int mode)
{
    // 1. Only counted records are read.
    if (recordId >= day->numLogs.load(std::memory_order_acquire)) {
        DAY_TRACE(ZO_PRINTER_DEBUG, "logNum %u > logDbDay->numLogs %u\n", recordId,
                  day->numLogs.load());
        // The cached count may simply be behind a day that is still growing, so it is loaded once
        // more before the number is refused.
        uint32_t count = 0;
        if (zoLogDbDayOpenFiles(day, 0) != 0 || bvLogDbDayGetNumLogs(day, &count) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayGetNumLogs(%u) failed\n", day->dayId);
            return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
        }
        if (recordId >= count) {
            DAY_TRACE(ZO_PRINTER_ERROR, "logNum %u > logDbDay->numLogs %u after reload!\n", recordId, count);
            return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
        }
    }
    // The core and the addresses come from segments alone, so that mode can do without the two
    // windows.
    if (mode != BV_LOG_DB_FETCH_CORE_ADDR && zoLogDbDayOpenMmaps(day) != 0) {
        return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
    }
    // 2.
    bvLogDbSegRefsCountRead(refs);

    // 3. The record.
    const uint32_t logsNum = zoLogDbRecordFileNum(recordId);
    const uint64_t recOff = zoLogDbRecordFileOffset(recordId);
    logDbDayFileSegmentMap *&logsSeg = refs->seg[BV_LOG_DB_SEG_LOGS];
    // In a run of neighbouring records the held segment usually fits already and the lookup is
    // skipped. The number is tested first because fileAt indexes the table with it.
    if (logsNum >= BV_LOG_DB_FILE_SLOTS ||
        !bvLogDbSegmentCovers(logsSeg, fileAt(day->logs, logsNum), recOff, BV_LOG_DB_RECORD_LEN)) {
        logsSeg = zoLogDbSegmentLookup(day, logsSeg, day->logs, BV_LOG_DB_FILE_SLOTS, "logs",
                                       ZO_LOGDB_LOGS_FILE_ID, logsNum, recOff, BV_LOG_DB_RECORD_LEN);
        if (logsSeg == nullptr) {
            return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
        }
    }
    uint8_t *slot = bvLogDbSegmentAddress(logsSeg, recOff);
    BvLogDbRecord rec;
    loadRecord(slot, &rec);
    const auto *coreCopy = reinterpret_cast<const BvLogCoreData *>(rec.coreData);

    // 4.
    log->dayId = day->dayId;
    log->recordId = recordId;
    log->timeReceived = rec.timeReceived;
    log->comment = "";
    // The live slot and not the copy: the update functions change the record through this pointer.
    log->record = slot;
    // Sections the record doesn't have stay null, and the address step below relies on that for
    // natData.
    memset(&log->log, 0, sizeof log->log);
    auto *core = reinterpret_cast<BvLogCoreData *>(slot + BV_LOG_DB_REC_CORE);
    // The caller's core data points into the mapped record too, so flag changes go to the record
    // itself, while checks in this function keep to coreCopy.
    log->log.coreData = core;
    const bool hasDeDup = bvLogCoreGet(coreCopy, BV_LOG_HAS_DEDUP_DATA) != 0;

    // 5. Combo strings.
    if (mode != BV_LOG_DB_FETCH_CORE_ADDR) {
        const uint32_t offsets[5] = {rec.userComboOffset, rec.srcZoneComboOffset, rec.dstZoneComboOffset,
                                     rec.srcIfComboOffset, rec.dstIfComboOffset};
        const char **slots[5] = {&log->log.userStr, &log->log.srcZoneStr, &log->log.dstZoneStr,
                                 &log->log.srcIntfStr, &log->log.dstIntfStr};
        for (int i = 0; i < 5; i++) {
            if (offsets[i] == 0) {
                *slots[i] = "";
                continue;
            }
            const int rc = windowLookup(day, day->comboWindow, day->comboFd, &day->comboEnd, offsets[i], slots[i],
                                        "combo strings");
            // 2 means the file could not be read or mapped, 1 that the offset lies outside it. The
            // caller can so tell a failed access from a damaged record.
            if (rc == 2) {
                return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
            }
            if (rc == 1) {
                BvLogDbDayWindow *w = day->comboWindow.load(std::memory_order_acquire);
                DAY_TRACE(ZO_PRINTER_ERROR, "Combo file does not support offset %d > %d\n",
                          static_cast<int>(offsets[i]), w != nullptr ? static_cast<int>(w->size) : 0);
                return fetchFail(refs, BV_LOG_DB_FETCH_BAD_RECORD);
            }
        }
        if (mode == BV_LOG_DB_FETCH_CORE_COMBO) {
            DAY_TRACE(ZO_PRINTER_INFO, "AAAA exit getLog after get coreData and combo String!\n");
            return BV_LOG_DB_FETCH_OK;
        }
    }

    if (mode == BV_LOG_DB_FETCH_ALL) {
        // 6. The var block.
        uint32_t len = bvLogDbRecordVarLen(&rec);
        const bool packetFirst = rec.packetOffset == 0 && bvLogCoreGet(coreCopy, BV_LOG_HAS_PACKET_DATA);
        if (len != 0 || packetFirst) {
            if (rec.varDataFileNum >= BV_LOG_DB_FILE_SLOTS) {
                DAY_TRACE(ZO_PRINTER_ERROR, "Var data file num:%d out of bounds\n",
                          static_cast<int>(rec.varDataFileNum));
                return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
            }
            logDbDayFileSegmentMap *&varSeg = refs->seg[BV_LOG_DB_SEG_VAR];
            // Replaces the held var segment by one that covers want bytes from the block's start.
            auto lookupVar = [&](uint32_t want) {
                varSeg = zoLogDbSegmentLookup(day, varSeg, day->varData, BV_LOG_DB_FILE_SLOTS, "varData",
                                              ZO_LOGDB_VAR_DATA_FILE_ID, rec.varDataFileNum, rec.varOffset,
                                              want);
                return varSeg != nullptr;
            };
            if (packetFirst) {
                // The stored length holds only the low half: the packet
                // header says how long the section is.
                if (!lookupVar(BV_LOG_PACKET_HDR_LEN)) {
                    return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
                }
                const uint32_t word = bvLogLoad32(bvLogDbSegmentAddress(varSeg, rec.varOffset));
                const uint32_t body = (word & BV_LOG_PACKET_REF_FLAG) ? BV_LOG_PACKET_REF_LEN : word;
                // Tested before the header length is added, so that a damaged word can't ask for a
                // huge block or wrap the sum.
                if (body > BV_LOG_MAX_LEN) {
                    return fetchFail(refs, BV_LOG_DB_FETCH_BAD_RECORD);
                }
                len = BV_LOG_PACKET_HDR_LEN + body;
            }
            if (!lookupVar(len)) {
                return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
            }
            // Taken after the last lookup, because the longer block may have come from another
            // segment than the header word did.
            uint8_t *block = bvLogDbSegmentAddress(varSeg, rec.varOffset);
            bool bad = false;
            log->log.natData = reinterpret_cast<BvLogNatData *>(section(block, len, rec.natOffset, BV_LOG_NAT_LEN, &bad));
            log->log.acctingData =
                reinterpret_cast<BvLogAcctingData *>(section(block, len, rec.acctOffset, BV_LOG_ACCT_LEN, &bad));
            const uint32_t kind = bvLogCore16(coreCopy, BV_LOG_OFF_VAR_DATA_ENUM);
            const uint32_t varSize = bvLogVarDataSize(kind);
            // A kind without a known size asks for one byte more than the block has, so it is
            // refused wherever it starts: in a block of 64 bytes, 65 at offset 0 is too long. A
            // record without var data returns null before that test.
            log->log.varData = section(block, len, rec.varDataOffset,
                                       varSize == BV_LOG_VAR_DATA_NO_SIZE ? len + 1 : varSize, &bad);
            log->log.roleStr = sectionStr(block, len, rec.roleOffset, &bad);
            log->log.uriStr = sectionStr(block, len, rec.uriOffset, &bad);
            log->log.miscStr = sectionStr(block, len, rec.miscOffset, &bad);
            uint8_t *packet = section(block, len, rec.packetOffset, BV_LOG_PACKET_HDR_LEN, &bad);
            if (packet != nullptr) {
                const uint32_t word = bvLogLoad32(packet);
                const uint32_t body = (word & BV_LOG_PACKET_REF_FLAG) ? BV_LOG_PACKET_REF_LEN : word;
                // section() has already found room for the header, so the subtraction can't go
                // below 0.
                if (body > len - rec.packetOffset - BV_LOG_PACKET_HDR_LEN) {
                    bad = true;
                }
                log->log.packetData = reinterpret_cast<BvLogPacketData *>(packet);
            }
            // One test after all the sections: a single one that doesn't fit refuses the whole
            // record.
            if (bad) {
                DAY_TRACE(ZO_PRINTER_ERROR, "logDb record %u/%u: var block section beyond its %u bytes\n",
                          day->dayId, recordId, len);
                return fetchFail(refs, BV_LOG_DB_FETCH_BAD_RECORD);
            }
        }
        // 7. The de-dup record, only for a record that has one.
        if (hasDeDup) {
            const uint32_t word = rec.addrDataFileNum;
            const uint32_t offset = word & ~3u;
            logDbDayFileSegmentMap *&walkSeg = refs->seg[BV_LOG_DB_SEG_WALKER];
            walkSeg = zoLogDbSegmentLookup(day, walkSeg, day->walkerData, ZO_LOGDB_WALKER_DATA_FILES,
                                           "walkerData", ZO_LOGDB_ADDR_DATA_FILE_ID, word & 3, offset,
                                           BV_LOG_DB_DEDUP_RECORD_LEN);
            if (walkSeg == nullptr) {
                return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
            }
            log->log.dbData = bvLogDbSegmentAddress(walkSeg, offset);
        }
    }

    // 8. IPv6 addresses. The writer turns every IPv6 address into an
    // addrData reference, whatever the device family (the record codec
    // reads a word with the top byte 0xFF as IPv6 for every family too), so
    // every family's references are followed here.
    {
        uint32_t words[4] = {bvLogCore32(coreCopy, BV_LOG_OFF_SRC_ADDR), bvLogCore32(coreCopy, BV_LOG_OFF_DST_ADDR),
                             0, 0};
        BvLogIPv6 **ptrs[4] = {&log->log.srcAddrv6, &log->log.dstAddrv6, &log->log.natSrcAddrv6,
                               &log->log.natDstAddrv6};
        int n = 2;
        // NAT addresses are known only after the var block was fetched. Without one, the loops
        // below look at the first two words alone.
        if (mode != BV_LOG_DB_FETCH_CORE_ADDR && log->log.natData != nullptr) {
            words[2] = bvLogLoad32(log->log.natData->bytes + BV_LOG_NAT_OFF_SRC_ADDR);
            words[3] = bvLogLoad32(log->log.natData->bytes + BV_LOG_NAT_OFF_DST_ADDR);
            n = 4;
        }
        // One lookup covers all the addresses. Offsets 256 and 512 give low 256 and high 512 plus
        // one address length, and the segment has to hold that whole span.
        uint32_t low = UINT32_MAX;
        uint32_t high = 0;
        for (int i = 0; i < n; i++) {
            if (bvLogAddrIsV6(words[i])) {
                const uint32_t off = words[i] & 0xFFFFFF;
                low = off < low ? off : low;
                high = off + BV_LOG_IPV6_LEN > high ? off + BV_LOG_IPV6_LEN : high;
            }
        }
        // Offsets have 24 bits, so low keeps its start value exactly when no address is IPv6.
        if (low != UINT32_MAX) {
            // A de-dup'd record keeps its addresses in addrData.0: the word
            // at offset 96 then names its walkerData entry.
            const uint32_t addrNum = hasDeDup ? 0 : rec.addrDataFileNum;
            logDbDayFileSegmentMap *&addrSeg = refs->seg[BV_LOG_DB_SEG_ADDR];
            addrSeg = zoLogDbSegmentLookup(day, addrSeg, day->addrData, BV_LOG_DB_FILE_SLOTS, "addrData",
                                           ZO_LOGDB_ADDR_DATA_FILE_ID, addrNum, low, high - low);
            if (addrSeg == nullptr) {
                return fetchFail(refs, BV_LOG_DB_FETCH_FAILED);
            }
            for (int i = 0; i < n; i++) {
                if (bvLogAddrIsV6(words[i])) {
                    *ptrs[i] = reinterpret_cast<BvLogIPv6 *>(bvLogDbSegmentAddress(addrSeg, words[i] & 0xFFFFFF));
                }
            }
            if (mode == BV_LOG_DB_FETCH_CORE_ADDR) {
                DAY_TRACE(ZO_PRINTER_INFO, "AAAA exit getLog after get coreData and address data!\n");
                return BV_LOG_DB_FETCH_OK;
            }
        }
    }
    if (mode == BV_LOG_DB_FETCH_CORE_ADDR) {
        DAY_TRACE(ZO_PRINTER_INFO, "AAAA exit getLog after get coreData!\n");
        return BV_LOG_DB_FETCH_OK;
    }

    // 9. The comment.
    if (rec.commentOffset != 0) {
        const int rc = windowLookup(day, day->commentsWindow, day->commentsFd, &day->commentsEnd, rec.commentOffset,
                                    &log->comment, "comments");
        if (rc != 0) {
            BvLogDbDayWindow *w = day->commentsWindow.load(std::memory_order_acquire);
            DAY_TRACE(ZO_PRINTER_ERROR, "Comment file does not support offset %d > %d\n",
                      static_cast<int>(rec.commentOffset), w != nullptr ? static_cast<int>(w->size) : 0);
            // windowLookup leaves null behind when it finds nothing; the field goes back to an
            // empty string.
            log->comment = "";
            return fetchFail(refs, rc == 2 ? BV_LOG_DB_FETCH_FAILED : BV_LOG_DB_FETCH_BAD_RECORD);
        }
    }
    return BV_LOG_DB_FETCH_OK;
}

// Fetches the record, hands it to fn and returns what fn returned. The log and its pointers hold
// during the call alone, so fn must not keep them. Nothing is undone if fn fails halfway.
int bvLogDbDayUpdateLogField(BvLogDbDay *day, uint32_t recordId, BvLogDbUpdateFn fn, void *user)
{
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    // The earlier state only chooses the message: a directory that went away is reported
    // differently from one that was not there before.
    const bool existed = day->dirExists.load() != 0;
    const bool exists = zoTestDir(day->path) != 0;
    day->dirExists = exists ? 1 : 0;
    if (!exists) {
        if (existed) {
            DAY_TRACE(ZO_PRINTER_ERROR, "dayDir %s has dissappeared!\n", day->path);
        } else {
            DAY_TRACE(ZO_PRINTER_ERROR, "can not update log because day dir doesn't exist! %s\n", day->path);
        }
        return -1;
    }
    if (zoLogDbDayOpenMmaps(day) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenMmaps(%u) failed\n", day->dayId);
        return -1;
    }
    BvLogDbLog log;
    // getLog has released the segments on failure, so there is nothing left to give back.
    if (getLog(day, recordId, &log, &refs, BV_LOG_DB_FETCH_ALL) != BV_LOG_DB_FETCH_OK) {
        DAY_TRACE(ZO_PRINTER_ERROR, "UF getLog(%u, %u) failed\n", day->dayId, recordId);
        return -1;
    }
    const int rc = fn(day, &log, user);
    bvLogDbSegRefsRelease(&refs);
    return rc;
}

namespace
{

// Sets one field of the stored flag word as one atomic word change.
void setFlagField(BvLogDbLog *log, BvLogBits field, uint32_t value)
{
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t *>(log->log.coreData->bytes + BV_LOG_OFF_FLAGS));
    // For a field of width 4 and shift 8 the mask is 0xF00, and setting 7 turns 0x12345 into
    // 0x12745. The width must be below 32, as a shift by 32 is undefined.
    const uint32_t mask = ((1u << field.width) - 1) << field.shift;
    uint32_t old = word.load(std::memory_order_relaxed);
    // A failed exchange loads the present word into old, so the new value is built again from it
    // and a change made to another field by another thread is kept.
    while (!word.compare_exchange_weak(old, (old & ~mask) | ((value << field.shift) & mask),
                                       std::memory_order_relaxed)) {
    }
}

} // namespace

// Callback for bvLogDbDayUpdateLogField; user points to a uint8_t, of which the low four bits are
// stored: 0x1F becomes 0x0F.
int bvLogDbDayUpdateUserFlag(BvLogDbDay *, BvLogDbLog *log, void *user)
{
    if (log == nullptr || user == nullptr) {
        return -1;
    }
    setFlagField(log, BV_LOG_USER_FLAG, *static_cast<uint8_t *>(user) & 0x0F);
    return 0;
}

// Callback of the same kind, but user points to an int; any value except 0 is stored as 1.
int bvLogDbDayUpdateIsHidden(BvLogDbDay *, BvLogDbLog *log, void *user)
{
    if (log == nullptr || user == nullptr) {
        return -1;
    }
    setFlagField(log, BV_LOG_IS_HIDDEN, *static_cast<int *>(user) != 0 ? 1 : 0);
    return 0;
}

// Comments are not overwritten: the new text is appended and the record's offset word is turned to
// it, while the old text stays in the file. An empty text stores offset 0, which getLog answers
// with an empty string.
int bvLogDbDayUpdateComment(BvLogDbDay *day, BvLogDbLog *log, void *user)
{
    if (log == nullptr || user == nullptr) {
        return -1;
    }
    auto *text = static_cast<ZoString *>(user);
    const uint32_t len = zoStringLength(text);
    uint32_t offset = 0;
    if (len != 0) {
        const char *chars = zoStringStr(text);
        int rc = -1;
        bool viaWriter = false;
        {
            // Held over the whole append, so that the writer's day can't be replaced while its
            // buffer is in use.
            std::lock_guard<std::mutex> guard(writerDayLock);
            if (writerDay != nullptr && strcmp(writerDay->path, day->path) == 0) {
                // The writer's comment buffer decides where text lands.
                viaWriter = true;
                rc = bvLogDbWriterAppendComment(writerDay, chars, len, &offset);
            }
        }
        if (!viaWriter) {
            // Finding the end and writing there must be one step, or two threads could write to
            // the same place.
            zoMutexLock(day->fileArrayLock);
            uint32_t end = 0;
            // len + 1 takes the NUL along, without which windowText would not find the text. With
            // 500 bytes in the file, a text of 5 characters fills 500 to 505 and gets offset 500.
            rc = zoLogDbDayOpenFiles(day, 0) == 0 && zoFileSize(day->commentsFd, &end) == 0 &&
                         pwriteAll(day->commentsFd, chars, len + 1, end) == 0
                     ? 0
                     : -1;
            offset = end;
            zoMutexUnlock(day->fileArrayLock);
        }
        if (rc != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoWriteN(%u/comments, %s, %u) failed\n", day->dayId, chars, len + 1);
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDaySetCommentOffset(%u, %s) failed\n", day->dayId, chars);
            return -1;
        }
    }
    // Changed last: if the append failed the record still shows its old comment.
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t *>(log->record + BV_LOG_DB_REC_COMMENT));
    word.store(offset, std::memory_order_release);
    return 0;
}

namespace
{

// Appends a de-dup entry for a record that has none and points the record at it. The mutex covers
// walkerFd, walkerFileNum and walkerOffset, which belong together.
int addDeDupData(BvLogDbDay *day, BvLogDbLog *log, uint32_t total)
{
    zoMutexLock(day->fileArrayLock);
    int rc = -1;
    for (;;) {
        // Reached again after each change to the next file. The reference has two bits for the
        // file number, so a larger number could not be stored in it.
        if (day->walkerFileNum >= ZO_LOGDB_WALKER_DATA_FILES) {
            DAY_TRACE(ZO_PRINTER_WARN, "Dedup data files are full, %d walker/DedupFiles\n",
                      static_cast<int>(day->walkerFileNum));
            break;
        }
        if (day->walkerFd == 0) {
            char path[ZO_LOGDB_PATH_LEN];
            int status = 0;
            if (zoLogDbDayNumberedFilePath(day->path, "walkerData", day->walkerFileNum, path, sizeof path) == 0) {
                day->walkerFd = zoLogDbDayOpenFile(path, ZO_LOGDB_ADDR_DATA_FILE_ID, 1, &status);
            }
            // Appending goes on at the end of what an earlier run left, so walkerOffset is taken
            // from the file when it is opened.
            if (day->walkerFd == 0 || zoFileSize(day->walkerFd, &day->walkerOffset) != 0) {
                DAY_TRACE(ZO_PRINTER_ERROR, "LogDb cannot open walker/deDup data file %s\n", path);
                closeFd(day->walkerFd);
                break;
            }
            DAY_TRACE(ZO_PRINTER_WARN, "logDb Open walker file for append %s, fd:%d\n", path, day->walkerFd);
        }
        // Tested before the write, so an entry may still start exactly at the limit and end beyond
        // it.
        if (day->walkerOffset > ZO_LOGDB_WALKER_DATA_LIMIT) {
            closeFd(day->walkerFd);
            day->walkerFileNum++;
            DAY_TRACE(ZO_PRINTER_NOTICE, "logDb WALKER_FILE_CUTOFF, next file= %d\n",
                      static_cast<int>(day->walkerFileNum));
            continue;
        }
        BvLogDbDeDupRecord d{log->dayId, log->recordId, total};
        uint8_t bytes[BV_LOG_DB_DEDUP_RECORD_LEN];
        bvLogDbDeDupRecordWrite(&d, bytes);
        if (pwriteAll(day->walkerFd, bytes, sizeof bytes, day->walkerOffset) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "logDb cannot write deDup data in day:%u\n", day->dayId);
            break;
        }
        // For offset 0x40 in file 2 the reference is 0x42, which getLog splits again into file 2
        // and offset 0x40. The two low bits of the offset are lost, so entries have to start at
        // multiples of 4.
        const uint32_t ref = (day->walkerOffset & ~3u) | (day->walkerFileNum & 3);
        day->walkerOffset += BV_LOG_DB_DEDUP_RECORD_LEN;
        std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(log->record + BV_LOG_DB_REC_WORD96))
            .store(ref, std::memory_order_relaxed);
        // The flag changes the meaning of word 96 from an addrData number to this reference, so it
        // is set after the word and after the entry itself is written.
        setFlagField(log, BV_LOG_HAS_DEDUP_DATA, 1);
        rc = 0;
        break;
    }
    zoMutexUnlock(day->fileArrayLock);
    return rc;
}

// user carries the increment in and the total out. With an entry present the sum is stored and
// returned; for a new entry the increment is the total and stays as it is.
int incDupFn(BvLogDbDay *day, BvLogDbLog *log, void *user)
{
    auto *increment = static_cast<uint32_t *>(user);
    if (log->log.dbData != nullptr) {
        // The total is the third 32-bit word of the entry, after day and record number.
        uint8_t *total = static_cast<uint8_t *>(log->log.dbData) + 8;
        // A total of 5 and an increment of 2 give 7, stored in the mapped file. The sum is
        // unsigned and wraps past the 32-bit limit.
        const uint32_t now = bvLogLoad32(total) + *increment;
        bvLogStore32(total, now);
        *increment = now;
        return 0;
    }
    // An increment of 0 doesn't create an entry, so it can be used to ask for the total: it leaves
    // 0 for a record without one.
    if (*increment == 0) {
        DAY_TRACE(ZO_PRINTER_WARN, "incrementLogDeDupCount, baseLog has no deDupData\n");
        return 0;
    }
    // The word at offset 96 is this record's addrData number until it has
    // a de-dup entry; a record whose addresses live beyond addrData.0 would
    // lose them.
    const bool hasV6 = log->log.srcAddrv6 != nullptr || log->log.dstAddrv6 != nullptr ||
                       log->log.natSrcAddrv6 != nullptr || log->log.natDstAddrv6 != nullptr;
    // Number 0 is harmless, because getLog looks in addrData.0 once the flag is set. The refusal
    // comes before anything is written.
    if (hasV6 && bvLogLoad32(log->record + BV_LOG_DB_REC_WORD96) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR,
                  "logDb de-dup refused for %u/%u: its IPv6 addresses are not in addrData.0\n",
                  day->dayId, log->recordId);
        return -1;
    }
    return addDeDupData(day, log, *increment);
}

} // namespace

// *increment holds the record's total after success.
int bvLogDbDayIncDupData(BvLogDbDay *day, uint32_t recordId, uint32_t *increment)
{
    return bvLogDbDayUpdateLogField(day, recordId, incDupFn, increment);
}

// On success *packet points into a segment held by refs, so the caller releases refs after using
// it. A record without packet data also returns 0, with *packet null. The domain id is the top 14
// bits of its stored word.
int bvLogDbDayGetPacketData(BvLogDbDay *day, uint32_t recordId, BvLogPacketData **packet,
                            uint16_t *deviceRecordId, uint32_t *deviceDomainId, BvLogDbSegRefs *refs)
{
    *packet = nullptr;
    if (zoLogDbDayOpenMmaps(day) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenMmaps(%u) failed\n", day->dayId);
        return -1;
    }
    bvLogDbSegRefsInit(refs);
    BvLogDbLog log;
    if (getLog(day, recordId, &log, refs, BV_LOG_DB_FETCH_ALL) != BV_LOG_DB_FETCH_OK) {
        DAY_TRACE(ZO_PRINTER_ERROR, "TS getLog(%u, %u) failed\n", day->dayId, recordId);
        return -1;
    }
    *packet = log.log.packetData;
    *deviceRecordId = bvLogCore16(log.log.coreData, BV_LOG_OFF_DEVICE_RECORD_ID);
    *deviceDomainId = bvLogCore32(log.log.coreData, BV_LOG_OFF_DEVICE_DOMAIN) >> 18;
    return 0;
}

// The log fetched with this holder must not be used afterwards, as its pointers lead into the
// segments released here.
void bvLogDbQueryReleaseLog(BvLogDbQueryHolder *holder)
{
    bvLogDbSegRefsRelease(&holder->refs);
}

// ---- sequential reader ----

namespace
{

// Position of the sequential reader: the day, the segments held, and the logs file and segment of
// the last record read.
struct QrmReader {
    BvLogDbDay *day;
    BvLogDbSegRefs refs;
    uint32_t logsFile;
    uint32_t segment;
};
// A single reader for the process, with no lock around it, so zoQrmLogDbReadLog and
// zoQrmLogDbReaderRelease must not run at the same time in two threads.
QrmReader qrm;

// Takes exactly eight digits and nothing around them; the largest, 99999999, fits in 32 bits. *id
// is set only when zoIsNumADay accepts the number.
bool parseDayId(const char *text, ZoDayId *id)
{
    if (text == nullptr || strlen(text) != 8) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (!zoIsNumADay(v)) {
        return false;
    }
    *id = v;
    return true;
}

} // namespace

// With create the directory and its files are made and the counts checked; without it the day is
// opened as found. Null means a malformed day text or a failed set-up.
BvLogDbDay *zoQrmLogDbDayConstruct(const char *logDir, const char *dayIdText, int create)
{
    ZoDayId id = 0;
    if (!parseDayId(dayIdText, &id)) {
        return nullptr;
    }
    BvLogDbDay *day = bvLogDbDayConstruct(logDir, id);
    if (day == nullptr) {
        return nullptr;
    }
    if (create) {
        if (zoLogDbDayMakeDir(day->path) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoMakeDir(%s, 00775) failed\n", day->path);
            bvLogDbDayDestruct(day);
            return nullptr;
        }
        if (zoLogDbDayOpenFiles(day, 1) != 0) {
            DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenFiles(%u, ZO_FALSE) failed\n", id);
            bvLogDbDayDestruct(day);
            return nullptr;
        }
    }
    // A failure here is traced and the day returned all the same: getLog calls zoLogDbDayOpenMmaps
    // itself and so tries again at the first read.
    if (zoLogDbDayOpenMmaps(day) != 0) {
        DAY_TRACE(ZO_PRINTER_ERROR, "zoLogDbDayOpenMmaps(%u) failed\n", id);
    }
    return day;
}

// A malformed day text gives 0 just like a directory that isn't there. No day object is made for
// the question.
int zoQrmLogDbDayExists(const char *logDir, const char *dayIdText)
{
    ZoDayId id = 0;
    char path[ZO_LOGDB_PATH_LEN];
    if (!parseDayId(dayIdText, &id) || zoLogDbDayDirPath(logDir, id, path, sizeof path) != 0) {
        return 0;
    }
    return zoTestDir(path) ? 1 : 0;
}

// Reads one record and lets go of files that a forward read has left behind, so a pass over a
// large day doesn't keep them all mapped. Other orders work too, but may map files again. The log
// is good until the next call, which may drop its segments.
int zoQrmLogDbReadLog(BvLogDbDay *day, uint32_t recordId, BvLogDbLog *log)
{
    // A change of day gives back the old day's segments before its pointer is forgotten.
    if (day != qrm.day) {
        bvLogDbSegRefsRelease(&qrm.refs);
        bvLogDbSegRefsInit(&qrm.refs);
        qrm.day = day;
        qrm.logsFile = 0;
        qrm.segment = 0;
    }
    const uint32_t file = zoLogDbRecordFileNum(recordId);
    const uint32_t segment = zoLogDbRecordFileOffset(recordId) >> BV_LOG_DB_SEGMENT_SHIFT;
    if (file != qrm.logsFile || segment != qrm.segment) {
        // Reading forwards: what lies behind is not needed again.
        logDbDayFileSegmentMap *last = qrm.refs.seg[BV_LOG_DB_SEG_LOGS];
        // The reader's own hold has to go first, because a file with a segment in use can't be
        // closed. last is only compared with null afterwards and not followed.
        bvLogDbSegRefsDrop(&qrm.refs, BV_LOG_DB_SEG_LOGS);
        if (last != nullptr && qrm.logsFile < BV_LOG_DB_FILE_SLOTS) {
            BvLogDbDayFile *f = day->logs[qrm.logsFile];
            // On a change of file the whole old file is closed; within one file just the segment
            // left behind is dropped.
            if (file != qrm.logsFile) {
                if (f != nullptr && bvLogDbDayFileTryDestruct(f) == 0) {
                    day->logs[qrm.logsFile] = nullptr;
                }
            } else if (f != nullptr) {
                bvLogDbDayFileDropSegment(f, qrm.segment);
            }
        }
        // The highest varData file in the table is taken as the one in use, and the files below it
        // are candidates for closing.
        uint32_t highest = 0;
        for (uint32_t i = 0; i < BV_LOG_DB_FILE_SLOTS; i++) {
            if (day->varData[i] != nullptr) {
                highest = i;
            }
        }
        logDbDayFileSegmentMap *v = qrm.refs.seg[BV_LOG_DB_SEG_VAR];
        // A held segment of a lower file would keep that file open, so it is dropped before the
        // loop below.
        if (v != nullptr && v->fileNum < highest) {
            bvLogDbSegRefsDrop(&qrm.refs, BV_LOG_DB_SEG_VAR);
        }
        for (uint32_t i = 0; i < highest; i++) {
            // A file someone else still uses is refused and keeps its slot; the next change of
            // segment tries it again.
            if (day->varData[i] != nullptr && bvLogDbDayFileTryDestruct(day->varData[i]) == 0) {
                day->varData[i] = nullptr;
            }
        }
        qrm.logsFile = file;
        qrm.segment = segment;
    }
    return getLog(day, recordId, log, &qrm.refs, BV_LOG_DB_FETCH_ALL);
}

// Returns the day's cached count and not the local one, so when the read fails the answer is the
// last number known, or 0 if there was none.
uint32_t zoQrmLogDbGetNumLogs(BvLogDbDay *day)
{
    uint32_t count = 0;
    bvLogDbDayGetNumLogs(day, &count);
    return day->numLogs;
}

// To be called before the last day read is destroyed: the reader still holds its segments, and its
// pointer would otherwise be compared with later days.
void zoQrmLogDbReaderRelease(void)
{
    bvLogDbSegRefsRelease(&qrm.refs);
    qrm.day = nullptr;
}
