// Set-up shared by the fuzz targets: a printer that drops every line, and
// scratch files in a private directory that goes when the program ends.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/base/printer.h"

// Most inputs are refused, and their trace lines would only bury the
// fuzzer's own output.
inline void fuzzQuietPrinter()
{
    static const bool installed = [] {
        static const BvPrinterFuncs funcs = {
            nullptr,
            [](ZoPrinterLevel, const char *, unsigned, const char *, unsigned, void *) { return 1; },
            nullptr};
        bvPrinterStartup(&funcs);
        return true;
    }();
    (void)installed;
}

// The program's private directory, made at the first call and removed with
// everything in it at exit. Without it no input could be tried, so a failure
// to make it ends the program. (A plain array: a string could already be
// destroyed when the exit handler runs.)
inline const char *fuzzScratchDir()
{
    static char dir[] = "/tmp/kvx_fuzz.XXXXXX";
    static const bool made = [] {
        if (mkdtemp(dir) == nullptr) {
            perror("fuzz scratch directory");
            exit(1);
        }
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)made;
    return dir;
}

// Path of the scratch file name in the private directory.
inline std::string fuzzScratchPath(const char *name)
{
    return std::string(fuzzScratchDir()) + "/" + name;
}

// Replaces the file's contents with the input; false when it cannot.
inline bool fuzzWriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && written;
}
