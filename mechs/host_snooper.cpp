/*
 * Samples load, CPU, memory, the partitions of the file-system table and the registered processes,
 * and stores them as typed state variables. snoopSystem fills the machine and partition entries;
 * snoopProcess walks the numeric directories of the /proc root and attaches a state to each
 * application that matches. CPU shares are differences from the previous call, so tick counts and
 * the last refresh time live in file-level variables, and old process states are sampled before
 * they are dropped. These variables have no lock, so calls must not overlap. Paths, clock and
 * statfs can be replaced through the setters.
 */
#include "mechs/host_snooper.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

#define SNOOP_TRACE(level, ...) ZO_TRACE(sysmonLinkSupport_level, level, __VA_ARGS__)

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kFileText = 4096;  // one read of at most 4095 bytes
// Compared with the f_type of the /proc root in machine_init.
constexpr uint32_t kProcSuperMagic = 0x9FA0;
constexpr size_t kProcNameChars = 127;

// Linux has lines between MemFree and Cached (MemAvailable, Buffers), so the
// expression must span lines: it is compiled without REG_NEWLINE.
constexpr const char kMeminfoExpression[] =
    "MemTotal:[[:blank:]]*([0-9]+).*\nMemFree:[[:blank:]]*([0-9]+).*\nCached:[[:blank:]]*([0-9]+)"
    ".*\nSwapTotal:[[:blank:]]*([0-9]+).*\nSwapFree:[[:blank:]]*([0-9]+)";

int realStatfs(const char *path, struct statfs *buf)
{
    return statfs(path, buf);
}

char procRoot[kPathSize] = "/proc";
char fstabPath[kPathSize] = "/etc/fstab";
ZoStatfsFunc statfsFunc = realStatfs;

// Set by the first snoopSystem whatever machine_init returned, so the setup is tried once until
// zoStateSnooperReset clears it.
int isSnooperInitilized = 0;
regex_t meminfoRegex;
bool meminfoReady = false;

// CPU ticks: the last sample of user, nice, system and idle, the
// differences of the last refresh and the last split in tenths of a percent.
uint64_t cpuLast[4];
int64_t cpuDiffs[4];
int32_t cpu_states[4];

// All zero means that no process refresh has run yet; snoopProcess then has no interval to
// measure.
timeval lastProcessRefresh{};

int realTimeOfDay(struct timeval *tv)
{
    return gettimeofday(tv, nullptr);
}
ZoSnooperClock snooperClock = realTimeOfDay;

// A NULL value restores the fallback. Paths longer than 511 characters are cut to fit.
void setPath(char *dst, const char *value, const char *fallback)
{
    snprintf(dst, kPathSize, "%s", value != nullptr ? value : fallback);
}

// A machine file of the /proc root in one read; an unreadable file gives an
// empty text.
void readMachineFile(const char *name, char *text)
{
    text[0] = '\0';
    // Sixteen bytes beyond the root hold the slash and the short names used here, such as
    // "loadavg" and "meminfo".
    char path[kPathSize + 16];
    snprintf(path, sizeof(path), "%s/%s", procRoot, name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ssize_t n;
    do {
        n = read(fd, text, kFileText - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // A failed read leaves n at -1 and must not be used as an index, so it ends the text at 0 as
    // an empty file does.
    text[n > 0 ? n : 0] = '\0';
}

// Splits text into white-space separated words, at most max of them.
size_t words(std::string_view text, std::string_view *out, size_t max)
{
    size_t n = 0;
    size_t i = 0;
    while (n < max) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) {
            i++;
        }
        if (i >= text.size()) {
            break;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
            i++;
        }
        // The words are views into the caller's text, which must outlive them; nothing is copied
        // or terminated.
        out[n++] = text.substr(start, i - start);
    }
    return n;
}

// A word as a terminated string for the library's number readers; longer
// words are cut, which no number in these files needs.
template <size_t N>
const char *terminated(std::string_view word, char (&buf)[N])
{
    const size_t n = word.size() < N - 1 ? word.size() : N - 1;
    // A view is not terminated, so the number readers would run on into the following text without
    // this copy.
    memcpy(buf, word.data(), n);
    buf[n] = '\0';
    return buf;
}

// The number a word starts with; 0 when it starts with none.
uint64_t unsignedOf(std::string_view word)
{
    char buf[32];
    return strtoull(terminated(word, buf), nullptr, 10);
}

// Used where a field may be negative, such as a priority; the unsigned reader would turn it into a
// huge number.
int64_t signedOf(std::string_view word)
{
    char buf[32];
    return strtoll(terminated(word, buf), nullptr, 10);
}

double doubleOf(std::string_view word)
{
    char buf[64];
    return strtod(terminated(word, buf), nullptr);
}

void setVar(ZoStateVariable *var, int32_t id, int32_t type)
{
    var->id = id;
    var->type = type;
}

// The whole 64-bit value is cleared first, so that no bits of an earlier, wider value remain
// beside the 32-bit one. setFloat does the same.
void setU32(ZoStateVariable *var, int32_t id, uint32_t value)
{
    setVar(var, id, ZO_STATE_TYPE_UINT32);
    var->value.u64 = 0;
    var->value.u32 = value;
}

void setU64(ZoStateVariable *var, int32_t id, uint64_t value)
{
    setVar(var, id, ZO_STATE_TYPE_UINT64);
    var->value.u64 = value;
}

void setFloat(ZoStateVariable *var, int32_t id, float value)
{
    setVar(var, id, ZO_STATE_TYPE_FLOAT);
    var->value.u64 = 0;
    var->value.f = value;
}

void setDouble(ZoStateVariable *var, int32_t id, double value)
{
    setVar(var, id, ZO_STATE_TYPE_DOUBLE);
    var->value.d = value;
}

// blocks x block size in KB, without overflow.
uint64_t kilobytes(uint64_t blocks, uint64_t blockSize)
{
    // Multiplying before dividing keeps small blocks: 3 blocks of 512 bytes give 1 KB, while 512 /
    // 1024 taken first would give 0. The 128-bit product holds any two 64-bit factors.
    const unsigned __int128 kb = static_cast<unsigned __int128>(blocks) * blockSize / 1024;
    return kb > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(kb);
}

// ---- machine ----

void loadAverages(MacStateInstance *instance)
{
    char text[kFileText];
    readMachineFile("loadavg", text);
    std::string_view w[5];
    // The line reads like "0.20 0.18 0.12 1/80 11206": three averages, running and total tasks,
    // and the last pid. Missing averages become 0.
    const size_t n = words(text, w, 5);
    for (int i = 0; i < 3; i++) {
        // The id doubles as the index into vars, and the three load ids must follow each other.
        setDouble(&instance->vars[MAC_LOAD_AVG_1 + i], MAC_LOAD_AVG_1 + i,
                  static_cast<size_t>(i) < n ? doubleOf(w[i]) : 0.0);
    }
    // A short or unreadable file gives the all-ones value, which cannot be mistaken for a pid.
    setU32(&instance->vars[MAC_LAST_PID], MAC_LAST_PID,
           n >= 5 ? static_cast<uint32_t>(signedOf(w[4])) : 0xFFFFFFFFu);
}

void cpuSplit(MacStateInstance *instance)
{
    char text[kFileText];
    readMachineFile("stat", text);
    const std::string_view all(text);
    // Every word that begins with "cpu" is the machine line or one CPU.
    int cpuWords = 0;
    for (size_t i = 0; i < all.size();) {
        while (i < all.size() && (all[i] == ' ' || all[i] == '\t' || all[i] == '\n')) {
            i++;
        }
        // A word may start at the very end of the text after trailing blanks; compare accepts that
        // position and just finds no match.
        if (all.compare(i, 3, "cpu") == 0) {
            cpuWords++;
        }
        while (i < all.size() && all[i] != ' ' && all[i] != '\t' && all[i] != '\n') {
            i++;
        }
    }
    // The machine line is taken off the count: "cpu" with "cpu0" to "cpu3" makes five words and
    // four CPUs. The floor of 1 keeps the division below valid when the file is empty or has no
    // lines per CPU.
    const int cpus = cpuWords - 1 > 1 ? cpuWords - 1 : 1;
    const std::string_view firstLine = all.substr(0, all.find('\n'));
    std::string_view f[5];
    const size_t n = words(firstLine, f, 5);
    uint64_t now[4] = {};
    // Word 0 is "cpu" itself, so word 1, user, lands in slot 0 and word 4, idle, in slot 3. Later
    // columns such as iowait are not read, and the shares are therefore parts of these four alone.
    for (size_t i = 1; i < n; i++) {
        now[i - 1] = unsignedOf(f[i]) / static_cast<uint64_t>(cpus);
    }
    percentages(4, cpu_states, now, cpuLast, cpuDiffs);
    // The shares come in tenths of a percent: 125 is stored as 12.5. The nice share counts in the
    // total but has no variable of its own.
    setFloat(&instance->vars[MAC_CPU_USER], MAC_CPU_USER, static_cast<float>(cpu_states[0]) / 10);
    setFloat(&instance->vars[MAC_CPU_SYSTEM], MAC_CPU_SYSTEM,
             static_cast<float>(cpu_states[2]) / 10);
    setFloat(&instance->vars[MAC_CPU_IDLE], MAC_CPU_IDLE, static_cast<float>(cpu_states[3]) / 10);
}

// Tries the meminfo text first and turns to sysinfo when the expression is not compiled or does
// not match. Both ways set the same four variables.
void memory(MacStateInstance *instance)
{
    char text[kFileText];
    readMachineFile("meminfo", text);
    uint64_t kb[5] = {};
    regmatch_t groups[6];
    // "Cached" must follow a line break in the expression, so the "SwapCached" line cannot be
    // taken for it. Group 0 is the whole match; the five numbers are groups 1 to 5.
    if (meminfoReady && regexec(&meminfoRegex, text, 6, groups, 0) == 0) {
        static const char *const missing[5] = {
            "Total memory info not found\n", "Free memory info not found\n",
            "Cached memory info not found\n", "Swap used info not found\n",
            "Swap free info not found\n"};
        for (int i = 0; i < 5; i++) {
            const regmatch_t &g = groups[i + 1];
            if (g.rm_so < 0) {
                SNOOP_TRACE(ZO_PRINTER_ERROR, "%s", missing[i]);
                continue;
            }
            kb[i] = strtoull(text + g.rm_so, nullptr, 10);
        }
        setU64(&instance->vars[MAC_MEM_TOTAL_KB], MAC_MEM_TOTAL_KB, kb[0]);
        // Cached pages count as free: 1000 KB free and 3000 KB cached are stored as 4000.
        setU64(&instance->vars[MAC_MEM_FREE_KB], MAC_MEM_FREE_KB, kb[1] + kb[2]);
        // Used swap is derived: a total of 2000 with 1500 free gives 500. The comparison keeps the
        // unsigned subtraction from wrapping.
        setU64(&instance->vars[MAC_SWAP_USED_KB], MAC_SWAP_USED_KB,
               kb[3] >= kb[4] ? kb[3] - kb[4] : 0);
        setU64(&instance->vars[MAC_SWAP_FREE_KB], MAC_SWAP_FREE_KB, kb[4]);
        return;
    }
    SNOOP_TRACE(ZO_PRINTER_ERROR,
                "Error parsing /proc/meminfo. Will try calling sysinfo() instead.\n");
    struct sysinfo si {};
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t swapTotal = 0;
    uint64_t swapFree = 0;
    if (sysinfo(&si) == 0) {
        // The sysinfo amounts are in units of mem_unit bytes; a zero unit is read as one byte, or
        // every amount would become 0.
        const uint64_t unit = si.mem_unit != 0 ? si.mem_unit : 1;
        total = kilobytes(si.totalram, unit);
        free = kilobytes(si.freeram, unit);
        swapTotal = kilobytes(si.totalswap, unit);
        swapFree = kilobytes(si.freeswap, unit);
    } else {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "sysinfo() call failed: %s\n", strerror(errno));
    }
    setU64(&instance->vars[MAC_MEM_TOTAL_KB], MAC_MEM_TOTAL_KB, total);
    // This is freeram without the page cache, so the figure is lower than the one from meminfo on
    // the same machine.
    setU64(&instance->vars[MAC_MEM_FREE_KB], MAC_MEM_FREE_KB, free);
    setU64(&instance->vars[MAC_SWAP_USED_KB], MAC_SWAP_USED_KB,
           swapTotal >= swapFree ? swapTotal - swapFree : 0);
    setU64(&instance->vars[MAC_SWAP_FREE_KB], MAC_SWAP_FREE_KB, swapFree);
}

// Allocates the single machine instance on the first call and keeps it for later ones, which
// overwrite its variables in place. The entry is changed only after both allocations have
// succeeded.
bool setupMachineInstance(MacState *entry)
{
    if (entry->count == 1 && entry->instances != nullptr) {
        return true;
    }
    auto *instance = static_cast<MacStateInstance *>(bvCalloc(1, sizeof(MacStateInstance)));
    if (instance == nullptr) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d, %d) failed\n", 1,
                    static_cast<int>(sizeof(MacStateInstance)));
        return false;
    }
    instance->vars =
        static_cast<ZoStateVariable *>(bvCalloc(ZO_STATE_MACHINE_VARS, sizeof(ZoStateVariable)));
    if (instance->vars == nullptr) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d, %d) failed\n", ZO_STATE_MACHINE_VARS,
                    static_cast<int>(sizeof(ZoStateVariable)));
        bvFree(instance);
        return false;
    }
    instance->len = ZO_STATE_MACHINE_VARS;
    entry->instances = instance;
    entry->count = 1;
    return true;
}

// ---- partitions ----

// Counts (fill NULL) or fills the listed entries of the file-system table:
// those whose mount point begins with "/". -1 when a filled entry fails.
int walkFstab(MacState *entry, int *count)
{
    // A table that cannot be opened counts as empty and not as a failure: the result is 0 and
    // count keeps the caller's value.
    FILE *table = setmntent(fstabPath, "r");
    if (table == nullptr) {
        return 0;
    }
    struct mntent ent {};
    char buf[4096];
    int index = 0;
    int result = 0;
    // Both walks must apply the same mount-point test, since the counting walk decides how many
    // instances the filling walk may use. Entries such as swap, whose mount point is "none" or
    // "swap", are passed over.
    while (getmntent_r(table, &ent, buf, sizeof(buf)) != nullptr) {
        if (ent.mnt_dir == nullptr || ent.mnt_dir[0] != '/') {
            continue;
        }
        if (entry == nullptr) {
            index++;
            continue;
        }
        if (index >= entry->count) {
            break;  // the table grew between the two readings
        }
        struct statfs fs {};
        if (zoStateStatfs(ent.mnt_dir, &fs) != 0) {
            // errno is saved at once, because later calls may change it.
            const int err = errno;
            SNOOP_TRACE(ZO_PRINTER_ERROR, "statfs failed for %s, [errorno = %d, %s]\n",
                        ent.mnt_dir, err, strerror(err));
            result = -1;
            break;
        }
        MacStateInstance &instance = entry->instances[index];
        instance.vars = static_cast<ZoStateVariable *>(
            bvCalloc(ZO_STATE_PARTITION_VARS, sizeof(ZoStateVariable)));
        if (instance.vars == nullptr) {
            SNOOP_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d, %d) failed\n", ZO_STATE_PARTITION_VARS,
                        static_cast<int>(sizeof(ZoStateVariable)));
            result = -1;
            break;
        }
        instance.len = ZO_STATE_PARTITION_VARS;
        // The instance counts as taken before its strings are built. On a failure below it stays
        // in the entry with what it has got so far.
        index++;
        const char *texts[3] = {ent.mnt_fsname, ent.mnt_dir, ent.mnt_type};
        bool stringsOk = true;
        for (int i = 0; i < 3 && stringsOk; i++) {
            ZoStateVariable *var = &instance.vars[i];
            // The three string ids must follow each other in the order name, mount point, type,
            // matching the texts array.
            var->id = MAC_PARTITION_FILESYSTEM_NAME + i;
            var->value.str = zoStringConstruct();
            if (var->value.str == nullptr) {
                stringsOk = false;
                break;
            }
            // The type is set once the string object exists, so a variable marked as a string has
            // one behind it.
            var->type = ZO_STATE_TYPE_STRING;
            if (zoStringSetViaStr(var->value.str, texts[i] != nullptr ? texts[i] : "") != 0) {
                SNOOP_TRACE(ZO_PRINTER_ERROR, "zoStringSetViaStr() failed\n");
                stringsOk = false;
            }
        }
        if (!stringsOk) {
            result = -1;
            break;
        }
        const uint64_t bsize = static_cast<uint64_t>(fs.f_bsize);
        // f_bfree counts all free blocks, while f_bavail leaves out those reserved for the
        // superuser, so the two sizes can differ.
        setU64(&instance.vars[3], MAC_PARTITION_SIZE_KBYTES, kilobytes(fs.f_blocks, bsize));
        setU64(&instance.vars[4], MAC_PARTITION_FREE_KBYTES, kilobytes(fs.f_bfree, bsize));
        setU64(&instance.vars[5], MAC_PARTITION_AVAIL_KBYTES, kilobytes(fs.f_bavail, bsize));
        setU64(&instance.vars[6], MAC_PARTITION_INODES, fs.f_files);
        setU64(&instance.vars[7], MAC_PARTITION_FREE_INODES, fs.f_ffree);
        setU32(&instance.vars[8], MAC_PARTITION_NAME_MAX, static_cast<uint32_t>(fs.f_namelen));
    }
    endmntent(table);
    if (count != nullptr) {
        *count = index;
    }
    return result;
}

// ---- processes ----

struct ProcStat {
    char name[kProcNameChars + 1];
    int64_t ppid;
    int64_t session;
    uint64_t utime;
    uint64_t stime;
    int64_t priority;
    uint64_t vsize;
    // Resident pages, not bytes; snoopOne multiplies them by the page size.
    uint64_t rss;
};

// The name lies between the first "(" and the last ")", since a name may
// itself hold ")"; the fields after it are read by position.
bool parseProcStat(int pid, const char *text, ProcStat *out)
{
    const char *open = strchr(text, '(');
    if (open == nullptr) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "Process name not found for pid %d. Skipping...\n", pid);
        return false;
    }
    const char *close = strrchr(text, ')');
    if (close == nullptr || close < open) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "Error reading process name for pid %d. Skipping...\n",
                    pid);
        return false;
    }
    // For "(a) b)" the outer brackets leave "a) b". Longer names are cut to 127 characters, and
    // matching then sees the cut name.
    size_t len = static_cast<size_t>(close - open - 1);
    if (len > kProcNameChars) {
        len = kProcNameChars;
    }
    memcpy(out->name, open + 1, len);
    out->name[len] = '\0';
    std::string_view f[22];
    // Splitting starts after the closing bracket, so f[0] is the state letter, field 3 of the stat
    // line. Field k is therefore f[k - 3]: utime, field 14, is f[11], and rss, field 24, is f[21].
    if (words(close + 1, f, 22) < 22) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "Error reading process fields for pid %d. Skipping...\n",
                    pid);
        return false;
    }
    out->ppid = signedOf(f[1]);
    out->session = signedOf(f[3]);
    out->utime = unsignedOf(f[11]);
    out->stime = unsignedOf(f[12]);
    out->priority = signedOf(f[15]);
    out->vsize = unsignedOf(f[20]);
    // A negative page count would become enormous as an unsigned number, so it is stored as 0.
    out->rss = static_cast<uint64_t>(signedOf(f[21]) > 0 ? signedOf(f[21]) : 0);
    return true;
}

bool readProcStat(const char *entry, int pid, char *text)
{
    char path[kPathSize + 300];
    snprintf(path, sizeof(path), "%s/%s/stat", procRoot, entry);
    struct stat st {};
    // A process may end between the directory walk and this call. That is an ordinary event,
    // traced as information and skipped.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        SNOOP_TRACE(ZO_PRINTER_INFO, "Tried to open stat file '%s' that doesn't exist anymore\n",
                    path);
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        SNOOP_TRACE(ZO_PRINTER_ERROR, "open('%s') failed [errno=%d, %s]\n", path, err,
                    strerror(err));
        return false;
    }
    ssize_t n;
    do {
        n = read(fd, text, kFileText - 1);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may set errno itself.
    const int readErr = errno;
    if (close(fd) != 0) {
        const int err = errno;
        SNOOP_TRACE(ZO_PRINTER_ERROR, "close('%s') failed [errno=%d, %s]\n", path, err,
                    strerror(err));
    }
    if (n < 0) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "read('%s') failed [errno=%d, %s]\n", path, readErr,
                    strerror(readErr));
        return false;
    }
    text[n] = '\0';
    (void)pid;
    return true;
}

// Two passes, so a name match anywhere in the list wins over a pid match nearer the front. Among
// equal names the first registration gets the process.
ZoSysRegisteredApplication *matchRegistration(ZoList *list, const char *name, int pid)
{
    for (ZoListNode *n = zoListFront(list); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        if (strcmp(app->name, name) == 0) {
            return app;
        }
    }
    for (ZoListNode *n = zoListFront(list); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        if (app->processId == pid) {
            return app;
        }
    }
    return nullptr;
}

// Accepts names made of digits alone with a value above 0, which picks the process directories and
// leaves out "self", "meminfo" and "0".
bool positiveNumber(const char *name)
{
    if (name[0] == '\0' || name[0] == '.') {
        return false;
    }
    for (const char *p = name; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return strtol(name, nullptr, 10) > 0;
}

// What stays the same for every process of one refresh, worked out once by snoopProcess.
struct ProcessContext {
    ZoList *list;
    const ZoProcCpuSample *previous;
    int previousCount;
    double elapsedTicks;
    long clockTicks;
    uint64_t pageSize;
    double physicalKb;
};

// Reads one process, matches it to a registration and appends its state there. A process that has
// ended, cannot be parsed or matches nothing is left out without an error.
void snoopOne(const ProcessContext &ctx, const char *entry)
{
    const int pid = static_cast<int>(strtol(entry, nullptr, 10));
    char text[kFileText];
    if (!readProcStat(entry, pid, text)) {
        return;
    }
    ProcStat ps{};
    if (!parseProcStat(pid, text, &ps)) {
        return;
    }
    ZoSysRegisteredApplication *app = matchRegistration(ctx.list, ps.name, pid);
    if (app == nullptr) {
        return;
    }
    const int owner = proc_owner(pid);
    uint64_t previousTicks = 0;
    // A pid without a sample keeps 0 previous ticks, so all its ticks so far count as used in this
    // interval.
    for (int i = 0; i < ctx.previousCount; i++) {
        if (ctx.previous[i].pid == pid) {
            // Undoes the division in trackcputimeSec: 250 ticks at 100 per second were stored as
            // 2.5 s and come back as 250. Rounding keeps a floating-point error from losing a
            // tick.
            previousTicks = static_cast<uint64_t>(
                llround(ctx.previous[i].seconds * static_cast<double>(ctx.clockTicks)));
        }
    }
    const uint64_t ticks = ps.utime + ps.stime;
    // A pid reused by a younger process has fewer ticks than the sample.
    double fraction = 0;
    if (ctx.elapsedTicks > 0 && ticks >= previousTicks) {
        // This is a share of one CPU: 150 ticks used in 100 elapsed ticks make 1.5, or 150
        // percent, for a process with several threads. A clock that went backwards fails the test
        // above and leaves 0.
        fraction = static_cast<double>(ticks - previousTicks) / ctx.elapsedTicks;
    }
    const uint64_t rssBytes = ps.rss * ctx.pageSize;

    auto *state = static_cast<ZoSysState *>(bvCalloc(1, sizeof(ZoSysState)));
    auto *vars = static_cast<ZoStateVariable *>(
        bvCalloc(app->varCount > 0 ? app->varCount : 1, sizeof(ZoStateVariable)));
    if (state == nullptr || vars == nullptr) {
        bvFree(state);
        bvFree(vars);
        return;
    }
    state->pid = pid;
    state->varCount = app->varCount;
    state->vars = vars;
    // Kept apart from the requested variables, because the next refresh needs the ticks even if
    // the application did not ask for CPU figures.
    state->ticks = ticks;
    for (int32_t i = 0; i < app->varCount; i++) {
        // The variables follow the order in which the application listed its ids, so var i answers
        // varIds[i].
        const int32_t id = app->varIds[i];
        ZoStateVariable *var = &vars[i];
        switch (id) {
        case PROC_PID:
            setU32(var, id, static_cast<uint32_t>(pid));
            break;
        case PROC_OWNER:
        case PROC_OWNER_AGAIN:
            // An owner of -1, for a process that went away after its stat was read, is stored as
            // 0xFFFFFFFF.
            setU32(var, id, static_cast<uint32_t>(owner));
            break;
        case PROC_ZERO_22:
        case PROC_ZERO_24:
        case PROC_ZERO_26:
            setU32(var, id, 0);
            break;
        case PROC_PARENT_PID:
            setU32(var, id, static_cast<uint32_t>(ps.ppid));
            break;
        case PROC_SESSION:
            setU32(var, id, static_cast<uint32_t>(ps.session));
            break;
        case PROC_VM_SIZE:
            setU64(var, id, ps.vsize);
            break;
        case PROC_RSS:
            setU64(var, id, rssBytes);
            break;
        case PROC_CPU_SECONDS:
            setFloat(var, id,
                     static_cast<float>(static_cast<double>(ticks) /
                                        static_cast<double>(ctx.clockTicks)));
            break;
        case PROC_PRIORITY:
            setU32(var, id, static_cast<uint32_t>(ps.priority));
            break;
        case PROC_CPU_PERCENT:
            setFloat(var, id, static_cast<float>(fraction * 100));
            break;
        case PROC_MEM_PERCENT:
            // Bytes are brought to KB to match physicalKb: 104857600 resident bytes are 102400 KB,
            // which is 10 percent of 1024000 KB. An unknown memory size gives 0.
            setFloat(var, id,
                     ctx.physicalKb > 0 ? static_cast<float>(static_cast<double>(rssBytes) / 1024 /
                                                             ctx.physicalKb * 100)
                                        : 0.0f);
            break;
        default:
            // The variable keeps its zeroed id and type, and the other variables of the process
            // are still filled.
            SNOOP_TRACE(ZO_PRINTER_ERROR, "Don't know how to process variable : %d\n", id);
            break;
        }
    }
    // The list takes over the state on success; after a failed insert it still belongs to this
    // function.
    if (zoListInsertBack(app->processes, state) != 0) {
        deallocateZoSysState(state);
    }
}

void freeState(void *data, void *)
{
    deallocateZoSysState(static_cast<ZoSysState *>(data));
}

} // namespace

// ---- seams ----

void zoStateSnooperSetPaths(const char *root, const char *fstab)
{
    setPath(procRoot, root, "/proc");
    setPath(fstabPath, fstab, "/etc/fstab");
}

void zoStateSnooperSetClock(ZoSnooperClock clock)
{
    snooperClock = clock != nullptr ? clock : realTimeOfDay;
}

void zoStateSnooperSetStatfs(ZoStatfsFunc func)
{
    statfsFunc = func != nullptr ? func : realStatfs;
}

int zoStateStatfs(const char *path, struct statfs *buf)
{
    return statfsFunc(path, buf);
}

// Clears the compiled expression and all samples, so the next calls behave like the first. The
// paths, the clock and the statfs function set above are kept.
void zoStateSnooperReset(void)
{
    if (meminfoReady) {
        regfree(&meminfoRegex);
        meminfoReady = false;
    }
    isSnooperInitilized = 0;
    memset(cpuLast, 0, sizeof(cpuLast));
    memset(cpuDiffs, 0, sizeof(cpuDiffs));
    memset(cpu_states, 0, sizeof(cpu_states));
    lastProcessRefresh = timeval{};
}

// ---- machine and partitions ----

int machine_init(void)
{
    int result = 0;
    struct statfs fs {};
    // With a root that is not a proc file system, such as a plain directory given by
    // zoStateSnooperSetPaths, this prints and returns -1, yet the expression is still compiled.
    if (zoStateStatfs(procRoot, &fs) != 0 || static_cast<uint32_t>(fs.f_type) != kProcSuperMagic) {
        fprintf(stderr, "zoStateSnooper: proc filesystem not mounted on /proc\n");
        result = -1;
    }
    if (!meminfoReady) {
        if (regcomp(&meminfoRegex, kMeminfoExpression, REG_EXTENDED) != 0) {
            fprintf(stderr, "zoStateSnooper: failed to create regular expressions\n");
            result = -1;
        } else {
            meminfoReady = true;
        }
    }
    return result;
}

// Turns counters into shares of their growth since the last call, in tenths of a percent, and
// stores the new counters in old. Growths of 10, 0, 5 and 85 give 100, 0, 50 and 850. With old all
// zero, as after a reset, the shares cover the whole time since the counters began.
int64_t percentages(int count, int32_t *out, const uint64_t *now, uint64_t *old, int64_t *diffs)
{
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        diffs[i] = static_cast<int64_t>(now[i] - old[i]);
        old[i] = now[i];
        total += diffs[i];
    }
    // Two calls within one tick give no growth at all; a divisor of 1 then makes every share 0
    // instead of dividing by zero.
    const int64_t divisor = total > 0 ? total : 1;
    for (int i = 0; i < count; i++) {
        // Half the divisor is added to round to nearest: growths of 1 and 2 give 333 and 667,
        // where plain division would give 333 and 666.
        const int64_t share = (diffs[i] * 1000 + divisor / 2) / divisor;
        out[i] = share < 0 ? 0 : static_cast<int32_t>(share);
    }
    return total;
}

int getSiMacInfo(MacStateInstance *instance)
{
    loadAverages(instance);
    cpuSplit(instance);
    memory(instance);
    return 0;
}

int getPartitionMacInfo(MacState *entry)
{
    // The entry is rebuilt on each call, so the old instances go first, before count and instances
    // are overwritten.
    macStateInstanceDelFunc(entry);
    int count = 0;
    // The first walk only counts, as the array must be sized before the second one fills it.
    walkFstab(nullptr, &count);
    if (count == 0) {
        return 0;
    }
    entry->instances = static_cast<MacStateInstance *>(bvCalloc(count, sizeof(MacStateInstance)));
    if (entry->instances == nullptr) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d, %d) failed\n", count,
                    static_cast<int>(sizeof(MacStateInstance)));
        return -1;
    }
    entry->count = count;
    return walkFstab(entry, nullptr);
}

int snoopSystem(MacState *table)
{
    if (table == nullptr) {
        return -1;
    }
    if (!setupMachineInstance(&table[ZO_STATE_MACHINE])) {
        return -1;
    }
    // Must come before getSiMacInfo, because memory() needs the compiled expression. The result is
    // not used: without the expression memory() takes its figures from sysinfo.
    if (!isSnooperInitilized) {
        machine_init();
        isSnooperInitilized = 1;
    }
    getSiMacInfo(&table[ZO_STATE_MACHINE].instances[0]);
    // A partition failure makes the whole call return -1, though the machine variables have
    // already been updated by then.
    if (getPartitionMacInfo(&table[PARTITION_STATE]) != 0) {
        SNOOP_TRACE(ZO_PRINTER_ERROR, "getMiSysInfo failed\n");
        return -1;
    }
    return 0;
}

// ---- processes ----

ZoProcCpuSample *trackcputimeSec(ZoList *list, int *count)
{
    // Counts first, then fills an array of that size, so the lists must not change between the two
    // walks. The caller frees the array.
    int n = 0;
    for (ZoListNode *a = list != nullptr ? zoListFront(list) : nullptr; a != nullptr;
         a = zoListNext(a)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(a));
        if (app->processes != nullptr) {
            n += static_cast<int>(zoListNumElements(app->processes));
        }
    }
    // At least one element is allocated, so NULL means that memory is short and not that there
    // were no processes.
    auto *samples = static_cast<ZoProcCpuSample *>(bvCalloc(n > 0 ? n : 1, sizeof(ZoProcCpuSample)));
    if (samples == nullptr) {
        return nullptr;
    }
    const double clockTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    int i = 0;
    for (ZoListNode *a = list != nullptr ? zoListFront(list) : nullptr; a != nullptr;
         a = zoListNext(a)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(a));
        for (ZoListNode *p = app->processes != nullptr ? zoListFront(app->processes) : nullptr;
             p != nullptr; p = zoListNext(p)) {
            const auto *state = static_cast<const ZoSysState *>(zoListGetData(p));
            samples[i].pid = state->pid;
            samples[i].seconds = static_cast<double>(state->ticks) / clockTicks;
            i++;
        }
    }
    // The number is added to the caller's count, which must therefore start at 0, as it does in
    // the zeroed context of snoopProcess.
    if (count != nullptr) {
        *count += n;
    }
    return samples;
}

// Gives every application a new, empty process list and frees the states of the last refresh.
// Whatever is still needed from them must be copied beforehand.
int initilizeRegisteredApplicationList(ZoList *list)
{
    for (ZoListNode *a = list != nullptr ? zoListFront(list) : nullptr; a != nullptr;
         a = zoListNext(a)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(a));
        if (app->processes != nullptr) {
            zoListDestruct(app->processes, freeState, nullptr);
        }
        app->processes = zoListConstruct("PROCESS_LIST");
    }
    return 1;
}

// The owner is the uid of the process directory itself, so no file inside it has to be read; -1
// means that the directory is gone.
int proc_owner(int pid)
{
    char path[kPathSize + 32];
    snprintf(path, sizeof(path), "%s/%d/", procRoot, pid);
    struct stat st {};
    if (stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_uid);
}

int snoopProcess(ZoList *list)
{
    DIR *dir = opendir(procRoot);
    if (dir == nullptr) {
        return -1;
    }
    ProcessContext ctx{};
    ctx.list = list;
    // Must run before the lists are emptied below, since the tick counts of the last refresh live
    // in their states.
    ctx.previous = trackcputimeSec(list, &ctx.previousCount);
    ctx.clockTicks = sysconf(_SC_CLK_TCK);
    if (ctx.clockTicks <= 0) {
        ctx.clockTicks = 100;
    }
    const long pageSize = sysconf(_SC_PAGESIZE);
    ctx.pageSize = pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
    const long pages = sysconf(_SC_PHYS_PAGES);
    ctx.physicalKb = pages > 0 ? static_cast<double>(pages) * static_cast<double>(ctx.pageSize) / 1024
                               : 0;

    timeval now{};
    snooperClock(&now);
    // Seconds. At 100 ticks per second this makes 1e11 elapsed ticks, so even a process with a
    // million ticks shows 0.001 percent.
    double elapsed = 1e9;  // the first percentages are practically 0
    if (lastProcessRefresh.tv_sec != 0 || lastProcessRefresh.tv_usec != 0) {
        // The microsecond difference may be negative and corrects the seconds: from 10.9 s to 12.1
        // s is 2 - 0.8 = 1.2.
        elapsed = static_cast<double>(now.tv_sec - lastProcessRefresh.tv_sec) +
                  static_cast<double>(now.tv_usec - lastProcessRefresh.tv_usec) * 1e-6;
    }
    // Stored even when the list is empty, so the next interval starts at this call.
    lastProcessRefresh = now;
    ctx.elapsedTicks = elapsed * static_cast<double>(ctx.clockTicks);

    initilizeRegisteredApplicationList(list);
    // Without the earlier samples each process would seem to have used all its ticks in this
    // interval, so the scan is left out and the lists stay empty.
    if (list != nullptr && zoListNumElements(list) != 0 && ctx.previous != nullptr) {
        // In ascending pid order, the order /proc itself lists them in, so
        // that "the first process" of an application is the same whatever
        // the directory's order.
        size_t count = 0;
        size_t room = 256;
        auto *pids = static_cast<long *>(bvMalloc(room * sizeof(long)));
        while (const dirent *entry = pids != nullptr ? readdir(dir) : nullptr) {
            if (!positiveNumber(entry->d_name)) {
                continue;
            }
            if (count == room) {
                auto *grown = static_cast<long *>(bvRealloc(pids, 2 * room * sizeof(long)));
                if (grown == nullptr) {
                    // The pids gathered so far are still sorted and read, so short memory costs
                    // the rest of the directory and not the whole refresh.
                    break;
                }
                pids = grown;
                room *= 2;
            }
            pids[count++] = strtol(entry->d_name, nullptr, 10);
        }
        if (pids != nullptr) {
            std::sort(pids, pids + count);
            for (size_t i = 0; i < count; i++) {
                char name[24];
                // The number is printed back as the directory name; 24 bytes hold any 64-bit long
                // with its terminator.
                snprintf(name, sizeof(name), "%ld", pids[i]);
                snoopOne(ctx, name);
            }
        }
        bvFree(pids);
    }
    closedir(dir);
    bvFree(const_cast<ZoProcCpuSample *>(ctx.previous));
    return 0;
}

// Takes the low 16 bits as a fraction with 32768 as the whole: 16384 gives 50 and 32768 gives 100.
// Higher bits are dropped, and values above 32768 give more than 100.
long double convertFractionToPercent(uint32_t value)
{
    return static_cast<long double>(value & 0xFFFF) / 32768.0L * 100.0L;
}
