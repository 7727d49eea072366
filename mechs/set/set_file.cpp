/*
 * Turns the text left in a descriptor, or in a file opened by path, into a set. The path functions
 * open the file and hand the descriptor to zoSetScopedRead, which measures the remaining bytes by
 * seeking, loads them into one temporary buffer and passes that to zoSetFromBuf. A failure comes
 * back as a null set, with the reason in the caller's buffer if one was given.
 */
#include "mechs/set/set_file.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"
#include "mechs/set/set_text_reader.h"

namespace {

void setError(char *errorText, const char *format, ...) __attribute__((format(printf, 2, 3)));

void setError(char *errorText, const char *format, ...)
{
    if (errorText == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut but still terminated, so a non-null buffer needs room for
    // ZOSET_ERROR_TEXT_LEN bytes.
    vsnprintf(errorText, ZOSET_ERROR_TEXT_LEN, format, ap);
    va_end(ap);
}

} // namespace

ZoSet *zoSetScopedRead(int fd, int flag, int scope1, int scope2, char *errorText)
{
    BV_TRACE_FUNCTION("set", "zoSetScopedRead");
    if (errorText != nullptr) {
        errorText[0] = '\0';
    }
    const int64_t offset = zoLseek(fd, 0, 1);
    if (offset < 0) {
        setError(errorText, "zoLseek(%d, 0, ZO_SEEK_CUR) failed", fd);
        return nullptr;
    }
    const int64_t end = zoLseek(fd, 0, 2);
    if (end < 0) {
        setError(errorText, "zoLseek(%d, 0, ZO_SEEK_END) failed", fd);
        return nullptr;
    }
    // Finding the end moved the position, so it goes back to the start of the unread part before
    // reading.
    if (zoLseek(fd, offset, 0) < 0) {
        setError(errorText, "zoLseek(%d, %lld, ZO_SEEK_SET) failed", fd,
                 static_cast<long long>(offset));
        return nullptr;
    }
    // Also covers an offset past the end, where the subtraction below would go negative and wrap
    // to a huge size_t.
    if (offset >= end) {
        ZoSet *empty = zoSetConstruct(nullptr, flag);
        if (empty == nullptr) {
            setError(errorText, "zoSetConstruct() failed");
        }
        return empty;
    }
    const size_t length = static_cast<size_t>(end - offset);
    auto *text = static_cast<char *>(bvMalloc(length + 1));
    if (text == nullptr) {
        setError(errorText, "zoMalloc(%zu) failed", length + 1);
        return nullptr;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the length is reached,
    // or stops at an error or early end.
    while (got < length) {
        const ssize_t n = zoRead(fd, text + got, length - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    // A file that shrank after it was measured fails here instead of being parsed cut short.
    if (got < length) {
        setError(errorText, "zoRead(%d, %x, %d) returned %d", fd,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(text)),
                 static_cast<int>(length), static_cast<int>(got));
        bvFree(text);
        return nullptr;
    }
    text[length] = '\0';
    ZoSet *set = zoSetFromBuf(text, flag, scope1, scope2, errorText);
    bvFree(text);
    return set;
}

ZoSet *zoSetRead(int fd, int flag, char *errorText)
{
    return zoSetScopedRead(fd, flag, 0, 0, errorText);
}

ZoSet *zoSetScopedFromFile(const char *path, int flag, int scope1, int scope2, char *errorText)
{
    BV_TRACE_FUNCTION("set", "zoSetScopedFromFile");
    if (errorText != nullptr) {
        errorText[0] = '\0';
    }
    if (path == nullptr) {
        setError(errorText, "zoOpen(%s, ZO_FD_RDONLY) failed", "(null)");
        return nullptr;
    }
    ZO_TRACE(setLinkSupport_level, ZO_PRINTER_INFO, "Open set file %s for read\n", path);
    const int fd = zoOpen(path, ZO_FD_RDONLY, 0);
    if (fd < 0) {
        setError(errorText, "zoOpen(%s, ZO_FD_RDONLY) failed", path);
        return nullptr;
    }
    ZoSet *set = zoSetScopedRead(fd, flag, scope1, scope2, errorText);
    // The read leaves the descriptor open, so it is closed here whether or not a set came back.
    zoClose(fd);
    return set;
}

ZoSet *zoSetFromFile(const char *path, int flag, char *errorText)
{
    return zoSetScopedFromFile(path, flag, 0, 0, errorText);
}
