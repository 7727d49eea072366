/*
 * Wraps the C library's resolver, socket and process calls. Both name lookups begin with the same
 * step, which settles null and dotted names without the resolver, and end with the same step,
 * which copies out the first IPv4 address. They differ in where the answer lives meanwhile: in the
 * library's static storage, or in a heap block that grows until the answer fits. The command
 * directory search reports to stdout instead of the trace, and starts a child process only for a
 * name without a slash.
 */
#include "foundation/sys/zo_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"

// Handed to posix_spawn so that the child runs with this process's environment, PATH included.
extern char **environ;

#define HOST_TRACE(...) ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, __VA_ARGS__)

namespace
{

// The work block doubles from 512 to 65536, which makes at most eight tries.
enum { HOST_NAME_BUF = 128, NAME_TO_ADDR_WORK = 512, NAME_TO_ADDR_WORK_MAX = 65536 };

// The resolver's failure, naming the host name or, for a reverse lookup,
// the address as a number; internalErrno < 0 leaves the errno out of the
// NETDB_INTERNAL line.
void reportLookup(const char *name, int code, int internalErrno, bool reverse = false)
{
    const char *call = reverse ? "gethostbyaddr" : "gethostbyname";
    switch (code) {
    case HOST_NOT_FOUND:
        HOST_TRACE("gethostbyname(%s) failed [h_errno=HOST_NOT_FOUND, Authoritive Answer Host not "
                   "found]\n",
                   name);
        break;
    case TRY_AGAIN:
        HOST_TRACE(
            "gethostbyname(%s) failed [h_errno=TRY_AGAIN, Non-Authoritive Host not found, or "
            "SERVERFAIL]\n",
            name);
        break;
    case NO_RECOVERY:
        HOST_TRACE(
            "gethostbyname(%s) failed [h_errno=NO_RECOVERY, Non recoverable errors, FORMERR, "
            "REFUSED, NOTIMP]\n",
            name);
        break;
    case NO_DATA:
        HOST_TRACE("gethostbyname(%s) failed [h_errno=NO_DATA, Valid name, no data record of "
                   "requested type]\n",
                   name);
        break;
    case NETDB_INTERNAL:
        // The plain lookup passes the errno it saw and the reentrant one passes -1, so only the
        // former gets the longer line here.
        if (internalErrno >= 0) {
            HOST_TRACE("%s(%s) failed [h_errno=NETDB_INTERNAL; errno=%d, %s]\n", call, name,
                       internalErrno, strerror(internalErrno));
        } else {
            HOST_TRACE("gethostbyname(%s) failed [h_errno=NETDB_INTERNAL]\n", name);
        }
        break;
    default:
        HOST_TRACE("%s(%s) failed: unknown error=%d\n", call, name, code);
        break;
    }
}

// Steps shared by both forms before the resolver: the own name for a null
// one, a dotted address as it is. 1 when *address is final, 0 to resolve
// `name` (set to the name to use), -1 on failure.
int nameOrDotted(const char **name, char *own, uint32_t *address)
{
    if (*name == nullptr) {
        if (gethostname(own, HOST_NAME_BUF) != 0) {
            // Saved first, because the calls made for the trace may change errno before it is
            // printed.
            int err = errno;
            HOST_TRACE("gethostname() failed [errno=%d, %s]\n", err, strerror(err));
            return -1;
        }
        // A name that was cut to fit may come back without a terminator, so the last byte is
        // forced to NUL.
        own[HOST_NAME_BUF - 1] = '\0';
        *name = own;
    }
    in_addr_t dotted = inet_addr(*name);
    if (dotted != INADDR_NONE) {
        *address = dotted;
        return 1;
    }
    return 0;
}

// Copies the address out, because h points into storage that the next lookup overwrites or that
// the caller is about to free. The reentrant flag changes only the wording of the trace.
int takeFirstAddress(const char *name, const struct hostent *h, uint32_t *address, bool reentrant)
{
    // The copy below takes exactly 4 bytes, so an entry of another length is refused first.
    if (h->h_length != 4) {
        HOST_TRACE("h_length %d != %d\n", h->h_length, 4);
        return -1;
    }
    if (h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) {
        if (reentrant) {
            HOST_TRACE(" gethostbyname_r(): host address is null \n");
        } else {
            HOST_TRACE("gethostbyname(%s) failed: host address is null\n", name);
        }
        return -1;
    }
    std::memcpy(address, h->h_addr_list[0], 4);
    return 0;
}

// Copies text into the buffer, cut to size - 1 characters and terminated.
void copyCut(char *buffer, size_t size, const char *text)
{
    // With no room even for the terminator nothing is written; size - 1 would also wrap to a huge
    // count.
    if (size == 0) {
        return;
    }
    size_t n = std::strlen(text);
    if (n > size - 1) {
        n = size - 1;
    }
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// The first line /usr/bin/which prints for the command, run without a shell.
// 0, or -1 after the stdout report naming the command line.
int whichFirstLine(const char *command, char *line, size_t size)
{
    static const char which[] = "/usr/bin/which";
    char cmdLine[PATH_MAX + 32];
    std::snprintf(cmdLine, sizeof(cmdLine), "%s %s", which, command);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile. A stray copy of
    // the write end would hold back end-of-file for the reader. The copy made by dup2 onto stdout
    // does not carry the flag, so the child still has its output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::printf("popen failed %s\n", cmdLine);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child gets an empty input, so it cannot consume what is waiting on this process's stdin.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The command is one argument, so spaces or shell characters in it reach the program
    // unchanged; cmdLine serves only the reports.
    char *argv[] = {const_cast<char *>(which), const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, which, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, otherwise fgets would never see
    // end-of-file when the child prints nothing.
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        std::printf("popen failed %s\n", cmdLine);
        return -1;
    }
    FILE *out = fdopen(fds[0], "r");
    int result = 0;
    // The child is already running at this point, so a failure sets the result and goes on to the
    // wait below instead of returning.
    if (out == nullptr) {
        close(fds[0]);
        std::printf("popen failed %s\n", cmdLine);
        result = -1;
    } else {
        // No output at all means that the command was not found.
        if (std::fgets(line, static_cast<int>(size), out) == nullptr) {
            std::printf("fgets failed %s\n", cmdLine);
            result = -1;
        }
        // Closes fds[0] as well, which the stream has owned since fdopen. Doing it before the wait
        // means a child with more to write gets a broken pipe instead of blocking on a full one.
        std::fclose(out);
    }
    int status = 0;
    // Reaps the child so that no zombie is left, and repeats when a signal interrupts the wait.
    // The result rests on the line read, not on the exit status.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return result;
}

} // namespace

int zoNameToAddr(const char *name, uint32_t *address)
{
    char own[HOST_NAME_BUF];
    int r = nameOrDotted(&name, own, address);
    if (r != 0) {
        return r == 1 ? 0 : -1;
    }
    // Cleared so that an errno reported with NETDB_INTERNAL comes from this lookup and not from an
    // earlier call.
    errno = 0;
    struct hostent *h = gethostbyname(name);
    if (h == nullptr) {
        reportLookup(name, h_errno, errno);
        return -1;
    }
    return takeFirstAddress(name, h, address, false);
}

int zoNameToAddr_r(const char *name, uint32_t *address)
{
    char own[HOST_NAME_BUF];
    int r = nameOrDotted(&name, own, address);
    if (r != 0) {
        return r == 1 ? 0 : -1;
    }
    // The work block starts at 512 bytes; an answer that does not fit
    // (ERANGE: many addresses or aliases) gets a larger one rather than a
    // failure.
    size_t workSize = NAME_TO_ADDR_WORK;
    for (;;) {
        char *work = static_cast<char *>(bvCalloc(1, workSize));
        if (work == nullptr) {
            HOST_TRACE("zoNameToAddr_r bvCalloc failed");
            return -1;
        }
        struct hostent entry;
        struct hostent *h = nullptr;
        int code = 0;
        int rc = gethostbyname_r(name, &entry, work, workSize, &h, &code);
        // Each retry starts with a fresh block of twice the size. Once 65536 bytes are not enough,
        // ERANGE falls through and is reported as NETDB_INTERNAL.
        if (rc == ERANGE && workSize < NAME_TO_ADDR_WORK_MAX) {
            bvFree(work);
            workSize *= 2;
            continue;
        }
        int result;
        // An unknown name can come back as rc 0 with a null h, so both are tested.
        if (rc != 0 || h == nullptr) {
            reportLookup(name, rc == ERANGE ? NETDB_INTERNAL : code, -1);
            result = -1;
        } else {
            result = takeFirstAddress(name, h, address, true);
        }
        // The entry's pointers lead into this block, so it is freed only after the address has
        // been copied.
        bvFree(work);
        return result;
    }
}

int zoAddrToName(uint32_t address, char *buffer, size_t size, int resolve)
{
    if (resolve != 1) {
        char text[INET_ADDRSTRLEN];
        struct in_addr a;
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
            HOST_TRACE("inet_ntoa(%u) failed\n", address);
            copyCut(buffer, size, "");
            return -1;
        }
        copyCut(buffer, size, text);
        return 0;
    }
    // This block has a fixed size: an answer that does not fit is not retried but reported as
    // NETDB_INTERNAL, with ERANGE as the errno.
    char work[2048];
    struct hostent entry;
    struct hostent *h = nullptr;
    int code = 0;
    errno = 0;
    int rc = gethostbyaddr_r(&address, 4, AF_INET, &entry, work, sizeof(work), &h, &code);
    int err = rc != 0 ? rc : errno;
    if (rc != 0 || h == nullptr) {
        if (rc == ERANGE) {
            code = NETDB_INTERNAL;
        }
        // The address is named by its number, as the reports always have.
        reportLookup(std::to_string(address).c_str(), code, err, true);
        return -1;
    }
    copyCut(buffer, size, h->h_name != nullptr ? h->h_name : "");
    return 0;
}

const char *zoAddrToStr(uint32_t address)
{
    // The text lasts until the same thread calls again, so two calls within one print statement
    // would show the same address twice. 16 bytes hold the longest form, 15 characters and the
    // NUL.
    static thread_local char text[16];
    struct in_addr a;
    a.s_addr = address;
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) {
        copyCut(text, sizeof(text), "-.-.-.-");
    }
    return text;
}

ZoProto *zoGetProtoByName(const char *name)
{
    // The entry's pointers lead into strings in the same block. One free therefore releases
    // everything, and a plain copy of the struct would still point into the original. The caller
    // gives the block back through zoProtoDestruct.
    auto *proto = static_cast<ZoProto *>(bvCalloc(1, sizeof(ZoProto)));
    if (proto == nullptr) {
        HOST_TRACE("zoCalloc(1, %d) failed\n", static_cast<int>(sizeof(ZoProto)));
        return nullptr;
    }
    struct protoent *found = nullptr;
    // An unknown protocol may give a zero return with found left null, so both count as failure.
    if (getprotobyname_r(name, &proto->entry, proto->strings, sizeof(proto->strings), &found) !=
            0 ||
        found == nullptr) {
        HOST_TRACE("getprotobyname(%s) failed\n", name);
        bvFree(proto);
        return nullptr;
    }
    return proto;
}

int zoProtoDestruct(ZoProto *proto)
{
    bvFree(proto);
    return 0;
}

int zoGetHostName(char *buffer, size_t size)
{
    if (gethostname(buffer, size) != 0) {
        int err = errno;
        HOST_TRACE("gethostname() failed [errno=%d, %s]\n", err, strerror(err));
        return -1;
    }
    return 0;
}

int zoGetDomainName(char *buffer, size_t size)
{
    if (getdomainname(buffer, size) != 0) {
        int err = errno;
        HOST_TRACE("getdomainname() failed [errno=%d, %s]\n", err, strerror(err));
        return -1;
    }
    return 0;
}

int zoGetMaxICMPRecvBufSize(void)
{
    int sock = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (sock < 0) {
        int err = errno;
        HOST_TRACE("socket() failed [errno=%d, %s]\n", err, strerror(err));
        return -1;
    }
    // Linux takes any size and clamps it without a word, so a size counts
    // as accepted only when reading it back shows at least that much.
    int accepted = 0;
    // The last size tried is 2^30: it exceeds INT_MAX / 2, so the step gives 0 and ends the loop
    // before the doubling can overflow.
    for (int size = 1024; size > 0; size = size <= INT_MAX / 2 ? size * 2 : 0) {
        if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
            break;
        }
        int kept = 0;
        socklen_t len = sizeof(kept);
        // Linux stores twice the size asked for, after clamping, hence the test for less than and
        // not for a difference. With a system limit of 212992, 262144 reads back as 425984 and
        // passes; 524288 also reads back as 425984 and stops the loop, so 262144 is returned.
        if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kept, &len) != 0 || kept < size) {
            break;
        }
        accepted = size;
    }
    close(sock);
    return accepted;
}

uid_t zoGetEffectiveUserId(void)
{
    return geteuid();
}

int zoGetPid(pid_t *pid)
{
    *pid = getpid();
    if (*pid < 0) {
        int err = errno;
        HOST_TRACE("getpid() failed [errno=%d, %s]\n", err, strerror(err));
        return -1;
    }
    return 0;
}

int zoKill(pid_t pid, int signal)
{
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled.
    if (kill(pid, signal) != 0) {
        int err = errno;
        HOST_TRACE("kill(%u, %u) failed [errno=%d, %s]\n", static_cast<unsigned>(pid),
                   static_cast<unsigned>(signal), err, strerror(err));
        return -1;
    }
    return 0;
}

char *zoGetenv(const char *name)
{
    // The pointer leads into the environment itself: the caller must not free it, and a later
    // change of the variable may invalidate it.
    return getenv(name);
}

int zoSetenv(char *nameEqualsValue)
{
    // A failure is not traced here; the caller sees it only as a nonzero result.
    return putenv(nameEqualsValue);
}

int zoSysTestIsComboBox(void)
{
    return ZO_FALSE;
}

int zoSysGetComboBoxVin(void)
{
    return -1;
}

char *zoGetCmdBaseDir(const char *command, char *buffer, size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    copyCut(buffer, size, command);
    char *slash = std::strrchr(buffer, '/');
    if (slash != nullptr) {
        // The directory is resolved by the kernel's view of the path, not by
        // changing into it: the working directory is the whole process's.
        // The directory part (the buffer holds at most size - 1 characters);
        // a command right under the root has "/".
        char dir[PATH_MAX];
        const size_t dirLen = static_cast<size_t>(slash - buffer);
        if (dirLen >= sizeof(dir)) {
            std::printf("error change dir to path %s\n", buffer);
            return nullptr;
        }
        std::memcpy(dir, buffer, dirLen);
        dir[dirLen] = '\0';
        // For "/tool" the part before the slash is empty, and realpath fails on an empty path.
        if (dirLen == 0) {
            copyCut(dir, sizeof(dir), "/");
        }
        char resolved[PATH_MAX];
        // Only the directory has to exist; whether the command is in it is not checked.
        // "/usr/bin/../bin/env" is looked up as "/usr/bin/../bin".
        if (realpath(dir, resolved) == nullptr) {
            std::printf("error change dir to path %s\n", dir);
            return nullptr;
        }
        // Refused instead of cut, since a shortened path would name another directory. The buffer
        // then still holds the command text, so callers must go by the null result.
        if (std::strlen(resolved) >= size) {
            std::printf("error get current dir\n");
            return nullptr;
        }
        copyCut(buffer, size, resolved);
        return buffer;
    }
    char line[PATH_MAX];
    if (whichFirstLine(buffer, line, sizeof(line)) != 0) {
        return nullptr;
    }
    char *last = std::strrchr(line, '/');
    // Cutting at the last slash also drops the newline: "/usr/bin/env\n" becomes "/usr/bin".
    if (last != nullptr) {
        *last = '\0';
    } else {
        line[std::strcspn(line, "\n")] = '\0';
    }
    copyCut(buffer, size, line);
    return buffer;
}
