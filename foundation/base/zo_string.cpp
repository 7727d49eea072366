/*
 * Wraps the C string functions under the program's own names and adds helpers that copy, format,
 * compare and parse. The simple wrappers pass straight through, so the preconditions of the C
 * functions apply. The helpers that can fail or cut text report it through the printer: the zo
 * ones under sysLinkSupport_level, the bv formatting and copying ones under globalPrinterLevel.
 * Strings returned by the duplicating functions are allocated with bvMalloc or bvCalloc and belong
 * to the caller.
 */
#include "foundation/base/zo_string.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

// The source comes first, the reverse of memmove. The two areas may overlap.
void zoBcopy(const void *src, void *dst, size_t n)
{
    memmove(dst, src, n);
}

// Only zero or nonzero has a meaning here; unlike memcmp, the sign gives no order.
int zoBcmp(const void *a, const void *b, size_t n)
{
    return bcmp(a, b, n);
}

void zoBzero(void *s, size_t n)
{
    memset(s, 0, n);
}

char *zoStrcat(char *dst, const char *src)
{
    return strcat(dst, src);
}

char *zoStrncat(char *dst, const char *src, size_t n)
{
    return strncat(dst, src, n);
}

char *bvStrncat(char *dst, const char *src, size_t n)
{
    return strncat(dst, src, n);
}

// Searching for 0 returns the terminator, not null. The const is cast away as in C, so the caller
// must know whether the string may be written.
char *zoStrchr(const char *s, int c)
{
    return const_cast<char *>(strchr(s, c));
}

char *zoStrrchr(const char *s, int c)
{
    return const_cast<char *>(strrchr(s, c));
}

char *zoIndex(const char *s, int c)
{
    return const_cast<char *>(strchr(s, c));
}

char *zoRindex(const char *s, int c)
{
    return const_cast<char *>(strrchr(s, c));
}

char *bvStrchr(const char *s, int c)
{
    // strchr converts c to char itself, so the cast gives the same result as zoStrchr.
    return const_cast<char *>(strchr(s, static_cast<char>(c)));
}

char *bvStrrchr(const char *s, int c)
{
    return const_cast<char *>(strrchr(s, static_cast<char>(c)));
}

int zoStrcmp(const char *a, const char *b)
{
    return strcmp(a, b);
}

int zoStrcasecmp(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

int zoStrncmp(const char *a, const char *b, size_t n)
{
    return strncmp(a, b, n);
}

int zoStrncasecmp(const char *a, const char *b, size_t n)
{
    return strncasecmp(a, b, n);
}

int bvStrncmp(const char *a, const char *b, size_t n)
{
    return strncmp(a, b, n);
}

char *zoStrcpy(char *dst, const char *src)
{
    return strcpy(dst, src);
}

// With n or more characters in src, dst gets no terminator; with fewer, the rest of the n bytes is
// filled with zeros. zoStrlcpy terminates whenever size is above 0.
char *zoStrncpy(char *dst, const char *src, size_t n)
{
    return strncpy(dst, src, n);
}

char *bvStrncpy(char *dst, const char *src, size_t n)
{
    return strncpy(dst, src, n);
}

size_t zoStrlen(const char *s)
{
    return strlen(s);
}

size_t bvStrlen(const char *s)
{
    return strlen(s);
}

char *zoStrstr(const char *haystack, const char *needle)
{
    return const_cast<char *>(strstr(haystack, needle));
}

char *bvStrstr(const char *haystack, const char *needle)
{
    return const_cast<char *>(strstr(haystack, needle));
}

size_t zoStrspn(const char *s, const char *accept)
{
    return strspn(s, accept);
}

size_t zoStrcspn(const char *s, const char *reject)
{
    return strcspn(s, reject);
}

// strtok keeps its place in hidden shared state, so two scans can't be interleaved. zoStrtok_r
// keeps it in the caller's save pointer.
char *zoStrtok(char *s, const char *delim)
{
    return strtok(s, delim);
}

char *zoStrtok_r(char *s, const char *delim, char **save)
{
    return strtok_r(s, delim, save);
}

// Text without a number gives 0, the same as "0". zoStrtol also hands back where parsing stopped.
int zoAtoi(const char *s)
{
    return atoi(s);
}

long zoAtol(const char *s)
{
    return atol(s);
}

double zoAtof(const char *s)
{
    return atof(s);
}

// c must be EOF or a value that fits unsigned char, so a plain char has to be cast first, as
// zoTolowerstr does.
int zoToupper(int c)
{
    return toupper(c);
}

int zoTolower(int c)
{
    return tolower(c);
}

// ---------------------------------------------------------------------------
// Copies and formatting

char *zoStrdup(const char *s)
{
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(bvMalloc(n));
    if (copy != nullptr) {
        memcpy(copy, s, n);
    }
    return copy;
}

char *bvStrdup(const char *s)
{
    return zoStrdup(s);
}

// Allocates n + 1 bytes even when s is shorter. No terminator is written here: the copy relies on
// the zeroed block. s itself needs none within its first n characters.
char *zoStrndup(const char *s, size_t n)
{
    if (n == SIZE_MAX) {
        // n + 1 would wrap to an empty block.
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "zoStrndup(%zu): length too large\n", n);
        return nullptr;
    }
    char *copy = static_cast<char *>(bvCalloc(n + 1, 1));
    if (copy != nullptr) {
        memcpy(copy, s, strnlen(s, n));
    }
    return copy;
}

namespace {

// What a buffer holds after a failed or cut formatting call, never read past
// its size (size 0: nothing was written).
int shownLength(const char *buf, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The precision of "%.*s" is an int, hence the limit of INT_MAX.
    return static_cast<int>(std::min<size_t>(strnlen(buf, size), INT_MAX));
}

// vsprintf knows no size, so the caller must supply a buffer large enough for the whole result.
int formatInto(ZoLevelWord &word, char *buf, const char *format, va_list args)
{
    errno = 0;
    int n = vsprintf(buf, format, args);
    if (n < 0) {
        // Saved at once, because later calls may change errno before it is printed.
        int err = errno;
        ZO_TRACE(word, ZO_PRINTER_ERROR, ": vsprintf(%s, %s, ...) failed [errno=%d, %s]\n", buf,
                 format, err, strerror(err));
    }
    return n;
}

void reportCut(ZoLevelWord &word, const char *dst, size_t size, size_t result, bool showDst)
{
    // result is the full length wanted, without the terminator, and callers come here only when it
    // is at least size. With size 8 and result 10, 7 characters fit and 10 - 8 + 1 = 3 are cut.
    size_t cut = result - size + 1;
    if (showDst) {
        ZO_TRACE(word, ZO_PRINTER_WARN, "dst string (\"%.*s\") truncated by %zu chars\n",
                 shownLength(dst, size), dst, cut);
    } else {
        ZO_TRACE(word, ZO_PRINTER_WARN, "dst string truncated by %zu chars\n", cut);
    }
}

} // namespace

int zoSprintf(char *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = formatInto(sysLinkSupport_level, buf, format, args);
    va_end(args);
    return n;
}

int bvSprintf(char *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = formatInto(globalPrinterLevel, buf, format, args);
    va_end(args);
    return n;
}

// Reports only a failed call. Cut text is not traced; the caller sees it from a return value of at
// least size.
int zoSnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    if (n < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": vsnprintf(%.*s, %zu, %s, ...) failed [errno=%d, %s]\n", shownLength(buf, size),
                 buf, size, format, err, strerror(err));
    }
    return n;
}

int bvSnprintf(char *buf, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, size, format, args);
    va_end(args);
    // The sign is tested first, since a negative n would turn into a huge size_t and look like a
    // cut.
    if (n >= 0 && static_cast<size_t>(n) >= size) {
        reportCut(globalPrinterLevel, buf, size, static_cast<size_t>(n), true);
    }
    return n;
}

size_t zoStrlcpy(char *dst, const char *src, size_t size)
{
    // strlcpy returns the length of src, whatever fitted, so a result of size or more means a cut.
    // src must be terminated, as it is measured to its end.
    size_t n = strlcpy(dst, src, size);
    if (n >= size) {
        reportCut(sysLinkSupport_level, dst, size, n, false);
    }
    return n;
}

// size is the whole buffer, not the space left. Adding "defgh" to "abc" with size 6 leaves
// "abcde", and strlcat returns 8, so 3 characters are reported as cut.
size_t zoStrlcat(char *dst, const char *src, size_t size)
{
    size_t n = strlcat(dst, src, size);
    if (n >= size) {
        reportCut(sysLinkSupport_level, dst, size, n, false);
    }
    return n;
}

size_t bvStrlcpy(char *dst, const char *src, size_t size)
{
    size_t n = strlcpy(dst, src, size);
    if (n >= size) {
        reportCut(globalPrinterLevel, dst, size, n, true);
    }
    return n;
}

size_t bvStrlcat(char *dst, const char *src, size_t size)
{
    size_t n = strlcat(dst, src, size);
    if (n >= size) {
        reportCut(globalPrinterLevel, dst, size, n, true);
    }
    return n;
}

// size is the longest text kept, without the terminator. The text is formatted into a scratch
// block of that size and then copied into one that just fits: size 5 with 1234567 gives "12345" in
// 6 bytes. A cut is not reported.
char *zoVarargStrdup(size_t size, const char *format, ...)
{
    if (size == SIZE_MAX) {
        // size + 1 would wrap to an empty block.
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoVarargStrdup(%zu, %s, ...): size too large\n", size, format);
        return nullptr;
    }
    char *block = static_cast<char *>(bvMalloc(size + 1));
    if (block == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    errno = 0;
    int n = vsnprintf(block, size + 1, format, args);
    va_end(args);
    char *copy = nullptr;
    if (n < 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 ": vsprintf(%zu, %s, ...) failed [errno=%d, %s]\n", size, format, err,
                 strerror(err));
    } else {
        copy = zoStrdup(block);
    }
    bvFree(block);
    return copy;
}

int zoTolowerstr(const char *src, char *dst, size_t dstSize)
{
    // Counts the terminator, so the loop below copies it too. When the buffer is too small, dst is
    // left untouched.
    size_t n = strlen(src) + 1;
    if (dstSize < n) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "dst buf not large enough\n");
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be.
        dst[i] = static_cast<char>(tolower(static_cast<unsigned char>(src[i])));
    }
    return 0;
}

// Writes the number right-aligned in the field, with commas, and returns a pointer to the blank
// just before its first character.
char *zoFormatDecimal(char *buf, size_t fieldLen, int value)
{
    // Grouping is done on the magnitude; a negative number gets its sign in
    // front of the first group.
    char digits[16];
    // Widened before the negation, because -INT_MIN doesn't fit an int.
    long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
    int nDigits = snprintf(digits, sizeof(digits), "%lld", magnitude);
    // For -1234567 this is 7 digits, 2 commas and a sign, 10 in all. The field then needs 12
    // bytes, for the terminator and the blank that the result points to.
    size_t grouped = nDigits + (nDigits - 1) / 3 + (value < 0 ? 1 : 0);
    if (fieldLen < grouped + 2) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR,
                 "zoFormatDecimal(%d): field of %zu bytes too small\n", value, fieldLen);
        return nullptr;
    }
    memset(buf, ' ', fieldLen);
    buf[fieldLen - 1] = '\0';
    char *pos = buf + fieldLen - 2;
    for (int i = nDigits - 1, inGroup = 0; i >= 0; i--) {
        // The comma waits until another digit follows, so 123 gets none in front.
        if (inGroup == 3) {
            *pos-- = ',';
            inGroup = 0;
        }
        *pos-- = digits[i];
        inGroup++;
    }
    if (value < 0) {
        *pos-- = '-';
    }
    return pos;
}

// Compares the addresses as text, group by group, so "1:db8" equals "0001:0db8". An empty group
// counts as zeros, and "::" is not expanded to the groups it stands for. Letters compare by
// character code, so 'A' and 'a' differ.
int zoIPv6Strcmp(const char *a, const char *b)
{
    while (*a != '\0' && *b != '\0') {
        size_t la = strcspn(a, ":");
        size_t lb = strcspn(b, ":");
        // Groups are right-aligned in a field of '0's: four characters, or as
        // wide as the longer group when one is longer than that.
        size_t width = std::max<size_t>({4, la, lb});
        for (size_t i = 0; i < width; i++) {
            // With a group of 1 character and width 4, i = 0 to 2 give '0' and i = 3 gives a[0].
            // The test comes first so the unsigned index can't wrap.
            char ca = i + la < width ? '0' : a[i + la - width];
            char cb = i + lb < width ? '0' : b[i + lb - width];
            if (ca != cb) {
                return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
            }
        }
        a += la;
        b += lb;
        if (*a == ':') {
            a++;
        }
        if (*b == ':') {
            b++;
        }
    }
    return 0;
}

// Counts the conversions that store a value before scanning: "%d %*s %% %s" counts 2. A format
// that stores nothing returns 0 without reading the text. Otherwise the result is that of vsscanf,
// which is EOF when the input ends before the first conversion.
int bvSscanf(const char *text, const char *format, ...)
{
    unsigned count = 0;
    for (const char *p = format; *p != '\0'; p++) {
        if (*p != '%') {
            continue;
        }
        if (p[1] == '%') {
            // Steps over the second '%', which would otherwise be taken for the start of a
            // conversion.
            p++;
        } else if (p[1] != '*') {
            count++;
        }
    }
    if (count > BV_SSCANF_MAX_ARGS) {
        BV_TRACE(ZO_PRINTER_ERROR, "numArgs to be scaned (%u) exceeds max allowed (%u)\n", count,
                 static_cast<unsigned>(BV_SSCANF_MAX_ARGS));
        return 0;
    }
    if (count == 0) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int n = vsscanf(text, format, args);
    va_end(args);
    return n;
}

// ---------------------------------------------------------------------------
// Numbers

int64_t zoAtoi64(const char *s)
{
    bool negative = *s == '-';
    if (negative) {
        s++;
    }
    // Unsigned, so overflow wraps modulo 2^64 instead of being undefined. Only digits are taken,
    // with no leading blanks or '+': " 5" gives 0.
    uint64_t value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
    // Negating as unsigned also works for the lowest value: 2^63 stays 2^63 and becomes INT64_MIN.
    return static_cast<int64_t>(negative ? 0 - value : value);
}

// A return of 0 means only that there was no leading '-'. Text without digits gives 0 in out, and
// a value that is too large wraps.
int zoAtou64(const char *s, uint64_t *out)
{
    *out = 0;
    if (*s == '-') {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": cannot process negative number %s\n",
                 s);
        return -1;
    }
    uint64_t value = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
    *out = value;
    return 0;
}

namespace {

// Must be called right after the failed conversion, while errno is still its own. The fixed -1
// lets callers return the result directly.
int reportStrto(const char *s, int base)
{
    int err = errno;
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": strtol(%s, ?, %d) [errno=%d, %s]\n", s,
             base, err, strerror(err));
    return -1;
}

} // namespace

int zoStrtoul(const char *s, char **end, int base, unsigned long *out)
{
    // strtoul leaves errno alone on success, so an old value would look like a failure. A value
    // out of range stores ULONG_MAX and returns -1. To learn whether any digits were read, compare
    // *end with s.
    errno = 0;
    *out = strtoul(s, end, base);
    return errno != 0 ? reportStrto(s, base) : 0;
}

int zoStrtol(const char *s, char **end, int base, long *out)
{
    errno = 0;
    *out = strtol(s, end, base);
    return errno != 0 ? reportStrto(s, base) : 0;
}

int zoStrtod(const char *s, char **end, double *out)
{
    // A result too large sets errno, and one too small may as well, so -1 can come with a stored
    // value of 0 or near it.
    errno = 0;
    *out = strtod(s, end);
    if (errno != 0) {
        int err = errno;
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, ": strtod(%s, ?) [errno=%d, %s]\n", s,
                 err, strerror(err));
        return -1;
    }
    return 0;
}

// Independent of the locale and valid for any int, so zoIsStrUint can pass a plain char that may
// be negative.
int zoIsDigit(int c)
{
    return c >= '0' && c <= '9';
}

int zoIsAlpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? 1 : 0;
}

// The empty string gives 1, since no character fails the test. A sign or a blank gives 0. The size
// of the number is not checked, so it may still be too large for an integer type.
int zoIsStrUint(const char *s)
{
    for (; *s != '\0'; s++) {
        if (!zoIsDigit(*s)) {
            return 0;
        }
    }
    return 1;
}
