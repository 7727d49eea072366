#include "foundation/sys/error_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sched.h>
#include <poll.h>
#include <regex>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/sys/printer_settings.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/sys_test_util.h"

using systest::TempDir;

namespace {

// The error log keeps process-wide state that nothing resets (its error
// count above all), so every scenario runs in a child process; the parent
// looks at the files and at what the child wrote to stdout and stderr.
struct Child {
    int status = -1;
    std::string out;
    std::string err;
};

Child runChild(const std::function<void()> &body)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    Child child;
    systest::readPipes(out[0], err[0], child.out, child.err);
    waitpid(pid, &child.status, 0);
    return child;
}

class ErrorLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("BVROOT", root.path().c_str(), 1);
        logDir = root / "DevSvr/var/errorLog";
        std::filesystem::create_directories(logDir);
    }
    // Child side: the daemon back end over the test's base directory.
    void startDaemonPrinter()
    {
        zoSetBaseDir(ZO_APP_DEV_SVR);
        bvPrinterStartup(&daemonPrinterFuncs);
    }
    std::string file(unsigned generation) const
    {
        return logDir + "/kvxAdapaterServer." + std::to_string(generation);
    }
    bool exists(unsigned generation) const { return std::filesystem::exists(file(generation)); }

    TempDir root;
    std::string logDir;
};

std::string headerPattern(const std::string &base)
{
    return "\\d\\d:\\d\\d:\\d\\d " + base + "/var/errorLog/kvxAdapaterServer\\.20\\d{6}\n";
}

std::string linePattern(const std::string &level, const std::string &text)
{
    return "\\[\\d\\d/\\d\\d/20\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[" + level +
           "\\] \\[\\d+-error_log_test\\.cpp:\\d+\\] " + text + "\n";
}

TEST_F(ErrorLog, NewFileStartsWithTheHeaderLine)
{
    Child child = runChild([&] {
        startDaemonPrinter();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "hello %d\n", 7);
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_INFO, "suppressed\n");
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_FATAL, "fatal line\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    const std::string content = systest::readFile(file(0));
    const std::string base = root / "DevSvr";
    EXPECT_TRUE(std::regex_match(content, std::regex(headerPattern(base) +
                                                     linePattern("Warning", "hello 7") +
                                                     linePattern("Fatality", "fatal line"))))
        << content;
    struct stat st;
    ASSERT_EQ(stat(file(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ErrorLog, SmallFileIsAppendedWithoutHeader)
{
    const std::string old(1000, 'o');
    systest::writeFile(file(0), old);
    Child child = runChild([&] {
        startDaemonPrinter();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "more\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::string content = systest::readFile(file(0));
    ASSERT_EQ(content.substr(0, 1000), old);
    EXPECT_TRUE(std::regex_match(content.substr(1000), std::regex(linePattern("Error", "more"))));
}

TEST_F(ErrorLog, FullFileRotatesDroppingTheOldestFirst)
{
    for (unsigned k = 1; k <= 4; k++) {
        systest::writeFile(file(k), "generation " + std::to_string(k));
    }
    {
        std::ofstream full(file(0));
        full << "generation 0";
    }
    ASSERT_EQ(truncate(file(0).c_str(), 5000000), 0);
    Child child = runChild([&] {
        startDaemonPrinter();
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "fresh\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_FALSE(exists(5));
    for (unsigned k = 2; k <= 4; k++) {
        EXPECT_EQ(systest::readFile(file(k)), "generation " + std::to_string(k - 1));
    }
    EXPECT_EQ(systest::readFile(file(1)).substr(0, 12), "generation 0");
    EXPECT_EQ(std::filesystem::file_size(file(1)), 5000000u);
    EXPECT_TRUE(std::regex_match(systest::readFile(file(0)),
                                 std::regex(headerPattern(root / "DevSvr") +
                                            linePattern("Error", "fresh"))));
}

TEST_F(ErrorLog, TheLineThatCrossesTheLimitStaysAndTheNextRotates)
{
    Child child = runChild([&] {
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "sync=0,maxfilesize=300,maxfilenum=2");
        for (int i = 1; i <= 9; i++) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "line %d %s\n", i,
                     std::string(60, 'x').c_str());
        }
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_FALSE(exists(3));
    // Each older file ends with the line that took it past 300 bytes; the
    // line after that opened the next file. Together they hold the last
    // lines in order.
    std::vector<int> numbers;
    for (unsigned k : {2u, 1u, 0u}) {
        const std::string content = systest::readFile(file(k));
        ASSERT_TRUE(std::regex_search(content, std::regex("^" + headerPattern(root / "DevSvr"))));
        if (k != 0) {
            EXPECT_GT(content.size(), 300u);
            const size_t lastLine = content.rfind('\n', content.size() - 2) + 1;
            EXPECT_LE(lastLine, 300u) << "rotated one line late";
        }
        const std::regex number("\\] line (\\d) ");
        for (auto it = std::sregex_iterator(content.begin(), content.end(), number);
             it != std::sregex_iterator(); ++it) {
            numbers.push_back(std::stoi((*it)[1]));
        }
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 9);
    for (size_t i = 1; i < numbers.size(); i++) {
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    }
}

TEST_F(ErrorLog, NoOlderFilesKeptWithMaxFileNumZero)
{
    systest::writeFile(file(0), std::string(400, 'z'));
    Child child = runChild([&] {
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "maxfilesize=300,maxfilenum=0");
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "after\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_FALSE(exists(1));
    const std::string content = systest::readFile(file(0));
    EXPECT_EQ(content.find("zzzz"), std::string::npos);
    EXPECT_NE(content.find("] after\n"), std::string::npos);
}

TEST_F(ErrorLog, StdoutGetsHeaderAndLinesAndNeverRotates)
{
    Child child = runChild([&] {
        startDaemonPrinter();
        // A header and one line fit in 400 bytes, a second line does not.
        zoPrinterParseProperties(&errPrinter, "where=stdout,maxfilesize=400");
        for (int i = 1; i <= 4; i++) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "out %d %s\n", i,
                     std::string(200, 'y').c_str());
        }
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_FALSE(exists(0));
    const std::regex header(headerPattern(root / "DevSvr"));
    auto headers = std::distance(std::sregex_iterator(child.out.begin(), child.out.end(), header),
                                 std::sregex_iterator());
    EXPECT_EQ(headers, 2) << child.out;
    EXPECT_TRUE(std::regex_search(child.out, std::regex("y\n" + headerPattern(root / "DevSvr") +
                                                        "\\[[^\n]*\\] out 3 ")))
        << child.out;
    EXPECT_NE(child.out.find("] out 4 "), std::string::npos);
}

struct Pieces {
    std::vector<std::string> pieces;
    char buffer[512];
    ZoDebugResponse response{collect, this, sizeof(buffer), buffer};
    static int collect(ZoDebugResponse *r)
    {
        static_cast<Pieces *>(r->user)->pieces.push_back(r->buffer);
        return 0;
    }
};

int console(ZoCmdHandler handler, std::vector<std::string> words, Pieces &out)
{
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return handler(&errPrinter, static_cast<int>(words.size()), argv.data(), &out.response);
}

TEST_F(ErrorLog, BadPropertiesItemKeepsEarlierItemsAndTheOpenFile)
{
    Child child = runChild([&] {
        Pieces before;
        console(zoPrinterDisplayPropertiesCmd, {"printer", "properties"}, before);
        printf("%s", before.pieces.at(0).c_str());
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "sync=0");
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "first\n");
        Pieces set;
        int r = console(zoPrinterParsePropertiesCmd,
                        {"printer", "properties", "sync=1,colour=red"}, set);
        printf("%d %s", r, set.pieces.at(0).c_str());
        Pieces get;
        console(zoPrinterDisplayPropertiesCmd, {"printer", "properties"}, get);
        printf("%s", get.pieces.at(0).c_str());
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "second\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "Invalid printer->pattern\n"
                         "0 Failed to parse printer properties, -undefined- 'sync=1,colour=red'\n"
                         " properties where=file,sync=1,maxfilesise=5000000,maxfilenum=4\n");
    EXPECT_EQ(child.err, "ERROR: Unrecognized printer config setting name 'colour'\n"
                         "ERROR: PrinterSettings parse error\n");
    EXPECT_TRUE(std::regex_match(systest::readFile(file(0)),
                                 std::regex(headerPattern(root / "DevSvr") +
                                            linePattern("Error", "first") +
                                            linePattern("Error", "second"))));
}

TEST_F(ErrorLog, PropertiesItemsAndTheirErrors)
{
    Child child = runChild([&] {
        struct {
            const char *text;
            int result;
        } cases[] = {
            {"where=stdout,sync=0,maxfilesize=300000,maxfilenum=8", 0},
            {"where=file,maxfilesize=12abc", 0},
            {"where=nowhere", -1},
            {"sync", -1},
            {"", 0},
        };
        for (const auto &c : cases) {
            int r = zoPrinterParseProperties(&errPrinter, c.text);
            ZoErrPrinter now;
            zoErrPrinterGet(&errPrinter, &now);
            printf("%s -> %d (%u,%d,%d,%d)\n", c.text, r == c.result, now.where, now.sync,
                   now.maxfilesize, now.maxfilenum);
        }
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "where=stdout,sync=0,maxfilesize=300000,maxfilenum=8 -> 1 (1,0,300000,8)\n"
                         "where=file,maxfilesize=12abc -> 1 (0,0,12,8)\n"
                         "where=nowhere -> 1 (0,0,12,8)\n"
                         "sync -> 1 (0,0,12,8)\n"
                         " -> 1 (0,0,12,8)\n");
    EXPECT_EQ(child.err, "ERROR: unrecognized value for printer where 'nowhere'\n"
                         "ERROR: PrinterSettings parse error\n"
                         "ERROR: Failed to parse printer sessings 'sync'\n"
                         "ERROR: PrinterSettings parse error\n");
}

// One line straight through the back end: 1 written, -1 dropped.
int logLine(const std::string &text)
{
    return daemonPrinterFuncs.printerMessegeFunc(ZO_PRINTER_ERROR, "error_log_test.cpp", 1,
                                                 text.c_str(),
                                                 static_cast<unsigned>(text.size()), nullptr);
}

// Sends numbered lines "<stem> N\n" (20 ms apart) until one is written or
// 5 s have passed; prints the number of each line and whether it was
// written ("+") or dropped ("-"), and gives the count sent.
int logUntilWritten(const std::string &stem, int first)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = first;
    for (;;) {
        const int r = logLine(stem + " " + std::to_string(n) + "\n");
        printf("%s%d\n", r == 1 ? "+" : r == -1 ? "-" : "?", n);
        n++;
        if (r == 1 || std::chrono::steady_clock::now() > deadline) {
            return n - first;
        }
        usleep(20000);
    }
}

// Checks the "+N"/"-N" record of logUntilWritten against the file: every
// written line is there, no dropped one is, and the last one was written.
void expectWrittenExactlyAsReported(const std::string &out, const std::string &content,
                                    const std::string &stem)
{
    std::istringstream lines(out);
    std::string entry;
    int written = 0, dropped = 0;
    bool lastWritten = false;
    while (std::getline(lines, entry)) {
        if (entry.empty() || (entry[0] != '+' && entry[0] != '-')) {
            continue;
        }
        const std::string line = "] " + stem + " " + entry.substr(1) + "\n";
        lastWritten = entry[0] == '+';
        (lastWritten ? written : dropped)++;
        EXPECT_EQ(content.find(line) != std::string::npos, lastWritten) << entry << "\n" << content;
    }
    EXPECT_TRUE(lastWritten) << "no line was written after the cause was gone:\n" << out;
    EXPECT_EQ(written, 1);
    EXPECT_GE(dropped, 1) << "the next try comes only after a pause";
}

TEST_F(ErrorLog, MissingDirectoryDropsLinesUntilALaterTryFindsIt)
{
    std::filesystem::remove_all(logDir);
    Child child = runChild([&] {
        startDaemonPrinter();
        for (int i = 0; i < 3; i++) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_FATAL, "lost %d\n", i);
        }
        std::filesystem::create_directories(logDir);
        logUntilWritten("found", 0);
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_FATAL, "after\n");
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::string cannot = "ERROR: cannot open errorlog file '" + file(0) + "' 2:" +
                               strerror(ENOENT) + "\n";
    const std::string failed = "[ERROR] printerMessegeFunc() failed : "
                               "BV_PRINTER_APPLICATION_ERROR\n";
    // Each lost line is reported as not written; the file is tried once
    // more only after a pause (here: once, when it is found).
    EXPECT_EQ(child.err, cannot + failed + failed + failed);
    const std::string content = systest::readFile(file(0));
    EXPECT_EQ(content.find("lost"), std::string::npos);
    EXPECT_TRUE(std::regex_search(content, std::regex("^" + headerPattern(root / "DevSvr"))));
    expectWrittenExactlyAsReported(child.out, content, "found");
    EXPECT_NE(content.find("] after\n"), std::string::npos) << content;
}

// Child side: the log directory becomes a tmpfs of the given size in a
// mount namespace of the child's own. False (with the reason printed as
// "no mount namespace: ...") where that is not allowed.
bool smallDisk(const std::string &dir, const char *size)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
        printf("no mount namespace: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Takes every free page of the disk that holds path.
void fillDisk(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(1024, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
}

// The text the child printed between "<name><<" and ">>\n".
std::string section(const std::string &out, const std::string &name)
{
    const size_t start = out.find(name + "<<");
    const size_t end = out.find(">>\n", start);
    EXPECT_NE(start, std::string::npos) << name;
    if (start == std::string::npos || end == std::string::npos) {
        return "";
    }
    return out.substr(start + name.size() + 2, end - start - name.size() - 2);
}

// A full disk at the moment the log rotates: the new file cannot be
// started. The lines of that moment are reported as dropped; once space is
// free again a later line starts the file and the log goes on. The error
// log directory is a 16 KiB tmpfs in the child's own mount namespace.
TEST_F(ErrorLog, FullDiskAtRotationDropsLinesOnlyWhileItIsFull)
{
    Child child = runChild([&] {
        if (!smallDisk(logDir, "16k")) {
            return;
        }
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "sync=0,maxfilesize=1000,maxfilenum=1");
        const std::string filler = logDir + "/filler";
        // The first line starts the file in a page of its own; the filler
        // takes every other page.
        printf("first %d\n", logLine("first\n"));
        fillDisk(filler);
        // Lines fill the file's page past 1000 bytes; the next one rotates
        // and cannot start the new file.
        int i = 0;
        while (errPrinter.bytes != 0 && i < 100) {
            printf("fill %d\n", logLine("fill " + std::to_string(i++) + "\n"));
        }
        printf("rotating %d\n", logLine("rotating\n"));
        printf("while full %d\n", logLine("while full\n"));
        unlink(filler.c_str());
        const int sent = logUntilWritten("freed", 0);
        for (int k = 0; k < 5; k++) {
            printf("later %d %d\n", k, logLine("later " + std::to_string(k) + "\n"));
        }
        printf("sent %d\n", sent);
        printf("FILE0<<%s>>\n", systest::readFile(file(0)).c_str());
        printf("FILE1<<%s>>\n", systest::readFile(file(1)).c_str());
    });
    ASSERT_EQ(child.status, 0) << child.err;
    if (child.out.rfind("no mount namespace", 0) == 0) {
        GTEST_SKIP() << child.out;
    }
    const std::string current = section(child.out, "FILE0");
    const std::string older = section(child.out, "FILE1");
    EXPECT_NE(child.out.find("first 1\n"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("fill -1\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("rotating -1\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("while full -1\n"), std::string::npos) << child.out;
    EXPECT_NE(older.find("] fill 0\n"), std::string::npos) << older;
    EXPECT_EQ(current.find("rotating"), std::string::npos);
    EXPECT_EQ(current.find("while full"), std::string::npos);
    // The new file starts whole, with its header.
    EXPECT_TRUE(std::regex_search(current, std::regex("^" + headerPattern(root / "DevSvr") +
                                                      "\\[[^\n]*\\] freed ")))
        << current;
    expectWrittenExactlyAsReported(child.out, current, "freed");
    for (int k = 0; k < 5; k++) {
        EXPECT_NE(child.out.find("later " + std::to_string(k) + " 1\n"), std::string::npos);
        EXPECT_NE(current.find("] later " + std::to_string(k) + "\n"), std::string::npos)
            << current;
    }
}

// A line that meets a full disk part way is cut short by the kernel. The
// piece is taken back: the file holds whole lines only, and the line after
// the disk has room again starts a line of its own. In a file that cannot
// be cut back (append only) the piece stays, but it ends there, so that the
// lines after it are still whole.
TEST_F(ErrorLog, ALineCutByAFullDiskLeavesNothingBehind)
{
    struct Row {
        const char *name;
        bool appendOnly;
        std::string left; // what the cut line leaves
    };
    const Row rows[] = {
        {"cut back", false, ""},
        {"append only", true, "\\[[^\n]*\\] cut c*\n"},
    };
    for (const Row &row : rows) {
        Child child = runChild([&] {
            if (!smallDisk(logDir, "16k")) {
                return;
            }
            startDaemonPrinter();
            zoPrinterParseProperties(&errPrinter, "sync=0");
            printf("first %d\n", logLine("first\n"));
            if (row.appendOnly) {
                int flags = FS_APPEND_FL;
                const int fd = open(file(0).c_str(), O_RDONLY);
                if (fd < 0 || ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
                    printf("no append-only files: %s\n", strerror(errno));
                    return;
                }
                close(fd);
            }
            const std::string filler = logDir + "/filler";
            fillDisk(filler);
            // Longer than the rest of the file's page: the kernel writes up
            // to the page's end.
            struct stat st;
            stat(file(0).c_str(), &st);
            const long page = sysconf(_SC_PAGESIZE);
            const size_t room = static_cast<size_t>(page - st.st_size % page);
            printf("cut %d\n", logLine("cut " + std::string(room, 'c') + "\n"));
            unlink(filler.c_str());
            printf("after %d\n", logLine("after\n"));
            printf("next %d\n", logLine("next\n"));
            printf("FILE0<<%s>>\n", systest::readFile(file(0)).c_str());
        });
        ASSERT_EQ(child.status, 0) << row.name << child.err;
        if (child.out.find("no mount namespace") != std::string::npos ||
            child.out.find("no append-only files") != std::string::npos) {
            GTEST_SKIP() << row.name << ": " << child.out;
        }
        EXPECT_NE(child.out.find("first 1\ncut -1\nafter 1\nnext 1\n"), std::string::npos)
            << row.name << child.out;
        const std::string current = section(child.out, "FILE0");
        EXPECT_TRUE(std::regex_match(
            current, std::regex(headerPattern(root / "DevSvr") + linePattern("Error", "first") +
                                row.left + linePattern("Error", "after") +
                                linePattern("Error", "next"))))
            << row.name << "\n" << current;
    }
}

// Threads log lines of many lengths while the disk fills and is freed
// again: every line in the file is whole, each one reported written is
// there and none reported dropped is.
TEST_F(ErrorLog, LinesFromManyThreadsThroughAFullDiskAreEachWhole)
{
    constexpr int kThreads = 4;
    Child child = runChild([&] {
        if (!smallDisk(logDir, "64k")) {
            return;
        }
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "sync=0");
        logLine("start\n");
        const std::string filler = logDir + "/filler";
        fillDisk(filler);
        std::atomic<bool> freed{false};
        std::atomic<bool> stop{false};
        std::atomic<int> dropped{0};
        std::atomic<int> writtenSinceFreed{0};
        std::vector<std::vector<int>> results(kThreads);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; k++) {
            threads.emplace_back([&, k] {
                for (int n = 0; !stop.load() && n < 100000; n++) {
                    const size_t pad = static_cast<size_t>(n * 37 + k * 101) % 300;
                    const int r = logLine("t" + std::to_string(k) + " " + std::to_string(n) +
                                          " " + std::string(pad, 'p') + "\n");
                    results[k].push_back(r);
                    if (r != 1) {
                        dropped++;
                    } else if (freed.load()) {
                        writtenSinceFreed++;
                    }
                }
            });
        }
        const auto waitUntil = [](const std::function<bool()> &done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        };
        waitUntil([&] { return dropped.load() >= 20; });
        unlink(filler.c_str());
        freed = true;
        waitUntil([&] { return writtenSinceFreed.load() >= 40; });
        stop = true;
        for (std::thread &t : threads) {
            t.join();
        }
        printf("dropped %d written since freed %d\n", dropped.load(), writtenSinceFreed.load());
        for (int k = 0; k < kThreads; k++) {
            for (size_t n = 0; n < results[k].size(); n++) {
                printf("%ct%d %zu\n", results[k][n] == 1 ? '+' : '-', k, n);
            }
        }
        printf("FILE0<<%s>>\n", systest::readFile(file(0)).c_str());
    });
    ASSERT_EQ(child.status, 0) << child.err;
    if (child.out.rfind("no mount namespace", 0) == 0) {
        GTEST_SKIP() << child.out;
    }
    int dropped = 0;
    int written = 0;
    ASSERT_EQ(sscanf(child.out.c_str(), "dropped %d written since freed %d", &dropped, &written), 2)
        << child.out.substr(0, 200);
    EXPECT_GE(dropped, 20);
    EXPECT_GE(written, 40);
    const std::string current = section(child.out, "FILE0");
    std::istringstream fileLines(current);
    std::string line;
    std::getline(fileLines, line);
    EXPECT_TRUE(std::regex_match(line + "\n", std::regex(headerPattern(root / "DevSvr"))))
        << line;
    const std::regex whole(linePattern("Error", "(start|t\\d \\d+ p*)"));
    int bad = 0;
    while (std::getline(fileLines, line)) {
        if (!std::regex_match(line + "\n", whole) && bad++ < 5) {
            ADD_FAILURE() << "not a whole line: " << line;
        }
    }
    EXPECT_EQ(current.back(), '\n');
    std::istringstream report(child.out);
    std::string entry;
    while (std::getline(report, entry)) {
        if (entry.size() < 2 || (entry[0] != '+' && entry[0] != '-') || entry[1] != 't') {
            continue;
        }
        const bool found = current.find("] " + entry.substr(1) + " ") != std::string::npos;
        if (found != (entry[0] == '+') && bad++ < 10) {
            ADD_FAILURE() << entry << (found ? " is in the file" : " is not in the file");
        }
    }
}

// Two server processes of one base directory append to one error log; one
// of them meets a full disk (a file size limit just past the file's end) on
// every line, which cuts its lines short. The other's lines must all stay
// whole, and no piece of a cut line may be left in front of one: every line
// reported written is in the file whole, once, and every line in the file
// is whole.
TEST_F(ErrorLog, TwoProcessesAppendingWhileOneMeetsAFullDiskKeepEveryLineWhole)
{
    constexpr int kLimitedLines = 3000;
    constexpr int kMinFreeLines = 300;
    constexpr int kMaxFreeLines = 200000;
    systest::writeFile(file(0), "00:00:00 seed\n");
    // Shared with both children: how many are ready, and whether the
    // limited one is done (the other writes until then).
    auto *shared = static_cast<std::atomic<int> *>(mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int> &ready = shared[0];
    std::atomic<int> &limitedDone = shared[1];
    ready = 0;
    limitedDone = 0;
    const auto writer = [&](const std::string &name, bool limited) {
        const std::string report = root / (name + ".report");
        fflush(stdout);
        fflush(stderr);
        const pid_t pid = fork();
        if (pid != 0) {
            return pid;
        }
        signal(SIGXFSZ, SIG_IGN);
        if (freopen("/dev/null", "w", stderr) == nullptr) {
            _exit(3);
        }
        startDaemonPrinter();
        zoPrinterParseProperties(&errPrinter, "sync=0");
        std::string results;
        results += logLine(name + " 0 open\n") == 1 ? "+" : "-";
        results += name + " 0\n";
        ready++;
        while (ready.load() < 2) {
            sched_yield();
        }
        // The other writes until the limited one is done, and at least a
        // few hundred lines whatever the machine's load.
        for (int n = 1;
             limited ? n <= kLimitedLines
                     : n <= kMaxFreeLines && (n <= kMinFreeLines || !limitedDone.load());
             n++) {
            if (limited) {
                struct stat st;
                struct rlimit limit = {RLIM_INFINITY, RLIM_INFINITY};
                if (stat(file(0).c_str(), &st) == 0) {
                    limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 20;
                }
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            const size_t pad = static_cast<size_t>(n * 37) % 200;
            const int r = logLine(name + " " + std::to_string(n) + " " + std::string(pad, 'p') +
                                  "\n");
            results += (r == 1 ? "+" : "-") + name + " " + std::to_string(n) + "\n";
        }
        if (limited) {
            limitedDone = 1;
        }
        systest::writeFile(report, results);
        _exit(0);
    };
    const pid_t limited = writer("a", true);
    const pid_t free = writer("b", false);
    ASSERT_GT(limited, 0);
    ASSERT_GT(free, 0);
    for (const pid_t pid : {limited, free}) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    munmap(shared, 2 * sizeof(std::atomic<int>));

    const std::string content = systest::readFile(file(0));
    std::istringstream fileLines(content);
    std::string line;
    std::getline(fileLines, line);
    EXPECT_EQ(line, "00:00:00 seed");
    const std::regex whole(linePattern("Error", "([ab] \\d+) (open|p*)"));
    std::map<std::string, int> found;
    int bad = 0;
    while (std::getline(fileLines, line)) {
        std::smatch m;
        const std::string text = line + "\n";
        if (!std::regex_match(text, m, whole)) {
            if (bad++ < 5) {
                ADD_FAILURE() << "not a whole line: " << line;
            }
            continue;
        }
        found[m[1]]++;
    }
    EXPECT_EQ(content.back(), '\n');
    int written = 0;
    int cut = 0;
    for (const std::string name : {"a", "b"}) {
        std::istringstream report(systest::readFile(root / (name + ".report")));
        std::string entry;
        while (std::getline(report, entry)) {
            const std::string id = entry.substr(1);
            const int times = found.count(id) != 0 ? found[id] : 0;
            const int expected = entry[0] == '+' ? 1 : 0;
            (expected != 0 ? written : cut)++;
            if (times != expected && bad++ < 10) {
                ADD_FAILURE() << entry << " is in the file " << times << " times";
            }
        }
    }
    EXPECT_GE(cut, kLimitedLines) << "each limited line meets the full disk";
    EXPECT_GE(written, kMinFreeLines) << "the other process wrote along";
}

// Two servers of one base directory that find the log full at one moment
// rotate it once between them: the older files shift by one generation, so
// that none is dropped before its time, the lines of both are kept, and the
// new file starts with one header.
TEST_F(ErrorLog, TwoProcessesFindingTheLogFullAtOneMomentRotateItOnce)
{
    constexpr int kRounds = 40;
    constexpr int kMax = 2000;
    auto *shared = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int> &arrived = *shared;
    for (int round = 0; round < kRounds; round++) {
        for (unsigned g = 0; g <= 4; g++) {
            unlink(file(g).c_str());
        }
        std::string seed;
        while (seed.size() < kMax - 20) {
            seed += "00:00:00 seed\n";
        }
        systest::writeFile(file(0), seed);
        for (unsigned g = 1; g <= 3; g++) {
            systest::writeFile(file(g), "00:00:00 generation " + std::to_string(g) + "\n");
        }
        arrived = 0;
        // Each writes a line that crosses the limit, then, once both have,
        // the line that rotates the file.
        const auto writer = [&](const std::string &name) {
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid != 0) {
                return pid;
            }
            startDaemonPrinter();
            zoPrinterParseProperties(&errPrinter,
                                     ("sync=0,maxfilenum=4,maxfilesize=" + std::to_string(kMax))
                                         .c_str());
            int written = 0;
            for (int n = 1; n <= 2; n++) {
                arrived++;
                while (arrived.load() < 2 * n) {
                    sched_yield();
                }
                written = written * 2 + (logLine(name + " " + std::to_string(n) + "\n") == 1);
            }
            _exit(written);
        };
        const pid_t a = writer("a");
        const pid_t b = writer("b");
        for (const pid_t pid : {a, b}) {
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // Both lines of each written.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
                << status << " round " << round;
        }
        std::string all;
        for (unsigned g = 0; g <= 4; g++) {
            all += systest::readFile(file(g));
        }
        for (const std::string &line :
             {std::string("00:00:00 seed\n"), std::string("] a 1\n"), std::string("] b 1\n"),
              std::string("] a 2\n"), std::string("] b 2\n")}) {
            ASSERT_NE(all.find(line), std::string::npos) << line << " round " << round;
        }
        // The new file has one header, at its start. Which lines follow it
        // depends on who found the file full first: a first line written
        // after the other's crossed the limit already goes to the new file.
        const std::string current = systest::readFile(file(0));
        EXPECT_TRUE(std::regex_match(
            current, std::regex(headerPattern(root / "DevSvr") + "(" +
                                linePattern("Error", "[ab] [12]") + ")*")))
            << "round " << round << "\n"
            << current;
        for (unsigned g = 1; g <= 3; g++) {
            const std::string line = "generation " + std::to_string(g) + "\n";
            ASSERT_NE(all.find(line), std::string::npos) << line << " round " << round;
            EXPECT_EQ(systest::readFile(file(g + 1)), "00:00:00 " + line) << "round " << round;
        }
    }
    munmap(shared, sizeof(std::atomic<int>));
}

// A server's line written after another server of its base directory has
// rotated the log goes to the current file, whether older files are kept
// or not: not to the older file, nor to one already removed.
TEST_F(ErrorLog, ALineAfterAnotherProcessRotatedTheLogGoesToTheCurrentFile)
{
    auto *shared = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                        PROT_READ | PROT_WRITE,
                                                        MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int> &step = *shared;
    for (const int kept : {0, 4}) {
        for (unsigned g = 0; g <= 4; g++) {
            unlink(file(g).c_str());
        }
        step = 0;
        const std::string settings = "sync=0,maxfilesize=1000,maxfilenum=" + std::to_string(kept);
        // Each waits for its turn, writes its lines and hands the turn on.
        const auto writer = [&](int first, const std::vector<std::string> &turns) {
            fflush(nullptr);
            const pid_t pid = fork();
            if (pid != 0) {
                return pid;
            }
            startDaemonPrinter();
            zoPrinterParseProperties(&errPrinter, settings.c_str());
            int turn = first;
            int failed = 0;
            for (const std::string &text : turns) {
                while (step.load() != turn) {
                    sched_yield();
                }
                std::istringstream lines(text);
                std::string line;
                while (std::getline(lines, line)) {
                    failed += logLine(line + "\n") != 1;
                }
                step++;
                turn += 2;
            }
            _exit(failed);
        };
        // b opens the file; a fills it and rotates it; b writes again.
        const pid_t b = writer(0, {"b 1", "b 2"});
        const pid_t a = writer(1, {"a 1 " + std::string(1000, 'p') + "\na 2"});
        for (const pid_t pid : {a, b}) {
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << kept;
        }
        const std::string current = systest::readFile(file(0));
        EXPECT_NE(current.find("] a 2\n"), std::string::npos) << kept << "\n" << current;
        EXPECT_NE(current.find("] b 2\n"), std::string::npos) << kept << "\n" << current;
    }
    munmap(shared, sizeof(std::atomic<int>));
}

// A server that ends in the middle of a line (an instant exit, a crash)
// lets the log's lock go with it, whatever programs it started still run
// (an archive's tar and gzip, ps): they are not handed the log, so the
// lines of the other servers of its base directory go on.
TEST_F(ErrorLog, AWriterEndingInALineLetsTheOthersWriteWhileItsProgramsRun)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t ended = fork();
    if (ended == 0) {
        close(report[0]);
        startDaemonPrinter();
        pid_t program = -1;
        if (logLine("a 1\n") == 1 && flock(errPrinter.descriptor, LOCK_EX) == 0) {
            char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("60"), nullptr};
            char *envp[] = {nullptr};
            if (posix_spawn(&program, argv[0], nullptr, nullptr, argv, envp) != 0) {
                program = -1;
            }
        }
        _exit(write(report[1], &program, sizeof(program)) == sizeof(program) ? 0 : 1);
    }
    close(report[1]);
    pid_t program = -1;
    EXPECT_EQ(read(report[0], &program, sizeof(program)), static_cast<ssize_t>(sizeof(program)));
    close(report[0]);
    int status = -1;
    ASSERT_EQ(waitpid(ended, &status, 0), ended);
    ASSERT_GT(program, 0);
    fflush(nullptr);
    const pid_t other = fork();
    if (other == 0) {
        startDaemonPrinter();
        _exit(logLine("b 1\n") == 1 ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(other, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(1000);
    }
    EXPECT_EQ(done, other) << "the other server's line waits for the ended one's program";
    kill(program, SIGKILL);
    if (done == 0) {
        waitpid(other, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string content = systest::readFile(file(0));
    EXPECT_NE(content.find("] b 1\n"), std::string::npos) << content;
}

// A full file whose oldest generation's name cannot be removed (here it is
// a directory) is not rotated: it goes on, with a header. When the header
// meets a full disk, the file keeps every line it held, whether the header
// got nothing written or a piece; once there is room the log goes on after
// them.
TEST_F(ErrorLog, AFullFileThatCannotRotateKeepsItsLinesWhenTheHeaderMeetsAFullDisk)
{
    for (const size_t size : {size_t{4096}, size_t{4050}}) {
        std::filesystem::remove_all(logDir);
        std::filesystem::create_directories(logDir);
        std::string held;
        for (int i = 0; held.size() < size; i++) {
            held += "held line " + std::to_string(i) + " " + std::string(40, 'h') + "\n";
        }
        held.resize(size - 1);
        held += "\n";
        Child child = runChild([&] {
            if (!smallDisk(logDir, "16k")) {
                return;
            }
            systest::writeFile(file(0), held);
            std::filesystem::create_directories(file(1));
            startDaemonPrinter();
            zoPrinterParseProperties(&errPrinter, "sync=0,maxfilesize=4000,maxfilenum=1");
            const std::string filler = logDir + "/filler";
            fillDisk(filler);
            printf("full %d\n", logLine("full\n"));
            printf("WHILEFULL<<%s>>\n", systest::readFile(file(0)).c_str());
            unlink(filler.c_str());
            logUntilWritten("freed", 0);
            printf("FILE0<<%s>>\n", systest::readFile(file(0)).c_str());
        });
        ASSERT_EQ(child.status, 0) << size << child.err;
        if (child.out.rfind("no mount namespace", 0) == 0) {
            GTEST_SKIP() << child.out;
        }
        EXPECT_NE(child.out.find("full -1\n"), std::string::npos) << size << child.out;
        EXPECT_EQ(section(child.out, "WHILEFULL"), held) << size;
        const std::string current = section(child.out, "FILE0");
        ASSERT_EQ(current.substr(0, held.size()), held) << size;
        EXPECT_TRUE(std::regex_search(current.substr(held.size()),
                                      std::regex("^" + headerPattern(root / "DevSvr") +
                                                 "\\[[^\n]*\\] freed ")))
            << size << current.substr(held.size());
        expectWrittenExactlyAsReported(child.out, current, "freed");
    }
}

TEST_F(ErrorLog, ConfigurationLevelsAndProperties)
{
    const std::string cfg = root / "kvxSvr.cfg";
    Child child = runChild([&] {
        sysLinkSupport_level = ZO_PRINTER_DEBUG;
        systest::writeFile(cfg, "default.printLevel debug\n"
                                "kvxSvrManager.printProperties where=stdout,maxfilenum=2\n");
        zoPrinterParseCfg(cfg.c_str(), "kvxSvrManager");
        printf("session=%u sys=%u\n", sessionLinkSupport_level.load(), sysLinkSupport_level.load());
        systest::writeFile(cfg, "kvxSvrManager.printLevel loud\ndefault.printLevel info\n"
                                "default.printProperties maxfilenum=3\n");
        zoPrinterParseCfg(cfg.c_str(), "kvxSvrManager");
        ZoErrPrinter now;
        zoErrPrinterGet(&errPrinter, &now);
        printf("session=%u where=%u maxfilenum=%d\n", sessionLinkSupport_level.load(), now.where,
               now.maxfilenum);
        printf("%d\n", zoPrinterParseCfg(nullptr, nullptr));
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.out, "session=4 sys=4\n"
                         "session=4 where=1 maxfilenum=3\n"
                         "-1\n");
    EXPECT_NE(child.err.find("[Notice] Printer levels: default.printLevel debug\n"),
              std::string::npos);
    EXPECT_NE(child.err.find("[Debug] No specific 'kvxSvrManager' printer levels, looking for "
                             "default printLevel\n"),
              std::string::npos);
    EXPECT_NE(child.err.find("[Notice] Printer properties:  kvxSvrManager.printProperties "
                             "where=stdout,maxfilenum=2\n"),
              std::string::npos);
    EXPECT_NE(child.err.find("[Debug] No specific 'kvxSvrManager' printeProperties, Looking for "
                             "default printProperties\n"),
              std::string::npos);
    EXPECT_NE(child.err.find("setting (loud) unknown!"), std::string::npos);
    EXPECT_EQ(child.err.find("default.printLevel info"), std::string::npos)
        << "a present but bad value does not fall back";
}

TEST(PrinterConsole, LevelsGetAndSet)
{
    systest::CapturePrinter printer(ZO_PRINTER_NOTICE);
    Pieces set;
    EXPECT_EQ(console(zoPrinterParseLevelsCmd, {"printer", "levels"}, set), -1);
    EXPECT_EQ(console(zoPrinterParseLevelsCmd, {"printer", "levels", "session=nope"}, set), -1);
    EXPECT_EQ(set.pieces, (std::vector<std::string>{
                              "Missing levels argument\n",
                              "Failed to parse levels string 'session=nope'\n"}));
    set.pieces.clear();
    EXPECT_EQ(console(zoPrinterParseLevelsCmd, {"printer", "levels", "session=info"}, set), 0);
    EXPECT_TRUE(set.pieces.empty());
    EXPECT_EQ(sessionLinkSupport_level.load(), ZO_PRINTER_INFO);
    logDbLinkSupport_level = 12;

    Pieces all;
    EXPECT_EQ(console(zoPrinterDisplayLevelsCmd, {"printer", "levels"}, all), 0);
    ASSERT_EQ(all.pieces.size(), zoPrinterSupport_num);
    EXPECT_EQ(all.pieces[0], " levels firmwareCacheMgr=warn\n");
    EXPECT_EQ(all.pieces[17], " levels logDb=-undefined-\n");

    Pieces some;
    printer.clear();
    EXPECT_EQ(console(zoPrinterDisplayLevelsCmd, {"printer", "levels", "session", "nosuch"}, some),
              0);
    EXPECT_EQ(some.pieces, (std::vector<std::string>{"  levels session=info\n",
                                                     "  no module 'nosuch'\n"}));
    EXPECT_EQ(printer.texts(), std::vector<std::string>{" level session -->> info\n"});
}

} // namespace
