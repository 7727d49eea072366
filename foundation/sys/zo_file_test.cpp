/*
 * Exercises the wrappers on real files, pipes and threads, comparing both results and traced
 * messages. The program defines its own write function, which passes calls to the kernel but can
 * play a full disk for one chosen descriptor. Growing files, slow pipes and a shutdown flag test
 * when the full-count reads wait, give up or keep what they have read. Some tests change
 * process-wide state, such as the umask or globalProcessIsAlive, and put it back before they end.
 */
#include "foundation/sys/zo_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/sys/process_state.h"
#include "foundation/sys/sys_test_util.h"

using systest::CapturePrinter;
using systest::TempDir;

// Full-disk injection: while armed for a descriptor, the write call of that
// descriptor fails with ENOSPC on the chosen calls (numbered from 1); every
// other write goes straight to the kernel.
namespace {
// Descriptor -1 means disarmed. This is set last when arming, after the plain settings below,
// because other threads may be calling write as well.
std::atomic<int> fullDiskFd{-1};
std::atomic<int> fullDiskCall{0};
int fullDiskFailFrom = 0;
int fullDiskFailTo = 0;
// Caps the first write at this many bytes to force a short write; 0 leaves it alone.
size_t fullDiskFirstChunk = 0;
} // namespace

// This definition takes the place of the C library's write for calls from the test program,
// including those made in zo_file.cpp. It goes to the kernel by syscall, since calling write here
// would only call itself.
extern "C" ssize_t write(int fd, const void *data, size_t n)
{
    if (fd == fullDiskFd.load()) {
        int call = ++fullDiskCall;
        // Both ends of the range count: from 2 to 2 fails exactly the second call.
        if (call >= fullDiskFailFrom && call <= fullDiskFailTo) {
            errno = ENOSPC;
            return -1;
        }
        if (call == 1 && fullDiskFirstChunk > 0 && n > fullDiskFirstChunk) {
            n = fullDiskFirstChunk;
        }
    }
    return syscall(SYS_write, fd, data, n);
}

namespace {

TEST(ZoFile, OpenAndFopenRefuseALinkButFollowOneHigherUp)
{
    CapturePrinter printer;
    TempDir dir;
    systest::writeFile(dir / "real", "data");
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    systest::writeFile(dir / "d/f", "x");
    // Here the link is a directory in the middle of the path, which the open is meant to follow.
    ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "dlink").c_str()), 0);

    const std::string link = dir / "link";
    EXPECT_EQ(zoOpen(link.c_str(), ZO_FD_RDONLY, 0), -1);
    EXPECT_EQ(zoOpenQ(link.c_str(), ZO_FD_RDWR | ZO_FD_CREAT, 0600), -1);
    EXPECT_EQ(zoFopen(link.c_str(), "r"), nullptr);
    // Mode w carries O_TRUNC, so this also shows that the refusal comes before any truncation.
    EXPECT_EQ(zoFopen(link.c_str(), "w"), nullptr);
    EXPECT_EQ(systest::readFile(dir / "real"), "data") << "a refused fopen must not truncate";
    const std::string refused = link + " is a symbolic link!\n";
    // One line for each of the four attempts, the quiet zoOpenQ included.
    ASSERT_EQ(printer.texts(), std::vector<std::string>(4, refused));

    int fd = zoOpen((dir / "dlink/f").c_str(), ZO_FD_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(zoClose(fd), 0);
    FILE *f = zoFopen((dir / "dlink/f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zoFclose(f), 0);

    printer.clear();
    EXPECT_EQ(zoOpen((dir / "missing").c_str(), 0, 0), -1);
    EXPECT_EQ(zoOpenQ((dir / "missing").c_str(), 0, 0), -1);
    // The single line is zoOpen's; zoOpenQ keeps quiet about an ordinary failure.
    ASSERT_EQ(printer.lines().size(), 1u);
    // Searching backwards from position 0 is a test for the beginning of the text; the flag
    // numbers after it depend on the platform.
    EXPECT_EQ(printer.texts()[0].rfind("open(" + (dir / "missing") + ", ", 0), 0u);
}

TEST(ZoFile, OpenFlagsPickTheFirstAccessBit)
{
    struct Case {
        unsigned zo;
        int access;
    } cases[] = {
        {0, O_RDONLY},
        {ZO_FD_RDONLY | ZO_FD_WRONLY, O_RDONLY},
        {ZO_FD_WRONLY | ZO_FD_RDWR, O_WRONLY},
        {ZO_FD_RDWR, O_RDWR},
        {ZO_FD_CREAT | ZO_FD_APPEND, O_RDONLY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zoOpenFlags(c.zo) & O_ACCMODE, c.access) << c.zo;
        EXPECT_TRUE(zoOpenFlags(c.zo) & O_NOFOLLOW);
    }
    // 0xF8 is the sum of the five modifier bits, 0x08 to 0x80, without an access bit.
    const int all = zoOpenFlags(0xF8);
    EXPECT_EQ(all & (O_CREAT | O_APPEND | O_TRUNC | O_SYNC | O_NONBLOCK),
              O_CREAT | O_APPEND | O_TRUNC | O_SYNC | O_NONBLOCK);

    TempDir dir;
    const std::string path = dir / "new";
    // A fixed umask makes the resulting mode predictable: 0600 loses nothing to 022.
    mode_t old = umask(022);
    int fd = zoOpen(path.c_str(), ZO_FD_RDWR | ZO_FD_CREAT, 0600);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(zoWrite(fd, "ab", 2), 2);
    zoClose(fd);

    CapturePrinter printer;
    fd = zoOpen(path.c_str(), 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zoWrite(fd, "x", 1), -1) << "flags 0 open read only";
    zoClose(fd);
}

TEST(ZoFile, ReadOfAnEmptyNonBlockingPipeLooksLikeEndOfFile)
{
    // The would-block line is traced at INFO, so the printer has to take that level.
    CapturePrinter printer(ZO_PRINTER_INFO);
    int fds[2];
    ASSERT_EQ(zoPipe(fds), 0);
    ASSERT_EQ(zoSetNonBlocking(fds[0], 1), 0);
    char buf[8];
    // The write end is still open, so this 0 comes from EAGAIN and not from a real end of file.
    EXPECT_EQ(zoRead(fds[0], buf, sizeof(buf)), 0);
    ASSERT_EQ(printer.lines().size(), 1u);
    EXPECT_NE(printer.texts()[0].find("): would block\n"), std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

TEST(ZoFile, SetNonBlockingKeepsTheAppendFlag)
{
    TempDir dir;
    int fd = zoOpen((dir / "a").c_str(), ZO_FD_WRONLY | ZO_FD_CREAT | ZO_FD_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(zoSetNonBlocking(fd, 1), 0);
    // Read straight from the kernel, to show that switching one flag leaves the other in place.
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
    ASSERT_EQ(zoSetNonBlocking(fd, 0), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
    zoClose(fd);
}

TEST(ZoFile, ReadNWithTimeoutPutsThePositionBackUntilTheFileHasGrown)
{
    CapturePrinter printer;
    TempDir dir;
    const std::string path = dir / "growing";
    systest::writeFile(path, "abcd");
    int fd = zoOpen(path.c_str(), ZO_FD_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    // Four of the eight bytes are there; after 150 microseconds without more, the read gives up
    // and goes back to offset 0.
    EXPECT_EQ(zoReadNWithTimeout(fd, buf, 8, 150), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);

    {
        std::ofstream out(path, std::ios::app);
        out << "efgh";
    }
    // This succeeds only because the position was put back: it reads the first four bytes again
    // together with the new ones.
    EXPECT_EQ(zoReadNWithTimeout(fd, buf, 8, 150), 0);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 8);

    // At the end of the file the second variant gives up at once.
    EXPECT_EQ(zoReadNWithTimeout2(fd, buf, 4, 0xFFFFFFFFu), 1);
    zoClose(fd);
    EXPECT_TRUE(printer.lines().empty());
}

TEST(ZoFile, ReadNWaitsForAFileThatAnotherWriterExtends)
{
    TempDir dir;
    const std::string path = dir / "growing";
    systest::writeFile(path, "");
    int writer = open(path.c_str(), O_WRONLY | O_APPEND);
    int fd = zoOpen(path.c_str(), ZO_FD_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // Adds 16 bytes in four steps while the main thread reads, so zoReadN may meet the end of the
    // file several times before it is done.
    std::thread grow([&] {
        for (int i = 0; i < 4; i++) {
            ASSERT_EQ(::write(writer, "0123", 4), 4);
            std::this_thread::yield();
        }
    });
    char buf[16];
    EXPECT_EQ(zoReadN(fd, buf, 16), 0);
    grow.join();
    EXPECT_EQ(std::string(buf, 16), "0123012301230123");
    close(writer);
    zoClose(fd);
}

TEST(ZoFile, ReadNGivesUpWhenTheProcessShutsDown)
{
    CapturePrinter printer(ZO_PRINTER_DEBUG);
    TempDir dir;
    systest::writeFile(dir / "short", "ab");
    int fd = zoOpen((dir / "short").c_str(), ZO_FD_RDONLY, 0);
    // Cleared before the call: the read takes "ab", still lacks two bytes and then finds the
    // process ending. The flag is shared by the whole program, so it is set again right after.
    globalProcessIsAlive = 0;
    char buf[4];
    EXPECT_EQ(zoReadN(fd, buf, 4), -1);
    globalProcessIsAlive = 1;
    EXPECT_TRUE(printer.has("process shuting down - returning ZO_FAILURE\n"));
    EXPECT_TRUE(printer.has("zoReadNWithTimeout() failed\n"));
    zoClose(fd);
}

TEST(ZoFile, ReadNWithTimeoutNeverDropsBytesTakenFromAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "1234", 4), 4);
    // -2 is no result of the read and so means that it is still running.
    std::atomic<int> result{-2};
    char buf[8] = {};
    std::thread reader([&] { result = zoReadNWithTimeout(fds[0], buf, 8, 150); });
    // Once the reader has taken the first half, let far more than the
    // timeout pass before the second half arrives.
    int pending = 4;
    // FIONREAD gives the bytes still unread in the pipe; 0 means that the reader has taken them.
    // The loop is bounded, so a stuck reader cannot keep it going forever.
    for (int i = 0; i < 100000 && pending > 0; i++) {
        ioctl(fds[0], FIONREAD, &pending);
        std::this_thread::yield();
    }
    ASSERT_EQ(pending, 0);
    // 20 milliseconds is more than a hundred times the reader's limit of 150 microseconds.
    usleep(20000);
    EXPECT_EQ(result.load(), -2) << "a timeout would lose the four bytes already read";
    ASSERT_EQ(::write(fds[1], "5678", 4), 4);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    close(fds[0]);
    close(fds[1]);
}

TEST(ZoFile, WriteNOnAFullDiskWritesTheRestOnceWithoutDuplicates)
{
    CapturePrinter printer;
    TempDir dir;
    const std::string path = dir / "append";
    systest::writeFile(path, "head:");
    int fd = zoOpen(path.c_str(), ZO_FD_WRONLY | ZO_FD_APPEND, 0);
    ASSERT_GE(fd, 0);
    const std::string data = "0123456789abcdefghij";
    fullDiskCall = 0;
    // The first call writes 7 of the 20 bytes, the second fails as full, and the third, after a
    // real pause of one second, writes the remaining 13. Starting over instead would leave the
    // first 7 in the file twice.
    fullDiskFailFrom = 2;
    fullDiskFailTo = 2;
    fullDiskFirstChunk = 7;
    fullDiskFd = fd;
    EXPECT_EQ(zoWriteN(fd, data.data(), data.size()), 0);
    fullDiskFd = -1;
    zoClose(fd);
    EXPECT_EQ(systest::readFile(path), "head:" + data);
    EXPECT_EQ(printer.texts(),
              std::vector<std::string>{"device full. Trying again in one second\n"});
}

TEST(ZoFile, WriteNKeepsWaitingOnDevFull)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // zoWriteN does not return while the device is full, so it runs in a child that can be killed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Sends the child's trace output into the pipe, where the parent waits for the message.
        dup2(out[1], STDERR_FILENO);
        int fd = open("/dev/full", O_WRONLY);
        zoWriteN(fd, "data", 4);
        // Reached only if zoWriteN returns; _exit leaves without running the test program's exit
        // handlers a second time.
        _exit(3);
    }
    // Without this the parent would hold a write end itself and never see an end of file if the
    // child died early.
    close(out[1]);
    std::string seen;
    char buf[256];
    const std::string wanted = "device full. Trying again in one second\n";
    // The message may arrive in pieces, so the text is collected before each search.
    while (seen.find(wanted) == std::string::npos) {
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        seen.append(buf, static_cast<size_t>(n));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    EXPECT_NE(seen.find(wanted), std::string::npos) << seen;
    // Death by the signal shows that the child was still waiting; an exit status of 3 would mean
    // that it had given up.
    EXPECT_TRUE(WIFSIGNALED(status)) << "zoWriteN gave up on a full disk";
}

TEST(ZoFile, SizesAndPositionsAreTheirLow32Bits)
{
    TempDir dir;
    const std::string path = dir / "sparse";
    int fd = zoOpen(path.c_str(), ZO_FD_RDWR | ZO_FD_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB is 4 GiB plus 1 GiB, and the low 32 bits keep only the 1 GiB, 1 << 30.
    const off_t fiveGiB = 5LL << 30;
    // Calls ftruncate directly, because zoFtruncate takes a 32-bit length and could not ask for
    // this size.
    if (ftruncate(fd, fiveGiB) != 0) {
        zoClose(fd);
        GTEST_SKIP() << "no sparse 5 GiB file here";
    }
    uint32_t size = 0;
    EXPECT_EQ(zoFileSize(fd, &size), 0);
    EXPECT_EQ(size, 1u << 30);
    EXPECT_EQ(zoFileSize2(path.c_str(), &size), 0);
    EXPECT_EQ(size, 1u << 30);
    EXPECT_EQ(zoLseek(fd, 0, 2), 1LL << 30);
    EXPECT_EQ(zoLseek(fd, 3, 0), 3);

    CapturePrinter printer;
    EXPECT_EQ(zoLseek(fd, 0, 7), -1);
    EXPECT_EQ(printer.texts(), std::vector<std::string>{"unknown whence value 7\n"});
    zoClose(fd);
}

TEST(ZoFile, StreamsWriteReadAndReportEndOfFile)
{
    CapturePrinter printer(ZO_PRINTER_DEBUG);
    TempDir dir;
    const std::string path = dir / "s";
    FILE *f = zoFopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zoFprintf(f, "%d-%s", 7, "x"), 3);
    EXPECT_EQ(zoFwrite("yz", 1, 2, f), 2u);
    EXPECT_EQ(zoFflush(f), 0);
    EXPECT_EQ(zoFclose(f), 0);
    f = zoFopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    // Three characters from zoFprintf and two from zoFwrite make five. Asking for 16 runs into the
    // end of the file, which gives the debug line checked below.
    EXPECT_EQ(zoFread(buf, 1, sizeof(buf), f), 5u);
    EXPECT_STREQ(buf, "7-xyz");
    ASSERT_EQ(printer.lines().size(), 1u);
    EXPECT_NE(printer.texts()[0].find("): EOF reached\n"), std::string::npos);
    // Also shows that the seek clears the end of file met above: the next character is the one at
    // index 2 of "7-xyz".
    EXPECT_EQ(zoFseek(f, 2, 0), 0);
    EXPECT_EQ(fgetc(f), 'x');
    EXPECT_EQ(zoFseek(f, 0, 9), -1);
    EXPECT_EQ(zoFscanf(f, "%s", buf), -1);
    EXPECT_TRUE(printer.has("NOT YET IMPLEMENTED!\n"));
    EXPECT_EQ(zoFclose(f), 0);
}

TEST(ZoFile, FileUniqueIdIsDeviceAndInode)
{
    TempDir dir;
    const std::string path = dir / "id";
    systest::writeFile(path, "");
    int fd = zoOpen(path.c_str(), 0, 0);
    uint32_t id[2];
    ASSERT_EQ(zoFileUniqueID(fd, id), 0);
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(id[0], static_cast<uint32_t>(st.st_dev));
    EXPECT_EQ(id[1], static_cast<uint32_t>(st.st_ino));
    zoClose(fd);

    CapturePrinter printer;
    // The number is kept but the descriptor is closed, so fstat fails with EBADF.
    EXPECT_EQ(zoFileUniqueID(fd, id), -1);
    EXPECT_EQ(printer.texts()[0], "fstat(" + std::to_string(fd) + ") failed [errno=" +
                                      std::to_string(EBADF) + ", " + strerror(EBADF) + "\n");
}

} // namespace
