/*
 * Writes trace lines one at a time to an installed back end, or to stderr when none is installed,
 * and sets the module levels that decide which lines are written at all. bvPrintHeader takes a
 * lock and stores the level, file and line in the shared PrinterState; bvPrintMsg or
 * bvPrintMsgAndCore then formats into a buffer there, delivers the text and releases the lock. The
 * two calls must therefore come in pairs on one thread. The setting parser changes the level
 * words, which callers test before asking for the header.
 */
#include "foundation/base/printer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "foundation/base/base_mutex.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/zo_string.h"

namespace {

// The printer lock is made at the first start-up and kept for the life of
// the process: worker threads may still be tracing while the orderly
// shut-down stops the printer, and a lock they wait on must not go away.
// Everything below the lock is protected by it from bvPrintHeader to the end
// of the message call.
struct PrinterState {
    // Atomic because bvPrintHeader reads it before holding any lock; null means that no start-up
    // has yet published one.
    std::atomic<__Mutex *> mutex{nullptr};
    bool installed = false; // a back end is installed (else the console line)
    void *context = nullptr;
    int (*messageFunc)(ZoPrinterLevel, const char *, unsigned, const char *, unsigned,
                       void *) = nullptr;
    int (*shutdownFunc)(void *) = nullptr;
    ZoPrinterLevel level = 0;
    const char *file = "";
    unsigned line = 0;
    char msgBuf[BV_PRINTER_MSG_SIZE];
    unsigned msgLen = 0;
    char coreBuf[BV_PRINTER_MSG_SIZE];
    unsigned coreLen = 0;
};

PrinterState printer;

// Before the first start-up lines still go to the console, serialised by a
// static lock; the first start-up publishes the printer lock under it, so
// the two are never held for two lines at once.
pthread_mutex_t fallbackMutex = PTHREAD_MUTEX_INITIALIZER;
// Tells deliverAndUnlock which lock this thread took in bvPrintHeader. It is per thread, so
// another thread's line cannot change the answer.
thread_local bool holdsFallback = false;

constexpr const char *lineNames[19] = {
    "Fatality", "Notice",      "Error",     "Warning",  "Debug",    "Info",     "Spew",
    "Spew2",    "Spew3",       "Spew4",     "Spew5",    "Spew6",    "Spew7",    "Spew8",
    "Spew9",    "qrmFatality", "qrmNotice", "qrmError", "qrmWarning",
};

constexpr const char *settingWords[9] = {
    "fatal", "notice", "error", "warn", "debug", "info", "spew", "spew2", "spew3",
};

int cliMessage(ZoPrinterLevel level, const char *, unsigned, const char *text, unsigned, void *)
{
    char name[16];
    snprintf(name, sizeof(name), "%s", zoPrinterLevelLineName(level));
    fprintf(stderr, "[%s] %s", name, text);
    return 1;
}

// Formats into buf and applies the truncation rule; returns the length.
unsigned formatLine(char *buf, const char *format, va_list args)
{
    int n = vsnprintf(buf, BV_PRINTER_MSG_SIZE, format, args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // n is the length the full text would have had, so a text of exactly 8192 already lacks room
    // for its terminator.
    if (n >= BV_PRINTER_MSG_SIZE) {
        char marker[64];
        int m = snprintf(marker, sizeof(marker), " (TRUNCATED %u CHARS FROM MSG!)\n",
                         static_cast<unsigned>(n - BV_PRINTER_MSG_SIZE));
        // The marker replaces the last m characters, so the line still ends in a newline. With n =
        // 8200 it is 31 characters long and fills 8160 to 8190, leaving 8191 for the terminator.
        memcpy(buf + (BV_PRINTER_MSG_SIZE - 1) - m, marker, m);
        buf[BV_PRINTER_MSG_SIZE - 1] = '\0';
        return BV_PRINTER_MSG_SIZE - 1;
    }
    return static_cast<unsigned>(n);
}

void deliverAndUnlock(const char *text, unsigned length)
{
    // A back end installed without a message function makes func null, and the line is dropped;
    // the console takes over only when no back end is installed.
    auto func = printer.installed ? printer.messageFunc : cliMessage;
    if (func != nullptr &&
        func(printer.level, printer.file, printer.line, text, length, printer.context) == -1) {
        fprintf(stderr, "[ERROR] printerMessegeFunc() failed : %s\n",
                bvPrinterStatusToStr(BV_PRINTER_APPLICATION_ERROR));
    }
    if (holdsFallback) {
        holdsFallback = false;
        pthread_mutex_unlock(&fallbackMutex);
        return;
    }
    int status = __MutexUnlock(printer.mutex.load(std::memory_order_acquire));
    if (status != ___MUTEX_STATUS_NO_ERRORS) {
        fprintf(stderr, "[ERROR] __MutexUnlock(printerMutex) failed : %s\n",
                __MutexStatusToStr(status));
    }
}

// Takes the printer lock; false (reported) when that fails.
bool lockPrinter(__Mutex *mutex)
{
    int status = __MutexLock(mutex);
    if (status != ___MUTEX_STATUS_NO_ERRORS) {
        fprintf(stderr, "[ERROR] __MutexLock(printerMutex) failed : %s\n",
                __MutexStatusToStr(status));
        return false;
    }
    return true;
}

void unlockPrinter(__Mutex *mutex)
{
    int status = __MutexUnlock(mutex);
    if (status != ___MUTEX_STATUS_NO_ERRORS) {
        fprintf(stderr, "[ERROR] __MutexUnlock(printerMutex) failed : %s\n",
                __MutexStatusToStr(status));
    }
}

} // namespace

const BvPrinterFuncs cliPrinterFuncs = {nullptr, cliMessage, nullptr};

const char *bvPrinterStatusToStr(int status)
{
    static constexpr const char *names[] = {
        "BV_PRINTER_STATUS_NO_ERRORS",      "BV_PRINTER_MEM_ALLOC_FAILED",
        "BV_PRINTER_MUTEX_CONSTRUCT_FAILED", "BV_PRINTER_MUTEX_LOCK_FAILED",
        "BV_PRINTER_MUTEX_UNLOCK_FAILED",   "BV_PRINTER_MUTEX_DESTRUCT_FAILED",
        "BV_PRINTER_APPLICATION_ERROR",
    };
    if (status < 0 || status > BV_PRINTER_APPLICATION_ERROR) {
        return "-undefined-";
    }
    return names[status];
}

const char *zoPrinterLevelLineName(ZoPrinterLevel level)
{
    // Levels 14 and 15 both read Spew9; from 16 on the index is one less, so 16 gives qrmFatality
    // and 19 gives qrmWarning.
    if (level <= 14) {
        return lineNames[level];
    }
    if (level <= 19) {
        return lineNames[level - 1];
    }
    return "-undefined-";
}

const char *zoPrinterLevelConsoleName(ZoPrinterLevel level)
{
    return level <= ZO_PRINTER_SPEW3 ? settingWords[level] : "-undefined-";
}

// Matches whole words, case included; "none" is not among them and is handled by
// zoPrinterParseVars.
int zoPrinterLevelFromWord(const char *word)
{
    for (int i = 0; i < 9; i++) {
        if (strcmp(word, settingWords[i]) == 0) {
            return i;
        }
    }
    return -1;
}

int bvPrinterStartup(const BvPrinterFuncs *funcs)
{
    void *context = nullptr;
    // Runs before the lock is taken. On failure nothing has been changed, so the back end in use
    // stays.
    if (funcs->printerStartupFunc != nullptr && funcs->printerStartupFunc(&context) == -1) {
        fprintf(stderr, "printerStartupFunc() failed : %s\n",
                bvPrinterStatusToStr(BV_PRINTER_APPLICATION_ERROR));
        return BV_PRINTER_APPLICATION_ERROR;
    }
    __Mutex *mutex = printer.mutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        int status = __MutexConstruct(&mutex);
        if (status != ___MUTEX_STATUS_NO_ERRORS) {
            fprintf(stderr, "__MutexConstruct(&printerMutex) failed : %s\n",
                    __MutexStatusToStr(status));
            free(mutex);
            return BV_PRINTER_MUTEX_CONSTRUCT_FAILED;
        }
        pthread_mutex_lock(&fallbackMutex);
        printer.mutex.store(mutex, std::memory_order_release);
        pthread_mutex_unlock(&fallbackMutex);
    }
    if (!lockPrinter(mutex)) {
        return BV_PRINTER_MUTEX_LOCK_FAILED;
    }
    // The fields change under one hold of the lock, so no line is delivered with the function of
    // one back end and the context of another.
    printer.context = context;
    printer.messageFunc = funcs->printerMessegeFunc;
    printer.shutdownFunc = funcs->printerShutdownFunc;
    printer.installed = true;
    unlockPrinter(mutex);
    return BV_PRINTER_STATUS_NO_ERRORS;
}

// The back end is removed and later lines go to the console; the lock stays
// (see PrinterState), so the destruction failure of the lock cannot occur.
int bvPrinterShutdown(void)
{
    // Traced before the lock is taken, because bvPrintHeader takes the same lock; the line still
    // goes to the back end being removed.
    ZO_TRACE(globalPrinterLevel, ZO_PRINTER_INFO, "bvPrinter shutting down\n");
    __Mutex *mutex = printer.mutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        return BV_PRINTER_STATUS_NO_ERRORS;
    }
    if (!lockPrinter(mutex)) {
        return BV_PRINTER_MUTEX_LOCK_FAILED;
    }
    // When the shutdown function fails, the back end stays installed with its context, so lines
    // keep going to it and the shut-down can be tried again.
    if (printer.installed && printer.shutdownFunc != nullptr &&
        printer.shutdownFunc(printer.context) == -1) {
        unlockPrinter(mutex);
        fprintf(stderr, "printerShutdownFunc() failed : %s\n",
                bvPrinterStatusToStr(BV_PRINTER_APPLICATION_ERROR));
        return BV_PRINTER_APPLICATION_ERROR;
    }
    printer.installed = false;
    printer.messageFunc = nullptr;
    printer.shutdownFunc = nullptr;
    printer.context = nullptr;
    unlockPrinter(mutex);
    return BV_PRINTER_STATUS_NO_ERRORS;
}

// Returns 1 with the lock held, which the message call releases, or 0 with no lock held, when the
// message call must not follow.
int bvPrintHeader(ZoPrinterLevel level, const char *file, unsigned line)
{
    __Mutex *mutex = printer.mutex.load(std::memory_order_acquire);
    if (mutex == nullptr) {
        pthread_mutex_lock(&fallbackMutex);
        // Read again under the fallback lock, because a first start-up may have published the
        // printer lock since the first read; in that case the line uses the printer lock.
        mutex = printer.mutex.load(std::memory_order_acquire);
        if (mutex == nullptr) {
            holdsFallback = true;
        } else {
            pthread_mutex_unlock(&fallbackMutex);
        }
    }
    if (!holdsFallback && !lockPrinter(mutex)) {
        return 0;
    }
    const char *slash = file != nullptr ? strrchr(file, '/') : nullptr;
    printer.level = level;
    // Keeps the part after the last slash, foundation/base/printer.cpp becoming printer.cpp. Only
    // the pointer is stored, so the string must last until the message call; __FILE__ does.
    printer.file = slash != nullptr ? slash + 1 : (file != nullptr ? file : "");
    printer.line = line;
    return 1;
}

int bvPrintMsg(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printer.msgLen = formatLine(printer.msgBuf, format, args);
    va_end(args);
    deliverAndUnlock(printer.msgBuf, printer.msgLen);
    return 0;
}

void bvPrintMsgAndCore(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printer.coreLen = formatLine(printer.coreBuf, format, args);
    va_end(args);
    deliverAndUnlock(printer.coreBuf, printer.coreLen);
    // Reached after delivery and unlocking, so the back end has been handed the line before the
    // process ends.
    abort();
}

void _bvAssert(const char *expression, const char *file, int line)
{
    // The macro aborts even when the header fails, which keeps the promise not to return.
    ZO_TRACE_CORE("Assertion (%s) failed at %s:%d\n", expression, file, line);
}

int bvSSLErrorPrint(const char *text, size_t, void *)
{
    ZO_TRACE(globalPrinterLevel, ZO_PRINTER_ERROR, "OPEN SSL ERROR: %s\n", text);
    return 0;
}

int bvPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vfprintf(stdout, format, args);
    va_end(args);
    return n;
}

// Items are applied from left to right, and a bad one ends the loop with the earlier ones still in
// force. So "warn,sys=debug" sets the table to 3 and then sys to 4, while "sys=debug,warn" leaves
// sys at 3. An item without a module name does not touch globalPrinterLevel, which is not in the
// table.
int zoPrinterParseVars(const char *levels)
{
    if (levels == nullptr) {
        return 0;
    }
    // strtok_r and the split at the equals sign write into the string, which may belong to the
    // environment. The errors in the loop leave it by break, not by return, so that the copy is
    // freed.
    char *copy = zoStrdup(levels);
    if (copy == nullptr) {
        fprintf(stderr, "zoPrinterParseVars(): zoStrdup() failed\n");
        return -1;
    }
    int result = 0;
    char *save = nullptr;
    for (char *item = strtok_r(copy, ",", &save); item != nullptr;
         item = strtok_r(nullptr, ",", &save)) {
        const char *module = nullptr;
        const char *word = item;
        if (char *eq = strchr(item, '='); eq != nullptr) {
            *eq = '\0';
            module = item;
            word = eq + 1;
        }
        // The refusal below offers "none": it is the lowest level, at which
        // only the lines that end the process (level 0, never suppressed)
        // are still written.
        int level = strcmp(word, "none") == 0 ? static_cast<int>(ZO_PRINTER_FATAL)
                                                : zoPrinterLevelFromWord(word);
        if (level < 0) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ERROR: zoPrinterParseVars(): env var BV_PRINTER_LEVEL setting (%s) unknown!\n"
                     "  - valid settings include: none, fatal, error, warn, debug, info and spew\n",
                     word);
            result = -1;
            break;
        }
        if (module == nullptr) {
            for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
                zoPrinterSupport_levels[i]->store(level, std::memory_order_relaxed);
            }
            continue;
        }
        unsigned i = 0;
        while (i < zoPrinterSupport_num && strcmp(zoPrinterSupport_names[i], module) != 0) {
            i++;
        }
        if (i == zoPrinterSupport_num) {
            BV_TRACE(ZO_PRINTER_ERROR, "printer lib name \"%s\" not found\n", module);
            result = -1;
            break;
        }
        zoPrinterSupport_levels[i]->store(level, std::memory_order_relaxed);
    }
    bvFree(copy);
    return result;
}

int zoPrinterParseEnvVars(void)
{
    // An unset variable gives null, which leaves the levels as they are and counts as success.
    return zoPrinterParseVars(getenv("BV_PRINTER_LEVEL"));
}

// The level word is kept by address, so it must live as long as the table uses it; the name is
// copied.
int zoPrinterAddModule(const char *name, ZoLevelWord *levelWord)
{
    for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
        if (strcmp(zoPrinterSupport_names[i], name) == 0) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                     "Duplicate definition of printer '%s'\n", name);
            return -1;
        }
    }
    if (zoPrinterSupport_num >= zoPrinterSupport_max) {
        // Does not return, so the writes below stay within the arrays: with 37 built-in modules
        // and 42 slots, five more fit and a sixth ends the process.
        ZO_TRACE_CORE(
            "OOPS - Define EXTRA_PRINTERS in your application Makefile to a higher value\n");
    }
    char *copy = zoStrdup(name);
    if (copy == nullptr) {
        return -1;
    }
    zoPrinterSupport_names[zoPrinterSupport_num] = copy;
    zoPrinterSupport_levels[zoPrinterSupport_num] = levelWord;
    zoPrinterSupport_num++;
    return 0;
}
