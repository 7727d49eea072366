/*
 * Keeps the high-availability state of this host and its peer in a small text file, and three
 * yes/no flags as files that exist or do not. The questions about HA state first reread the status
 * file through refreshHaStatus(), which fills module-wide records and ready flags. getSelfStatus()
 * and getPeerStatus() only hand out what the last refresh left, so a refresh has to come before
 * them. Writing goes the other way, through updateHaStatus(), and leaves those records alone. The
 * shared state has no lock here, so calls from several threads need one outside.
 */
#include "mechs/ha_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_path.h"
#include "foundation/sys/zo_stat.h"
#include "foundation/sys/zo_time.h"
#include "mechs/mechs_module.h"

#define HA_TRACE(level, ...) ZO_TRACE(haStatusLinkSupport_level, level, __VA_ARGS__)

const char haStatusLinkSupport_version[] = "";

namespace {

constexpr const char *kHaDir = "../HaSvr/var";
constexpr const char *kStatusName = "haStatus.txt";
// Self record, "\n", peer record, "\n".
constexpr size_t kFileMax = 2 * HA_STATUS_RECORD_LEN + 2;
// The self record takes bytes 0 to 99 and its newline byte 100, so the peer record starts at 101
// and a full file has 202 bytes.
constexpr size_t kPeerOffset = HA_STATUS_RECORD_LEN + 1;
// A file that exists but holds no whole self record is most likely being
// rewritten in place by an older HA server; it is read again a few times
// before it is taken as it is.
constexpr int kReadAttempts = 3;
// Three attempts have two pauses between them, so a refresh sleeps at most twice this long.
constexpr uint32_t kReadPauseUsecs = 5000;

// Shared by the init and cleanup functions; -1 means that no file is open. A refresh closes it
// again itself, but after initHaStatusStorage() it stays open until the next cleanup or refresh.
int fd = -1;
// The contents count only while the matching ready flag is 1. Callers of the getters hold pointers
// to these records, so the next refresh changes what they see.
HaStatusRecord selfStatus;
HaStatusRecord peerStatus;
int isSelfStatusReady = 0;
int isPeerStatusReady = 0;
// The last read found a status file without a whole self record.
int isStatusPartial = 0;
// Holds just the latest record formatted, so it must be written or copied before formatRecord()
// runs again.
char statusStr[HA_STATUS_RECORD_LEN + 1];

void statusPath(char (&path)[256])
{
    zoSnprintf(path, sizeof(path), "%s/%s/%s", zoGetBaseDir(), kHaDir, kStatusName);
}

// One field of a record into out (HA_STATUS_FIELD_MAX + 1 bytes): its 20
// characters without the padding in front; empty when it is all padding.
void fieldText(const char *field, char *out)
{
    size_t start = 0;
    // The cast is needed because isspace() is undefined for negative char values. With 14 blanks
    // before "active", start ends at 14 and 6 characters are copied. Blanks behind the text are
    // kept.
    while (start < HA_STATUS_FIELD_MAX && isspace(static_cast<unsigned char>(field[start]))) {
        start++;
    }
    const size_t length = HA_STATUS_FIELD_MAX - start;
    memcpy(out, field + start, length);
    out[length] = '\0';
}

// A record is read by position, field by field: a field that fills all 20
// characters has no blank in front of it, so splitting the record on white
// space would glue it to the field before. Every field must hold text.
bool parseRecord(const char *text, HaStatusRecord *record)
{
    // Fields are gathered in a local record and copied out only when all five are good, so the
    // caller gets a whole record or a cleared one.
    HaStatusRecord parsed{};
    char number[HA_STATUS_FIELD_MAX + 1];
    char *fields[5] = {parsed.label, number, parsed.state, parsed.noteA, parsed.noteB};
    for (size_t i = 0; i < 5; i++) {
        const char *field = text + i * HA_STATUS_FIELD_MAX;
        fieldText(field, fields[i]);
        // A zero byte inside the 20 characters means the text ended early, even if the part before
        // it looks valid.
        if (fields[i][0] == '\0' || memchr(field, '\0', HA_STATUS_FIELD_MAX) != nullptr) {
            *record = HaStatusRecord{};
            return false;
        }
    }
    char *end = nullptr;
    // strtoul() sets errno on overflow but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    const unsigned long value = strtoul(number, &end, 10);
    // strtoul() accepts a minus sign and wraps the value, hence the test for '-'. The test against
    // UINT32_MAX matters where unsigned long has 64 bits, and *end catches characters after the
    // digits, as in "12x".
    if (errno != 0 || *end != '\0' || value > UINT32_MAX || number[0] == '-') {
        *record = HaStatusRecord{};
        return false;
    }
    parsed.number = static_cast<uint32_t>(value);
    *record = parsed;
    return true;
}

// Exactly 100 characters; longer texts are cut to their field.
void formatRecord(const HaStatusRecord *record)
{
    // The width pads short texts in front and the precision cuts long ones. The number has at most
    // 10 digits, so five columns of 20 give 100 characters plus the terminator.
    snprintf(statusStr, sizeof(statusStr), "%20.20s%20u%20.20s%20.20s%20.20s", record->label,
             record->number, record->state, record->noteA, record->noteB);
}

// Reads the file into buf once; the count of bytes, -1 when no descriptor
// could be had, and whether the file itself is there.
ssize_t readOnce(char *buf, bool *exists)
{
    char path[256];
    statusPath(path);
    *exists = zoTestFile(path) == 1;
    // With no file and no open descriptor fd stays -1, and the count returned is -1. The ready
    // flags are cleared before reading, so a failed read cannot leave old records marked as valid.
    initHaStatusStorage_(0);
    isSelfStatusReady = 0;
    isPeerStatusReady = 0;
    ssize_t count = -1;
    if (fd >= 0) {
        count = 0;
        // A read may return fewer bytes than asked for, so it is repeated until the end of the
        // file, an error or kFileMax bytes.
        while (static_cast<size_t>(count) < kFileMax) {
            const ssize_t got = zoRead(fd, buf + count, kFileMax - static_cast<size_t>(count));
            if (got <= 0) {
                // An error before the first byte gives -1; after some bytes, what was read so far
                // is kept and judged by its length.
                if (got < 0 && count == 0) {
                    count = -1;
                }
                break;
            }
            count += got;
        }
    }
    cleanupHaStatusStorage();
    // buf needs kFileMax + 1 bytes for this terminator. A count of -1 makes it an empty string.
    buf[count > 0 ? count : 0] = '\0';
    return count;
}

bool stateIs(const HaStatusRecord &record, const char *value)
{
    // The terminator is compared too, so "standby" does not match a longer state that starts with
    // it.
    return strncmp(record.state, value, HA_STATUS_FIELD_MAX) == 0;
}

struct FlagFile {
    const char *relative;
    const char *setName;
    const char *clearName;
    const char *setFailure;
    const char *clearFailure;
    ZoPrinterLevel clearFailureLevel;
};

constexpr FlagFile kDirtyFlag = {"../HaSvr/var/peerOutofSync.txt", "haDbSetDirtyFlag\n",
                                 "haDbClearDirtyFlag\n",
                                 "haDbSetDirtyFlag: set dirty flag status\n",
                                 "haDbClearDirtyFlag: clear dirty flag status\n", ZO_PRINTER_ERROR};
constexpr FlagFile kPanicFlag = {"../HaSvr/var/bdbPanic.txt", "haDbSetPanicFlag\n",
                                 "haDbClearPanicFlag\n",
                                 "haDbSetPanicFlag: set panic flag status\n",
                                 "haDbClearPanicFlag: clear panic flag status\n", ZO_PRINTER_ERROR};
// Failing to clear this flag is traced as a warning, while for the other two it is an error.
constexpr FlagFile kFailoverFlag = {"../HaSvr/var/failover.txt", "haSetFailoverFlag\n",
                                    "haClearFailoverFlag\n",
                                    "haSetFailoverFlag: set Failover flag status\n",
                                    "haClearFailoverFlag: clear Failover flag status\n",
                                    ZO_PRINTER_WARN};

void flagPath(const FlagFile &flag, char (&path)[512])
{
    zoSnprintf(path, sizeof(path), "%s/%s", zoGetBaseDir(), flag.relative);
}

int flagIsSet(const FlagFile &flag)
{
    char path[512];
    flagPath(flag, path);
    // Any answer other than 1 counts as not set.
    return zoTestFile(path) == 1 ? 1 : 0;
}

// The HA server only tests for the files' existence, so they are made and
// removed directly: no shell ever sees the installation path.
int flagSet(const FlagFile &flag)
{
    // Returns 1 if the flag was already there, 0 if it was made now and -1 on failure. An existing
    // file is not touched, so its modification time still tells when the flag was first set, which
    // haDbDirtyFlagTimeStamp() relies on.
    if (flagIsSet(flag)) {
        return 1;
    }
    HA_TRACE(ZO_PRINTER_NOTICE, "%s", flag.setName);
    char path[512];
    flagPath(flag, path);
    int status = -1;
    const int flagFd = zoOpen(path, ZO_FD_WRONLY | ZO_FD_CREAT, 0644);
    if (flagFd >= 0) {
        status = zoClose(flagFd) == 0 ? 0 : -1;
    }
    if (status != 0) {
        HA_TRACE(ZO_PRINTER_ERROR, "%s", flag.setFailure);
    }
    return status;
}

int flagClear(const FlagFile &flag)
{
    HA_TRACE(ZO_PRINTER_NOTICE, "%s", flag.clearName);
    char path[512];
    flagPath(flag, path);
    // unlink() fails when the file is absent, so clearing a flag that is not set also traces the
    // failure and returns -1.
    const int status = unlink(path) == 0 ? 0 : -1;
    if (status != 0) {
        HA_TRACE(flag.clearFailureLevel, "%s", flag.clearFailure);
    }
    return status;
}

int haStatusStart(char **)
{
    return haStatusStartup();
}

const ZoModuleDependency haStatusDependencies[] = {
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 2 is the length of haStatusDependencies and has to change with it.
ZoModule haStatusModule = {"haStatus", &haStatusLinkSupport_level, haStatusDependencies, 2,
                           haStatusStart, haStatusShutdown, 0};

} // namespace

int haStatusLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&haStatusModule, argv);
}

int haStatusLinkSupport_exit(void)
{
    return zoModuleLinkExit(&haStatusModule);
}

int haStatusStartup(void)
{
    return 0;
}

int haStatusShutdown(void)
{
    return 0;
}

// Mode 1 opens for writing, creates the file if needed and keeps a descriptor that is already
// open. Any other mode opens an existing file for reading and creates nothing.
void initHaStatusStorage_(int mode)
{
    char path[256];
    statusPath(path);
    HA_TRACE(ZO_PRINTER_DEBUG, "initHaStatusStorage: file %s: \n", path);
    if (mode == 1) {
        if (fd < 0) {
            fd = zoOpen(path, ZO_FD_WRONLY | ZO_FD_CREAT, 0644);
        }
    } else if (zoTestFile(path) == 1) {
        // An open descriptor may be write-only or stand past the start, so it is replaced by a new
        // one that reads from the first byte.
        if (fd >= 0) {
            zoClose(fd);
        }
        fd = zoOpen(path, ZO_FD_RDONLY, 0);
    }
    if (fd < 0) {
        HA_TRACE(ZO_PRINTER_INFO, "haStatus: cannot open status file: %s, non-ha\n", path);
    }
}

void initHaStatusStorage(void)
{
    initHaStatusStorage_(1);
}

void cleanupHaStatusStorage(void)
{
    if (fd >= 0) {
        zoClose(fd);
        fd = -1;
    }
}

void refreshHaStatus(void)
{
    HA_TRACE(ZO_PRINTER_INFO, "refreshHaStatus: started\n");
    char buf[kFileMax + 1];
    ssize_t count = -1;
    bool exists = false;
    bool selfRead = false;
    for (int attempt = 0; attempt < kReadAttempts; attempt++) {
        if (attempt > 0) {
            zoSleep(kReadPauseUsecs);
        }
        count = readOnce(buf, &exists);
        // Without a descriptor there is nothing to wait for, so the host is taken as non-HA
        // without another try.
        if (count < 0) {
            break;
        }
        HA_TRACE(ZO_PRINTER_DEBUG, "refreshHaStatus: result sz: %d: \n%s\n", static_cast<int>(count),
                 buf);
        // The length is tested first, because parseRecord() reads 100 bytes whatever the file
        // held.
        selfRead = static_cast<size_t>(count) >= HA_STATUS_RECORD_LEN &&
                   parseRecord(buf, &selfStatus);
        if (selfRead || !exists) {
            break;
        }
    }
    isStatusPartial = 0;
    if (!selfRead) {
        // Tells a file that is there but unreadable as a record from no file at all: the first
        // still means HA is configured, the second does not.
        isStatusPartial = exists && count >= 0 ? 1 : 0;
        return;
    }
    isSelfStatusReady = 1;
    // Needs 101 + 100 = 201 bytes; the last newline may be missing. A bad peer record leaves the
    // self record valid.
    if (static_cast<size_t>(count) >= kPeerOffset + HA_STATUS_RECORD_LEN &&
        parseRecord(buf + kPeerOffset, &peerStatus)) {
        HA_TRACE(ZO_PRINTER_DEBUG, "refreshHaStatus: peer: %s, %u, %s, %s, %s\n", peerStatus.label,
                 peerStatus.number, peerStatus.state, peerStatus.noteA, peerStatus.noteB);
        isPeerStatusReady = 1;
    }
}

int isHaConfigured(void)
{
    refreshHaStatus();
    return isSelfStatusReady || isStatusPartial ? 1 : 0;
}

int isHaActive(void)
{
    refreshHaStatus();
    // An unclear status file answers "not active", whereas a host with no status file falls
    // through to 1 and counts as active.
    if (isStatusPartial) {
        return 0;
    }
    if (isSelfStatusReady && (stateIs(selfStatus, "standby") || stateIs(selfStatus, "error"))) {
        return 0;
    }
    return 1;
}

int isHaConnectedWithPeer(void)
{
    refreshHaStatus();
    // Only a peer record that reports an error gives 0; a missing one counts as connected.
    if (isPeerStatusReady &&
        (stateIs(peerStatus, "timed-out(error)") || stateIs(peerStatus, "error"))) {
        return 0;
    }
    return 1;
}

HaStatusRecord *getSelfStatus(void)
{
    // Points into module storage: the caller must not free it, and should copy it to keep it past
    // the next refresh.
    return isSelfStatusReady ? &selfStatus : nullptr;
}

HaStatusRecord *getPeerStatus(void)
{
    if (isPeerStatusReady) {
        HA_TRACE(ZO_PRINTER_INFO, "getPeerStatus something: %s, %s\n", peerStatus.state,
                 peerStatus.noteA);
        return &peerStatus;
    }
    HA_TRACE(ZO_PRINTER_INFO, "getPeerStatus nothing\n");
    return nullptr;
}

void updateHaStatus(const HaStatusRecord *self, const HaStatusRecord *peer)
{
    if (self == nullptr) {
        HA_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                 "self != NULL", __FILE__, static_cast<unsigned>(__LINE__));
        return;
    }
    // The new content goes to a file of its own that replaces the old one
    // in a single rename: a reader sees the old file or the new one, never
    // a cut one, and a file written without a peer has none.
    char path[256];
    statusPath(path);
    char tempPath[300];
    // The process id keeps two writers from sharing a temporary file, and staying in the same
    // directory keeps the rename within one file system.
    zoSnprintf(tempPath, sizeof(tempPath), "%s.%d.tmp", path, static_cast<int>(getpid()));
    const int out = zoOpen(tempPath, ZO_FD_WRONLY | ZO_FD_CREAT | ZO_FD_TRUNC, 0644);
    if (out < 0) {
        return;
    }
    bool written = false;
    formatRecord(self);
    if (zoWriteN(out, statusStr, HA_STATUS_RECORD_LEN) != 0) {
        HA_TRACE(ZO_PRINTER_ERROR, "updateHaStatus: error in write self result\n");
    } else if (peer == nullptr) {
        written = true;
    } else {
        // Newline, 100 characters and newline make 102 bytes, which with the self record fill the
        // 202 of kFileMax.
        char text[HA_STATUS_RECORD_LEN + 2];
        text[0] = '\n';
        formatRecord(peer);
        memcpy(text + 1, statusStr, HA_STATUS_RECORD_LEN);
        text[HA_STATUS_RECORD_LEN + 1] = '\n';
        if (zoWriteN(out, text, sizeof(text)) != 0) {
            HA_TRACE(ZO_PRINTER_ERROR, "updateHaStatus: error in write peer result\n");
        } else {
            written = true;
        }
    }
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // point to a file whose content was lost.
    if (written && fsync(out) != 0) {
        // Saved at once, since tracing may change errno.
        const int err = errno;
        HA_TRACE(ZO_PRINTER_ERROR, "fsync(%d) failed [errno=%d, %s]\n", out, err, strerror(err));
        written = false;
    }
    zoClose(out);
    // On any failure the old status file stays in place and only the temporary one is removed.
    if (!written || zoRename(tempPath, path) != 0) {
        unlink(tempPath);
    }
}

int haDbIsLocalDbDirty(void)
{
    return flagIsSet(kDirtyFlag);
}

int haDbIsLocalDbPanic(void)
{
    return flagIsSet(kPanicFlag);
}

int haIsInFailover(void)
{
    return flagIsSet(kFailoverFlag);
}

int haDbSetDirtyFlag(void)
{
    // During failover the flag is left as it is and 0 is returned, the same value as for a flag
    // just made, so the caller cannot tell the two apart.
    if (haIsInFailover()) {
        HA_TRACE(ZO_PRINTER_NOTICE, "Skip haDbSetDirtyFlag in failover\n");
        return 0;
    }
    return flagSet(kDirtyFlag);
}

int haDbClearDirtyFlag(void)
{
    return flagClear(kDirtyFlag);
}

int haDbSetPanicFlag(void)
{
    // Unlike the dirty flag, this one is set during failover as well.
    return flagSet(kPanicFlag);
}

int haDbClearPanicFlag(void)
{
    return flagClear(kPanicFlag);
}

int haSetFailoverFlag(void)
{
    return flagSet(kFailoverFlag);
}

int haClearFailoverFlag(void)
{
    return flagClear(kFailoverFlag);
}

// Gives the time the dirty flag file was last modified, or the current time when the flag is not
// set or its file cannot be examined. The result alone does not show which case applied.
time_t haDbDirtyFlagTimeStamp(void)
{
    if (haDbIsLocalDbDirty()) {
        char path[512];
        flagPath(kDirtyFlag, path);
        ZoStat *stat = zoStatConstructStr(path);
        if (stat != nullptr) {
            const time_t modified = zoStatGetModTime(stat);
            zoStatDestruct(stat);
            return modified;
        }
        HA_TRACE(ZO_PRINTER_INFO, "zoStatConstructStr(%s) failed\n", path);
    }
    return static_cast<time_t>(zoTime());
}
