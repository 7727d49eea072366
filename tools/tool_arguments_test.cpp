// The command-line tools as a user runs them: a malformed argument ends the
// program with status 2 and the usage on standard error, --help prints the
// usage and succeeds, and well-formed arguments are not refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/sys_test_util.h"

namespace {

struct Run {
    int status;
    std::string out;
    std::string err;
};

// Runs the program with standard input on /dev/null, or on the file input
// names.
Run runTool(const char *binary, const std::vector<std::string> &args,
            const std::string &input = "/dev/null")
{
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open(input.c_str(), O_RDONLY);
        dup2(null, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(binary, argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    Run run{-1, "", ""};
    systest::readPipes(outPipe[0], errPipe[0], run.out, run.err);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

struct Case {
    std::vector<std::string> args;
    int status;
    // Text expected on standard error (status 2: the usage line).
    const char *err;
};

std::string shown(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args) {
        s += " '" + a + "'";
    }
    return s;
}

void checkTable(const char *binary, const std::vector<Case> &cases)
{
    const std::string name = std::string(binary).substr(std::string(binary).rfind('/') + 1);
    for (const Case &c : cases) {
        const Run run = runTool(binary, c.args);
        EXPECT_EQ(run.status, c.status) << name << shown(c.args) << "\n" << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << name << shown(c.args) << "\n"
                                                          << run.err;
        if (c.status == 2) {
            // The usage line starts a line of its own, after any reason.
            const std::string usage = "usage: " + std::string(binary) + " ";
            EXPECT_TRUE(run.err.rfind(usage, 0) == 0 ||
                        run.err.find("\n" + usage) != std::string::npos)
                << name << shown(c.args) << "\n" << run.err;
            EXPECT_EQ(run.out, "") << name << shown(c.args);
        }
    }
    const Run help = runTool(binary, {"--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.out.rfind("usage: " + std::string(binary), 0), 0u) << name << "\n" << help.out;
    EXPECT_EQ(help.err, "") << name;
}

} // namespace

TEST(ToolArguments, LogRingWriter)
{
    // No row names a live ring (0xABBAABBA may be a running server's): a
    // writer that took a malformed row for a good one must find nothing.
    const std::string noRing = "0x6b76ff01";
    checkTable(KVX_LOG_RING_WRITER_BINARY,
               {
                   {{}, 2, "usage: "},
                   {{noRing}, 2, "usage: "},
                   {{noRing, "abc"}, 2, "usage: "},
                   {{noRing, "10x"}, 2, "usage: "},
                   {{noRing, ""}, 2, "usage: "},
                   {{noRing, "-1"}, 2, "usage: "},
                   {{noRing, " 5"}, 2, "usage: "},
                   {{noRing, "4294967296"}, 2, "usage: "},
                   {{"ring", "10"}, 2, "usage: "},
                   {{"0", "10"}, 2, "usage: "},
                   {{"0x16b76ff01", "10"}, 2, "usage: "},
                   // KEY is hex after "0x", decimal otherwise.
                   {{"0x", "10"}, 2, "usage: "},
                   {{"0x0", "10"}, 2, "usage: "},
                   {{"0x0x6b76ff01", "10"}, 2, "usage: "},
                   {{"0x+6b76ff01", "10"}, 2, "usage: "},
                   {{"0x6b76ff0g", "10"}, 2, "usage: "},
                   {{"6b76ff01", "10"}, 2, "usage: "},
                   {{noRing, "10", "fast"}, 2, "usage: "},
                   {{noRing, "10", "0", "first"}, 2, "usage: "},
                   {{noRing, "10", "0", "0", "extra"}, 2, "usage: "},
                   // COUNT, RATE and FIRSTSEQ are decimal.
                   {{noRing, "0x10"}, 2, "usage: "},
                   {{noRing, "10", "0x10"}, 2, "usage: "},
                   {{noRing, "10", "0", "0x7"}, 2, "usage: "},
                   // Well-formed: only the missing ring stops it.
                   {{noRing, "10"}, 1, "no ring under key 0x6b76ff01"},
                   {{noRing, "10", "100", "7"}, 1, "no ring under key"},
                   {{noRing, "09", "010", "08"}, 1, "no ring under key"},
                   {{"0X6B76FF01", "10"}, 1, "no ring under key 0x6b76ff01"},
                   {{"01802960641", "10"}, 1, "no ring under key 0x6b76ff01"},
                   {{"010", "10"}, 1, "under key 0xa"},
                   {{"09", "10"}, 1, "under key 0x9"},
                   {{"0x10", "10"}, 1, "under key 0x10"},
               });
}

namespace {

// A segment under a key of this test's own, removed at the end.
struct Segment {
    key_t key = static_cast<key_t>(0x6b760000u | (static_cast<uint32_t>(getpid()) & 0xffffu));
    int id = -1;
    uint8_t *at = nullptr;
    size_t size = 0;

    // Made by this process, or by a child under another user when creator
    // is not -1.
    bool make(size_t bytes, int mode, uid_t creator = static_cast<uid_t>(-1))
    {
        size = bytes;
        if (creator != static_cast<uid_t>(-1)) {
            const pid_t child = fork();
            if (child == 0) {
                _exit(setresuid(creator, creator, creator) == 0 &&
                              shmget(key, bytes, IPC_CREAT | IPC_EXCL | mode) >= 0
                          ? 0
                          : 1);
            }
            int status = -1;
            waitpid(child, &status, 0);
            if (status != 0) {
                return false;
            }
            id = shmget(key, 0, 0);
        } else {
            id = shmget(key, bytes, IPC_CREAT | IPC_EXCL | mode);
        }
        if (id < 0) {
            return false;
        }
        void *a = shmat(id, nullptr, 0);
        at = a == reinterpret_cast<void *>(-1) ? nullptr : static_cast<uint8_t *>(a);
        return at != nullptr;
    }
    std::string keyText() const
    {
        char text[16];
        snprintf(text, sizeof(text), "%#x", static_cast<unsigned>(key));
        return text;
    }
    ~Segment()
    {
        if (at != nullptr) {
            shmdt(at);
        }
        if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
        }
    }
};

uint32_t word(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

} // namespace

// The writer writes a full ring of 69,652 bytes: a segment that is not the
// ring (too small, another mode, another user's) is refused with status 1
// and left as it was.
TEST(LogRingWriter, WritesOnlyASegmentThatIsTheRing)
{
    struct Row {
        const char *name;
        size_t size;
        int mode;
        uid_t creator;
    };
    const uid_t other = geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
    std::vector<Row> rows = {
        {"a 4,096-byte segment", 4096, 0660, static_cast<uid_t>(-1)},
        {"one byte short of the ring", 69651, 0660, static_cast<uid_t>(-1)},
        {"mode 0666", 69652, 0666, static_cast<uid_t>(-1)},
        {"mode 0600", 69652, 0600, static_cast<uid_t>(-1)},
    };
    if (other != static_cast<uid_t>(-1)) {
        rows.push_back({"another user's", 69652, 0660, other});
    }
    for (const Row &row : rows) {
        Segment seg;
        ASSERT_TRUE(seg.make(row.size, row.mode, row.creator)) << row.name << strerror(errno);
        memset(seg.at, 0x5a, row.size);
        const ::Run run = runTool(KVX_LOG_RING_WRITER_BINARY, {seg.keyText(), "1024"});
        EXPECT_EQ(run.status, 1) << row.name << "\n" << run.err;
        EXPECT_NE(run.err.find("the segment under key " + seg.keyText() + " is not the ring"),
                  std::string::npos)
            << row.name << "\n" << run.err;
        EXPECT_EQ(run.out, "") << row.name;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(seg.at), row.size),
                  std::string(row.size, 0x5a))
            << row.name << ": changed";
    }

    // The ring itself, its key in decimal with a leading zero: COUNT "010"
    // is ten records, FIRSTSEQ "09" numbers the first 9 (a record's
    // timeGenerated, its first word).
    Segment ring;
    ASSERT_TRUE(ring.make(69652, 0660));
    const std::string key = "0" + std::to_string(static_cast<uint32_t>(ring.key));
    const ::Run run = runTool(KVX_LOG_RING_WRITER_BINARY, {key, "010", "0", "09"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "10\n");
    EXPECT_EQ(word(ring.at + 0), 10u) << "write count";
    EXPECT_EQ(word(ring.at + 16), 10u) << "put index";
    for (uint32_t i = 0; i < 10; i++) {
        const uint8_t *slot = ring.at + 20 + i * 68;
        EXPECT_EQ(word(slot), 1u) << i;
        EXPECT_EQ(word(slot + 4), 9 + i) << i;
    }
}

TEST(ToolArguments, LogDbIndexer)
{
    systest::TempDir logs;
    checkTable(KVX_LOGDB_INDEXER_BINARY,
               {
                   {{}, 2, "usage: "},
                   {{logs.path()}, 2, "usage: "},
                   {{logs.path(), "2026121"}, 2, "usage: "},
                   {{logs.path(), "202612150"}, 2, "usage: "},
                   {{logs.path(), "2026-12-15"}, 2, "usage: "},
                   {{logs.path(), "20261315"}, 2, "usage: "},
                   {{logs.path(), "20261200"}, 2, "usage: "},
                   {{logs.path(), "20250229"}, 2, "usage: "},
                   {{logs.path(), "+2026121"}, 2, "usage: "},
                   {{logs.path(), "today"}, 2, "usage: "},
                   {{logs.path(), "20261215", "all"}, 2, "usage: "},
                   {{logs.path(), "20261215", "-1"}, 2, "usage: "},
                   {{logs.path(), "20261215", "10", "extra"}, 2, "usage: "},
                   {{"", "20261215"}, 2, "usage: "},
                   // Well-formed: a leap day, then a directory that is not there.
                   {{logs / "missing", "20240229"}, 1, "no log directory"},
                   {{logs / "missing", "20261215", "100"}, 1, "no log directory"},
               });
}

TEST(ToolArguments, Console)
{
    // A listener that is never accepted from: the kernel completes the
    // connection, so well-formed arguments with no input end with 0.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    checkTable(KVX_CONSOLE_BINARY,
               {
                   {{"-x"}, 2, "usage: "},
                   {{"-p"}, 2, "usage: "},
                   {{"-h"}, 2, "usage: "},
                   {{"-p", "0"}, 2, "usage: "},
                   {{"-p", "65536"}, 2, "usage: "},
                   {{"-p", "78o1"}, 2, "usage: "},
                   {{"-p", "-7801"}, 2, "usage: "},
                   {{"-h", "localhost"}, 2, "usage: "},
                   {{"-h", "127.0.0.256"}, 2, "usage: "},
                   {{"help"}, 2, "usage: "},
                   {{"-p", port, "extra"}, 2, "usage: "},
                   {{"-h", "127.0.0.1", "-p", port}, 0, ""},
                   {{"-u", "-p", port}, 0, ""},
               });
    close(listener);
}

namespace {

std::string be32(uint32_t v)
{
    const uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// Reads exactly n bytes (up to 10 s), into *into when given; false when the
// peer went first.
bool readExact(int fd, size_t n, std::string *into = nullptr)
{
    std::string own;
    std::string &got = into != nullptr ? *into : own;
    char buf[256];
    while (got.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return false;
        }
        const ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), 0);
        if (r <= 0) {
            return false;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    return true;
}

// Reads one frame from the client (up to 10 s); false when it went first.
bool readFrame(int fd)
{
    std::string length;
    if (!readExact(fd, 4, &length)) {
        return false;
    }
    return readExact(fd, static_cast<uint32_t>(static_cast<uint8_t>(length[0])) << 24 |
                             static_cast<uint32_t>(static_cast<uint8_t>(length[1])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(length[2])) << 8 |
                             static_cast<uint8_t>(length[3]));
}

// The console client run with standard input from the file input against a
// console written here: it takes the connection and the PET frame, then
// serve has the connection, which is closed after it.
::Run runConsoleAgainst(const std::string &input, const std::function<void(int)> &serve)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_TRUE(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                listen(listener, 1) == 0 &&
                getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) == 0);
    std::thread peer([&] {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) {
            return;
        }
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0 && readExact(fd, 8)) {
            serve(fd);
        }
        close(fd);
    });
    const ::Run run =
        runTool(KVX_CONSOLE_BINARY, {"-p", std::to_string(ntohs(addr.sin_port))}, input);
    peer.join();
    close(listener);
    return run;
}

} // namespace

// The console client against a peer written here: after the PET frame and
// the line "help", the peer answers with the bytes of each row and closes.
// An answer frame announced over 1 MiB is refused at once, with status 1.
TEST(ToolArguments, ConsoleRefusesAnAnswerOverItsLimit)
{
    systest::TempDir dir;
    const std::string input = dir / "input";
    systest::writeFile(input, "help\n");
    struct Row {
        const char *name;
        std::string answer;
        int status;
        const char *err;
        const char *out;
    };
    const std::string some(65536, 'x');
    const Row rows[] = {
        {"an answer and the prompt", be32(7) + "answer\n" + be32(6) + "debug>", 0, "",
         "answer\ndebug>\n"},
        {"4 GiB announced", be32(0xFFFFFFFFu) + some, 1,
         "kvxConsole: the server announced an answer of 4294967295 bytes, over the limit of "
         "1048576; giving up\n",
         ""},
        {"one byte over the limit", be32(1048577) + some, 1,
         "an answer of 1048577 bytes, over the limit", ""},
    };
    for (const Row &row : rows) {
        // The frame of "help", then the row's bytes.
        const ::Run run = runConsoleAgainst(input, [&](int fd) {
            if (readExact(fd, 8)) {
                send(fd, row.answer.data(), row.answer.size(), MSG_NOSIGNAL);
            }
        });
        EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.err;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << row.name << "\n" << run.err;
        EXPECT_EQ(run.out, row.out) << row.name;
    }
}


// The console client against a console written here that answers the first
// lines of its script with an answer and the prompt, then closes. A close is
// a success only after the last line was answered, or as the answer to
// "quit really"; a close before a line's answer fails with a message.
TEST(ToolArguments, ConsoleThatClosesEarlyIsAFailure)
{
    systest::TempDir dir;
    const std::string prompt = be32(6) + "debug>";
    struct Row {
        const char *name;
        const char *input;
        int answered;  // lines answered before the close
        int status;
        const char *err;
        const char *out;
        std::string part = ""; // sent for the next line before the close
    };
    const Row rows[] = {
        {"an answer without its prompt", "help\n", 0, 1,
         "kvxConsole: the server closed the connection before answering \"help\"\n", "answer\n",
         be32(7) + "answer\n"},
        {"a frame cut short", "help\n", 0, 1,
         "kvxConsole: the server closed the connection before answering \"help\"\n", "",
         be32(20) + "answ"},
        {"closes after the first of three lines", "help\nstatus\nmore\n", 1, 1,
         "kvxConsole: the server closed the connection before answering \"status\"\n",
         "answer\ndebug>\n"},
        {"closes at the only line", "help\n", 0, 1,
         "kvxConsole: the server closed the connection before answering \"help\"\n", ""},
        {"every line answered", "help\nstatus\n", 2, 0, "", "answer\ndebug>\nanswer\ndebug>\n"},
        {"quit really", "help\nquit   really\nmore\n", 1, 0, "", "answer\ndebug>\n"},
        {"quit dammit", "quit dammit\n", 0, 0, "", ""},
        {"quit alone", "quit\n", 0, 1, "before answering \"quit\"", ""},
    };
    for (const Row &row : rows) {
        const std::string input = dir / "input";
        systest::writeFile(input, row.input);
        // One frame per line: the first ones answered, the next one not.
        const ::Run run = runConsoleAgainst(input, [&](int fd) {
            for (int i = 0; i < row.answered && readFrame(fd); i++) {
                const std::string answer = be32(7) + "answer\n" + prompt;
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            if (readFrame(fd) && !row.part.empty()) {
                send(fd, row.part.data(), row.part.size(), MSG_NOSIGNAL);
            }
        });
        EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.err;
        EXPECT_NE(run.err.find(row.err), std::string::npos) << row.name << "\n" << run.err;
        if (row.status == 0) {
            EXPECT_EQ(run.err, "") << row.name;
        }
        EXPECT_EQ(run.out, row.out) << row.name;
    }
}
