/*
 * Packs the state of the machine and of the monitored applications into one binary buffer: a
 * prefix, one machine record, then one process record per application. Numbers are stored high
 * byte first, and texts in zero-padded fields of fixed size. A caller asks
 * zoStateGetDefaultStatusSize for the size, provides the buffer and has zoStateGetDefaultStatus
 * fill it from the state variables and the output of three identity commands. A machine figure
 * that cannot be read stays zero and a failing command gives "n/a", but an application whose
 * processes cannot be counted fails the whole call.
 */
#include "mechs/default_status.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_command.h"
#include "foundation/sys/zo_time.h"

#define STATUS_TRACE(level, ...) ZO_TRACE(sysmonLinkSupport_level, level, __VA_ARGS__)

namespace {

// Three of these fields from offset 48 end at 144, where the partition slots begin; another size
// would move both.
constexpr size_t kIdentityField = 32;
constexpr size_t kPartitionName = 256;
constexpr size_t kIdentityLine = 128;  // at most 127 characters read
// 100.00 in hundredths. The sum over an application's processes is cut to it, which also makes it
// fit 16 bits.
constexpr uint32_t kCpuCap = 10000;

// The commands in use. The pointers are kept, not copies of the text, so replacements must stay
// valid while statuses are built. The defaults are held apart to be restored later.
const char *identityCommands[3] = {"/bin/uname -n", "/bin/uname -pm", "/bin/uname -sr"};
const char *const defaultIdentity[3] = {"/bin/uname -n", "/bin/uname -pm", "/bin/uname -sr"};

// High byte first whatever the machine's own order, and without needing p to be aligned:
// 0x01020304 becomes 01 02 03 04.
void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Zero-padded, no terminator when the text fills the field.
void putText(uint8_t *p, size_t field, const char *text, size_t length)
{
    memset(p, 0, field);
    // A longer text is cut to the field, so a reader has to stop at the field's end and not look
    // for a NUL.
    memcpy(p, text, length < field ? length : field);
}

// Stops at the largest value instead of wrapping: 0x100000000 becomes 0xFFFFFFFF and not 0.
uint32_t clamp32(uint64_t v)
{
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// A figure times 100, toward zero, within 0..65535.
uint16_t hundredths16(double v)
{
    // Cuts instead of rounding, so 1.239 gives 123. A value just below its decimal form loses a
    // step: 0.29 times 100 is slightly under 29 and gives 28.
    const double scaled = std::trunc(v * 100);
    // Written as a negation so that a NaN, which fails every comparison, also gives 0 and never
    // reaches the cast.
    if (!(scaled > 0)) {
        return 0;
    }
    // The limit is tested before the cast, since converting a double that does not fit the integer
    // type is undefined.
    return scaled >= 65535 ? 65535 : static_cast<uint16_t>(scaled);
}

uint32_t hundredths32(double v)
{
    const double scaled = std::trunc(v * 100);
    if (!(scaled > 0)) {
        return 0;
    }
    return scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
}

// An unsigned size variable in either width.
uint64_t sizeOf(const ZoStateValue *v, int32_t type)
{
    return type == ZO_STATE_TYPE_UINT64 ? v->u64 : v->u32;
}

// In the order of the record. It must start zeroed, because machineFigures leaves a figure it
// cannot read as it was.
struct MachineFigures {
    uint32_t mem[4];      // real, free, swap in use, swap free (KB)
    uint16_t cpu[3];      // idle, user, kernel
    uint16_t load[3];     // 1, 5, 15 minutes
};

// The three id tables match the arrays of MachineFigures position by position, and the record is
// written in the same order. Moving an id in a table moves the figure in the output.
void machineFigures(MachineFigures *m)
{
    static const int memIds[4] = {MAC_MEM_TOTAL_KB, MAC_MEM_FREE_KB, MAC_SWAP_USED_KB,
                                  MAC_SWAP_FREE_KB};
    static const int cpuIds[3] = {MAC_CPU_IDLE, MAC_CPU_USER, MAC_CPU_SYSTEM};
    static const int loadIds[3] = {MAC_LOAD_AVG_1, MAC_LOAD_AVG_5, MAC_LOAD_AVG_15};
    for (int i = 0; i < 4; i++) {
        const ZoStateValue *v = zoStateGetEkoStateVariableValue(ZO_STATE_MACHINE, 0, memIds[i]);
        if (v == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStateGetEkoStateVariableValue((macVar)) failed\n");
            continue;
        }
        m->mem[i] = clamp32(v->u64);
    }
    for (int i = 0; i < 3; i++) {
        const ZoStateValue *v = zoStateGetEkoStateVariableValue(ZO_STATE_MACHINE, 0, cpuIds[i]);
        if (v == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStateGetEkoStateVariableValue((macVar)) failed\n");
            continue;
        }
        // CPU figures are read from the float member and load averages from the double one; taking
        // the wrong member of the value would give nonsense. A load of 1.25 is stored as 125.
        m->cpu[i] = hundredths16(v->f);
    }
    for (int i = 0; i < 3; i++) {
        const ZoStateValue *v = zoStateGetEkoStateVariableValue(ZO_STATE_MACHINE, 0, loadIds[i]);
        if (v == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStateGetEkoStateVariableValue((macVar)) failed\n");
            continue;
        }
        m->load[i] = hundredths16(v->d);
    }
}

// The first output line of a fixed command, or "n/a".
void identity(uint8_t *field, const char *command)
{
    static const char na[] = "n/a";
    FILE *out = zoPopen(command, "r");
    if (out == nullptr) {
        STATUS_TRACE(ZO_PRINTER_ERROR, "could not run %s\n", command);
        putText(field, kIdentityField, na, 3);
        return;
    }
    char line[kIdentityLine];
    if (fgets(line, sizeof(line), out) == nullptr) {
        STATUS_TRACE(ZO_PRINTER_ERROR, "error running %s\n", command);
        putText(field, kIdentityField, na, 3);
    } else {
        // Cuts at the newline, or changes nothing when the line was too long for the buffer to
        // hold one.
        line[strcspn(line, "\n")] = '\0';
        // An empty first line counts as a failure too, so the field is never left blank.
        if (line[0] == '\0') {
            STATUS_TRACE(ZO_PRINTER_ERROR, "error removing newline character\n");
            putText(field, kIdentityField, na, 3);
        } else {
            putText(field, kIdentityField, line, strlen(line));
        }
    }
    // Reached on every path once the command was started, whether or not it printed anything.
    zoPclose(out);
}

// Returns the whole variable and not just its value, because partition sizes come in two widths
// and the type tells which.
const ZoStateVariable *partitionVar(int instance, int id)
{
    return zoStateGetEkoStateVariable(PARTITION_STATE, instance, id);
}

// Fills the slots of the zeroed machine record with ext file systems. Slots are counted apart from
// instances, so skipped partitions leave no gaps; those beyond ZO_STATUS_PARTITIONS are dropped,
// and unused slots stay zero.
void partitions(uint8_t *record)
{
    const int n = zoStateGetNumOfMsInstances(PARTITION_STATE);
    size_t slots = 0;
    for (int i = 0; i < n && slots < ZO_STATUS_PARTITIONS; i++) {
        const ZoStateVariable *type = partitionVar(i, MAC_PARTITION_FILESYSTEM_TYPE);
        if (type == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR,
                         "zoStateGetEkoStateVariableValue(PARTITION_STATE, %d, "
                         "MAC_PARTITION_FILESYSTEM_TYPE) failed\n",
                         i);
            continue;
        }
        const char *typeText = type->type == ZO_STATE_TYPE_STRING && type->value.str != nullptr
                                   ? zoStringStr(type->value.str)
                                   : nullptr;
        if (typeText == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStringStr failed\n");
            continue;
        }
        // Compares three characters, so ext2, ext3 and ext4 all pass while tmpfs does not.
        if (strncmp(typeText, "ext", 3) != 0) {
            continue;
        }
        const ZoStateVariable *name = partitionVar(i, MAC_PARTITION_FILESYSTEM_NAME);
        if (name == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR,
                         "zoStateGetEkoStateVariableValue(PARTITION_STATE, %d, "
                         "MAC_PARTITION_FILESYSTEM_NAME) failed\n",
                         i);
        }
        // A missing name or size does not drop the partition: it keeps its slot with an empty name
        // or a total of 0.
        const ZoStateVariable *size = partitionVar(i, MAC_PARTITION_SIZE_KBYTES);
        if (size == nullptr) {
            STATUS_TRACE(ZO_PRINTER_ERROR,
                         "zoStateGetEkoStateVariableValue(PARTITION_STATE, %d, "
                         "MAC_PARTITION_SIZE_KBYTES) failed\n",
                         i);
        }
        const ZoStateVariable *free = partitionVar(i, MAC_PARTITION_FREE_KBYTES);
        const uint64_t total = size != nullptr ? sizeOf(&size->value, size->type) : 0;
        const uint64_t freeKb = free != nullptr ? sizeOf(&free->value, free->type) : 0;
        // Keeps the unsigned difference from wrapping when free exceeds the total, for instance
        // when the size is missing and counts as 0.
        const uint64_t used = total >= freeKb ? total - freeKb : 0;
        // Each slot holds the total, the used size four bytes on, and the name from byte 8.
        uint8_t *slot = record + 144 + slots * ZO_STATUS_PARTITION_SIZE;
        put32(slot, clamp32(total));
        put32(slot + 4, clamp32(used));
        const char *nameText = name != nullptr && name->type == ZO_STATE_TYPE_STRING &&
                                       name->value.str != nullptr
                                   ? zoStringStr(name->value.str)
                                   : "";
        putText(slot + 8, kPartitionName, nameText, strlen(nameText));
        STATUS_TRACE(ZO_PRINTER_INFO, "/ttotalKb:%u\n/tusedKb:%u\n", clamp32(total),
                     clamp32(used));
        slots++;
    }
}

// Sums over all processes of one application, in 64 bits so that they are cut to the record's
// width once, at the end.
struct ProcessFigures {
    uint64_t totalMemKb;
    uint64_t rssMemKb;
    uint64_t cpu;
};

// Adds to what p holds, so the caller passes it zeroed. A figure missing for one process adds
// nothing and does not stop the others.
void processFigures(int appId, int n, ProcessFigures *p)
{
    for (int i = 0; i < n; i++) {
        if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, i, PROC_CPU_PERCENT)) {
            p->cpu += hundredths32(v->f);
        }
        if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, i, PROC_VM_SIZE)) {
            // Each process is rounded down by itself: two of 1536 bytes add 1 KB each, 2 in all
            // and not 3.
            p->totalMemKb += v->u64 / 1024;
        }
        if (const ZoStateValue *v = zoStateGetEpsStateVariableValue(appId, i, PROC_RSS)) {
            p->rssMemKb += v->u64 / 1024;
        }
    }
}

} // namespace

// Replaces the commands behind the three identity fields: host, machine, system. NULL puts back
// that field's default, so three NULLs undo an earlier call.
void zoStateSetIdentityCommands(const char *host, const char *machine, const char *system)
{
    identityCommands[0] = host != nullptr ? host : defaultIdentity[0];
    identityCommands[1] = machine != nullptr ? machine : defaultIdentity[1];
    identityCommands[2] = system != nullptr ? system : defaultIdentity[2];
}

// The buffer given to zoStateGetDefaultStatus needs at least this many bytes. The application
// count must not grow between the two calls, as the fill takes no size and writes one record per
// application.
uint32_t zoStateGetDefaultStatusSize(const ZoState *state)
{
    return static_cast<uint32_t>(ZO_STATUS_PREFIX + ZO_STATUS_MACHINE_SIZE +
                                 ZO_STATUS_PROCESS_SIZE * (state != nullptr ? state->appCount : 0));
}

int zoStateGetDefaultStatus(ZoState *state, uint8_t *buffer, uint32_t callerValue)
{
    if (state == nullptr || buffer == nullptr) {
        STATUS_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                     "state != NULL && buffer != NULL", __FILE__, static_cast<unsigned>(__LINE__));
        return -1;
    }
    // Counts records: one per application and one for the machine, so 4 for three applications.
    // Nothing else in the prefix is written here.
    buffer[2] = static_cast<uint8_t>(state->appCount + 1);

    // Built in a zeroed local and copied as a whole, so bytes that no line sets, such as 8 to 11,
    // go out as zero whatever the caller's buffer held.
    uint8_t machine[ZO_STATUS_MACHINE_SIZE] = {};
    const ZoTime now = zoTimeGm();
    put32(machine, 1);
    put32(machine + 4, now);
    put32(machine + 12, callerValue);
    MachineFigures m{};
    machineFigures(&m);
    for (int i = 0; i < 4; i++) {
        put32(machine + 16 + 4 * i, m.mem[i]);
    }
    for (int i = 0; i < 3; i++) {
        // The CPU figures take bytes 32 to 37 and the loads 38 to 43, followed by the application
        // count at 44.
        put16(machine + 32 + 2 * i, m.cpu[i]);
        put16(machine + 38 + 2 * i, m.load[i]);
    }
    for (int i = 0; i < 3; i++) {
        identity(machine + 48 + kIdentityField * i, identityCommands[i]);
    }
    partitions(machine);
    char when[32] = {};
    zoCtime(now, when);
    when[strcspn(when, "\n")] = '\0';
    STATUS_TRACE(ZO_PRINTER_INFO,
                 "\tzoSimpleMachineStructure:\n\tlastUpdateTimeGmt=%s\n\tmemRealBytes zoUint32=%u\n"
                 "\tmemFreeBytes zoUint32=%u\n\tmemSwapInUseBytes zoUint32=%u\n\tmemSwapFreeBytes "
                 "zoUint32=%u\n\tcpuIdle zoUint32=%u\n\tcpuUser zoUint32=%u\n\tcpuKernel "
                 "zoUint32=%u\n\tloadAvg1min zoUint16=%u\n\tloadAvg5min zoUint16=%u\n\tloadAvg15min "
                 "zoUint16=%u\n",
                 when, m.mem[0], m.mem[1], m.mem[2], m.mem[3], m.cpu[0], m.cpu[1], m.cpu[2],
                 m.load[0], m.load[1], m.load[2]);
    machine[44] = static_cast<uint8_t>(state->appCount);
    memcpy(buffer + ZO_STATUS_PREFIX, machine, sizeof(machine));

    uint8_t *out = buffer + ZO_STATUS_PREFIX + ZO_STATUS_MACHINE_SIZE;
    for (uint16_t a = 0; a < state->appCount; a++, out += ZO_STATUS_PROCESS_SIZE) {
        const MonitoredApp &app = state->apps[a];
        const int n = zoStateGetNumOfProcesses(app.appId);
        // The machine record and those of earlier applications are already in the buffer at this
        // point, so after -1 its contents are incomplete. A count of 0 is no error and gives a
        // record with zero figures.
        if (n < 0) {
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStateGetNumOfProcesses failed\n");
            STATUS_TRACE(ZO_PRINTER_ERROR, "zoStateGetSPS() failed\n");
            return -1;
        }
        STATUS_TRACE(ZO_PRINTER_INFO, "Found %u instances of process %s\n",
                     static_cast<unsigned>(n), app.appName);
        ProcessFigures p{};
        processFigures(app.appId, n, &p);
        // Limited after the sum: four processes at 40 percent add up to 16000 and are stored as
        // 10000.
        const uint16_t cpu = static_cast<uint16_t>(p.cpu > kCpuCap ? kCpuCap : p.cpu);

        uint8_t record[ZO_STATUS_PROCESS_SIZE] = {};
        put32(record, 2);
        put32(record + 4, clamp32(p.totalMemKb));
        put32(record + 8, clamp32(p.rssMemKb));
        put16(record + 12, cpu);
        putText(record + 16, 32, app.appName, strnlen(app.appName, sizeof(app.appName)));
        const char *vendor = app.appIsAgent == 1 ? "Brelvane" : "processVendor";
        putText(record + 48, 32, vendor, strlen(vendor));
        size_t versionLength = 0;
        // Other applications keep a version field of zeros, and the length of 0 makes the trace
        // print nothing for it.
        if (app.appIsAgent == 1) {
            versionLength = strnlen(app.appVersion, sizeof(app.appVersion));
            // Drops one newline at the end of the version text, so that it does not end up in the
            // field.
            if (versionLength > 0 && app.appVersion[versionLength - 1] == '\n') {
                versionLength--;
            }
            putText(record + 80, 64, app.appVersion, versionLength);
        }
        STATUS_TRACE(ZO_PRINTER_INFO,
                     "\tzoSimpleProcessStructure:\n\ttotalMemKb zoUint32=%u\n\trssMemKb=%u\n"
                     "\tcpuUsage zoUint16=%u\n\tprocessName %s\n\tprocessVendor %s\n"
                     "\tprocessVersion %.*s\n",
                     clamp32(p.totalMemKb), clamp32(p.rssMemKb), static_cast<unsigned>(cpu),
                     app.appName, vendor, static_cast<int>(versionLength), app.appVersion);
        memcpy(out, record, sizeof(record));
    }
    return 0;
}

// Overwrites four bytes, high byte first, at offset 12 from the pointer it is given; no prefix is
// added. NULL is ignored, and the result is 0 either way.
int zoStateSetTimeReceived(uint8_t *buffer, uint32_t time)
{
    if (buffer != nullptr) {
        put32(buffer + 12, time);
    }
    return 0;
}
