// Test helper: while a TraceCapture lives, the printer's back end records
// every trace line instead of writing it, so a test can check exact texts.
// One at a time per process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/printer.h"

// Owns its strings, so a line stays readable after the callback that delivered it.
struct CapturedTraceLine {
    ZoPrinterLevel level;
    std::string file;
    unsigned line;
    std::string text;
};

class TraceCapture {
public:
    TraceCapture()
    {
        // Set before startup, so a line printed while starting already finds its capture.
        current() = this;
        bvPrinterStartup(&funcs);
    }
    ~TraceCapture()
    {
        // Shut down first, while the pointer still leads to a live object, so a line printed by
        // the shutdown itself can be recorded.
        bvPrinterShutdown();
        current() = nullptr;
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const CapturedTraceLine &l : lines) {
            out.push_back(l.text);
        }
        return out;
    }
    // Looks within one line at a time; a piece spread over two lines is not found.
    bool contains(std::string_view piece) const
    {
        for (const CapturedTraceLine &l : lines) {
            if (l.text.find(piece) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear()
    {
        lines.clear();
    }

    std::vector<CapturedTraceLine> lines;

private:
    static TraceCapture *&current()
    {
        static TraceCapture *capture = nullptr;
        return capture;
    }
    // Static because the table takes plain function pointers, so it reaches the object through
    // current(). The text is taken by length, not up to a terminator.
    static int message(ZoPrinterLevel level, const char *file, unsigned line, const char *text,
                       unsigned length, void *)
    {
        if (current() != nullptr) {
            current()->lines.push_back({level, file, line, std::string(text, length)});
        }
        return 1;
    }
    static constexpr BvPrinterFuncs funcs = {nullptr, message, nullptr};
};
