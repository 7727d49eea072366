// The process's single trace channel.
//
// A trace line is written in two calls: bvPrintHeader takes the printer lock
// and records level, file and line; bvPrintMsg formats the text, hands it to
// the back end and releases the lock. The header checks no level: callers do,
// through ZO_TRACE, before anything else, so a suppressed line costs one
// comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/base/zo_types.h"

using ZoPrinterLevel = uint32_t;

enum : ZoPrinterLevel {
    ZO_PRINTER_FATAL = 0,
    ZO_PRINTER_NOTICE = 1,
    ZO_PRINTER_ERROR = 2,
    ZO_PRINTER_WARN = 3,
    ZO_PRINTER_DEBUG = 4,
    ZO_PRINTER_INFO = 5,
    ZO_PRINTER_SPEW = 6,
    ZO_PRINTER_SPEW2 = 7,
    ZO_PRINTER_SPEW3 = 8,
};

enum BvPrinterStatus {
    BV_PRINTER_STATUS_NO_ERRORS = 0,
    BV_PRINTER_MEM_ALLOC_FAILED = 1,
    BV_PRINTER_MUTEX_CONSTRUCT_FAILED = 2,
    BV_PRINTER_MUTEX_LOCK_FAILED = 3,
    BV_PRINTER_MUTEX_UNLOCK_FAILED = 4,
    BV_PRINTER_MUTEX_DESTRUCT_FAILED = 5,
    BV_PRINTER_APPLICATION_ERROR = 6,
};

// Back end. Any of the three may be null. The message function runs under
// the printer lock and must never trace.
struct BvPrinterFuncs {
    int (*printerStartupFunc)(void **context);
    int (*printerMessegeFunc)(ZoPrinterLevel level, const char *file, unsigned line,
                              const char *text, unsigned length, void *context);
    int (*printerShutdownFunc)(void *context);
};

// The console back end (stderr).
extern const BvPrinterFuncs cliPrinterFuncs;

// The base library's level word; not in the module table.
extern ZoLevelWord globalPrinterLevel;

enum { BV_PRINTER_MSG_SIZE = 8192 };

// Installs a back end. Before the first start-up and after a shut-down lines
// are written to stderr as the console back end writes them, so no line is
// lost. The printer lock is made at the first start-up and kept for the
// life of the process: threads still tracing during the shut-down wait on
// it safely.
int bvPrinterStartup(const BvPrinterFuncs *funcs);
int bvPrinterShutdown(void);
const char *bvPrinterStatusToStr(int status);

int bvPrintHeader(ZoPrinterLevel level, const char *file, unsigned line);
int bvPrintMsg(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void bvPrintMsgAndCore(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void _bvAssert(const char *expression, const char *file, int line);
int bvSSLErrorPrint(const char *text, size_t length, void *user);
int bvPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Name of a level in a trace line ("Warning", "Spew7", "qrmError" ...), and
// as the console shows it ("warn", ..., "-undefined-" above spew3).
const char *zoPrinterLevelLineName(ZoPrinterLevel level);
const char *zoPrinterLevelConsoleName(ZoPrinterLevel level);
// The setting word's level, or -1 for an unknown word.
int zoPrinterLevelFromWord(const char *word);

// Module table.
enum { ZO_PRINTER_MODULES_BUILTIN = 37, ZO_PRINTER_MODULES_MAX = 42 };
extern const char *zoPrinterSupport_names[ZO_PRINTER_MODULES_MAX];
extern ZoLevelWord *zoPrinterSupport_levels[ZO_PRINTER_MODULES_MAX];
extern unsigned zoPrinterSupport_num;
extern const unsigned zoPrinterSupport_max;

int zoPrinterParseVars(const char *levels);
int zoPrinterParseEnvVars(void);
int zoPrinterAddModule(const char *name, ZoLevelWord *levelWord);

// The trace call: level test first (level 0 always passes), then header and
// message. Use it for every trace line.
#define ZO_TRACE(word, level, ...)                                                         \
    do {                                                                                   \
        const ZoPrinterLevel zoTraceLevel_ = (level);                                      \
        if ((zoTraceLevel_ == 0 ||                                                         \
             (word).load(std::memory_order_relaxed) >= zoTraceLevel_) &&                   \
            bvPrintHeader(zoTraceLevel_, __FILE__, __LINE__) == 1) {                       \
            bvPrintMsg(__VA_ARGS__);                                                       \
        }                                                                                  \
    } while (0)

// Level-0 line that ends the process with a core image: broken internal
// invariants only, never outside input.
#define ZO_TRACE_CORE(...)                                                                 \
    do {                                                                                   \
        if (bvPrintHeader(0, __FILE__, __LINE__) == 1) {                                   \
            bvPrintMsgAndCore(__VA_ARGS__);                                                \
        }                                                                                  \
        abort();                                                                           \
    } while (0)

#define BV_TRACE(level, ...) ZO_TRACE(globalPrinterLevel, level, __VA_ARGS__)

#define bvAssert(expr) ((expr) ? (void)0 : _bvAssert(#expr, __FILE__, __LINE__))
