#include "logrecorder/log_archive.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/zo_command.h"
#include "foundation/sys/zo_dir.h"
#include "foundation/sys/zo_path.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_utils.h"
#include "logrecorder/log_db_utils_internal.h"
#include "logrecorder/log_recorder.h"
#include "mechs/set/zo_set.h"
#include "session/sync_api.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

extern char **environ;

namespace
{

constexpr size_t kPathSize = 2048;

void setText(char *text, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void setText(char *text, size_t size, const char *format, ...)
{
    if (text == nullptr || size == 0) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, size, format, ap);
    va_end(ap);
}

const char *logDir(void)
{
    const char *dir = logDbUtilsState().globalLogDir;
    return dir != nullptr ? dir : "";
}

bool locationUnset(const LogManagerSettings &s)
{
    return strcmp(s.archiveLocation, "*unset*") == 0 || s.archiveLocation[0] == '-' ||
           s.archiveLocation[0] == '\0';
}

// A single path component: no '/', neither "." nor "..", no line end.
bool singleName(const char *name)
{
    return name != nullptr && *name != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strpbrk(name, "/\n\r") == nullptr;
}

// Days no job archives, purges, deletes or unpacks over: today's, which the
// day writer may open at any time, and the day the recorder still appends
// to, which just after midnight is yesterday until its reader thread rolls
// over and flushes what it holds of it.
bool dayInUse(ZoDayId day)
{
    if (day != 0 && (day == zoDayGetTodayGm() || day == logRecorderLiveDayId())) {
        LDU_TRACE(ZO_PRINTER_INFO, "day %u is today's or being recorded, left alone\n", day);
        return true;
    }
    return false;
}

// A day claimed from the recorder for as long as a job takes it apart: the
// recorder writes no log into it meanwhile, and a day it writes to is not
// claimed. A name that is no day needs no claim.
class DayClaim {
public:
    explicit DayClaim(ZoDayId day) : day_(day)
    {
        held_ = day != 0 && !dayInUse(day);
        if (held_ && !logRecorderClaimDayForJob(day)) {
            LDU_TRACE(ZO_PRINTER_INFO, "day %u is today's or being recorded, left alone\n", day);
            held_ = false;
        }
    }
    ~DayClaim()
    {
        if (held_) {
            logRecorderReleaseDayForJob(day_);
        }
    }
    DayClaim(const DayClaim &) = delete;
    DayClaim &operator=(const DayClaim &) = delete;
    bool mayTakeApart() const { return day_ == 0 || held_; }

private:
    ZoDayId day_;
    bool held_ = false;
};

// ---- running tools ----

enum ToolResult { TOOL_OK = 0, TOOL_NOT_STARTED = -1, TOOL_FAILED = 1 };

void traceCommand(const char *const *argv)
{
    char line[4096];
    size_t used = 0;
    line[0] = '\0';
    for (const char *const *a = argv; *a != nullptr && used < sizeof line; a++) {
        const int n = snprintf(line + used, sizeof line - used, "%s%s", a == argv ? "" : " ", *a);
        if (n < 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "running command: %s\n", line);
}

ToolResult toolStatus(int status)
{
    if (status == -1) {
        return TOOL_NOT_STARTED;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TOOL_OK : TOOL_FAILED;
}

ToolResult runTool(const char *const *argv)
{
    traceCommand(argv);
    return toolStatus(zoSpawnv(argv[0], const_cast<char *const *>(argv)));
}

// tar through nice at the configured niceness; the extra arguments follow
// the tar path.
struct TarCommand {
    TarCommand(const LogManagerSettings &s, std::initializer_list<const char *> tarArgs)
    {
        snprintf(nice, sizeof nice, "%s/nice", s.nicepath);
        snprintf(tar, sizeof tar, "%s/tar", s.tarpath);
        snprintf(adjustment, sizeof adjustment, "%d", s.niceAdjustment);
        argv = {nice, "-n", adjustment, tar};
        argv.insert(argv.end(), tarArgs.begin(), tarArgs.end());
        argv.push_back(nullptr);
    }
    char nice[kPathSize];
    char tar[kPathSize];
    char adjustment[16];
    std::vector<const char *> argv;
};

ToolResult runTar(const LogManagerSettings &s, std::initializer_list<const char *> tarArgs)
{
    TarCommand command(s, tarArgs);
    return runTool(command.argv.data());
}

enum class ListingResult { OK, FAILED, TOO_LONG };

// Starts argv[0] with argv, its input the file inPath or else the
// descriptor inFd, its output into outFd, and SIGPIPE at its default, so
// that it ends when its reader does. The pid, or -1.
pid_t spawnPiped(const char *const *argv, const char *inPath, int inFd, int outFd)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t pipeOnly;
    sigemptyset(&none);
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeOnly);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (inPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath, O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "posix_spawn(\"%s\") failed [errno=%d]\n", argv[0], err);
        return -1;
    }
    return pid;
}

// The wait status of a child, -1 when it cannot be had.
int reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// tar's listing of an archive, read from a pipe while tar writes it. The
// job runs gzip and tar as two children of its own, gzip's output piped
// into tar: once the listing passes limit both are killed and both reaped.
// (A gzip that tar started would be left to whoever reaps orphans: this
// process, when it is a subreaper or a container's first process.) A
// listing is never kept anywhere but in memory, and never beyond the bound.
ListingResult readTarListing(const LogManagerSettings &s, const char *archive, size_t limit,
                             std::vector<char> &listing)
{
    TarCommand command(s, {"--quoting-style=escape", "--numeric-owner", "-tv", "-f", "-"});
    // gzip as tar itself would find it, at the same niceness.
    const char *gzip[] = {command.nice, "-n", command.adjustment, "gzip", "-dc", nullptr};
    traceCommand(gzip);
    traceCommand(command.argv.data());
    if (!zoTestFile(command.nice)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoTestFile('%s') failed\n", command.nice);
        return ListingResult::FAILED;
    }
    int data[2];
    int list[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "pipe() failed [errno=%d]\n", errno);
        return ListingResult::FAILED;
    }
    if (pipe2(list, O_CLOEXEC) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "pipe() failed [errno=%d]\n", errno);
        close(data[0]);
        close(data[1]);
        return ListingResult::FAILED;
    }
    const pid_t gzipPid = spawnPiped(gzip, archive, -1, data[1]);
    close(data[1]);
    const pid_t tarPid = gzipPid > 0 ? spawnPiped(command.argv.data(), nullptr, data[0], list[1]) : -1;
    close(data[0]);
    close(list[1]);
    if (tarPid < 0) {
        close(list[0]);
        if (gzipPid > 0) {
            kill(gzipPid, SIGKILL);
            reap(gzipPid);
        }
        return ListingResult::FAILED;
    }
    ListingResult result = ListingResult::OK;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(list[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "archive %s: its member list cannot be read back\n", archive);
            result = ListingResult::FAILED;
            break;
        }
        if (n == 0) {
            break;
        }
        if (static_cast<size_t>(n) > limit - listing.size()) {
            result = ListingResult::TOO_LONG;
            break;
        }
        listing.insert(listing.end(), buf, buf + n);
    }
    if (result != ListingResult::OK) {
        kill(tarPid, SIGKILL);
        kill(gzipPid, SIGKILL);
    }
    close(list[0]);
    const int tarStatus = reap(tarPid);
    const int gzipStatus = reap(gzipPid);
    // tar may stop reading at the archive's end marker, before gzip has
    // written its last block; tar -z takes that from its own gzip as well.
    const bool gzipOk = gzipStatus != -1 && (toolStatus(gzipStatus) == TOOL_OK ||
                                             (WIFSIGNALED(gzipStatus) && WTERMSIG(gzipStatus) == SIGPIPE));
    if (result == ListingResult::OK && (toolStatus(tarStatus) != TOOL_OK || !gzipOk)) {
        result = ListingResult::FAILED;
    }
    return result;
}

ToolResult runRm(const LogManagerSettings &s, const char *path, bool recursive)
{
    char rm[kPathSize];
    snprintf(rm, sizeof rm, "%s/rm", s.nicepath);
    const char *argv[] = {rm, recursive ? "-rf" : "-f", "--", path, nullptr};
    return runTool(argv);
}

// The sftp output file: under <base>/var/tmp, which only this server's user
// may enter, never through a link.
int openSftpOutput(void)
{
    char dir[kPathSize];
    char path[kPathSize + 16];
    snprintf(dir, sizeof dir, "%s/var/tmp", zoGetBaseDir());
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        LDU_TRACE(ZO_PRINTER_ERROR, "mkdir(%s) failed\n", dir);
        return -1;
    }
    snprintf(path, sizeof path, "%s/sftp.out", dir);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "open(%s) failed\n", path);
    }
    return fd;
}

// sftp can be given a path only quoted; a path it could not carry quoted
// is refused.
bool sftpQuotable(const char *path)
{
    return strpbrk(path, "\"\\\n\r") == nullptr;
}

// The host and the remote directory of a remote location "host:dir".
void splitLocation(const char *location, char *host, size_t hostSize, const char **remoteDir)
{
    const char *colon = strchr(location, ':');
    const size_t n = colon != nullptr ? static_cast<size_t>(colon - location) : strlen(location);
    snprintf(host, hostSize, "%.*s", static_cast<int>(n), location);
    *remoteDir = colon != nullptr ? colon + 1 : "";
}

void joinRemote(char *out, size_t size, const char *dir, const char *name)
{
    if (*dir == '\0') {
        snprintf(out, size, "%s", name);
    } else {
        snprintf(out, size, "%s/%s", dir, name);
    }
}

// One sftp run: "<verb> "<from>" "<to>"" on its input.
bool runSftp(const LogManagerSettings &s, const char *verb, const char *from, const char *to)
{
    if (!sftpQuotable(from) || !sftpQuotable(to)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "path not allowed in a sftp command: %s %s\n", from, to);
        return false;
    }
    char host[LOG_MANAGER_TEXT_SIZE];
    const char *remoteDir = nullptr;
    splitLocation(s.archiveLocation, host, sizeof host, &remoteDir);
    char line[3 * kPathSize];
    const int n = snprintf(line, sizeof line, "%s \"%s\" \"%s\"\n", verb, from, to);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        return false;
    }
    const int out = openSftpOutput();
    if (out < 0) {
        return false;
    }
    const char *argv[] = {s.sftpAbsPath, host, nullptr};
    traceCommand(argv);
    const int status = zoSpawnvInput(s.sftpAbsPath, const_cast<char *const *>(argv), line,
                                     static_cast<size_t>(n), out);
    close(out);
    return toolStatus(status) == TOOL_OK;
}

// ---- archive and purge ----

// A file of that name is there, never to be replaced: an archive of the
// day made before, or a copy of one. Anything else of that name (a
// directory) makes the archive's making or copy fail instead.
bool archiveNameTaken(const char *dir, const char *dayName, int n)
{
    char path[kPathSize + 64];
    snprintf(path, sizeof path, "%s/%s_%d.tar.gz", dir, dayName, n);
    struct stat st {};
    return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// The next sequence number of a day's archive, written back before packing.
// A day brought back after its archive-and-purge starts its count afresh:
// numbers whose archive is still in the log directory or at a local
// archive location are passed over, so that no archive replaces another.
bool nextArchiveNumber(const LogManagerSettings &s, const char *dayDir, const char *dayName, int *number)
{
    char path[kPathSize + 16];
    snprintf(path, sizeof path, "%s/.archive", dayDir);
    int n = 0;
    FILE *in = fopen(path, "re");
    if (in != nullptr) {
        int stored = 0;
        if (fscanf(in, "%d", &stored) == 1 && stored >= 0 && stored < INT32_MAX) {
            n = stored + 1;
        }
        fclose(in);
    }
    while (archiveNameTaken(logDir(), dayName, n) ||
           (s.archiveType == 0 && archiveNameTaken(s.archiveLocation, dayName, n))) {
        if (n == INT32_MAX) {
            return false;
        }
        n++;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    char text[16];
    const int len = snprintf(text, sizeof text, "%d\n", n);
    const bool ok = write(fd, text, static_cast<size_t>(len)) == len;
    close(fd);
    *number = n;
    return ok;
}

struct ArchiveJob {
    LogManagerSettings s;
    ZoSet *fileList; // saveArchiveFilesRequest
    int archived;
};

bool archiveDay(ArchiveJob &job, ZoDayId day, char *text, size_t size)
{
    const LogManagerSettings &s = job.s;
    char dayName[16];
    char dayDir[kPathSize];
    snprintf(dayName, sizeof dayName, "%u", day);
    snprintf(dayDir, sizeof dayDir, "%s/%s", logDir(), dayName);
    if (!zoTestDir(dayDir)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoTestDir ('%s') failed \n", dayDir);
        setText(text, size, "could not find logs for day to archive");
        return false;
    }
    int n = 0;
    if (!nextArchiveNumber(s, dayDir, dayName, &n)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "failed to write the archive counter of %s\n", dayDir);
        setText(text, size, "could not tar logs for given day");
        return false;
    }
    char fileName[64];
    char archive[kPathSize];
    snprintf(fileName, sizeof fileName, "%s_%d.tar.gz", dayName, n);
    snprintf(archive, sizeof archive, "%s/%s", logDir(), fileName);
    if (runTar(s, {"-czf", archive, "-C", logDir(), "--", dayName}) != TOOL_OK) {
        LDU_TRACE(ZO_PRINTER_ERROR, "command (%s) failed \n", "tar");
        setText(text, size, "could not tar logs for given day");
        runRm(s, archive, false); // what a full disk let tar write
        return false;
    }
    bool copied;
    if (s.useSftp) {
        char host[LOG_MANAGER_TEXT_SIZE];
        const char *remoteDir = nullptr;
        char remote[kPathSize];
        splitLocation(s.archiveLocation, host, sizeof host, &remoteDir);
        joinRemote(remote, sizeof remote, remoteDir, fileName);
        copied = runSftp(s, "put", archive, remote);
    } else if (s.archiveType == 0) {
        // mv never replaces a file at the location (one made since the
        // number was chosen): the archive is then left where it was, and
        // the day stays online.
        const char *argv[] = {s.archiveCopyTool, "-n", "--", archive, s.archiveLocation, nullptr};
        struct stat st {};
        copied = s.archiveCopyTool[0] != '\0' && runTool(argv) == TOOL_OK && lstat(archive, &st) != 0 &&
                 errno == ENOENT;
    } else {
        const char *argv[] = {s.archiveCopyTool, "--", archive, s.archiveLocation, nullptr};
        // scp reads "--" as the end of its options as well.
        copied = s.archiveCopyTool[0] != '\0' && runTool(argv) == TOOL_OK;
    }
    if (!copied) {
        setText(text, size, "could not copy file to the archive location");
        runRm(s, archive, false);
        return false;
    }
    // A remote location keeps its copy; the local file is not needed.
    if (s.archiveType != 0 && runRm(s, archive, false) != TOOL_OK) {
        setText(text, size, "failed to remove the tared archive file from log directory ");
        return false;
    }
    setText(text, size, "successfully archived file for %u", day);
    char created[32];
    snprintf(created, sizeof created, "%lu", static_cast<unsigned long>(time(nullptr)));
    LDU_TRACE(ZO_PRINTER_DEBUG, "tar creation time is : %s\n", created);
    ZoSet *entry = zoSetConstruct(fileName, 0);
    if (entry == nullptr || zoSetInsert(entry, "createtime", created) != 0 ||
        zoSetInsertSet(job.fileList, nullptr, entry) != 0) {
        zoSetDestruct(entry);
        LDU_TRACE(ZO_PRINTER_ERROR, "insertion failed in setList\n");
        setText(text, size, "processing failed on server");
        return false;
    }
    job.archived++;
    return true;
}

// A member named key at any depth of set, or a set of that own name.
ZoSet *findAnyDepth(ZoSet *set, const char *key, int depth = 0)
{
    if (set == nullptr || depth > 32) {
        return nullptr;
    }
    ZoSet *found = zoSetGet(set, key);
    if (found != nullptr) {
        return found;
    }
    ZoSetIter *it = zoSetIterConstruct(set, nullptr);
    const char *name = nullptr;
    ZoSet *child = nullptr;
    while (found == nullptr && it != nullptr && zoSetIterNext(it, &name, &child) == 0) {
        const char *own = zoSetName(child);
        if (own != nullptr && strcmp(own, key) == 0 && zoSetNAttrs(child, nullptr) > 0) {
            found = child;
        } else {
            found = findAnyDepth(child, key, depth + 1);
        }
    }
    zoSetIterDestruct(it);
    return found;
}

bool readDayArg(ZoSet *args, const char *key, ZoDayId *day)
{
    const char *v = zoSetGetName(args, key);
    uint32_t value = 0;
    if (v == nullptr || !logMgrParseU32(v, &value)) {
        return false;
    }
    *day = value;
    return true;
}

} // namespace

ZoDayId dayIdFromName(const char *name)
{
    if (name == nullptr || strlen(name) != 8) {
        return 0;
    }
    ZoDayId id = 0;
    for (int i = 0; i < 8; i++) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        id = id * 10 + static_cast<ZoDayId>(name[i] - '0');
    }
    return id;
}

int deleteLogDay(ZoSet *set, char *text, size_t size)
{
    if (set == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "request set is absent\n");
        setText(text, size, "request set is absent");
        return -1;
    }
    const char *day = zoSetGetName(set, "day");
    if (day == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetGetName(requestSet, '%s') failed\n", "day");
        setText(text, size, "could not get '%s' from request", "day");
        return -1;
    }
    char dayDir[kPathSize];
    snprintf(dayDir, sizeof dayDir, "%s/%s", logDir(), day);
    struct stat st {};
    if (!singleName(day) || lstat(dayDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoTestDir('%s') failed\n", dayDir);
        setText(text, size, "could not find logs day to delete");
        return -1;
    }
    LogManagerSettings s;
    zoLogDbUtilsGetSettings(&s);
    const DayClaim claim(dayIdFromName(day));
    if (!claim.mayTakeApart()) {
        setText(text, size, "could not delete logs for a given day");
        return -1;
    }
    if (runRm(s, dayDir, true) != TOOL_OK) {
        LDU_TRACE(ZO_PRINTER_ERROR, "command (%s) failed\n", "rm");
        setText(text, size, "could not delete logs for a given day");
        return -1;
    }
    zoLogDbReleaseDay(zoLogDbUtilsDb(), dayIdFromName(day));
    return 0;
}

int handleLogMgrRequest(SyncCmd *cmd, ZoSet *request, char *text, size_t size, int diskMode,
                        uint32_t availableSpace, ZoSet **result, const char *jobId, int directive)
{
    const bool send = directive != 0 && cmd != nullptr;
    const char *command = "execLogMgrReq";
    if (jobId == nullptr) {
        jobId = "";
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "reached in handleLogMgrRequest\n");
    if (lockLogManagerJob() != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to get lock on the log DB\n");
        setText(text, size, "Log Manager Request already in progress");
        if (send) {
            sendDirectiveStatus(cmd, jobId, "failure", 100);
        }
        if (directive != 0) {
            buildDirectiveResult(result, jobId, command, "Another Job Already in Progress",
                                 "simultaneous multiple log manager actions are not permitted", "failure");
        }
        return 0;
    }
    ArchiveJob job{};
    zoLogDbUtilsGetSettings(&job.s);
    bool failed = true;
    bool lastFailed = false;
    bool archive = false;
    bool purge = false;
    ZoDayId start = 0;
    ZoDayId end = 0;
    ZoSet *notification = nullptr;
    std::vector<ZoDayId> days;
    ZoSet *args = request != nullptr ? findAnyDepth(request, "arguments") : nullptr;
    const char *type = args != nullptr ? zoSetGetName(args, "requestType") : nullptr;
    ZoSet *req = nullptr;
    if (request == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "request set is NULL\n");
        setText(text, size, "request set is NULL");
        goto done;
    }
    if (args == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "invalid request \n");
        setText(text, size, "request set is invalid");
        goto done;
    }
    if (type == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "requst type is NULL\n");
        setText(text, size, "malformed request, request type is NULL");
        goto done;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "request received  %s\n", type);
    if (strcmp(type, "archive") == 0) {
        archive = true;
    } else if (strcmp(type, "archiveandpurge") == 0) {
        archive = purge = true;
    } else if (strcmp(type, "purge") == 0) {
        purge = true;
    } else {
        LDU_TRACE(ZO_PRINTER_ERROR, "unknown operation requested: %s\n", type);
        setText(text, size, "unknown operation type: %s", type);
        goto done;
    }
    if (archive && locationUnset(job.s)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "logs archive location is not set, can not proceed with log archive\n");
        setText(text, size, "log archive location (archive directory) not set, check server settings");
        goto done;
    }
    if (archive && job.s.archiveType == 0 && !zoTestDir(job.s.archiveLocation)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoTestDir ('%s') failed \n", job.s.archiveLocation);
        setText(text, size, "could not find archive directory %s, on system\n", job.s.archiveLocation);
        goto done;
    }
    if (!readDayArg(args, "startdate", &start)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "no valid start date found\n");
        setText(text, size, "malformed request, start date not found");
        goto done;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "start date is %s\n ", zoSetGetName(args, "startdate"));
    if (!readDayArg(args, "enddate", &end)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "no valid end date found\n");
        setText(text, size, "malformed request, end date not found");
        goto done;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "end date is %s\n", zoSetGetName(args, "enddate"));
    notification = zoSetConstruct("configManager", 0);
    req = zoSetConstruct(nullptr, 0);
    job.fileList = zoSetConstruct(nullptr, 0);
    if (notification == nullptr || req == nullptr || job.fileList == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to construct zoSet\n");
        setText(text, size, "failed to create object on server");
        zoSetDestruct(req);
        zoSetDestruct(job.fileList);
        job.fileList = nullptr;
        goto done;
    }
    if (zoSetInsert(notification, "command", "saveArchiveFiles") != 0 ||
        zoSetInsertSet(req, "saveArchiveFilesRequest", job.fileList) != 0) {
        zoSetDestruct(req);
        zoSetDestruct(job.fileList);
        job.fileList = nullptr;
        LDU_TRACE(ZO_PRINTER_ERROR, "insertion failed in setList\n");
        setText(text, size, "processing failed on server");
        goto done;
    }
    if (zoSetInsert(req, "domainId", "0") != 0 || zoSetInsertSet(notification, "request", req) != 0) {
        zoSetDestruct(req);
        LDU_TRACE(ZO_PRINTER_ERROR, "insertion failed in setList\n");
        setText(text, size, "processing failed on server");
        goto done;
    }
    if (send) {
        sendDirectiveStatus(cmd, jobId, "creating log file list", 5);
    }
    {
        // In disk mode the oldest days are taken until the space asked for
        // is freed; with enough space already free none is.
        const uint64_t needKb = diskMode && job.s.minimumFreeSpace > availableSpace
                                    ? static_cast<uint64_t>(job.s.minimumFreeSpace - availableSpace) * 1024
                                    : 0;
        ZoDir *dir = zoOpenDir(logDir());
        if (dir == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "zoOpenDir(%s) failed\n", logDir());
            LDU_TRACE(ZO_PRINTER_ERROR, "failed to create purgeList \n");
            setText(text, size, "failed to create file list to archive or delete");
            goto done;
        }
        std::vector<ZoDayId> found;
        for (;;) {
            const char *name = nullptr;
            zoReadDir(dir, &name);
            if (name == nullptr) {
                break;
            }
            const ZoDayId d = dayIdFromName(name);
            if (d != 0 && d >= start && d <= end && !dayInUse(d)) {
                found.push_back(d);
            }
        }
        zoCloseDir(dir);
        std::sort(found.begin(), found.end());
        uint64_t freedKb = 0;
        if (!diskMode || needKb > 0) {
            for (ZoDayId d : found) {
                char path[kPathSize];
                snprintf(path, sizeof path, "%s/%u", logDir(), d);
                struct stat st {};
                if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
                    continue;
                }
                days.push_back(d);
                if (diskMode) {
                    freedKb += getPathSize(path) / 1024;
                    if (freedKb >= needKb) {
                        break;
                    }
                }
            }
        }
    }
    failed = false;
    if (days.empty()) {
        LDU_TRACE(ZO_PRINTER_WARN, "No logs found in given date range\n");
        setText(text, size, "No logs in given date range");
        goto done;
    }
    for (size_t i = 1; i <= days.size(); i++) {
        const ZoDayId d = days[i - 1];
        const int percent = static_cast<int>(i * 90 / days.size() + 5);
        bool dayFailed = false;
        // Taken by the recorder since the listing: left alone, as the
        // days it wrote to then.
        const DayClaim claim(d);
        if (!claim.mayTakeApart()) {
            continue;
        }
        if (send) {
            char processing[64];
            snprintf(processing, sizeof processing, "Processing File %u", d);
            setText(text, size, "%s", processing);
            sendDirectiveStatus(cmd, jobId, processing, percent);
        }
        if (archive && !archiveDay(job, d, text, size)) {
            dayFailed = true;
            if (send) {
                sendDirectiveStatus(cmd, jobId, text, percent);
            }
        }
        // A day whose archive did not reach the archive location stays
        // online: purging it would lose its only copy.
        if (purge && !(archive && dayFailed)) {
            char dayName[16];
            snprintf(dayName, sizeof dayName, "%u", d);
            ZoSet *daySet = zoSetConstruct(nullptr, 0);
            if (daySet == nullptr || zoSetInsert(daySet, "day", dayName) != 0 ||
                deleteLogDay(daySet, text, size) != 0) {
                dayFailed = true;
            }
            zoSetDestruct(daySet);
        }
        failed = failed || dayFailed;
        lastFailed = dayFailed;
    }
    if (job.archived > 0) {
        if (send) {
            sendDirectiveStatus(cmd, jobId, "Saving archive file names in Database", 95);
        }
        LDU_TRACE(ZO_PRINTER_DEBUG, "Sending request to the guiserver to save\n %s\n", "saveArchiveFiles");
        if (logMgrCsp() == nullptr ||
            syncCmdSendIndicationSet(logMgrCsp(), "myGuiSvr", 0, "configManager", notification) != 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Failed to send notification to guiServer\n");
            setText(text, size, "Failed to send notification to guiServer, file names not saved in DB");
            failed = true;
            goto done;
        }
        LDU_TRACE(ZO_PRINTER_DEBUG, "Notification sent to guiServer\n");
    } else {
        LDU_TRACE(ZO_PRINTER_DEBUG, "no request sent to GuiSvr, archive not done\n");
    }
    if (!failed) {
        setText(text, size, "Success");
    } else if (directive != 0 && !lastFailed) {
        setText(text, size, "Not all files processed successfully, check error log for details");
    }
done:
    zoSetDestruct(notification);
    if (directive != 0) {
        if (failed) {
            buildDirectiveResult(result, jobId, command, "Error Occured, check deviceDaemon log for details",
                                 text, "failure");
        } else {
            buildDirectiveResult(result, jobId, command, "", "", "success");
        }
        if (send) {
            sendDirectiveStatus(cmd, jobId, text, 100);
        }
    }
    unlockLogManagerJob();
    LDU_TRACE(ZO_PRINTER_DEBUG, "Lock release, returning from handleLogManager request\n");
    return 0;
}

namespace
{

// One line of "tar -tv --numeric-owner" output: type and mode, uid/gid,
// size, date, time, one space, then the member's name. The fields before
// the name are checked for their form, so that no name can pose as one.
bool digitsThen(const char *line, size_t length, size_t *at, const char *form)
{
    // form: 'd' a digit, 'D' one or more digits, any other character itself.
    for (const char *f = form; *f != '\0'; f++) {
        if (*f == 'D') {
            const size_t start = *at;
            while (*at < length && line[*at] >= '0' && line[*at] <= '9') {
                (*at)++;
            }
            if (*at == start) {
                return false;
            }
        } else if (*f == 'd') {
            if (*at >= length || line[*at] < '0' || line[*at] > '9') {
                return false;
            }
            (*at)++;
        } else {
            if (*at >= length || line[*at] != *f) {
                return false;
            }
            (*at)++;
        }
    }
    return true;
}

bool memberLineOk(const char *line, size_t length, const char *prefix)
{
    if (length == 0) {
        return true;
    }
    if (line[0] != '-' && line[0] != 'd') {
        return false;
    }
    // The type and nine permission letters.
    size_t at = 1;
    while (at < length && at < 10 && strchr("rwxsStT-", line[at]) != nullptr && line[at] != '\0') {
        at++;
    }
    if (at != 10) {
        return false;
    }
    const auto spaces = [&] {
        const size_t start = at;
        while (at < length && line[at] == ' ') {
            at++;
        }
        return at > start;
    };
    if (!spaces() || !digitsThen(line, length, &at, "D/D") || !spaces() || !digitsThen(line, length, &at, "D") ||
        !spaces() || !digitsThen(line, length, &at, "dddd-dd-dd dd:dd ")) {
        return false;
    }
    if (at >= length) {
        return false;
    }
    const char *name = line + at;
    const size_t nameLen = length - at;
    const size_t prefixLen = strlen(prefix); // "<day>/"
    // The day directory itself, or a member below it.
    if (nameLen + 1 == prefixLen && memcmp(name, prefix, nameLen) == 0) {
        return line[0] == 'd';
    }
    if (nameLen < prefixLen || memcmp(name, prefix, prefixLen) != 0) {
        return false;
    }
    // Quoted characters (tar writes '\' before them) and ".." components
    // are not taken apart: such a name is refused.
    if (memchr(name, '\\', nameLen) != nullptr) {
        return false;
    }
    size_t start = prefixLen;
    while (start <= nameLen) {
        size_t stop = start;
        while (stop < nameLen && name[stop] != '/') {
            stop++;
        }
        const size_t part = stop - start;
        if (part == 2 && name[start] == '.' && name[start + 1] == '.') {
            return false;
        }
        if (part == 0 && stop < nameLen) {
            return false; // "//"
        }
        start = stop + 1;
    }
    return true;
}

} // namespace

namespace {
std::atomic<size_t> listingLimit{LOG_ARCHIVE_LISTING_LIMIT};
} // namespace

void logArchiveSetListingLimit(size_t bytes)
{
    listingLimit = bytes != 0 ? bytes : LOG_ARCHIVE_LISTING_LIMIT;
}

bool logArchiveListingOk(const char *listing, size_t length, ZoDayId day)
{
    if (listing == nullptr || day == 0 || day > 99999999) {
        return false;
    }
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%08u/", day);
    bool any = false;
    size_t at = 0;
    while (at < length) {
        const char *nl = static_cast<const char *>(memchr(listing + at, '\n', length - at));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - listing) : length;
        if (memchr(listing + at, '\0', end - at) != nullptr || !memberLineOk(listing + at, end - at, prefix)) {
            return false;
        }
        any = any || end > at;
        at = end + 1;
    }
    return any;
}

namespace
{

// The day an archive file is named for ("<day>_<n>.tar.gz"), else 0.
ZoDayId archiveDayOf(const char *fileName)
{
    char dayText[9];
    if (fileName == nullptr || strlen(fileName) < 9 || fileName[8] != '_') {
        return 0;
    }
    memcpy(dayText, fileName, 8);
    dayText[8] = '\0';
    return dayIdFromName(dayText);
}

// Lists the archive and accepts it only when every member lands in the
// day directory of its own day.
bool archiveMembersOk(const LogManagerSettings &s, const char *archive, ZoDayId day)
{
    if (day == 0) {
        return false;
    }
    // Every member tar would unpack must have been checked: a listing
    // longer than the bound is not read in part but refused whole.
    const size_t limit = listingLimit.load();
    std::vector<char> listing;
    switch (readTarListing(s, archive, limit, listing)) {
    case ListingResult::OK:
        break;
    case ListingResult::TOO_LONG:
        LDU_TRACE(ZO_PRINTER_ERROR, "archive %s lists more than %zu bytes of members, not unpacked\n", archive,
                  limit);
        return false;
    case ListingResult::FAILED:
        return false;
    }
    if (!logArchiveListingOk(listing.data(), listing.size(), day)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "archive %s holds members outside %u/\n", archive, day);
        return false;
    }
    return true;
}

// A day that is online, or in use by the day writer, is never unpacked
// over: its files, comments and flags and the day objects over them stay
// as they are.
bool dayMayBeUnpacked(ZoDayId day)
{
    char dayDir[kPathSize];
    snprintf(dayDir, sizeof dayDir, "%s/%u", logDir(), day);
    struct stat st {};
    if (dayInUse(day) || lstat(dayDir, &st) == 0 || errno != ENOENT) {
        LDU_TRACE(ZO_PRINTER_ERROR, "day %u is online or today's, its archive is not unpacked\n", day);
        return false;
    }
    return true;
}

// Moves an unpacked day into place unless the day is there already.
bool moveDayIntoPlace(const char *unpacked, const char *dayDir)
{
    if (renameat2(AT_FDCWD, unpacked, AT_FDCWD, dayDir, RENAME_NOREPLACE) == 0) {
        return true;
    }
    struct stat st {};
    if (errno == EINVAL && lstat(dayDir, &st) != 0 && errno == ENOENT && rename(unpacked, dayDir) == 0) {
        return true; // a file system without the no-replace form
    }
    LDU_TRACE(ZO_PRINTER_ERROR, "rename(%s, %s) failed [errno=%d]\n", unpacked, dayDir, errno);
    return false;
}

// Unpacks run one at a time, under the job lock: an unpacking directory
// found by the next retrieval was left by one that a crash or a kill cut
// short, whatever its day, and only takes room.
void removeStaleUnpacks(const LogManagerSettings &s)
{
    static const char stagingPrefix[] = ".retrieving.";
    ZoDir *dir = zoOpenDir(logDir());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> stale;
    for (;;) {
        const char *name = nullptr;
        zoReadDir(dir, &name);
        if (name == nullptr) {
            break;
        }
        if (strncmp(name, stagingPrefix, sizeof stagingPrefix - 1) == 0) {
            stale.push_back(std::string(logDir()) + "/" + name);
        }
    }
    zoCloseDir(dir);
    for (const std::string &path : stale) {
        LDU_TRACE(ZO_PRINTER_NOTICE, "removing %s, left by an unpack cut short\n", path.c_str());
        runRm(s, path.c_str(), true);
    }
}

// Unpacks the archive of a day into a directory of its own beside the days
// and moves the day into place only once it is whole: an unpack cut short
// (a full disk) leaves nothing of the day online, so that retrieving it
// again works, and no reader ever opens a day still being unpacked.
ToolResult unpackDay(const LogManagerSettings &s, const char *archive, ZoDayId day)
{
    char staging[kPathSize];
    char unpacked[kPathSize + 16];
    char dayDir[kPathSize];
    snprintf(staging, sizeof staging, "%s/.retrieving.%u", logDir(), day);
    snprintf(unpacked, sizeof unpacked, "%s/%u", staging, day);
    snprintf(dayDir, sizeof dayDir, "%s/%u", logDir(), day);
    // Whatever an unpack cut short by a crash left goes first.
    runRm(s, staging, true);
    if (mkdir(staging, 0700) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "mkdir(%s) failed\n", staging);
        return TOOL_FAILED;
    }
    ToolResult r = runTar(s, {"--no-same-owner", "--no-same-permissions", "-xzf", archive, "-C", staging});
    if (r == TOOL_OK && !moveDayIntoPlace(unpacked, dayDir)) {
        r = TOOL_FAILED;
    }
    if (runRm(s, staging, true) != TOOL_OK) {
        LDU_TRACE(ZO_PRINTER_ERROR, "command (%s) failed\n", "rm");
    }
    if (r == TOOL_OK) {
        // A reader that asked for the day while it was absent finds it anew.
        zoLogDbReleaseDay(zoLogDbUtilsDb(), day);
    }
    return r;
}

} // namespace

int retrieveArchivedLogs(SyncCmd *cmd, ZoSet *request, char *text, size_t size, ZoSet **result,
                         const char *jobId)
{
    const char *command = "execRetrieveLog";
    if (jobId == nullptr) {
        jobId = "";
    }
    if (lockLogManagerJob() != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "Failed to get lock on the log DB\n");
        setText(text, size, "Log Manager Request already in progress");
        if (cmd != nullptr) {
            sendDirectiveStatus(cmd, jobId, text, 100);
        }
        buildDirectiveResult(result, jobId, command, "Another Job Already in Progress",
                             "Simultanious multiple log manager actions are not permitted", "failure");
        return 0;
    }
    LogManagerSettings s;
    zoLogDbUtilsGetSettings(&s);
    removeStaleUnpacks(s);
    bool failed = false;
    setText(text, size, "Success");
    if (locationUnset(s)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "logs archive location is not set, can not proceed with log retrieval\n");
        setText(text, size, "log archive location (archive directory) not set, check server settings");
        failed = true;
    } else {
        ZoSet *names = zoSetGet(request != nullptr ? findAnyDepth(request, "retrieveLogRequest") : nullptr,
                                "fileNames");
        std::vector<ZoSet *> files;
        ZoSetIter *it = names != nullptr ? zoSetIterConstruct(names, nullptr) : nullptr;
        const char *member = nullptr;
        ZoSet *child = nullptr;
        while (it != nullptr && zoSetIterNext(it, &member, &child) == 0) {
            files.push_back(child);
        }
        zoSetIterDestruct(it);
        const size_t n = files.size();
        if (cmd != nullptr) {
            sendDirectiveStatus(cmd, jobId, "retrieve log initialized", 5);
        }
        for (size_t i = 1; i <= n; i++) {
            const char *f = zoSetName(files[i - 1]);
            const int percent = static_cast<int>(i * 90 / n + 5);
            LDU_TRACE(ZO_PRINTER_DEBUG, " file Set is %s \n", f != nullptr ? f : "");
            setText(text, size, "Retrieveing File : %s", f != nullptr ? f : "");
            if (cmd != nullptr) {
                sendDirectiveStatus(cmd, jobId, text, percent);
            }
            char source[kPathSize];
            char local[kPathSize];
            snprintf(source, sizeof source, "%s/%s", s.archiveLocation, f != nullptr ? f : "");
            snprintf(local, sizeof local, "%s/%s", logDir(), f != nullptr ? f : "");
            if (!singleName(f) || (s.archiveType == 0 && !zoTestFile(source))) {
                LDU_TRACE(ZO_PRINTER_ERROR, "zoTestFile ('%s') failed \n", source);
                setText(text, size, "could not find archive file:  %s, in repository\n", f != nullptr ? f : "");
                if (cmd != nullptr) {
                    sendDirectiveStatus(cmd, jobId, text, percent);
                }
                failed = true;
                continue;
            }
            // Refused before anything is copied; asked again before
            // unpacking, once the listing has named the day.
            const ZoDayId day = archiveDayOf(f);
            if (day != 0 && !dayMayBeUnpacked(day)) {
                setText(text, size, "could not unzip file : %s ", local);
                failed = true;
                continue;
            }
            if (s.useSftp) {
                char host[LOG_MANAGER_TEXT_SIZE];
                const char *remoteDir = nullptr;
                char remote[kPathSize];
                splitLocation(s.archiveLocation, host, sizeof host, &remoteDir);
                joinRemote(remote, sizeof remote, remoteDir, f);
                if (!runSftp(s, "get", remote, local)) {
                    setText(text, size, "could not copy file to the archive location");
                    failed = true;
                    runRm(s, local, false); // what a copy cut short left
                    continue;
                }
            } else {
                const char *argv[] = {s.retrieveCopyTool, "--", source, logDir(), nullptr};
                if (s.retrieveCopyTool[0] == '\0' || runTool(argv) != TOOL_OK) {
                    setText(text, size, "could not retrieve file : %s ", source);
                    failed = true;
                    runRm(s, local, false); // what a copy cut short left
                    continue;
                }
            }
            bool unpacked = archiveMembersOk(s, local, day) && dayMayBeUnpacked(day);
            if (unpacked) {
                const ToolResult r = unpackDay(s, local, day);
                if (r == TOOL_NOT_STARTED) {
                    setText(text, size, "fialed to unzip the archive file ");
                    failed = true;
                    runRm(s, local, false);
                    break;
                }
                unpacked = r == TOOL_OK;
            }
            if (!unpacked) {
                setText(text, size, "could not unzip file : %s ", local);
                failed = true;
                runRm(s, local, false);
                continue;
            }
            const ToolResult removed = runRm(s, local, false);
            if (removed == TOOL_NOT_STARTED) {
                setText(text, size, "fialed to remove the temporary tar file ");
                failed = true;
                break;
            }
            if (removed != TOOL_OK) {
                setText(text, size, "failed to remove temporary tar file : %s ", local);
                failed = true;
                continue;
            }
            setText(text, size, "Success");
        }
    }
    if (cmd != nullptr) {
        sendDirectiveStatus(cmd, jobId, text, 100);
    }
    if (failed) {
        buildDirectiveResult(result, jobId, command, "Error while retrieving log",
                             "Check the device deamon log files for details\n\t\t Check archive path in the setting, "
                             "if it is correct\n\t\t Check sftp/scp setting, if it is correct\n\t\t Check for other "
                             "paths in config files, if they are correct",
                             "failure");
    } else {
        buildDirectiveResult(result, jobId, command, "", "", "success");
    }
    unlockLogManagerJob();
    return 0;
}
