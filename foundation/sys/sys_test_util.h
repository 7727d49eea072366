// Helpers for the tests of this folder: a printer back end that records
// every line, and a fresh temporary directory per test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace systest {

struct Line {
    ZoPrinterLevel level;
    std::string text;
};

inline std::vector<Line> &capturedLines()
{
    static std::vector<Line> lines;
    return lines;
}

inline int captureMessage(ZoPrinterLevel level, const char *, unsigned, const char *text,
                          unsigned, void *)
{
    capturedLines().push_back({level, text});
    return 1;
}

// Installs the recording back end and puts every level word back afterwards.
class CapturePrinter {
public:
    explicit CapturePrinter(uint32_t sysLevel = ZO_PRINTER_WARN)
    {
        capturedLines().clear();
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            saved_.push_back(zoPrinterSupport_levels[i]->load());
        }
        savedGlobal_ = globalPrinterLevel.load();
        sysLinkSupport_level = sysLevel;
        static const BvPrinterFuncs funcs = {nullptr, captureMessage, nullptr};
        bvPrinterStartup(&funcs);
    }
    ~CapturePrinter()
    {
        bvPrinterShutdown();
        for (unsigned i = 0; i < saved_.size(); i++) {
            zoPrinterSupport_levels[i]->store(saved_[i]);
        }
        globalPrinterLevel = savedGlobal_;
    }
    CapturePrinter(const CapturePrinter &) = delete;
    CapturePrinter &operator=(const CapturePrinter &) = delete;

    const std::vector<Line> &lines() const { return capturedLines(); }
    void clear() { capturedLines().clear(); }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto &l : capturedLines()) {
            out.push_back(l.text);
        }
        return out;
    }
    bool has(const std::string &text) const
    {
        for (const auto &l : capturedLines()) {
            if (l.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<uint32_t> saved_;
    uint32_t savedGlobal_;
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

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace systest
