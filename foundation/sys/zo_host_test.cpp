/*
 * Exercises the host utilities against the running system, taking the expected values from
 * independent calls such as getaddrinfo, getnameinfo, getpid and std::filesystem. Trace output is
 * collected by a CapturePrinter and stdout by the test framework, so the wording of failures is
 * checked along with the return values. Checks that depend on the machine, such as a resolvable
 * own name or the right to open raw sockets, run only where the reference call succeeds.
 */
#include "foundation/sys/zo_host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/sys/sys_test_util.h"

namespace
{

// The kernel's own resolver path (getaddrinfo), as the reference.
bool referenceAddress(const char *name, uint32_t *address)
{
    struct addrinfo hints {
    };
    // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        return false;
    }
    *address = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

} // namespace

TEST(ZoHost, NameToAddress)
{
    systest::CapturePrinter capture;
    // Both forms must behave alike, so one body runs for each.
    for (auto fn : {zoNameToAddr, zoNameToAddr_r}) {
        uint32_t a = 0;
        ASSERT_EQ(fn("10.1.2.3", &a), 0);
        EXPECT_EQ(a, inet_addr("10.1.2.3"));

        // Zero-filled and passed one byte short, so the name is terminated even when it is cut.
        char own[256] = {};
        ASSERT_EQ(gethostname(own, sizeof(own) - 1), 0);
        uint32_t want = 0;
        // A machine's own name need not resolve, so the null form is checked only when the
        // reference finds an address.
        if (referenceAddress(own, &want)) {
            ASSERT_EQ(fn(nullptr, &a), 0);
            EXPECT_EQ(a, want);
        }
        ASSERT_TRUE(referenceAddress("localhost", &want));
        ASSERT_EQ(fn("localhost", &a), 0);
        EXPECT_EQ(a, want);

        // Drops lines from earlier lookups so that exactly one line can be demanded of the failing
        // one.
        capture.clear();
        // The .invalid domain is reserved and never resolves.
        EXPECT_EQ(fn("no-such-host.invalid", &a), -1);
        ASSERT_EQ(capture.lines().size(), 1u);
        // Only the start is compared, because the failure code after it depends on whether a name
        // server could be reached.
        EXPECT_EQ(capture.lines()[0].text.rfind("gethostbyname(no-such-host.invalid) failed ", 0),
                  0u)
            << capture.lines()[0].text;
    }
}

TEST(ZoHost, AddressToText)
{
    systest::CapturePrinter capture;
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_STREQ(zoAddrToStr(loopback), "127.0.0.1");
    // This address has the same bits as inet_addr's failure value, so the expected text comes out
    // all the same.
    EXPECT_STREQ(zoAddrToStr(inet_addr("255.255.255.255")), "255.255.255.255");

    // Never written past the buffer, always terminated.
    char buf[16];
    std::memset(buf, '#', sizeof(buf));
    ASSERT_EQ(zoAddrToName(loopback, buf, 8, 0), 0);
    EXPECT_STREQ(buf, "127.0.0");
    // The byte just after the 8 allowed must keep its filler.
    EXPECT_EQ(buf[8], '#');

    char name[NI_MAXHOST];
    struct sockaddr_in sa {
    };
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = loopback;
    // NI_NAMEREQD makes the call fail instead of returning digits, so the block runs only when
    // loopback has a name.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof(sa), name, sizeof(name), nullptr, 0,
                    NI_NAMEREQD) == 0) {
        ASSERT_EQ(zoAddrToName(loopback, buf, sizeof(buf), 1), 0);
        EXPECT_EQ(std::string(buf), std::string(name).substr(0, 15));
        std::memset(buf, '#', sizeof(buf));
        ASSERT_EQ(zoAddrToName(loopback, buf, 4, 1), 0);
        EXPECT_EQ(std::string(buf), std::string(name).substr(0, 3));
        EXPECT_EQ(buf[4], '#');
    }
}

TEST(ZoHost, ProtocolHostAndProcess)
{
    systest::CapturePrinter capture;
    ZoProto *icmp = zoGetProtoByName("icmp");
    ASSERT_NE(icmp, nullptr);
    // ICMP is protocol number 1.
    EXPECT_EQ(icmp->entry.p_proto, 1);
    EXPECT_EQ(zoProtoDestruct(icmp), 0);
    EXPECT_EQ(zoGetProtoByName("no-such-protocol"), nullptr);
    EXPECT_TRUE(capture.has("getprotobyname(no-such-protocol) failed\n"));

    char host[256] = {};
    char want[256] = {};
    ASSERT_EQ(zoGetHostName(host, sizeof(host)), 0);
    gethostname(want, sizeof(want));
    EXPECT_STREQ(host, want);
    EXPECT_EQ(zoGetDomainName(host, sizeof(host)), 0);

    pid_t pid = 0;
    ASSERT_EQ(zoGetPid(&pid), 0);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(zoGetEffectiveUserId(), geteuid());
    EXPECT_EQ(zoKill(pid, 0), 0);
    // A child that has been reaped no longer exists.
    pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio flushing that the child inherited from the test
        // process.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Until it is reaped, a finished child still counts as existing and signal 0 would succeed.
    waitpid(child, nullptr, 0);
    capture.clear();
    EXPECT_EQ(zoKill(child, 0), -1);
    EXPECT_TRUE(capture.has("kill(" + std::to_string(child) + ", 0) failed [errno=" +
                            std::to_string(ESRCH) + ", " + strerror(ESRCH) + "]\n"));

    // Static because putenv keeps the pointer: a local array would leave the environment pointing
    // at dead stack memory after the test.
    static char setting[] = "KVX_HOST_TEST=on";
    EXPECT_EQ(zoSetenv(setting), 0);
    EXPECT_STREQ(zoGetenv("KVX_HOST_TEST"), "on");
    EXPECT_EQ(zoSysTestIsComboBox(), 0);
    EXPECT_EQ(zoSysGetComboBoxVin(), -1);
}

TEST(ZoHost, CommandBaseDirectory)
{
    std::string cwd = std::filesystem::current_path().string();
    char buf[PATH_MAX];
    std::string usrBin = std::filesystem::canonical("/usr/bin").string();
    ASSERT_NE(zoGetCmdBaseDir("/usr/bin/../bin/env", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(std::string(buf), usrBin);
    ASSERT_NE(zoGetCmdBaseDir("env", buf, sizeof(buf)), nullptr);
    // The files are compared, not the directories, because PATH may list another directory that
    // leads to the same program.
    EXPECT_EQ(std::filesystem::canonical(std::string(buf) + "/env"),
              std::filesystem::canonical("/usr/bin/env"));

    testing::internal::CaptureStdout();
    // The working directory does not fit in 8 bytes: refused, never cut.
    ASSERT_GT(cwd.size(), 7u);
    // "./tool" fits in 8 bytes itself, so the refusal comes from the length of the resolved
    // directory.
    EXPECT_EQ(zoGetCmdBaseDir("./tool", buf, 8), nullptr);
    EXPECT_EQ(zoGetCmdBaseDir("/no/such/dir/tool", buf, sizeof(buf)), nullptr);
    EXPECT_EQ(zoGetCmdBaseDir("no-such-command-kvx", buf, sizeof(buf)), nullptr);
    // Pushes out text still buffered in stdio before the capture is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error get current dir\n"
              "error change dir to path /no/such/dir\n"
              "fgets failed /usr/bin/which no-such-command-kvx\n");
    // The working directory of the process never moved.
    EXPECT_EQ(std::filesystem::current_path().string(), cwd);
}

TEST(ZoHost, MaxIcmpReceiveBuffer)
{
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) {
        GTEST_SKIP() << "a raw ICMP socket needs CAP_NET_RAW (" << strerror(errno)
                     << "); the probe is not run";
    }
    close(probe);
    int size = zoGetMaxICMPRecvBufSize();
    ASSERT_GE(size, 1024);
    // A power of two shares no bit with the number below it: 2048 & 2047 is 0.
    EXPECT_EQ(size & (size - 1), 0) << "a doubling of 1024";
    // The kernel keeps the size found, and not twice as much.
    int sock = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(sock, 0);
    int kept = 0;
    socklen_t len = sizeof(kept);
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
    ASSERT_EQ(getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kept, &len), 0);
    // At least, not equal, because Linux reads back twice the size that was set.
    EXPECT_GE(kept, size);
    // Keeps the doubling within int.
    if (size <= INT_MAX / 2) {
        int twice = size * 2;
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &twice, sizeof(twice));
        getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kept, &len);
        EXPECT_LT(kept, twice);
    }
    close(sock);
}
