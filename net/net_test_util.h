// Test support for the net library: captures trace lines so that tests can
// check the texts a failure path writes. Used by the *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/printer.h"

namespace kvxtest {

inline std::vector<std::string> &capturedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline int captureLine(ZoPrinterLevel, const char *, unsigned, const char *text, unsigned, void *)
{
    capturedLines().push_back(text);
    return 1;
}

inline const BvPrinterFuncs captureFuncs = {nullptr, captureLine, nullptr};

// Installs the capturing back end for the lifetime of the object and opens
// the base library's level word to everything.
class TraceCapture {
public:
    TraceCapture()
    {
        capturedLines().clear();
        savedLevel_ = globalPrinterLevel.load();
        globalPrinterLevel = 14;
        bvPrinterStartup(&captureFuncs);
    }
    ~TraceCapture()
    {
        bvPrinterShutdown();
        globalPrinterLevel = savedLevel_;
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    const std::vector<std::string> &lines() const { return capturedLines(); }
    void clear() { capturedLines().clear(); }
    // How many captured lines contain the text.
    int count(const std::string &text) const
    {
        int n = 0;
        for (const auto &l : capturedLines()) {
            if (l.find(text) != std::string::npos) {
                n++;
            }
        }
        return n;
    }
    bool has(const std::string &text) const { return count(text) > 0; }

private:
    uint32_t savedLevel_ = 0;
};

} // namespace kvxtest
