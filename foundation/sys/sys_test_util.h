// Helpers for the tests of this folder: trace capture with the level words
// restored afterwards, and a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator(void);
#endif

namespace systest {

// Records every trace line (see TraceCapture) and puts every level word
// back afterwards.
class CapturePrinter {
public:
    explicit CapturePrinter(uint32_t sysLevel = ZO_PRINTER_WARN)
    {
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            saved_.push_back(zoPrinterSupport_levels[i]->load());
        }
        savedGlobal_ = globalPrinterLevel.load();
        sysLinkSupport_level = sysLevel;
    }
    ~CapturePrinter()
    {
        for (unsigned i = 0; i < saved_.size(); i++) {
            zoPrinterSupport_levels[i]->store(saved_[i]);
        }
        globalPrinterLevel = savedGlobal_;
    }
    CapturePrinter(const CapturePrinter &) = delete;
    CapturePrinter &operator=(const CapturePrinter &) = delete;

    const std::vector<CapturedTraceLine> &lines() const { return capture_.lines; }
    void clear() { capture_.clear(); }
    std::vector<std::string> texts() const { return capture_.texts(); }
    bool has(const std::string &text) const
    {
        for (const auto &l : capture_.lines) {
            if (l.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<uint32_t> saved_;
    uint32_t savedGlobal_;
    TraceCapture capture_;
};

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvxsys.XXXXXX").string();
        char *made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh file of the size opened read-write; sparse, so large files cost
// no disk.
inline int openSparseFile(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    return fd;
}

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Reads a child's stdout and stderr pipes to their ends (bounded by a
// 20-second silence) and closes them.
inline void readPipes(int outFd, int errFd, std::string &out, std::string &err)
{
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0 && poll(fds, 2, 20000) > 0) {
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            } else {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (const auto &f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }
}

// The process's resident memory in KiB (-1 when unknown). Under the
// address sanitizer the freed blocks waiting in its quarantine are let go
// first, so that only what is live counts.
inline long residentKiB()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        long kib = 0;
        if (sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) {
            return kib;
        }
    }
    return -1;
}

} // namespace systest
