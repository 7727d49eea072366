// String, formatting and number wrappers. All string handling of the system
// goes through these: most only give the library function the system's name;
// the rest add a trace report when formatting fails or a bounded copy is cut,
// number parsing with a success result, 64-bit parsing and a bounded scanner.
//
// The zo functions report under the sys module's level word, the bv functions
// under globalPrinterLevel: failures at error level, cut copies at warning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/base/bsd_string.h"

// Plain wrappers: the library function's result, no check, no report.
void zoBcopy(const void *src, void *dst, size_t n);
int zoBcmp(const void *a, const void *b, size_t n);
void zoBzero(void *s, size_t n);
char *zoStrcat(char *dst, const char *src);
char *zoStrncat(char *dst, const char *src, size_t n);
char *bvStrncat(char *dst, const char *src, size_t n);
char *zoStrchr(const char *s, int c);
char *zoStrrchr(const char *s, int c);
char *zoIndex(const char *s, int c);
char *zoRindex(const char *s, int c);
char *bvStrchr(const char *s, int c); // the character cut to a char
char *bvStrrchr(const char *s, int c);
int zoStrcmp(const char *a, const char *b);
int zoStrcasecmp(const char *a, const char *b);
int zoStrncmp(const char *a, const char *b, size_t n);
int zoStrncasecmp(const char *a, const char *b, size_t n);
int bvStrncmp(const char *a, const char *b, size_t n);
char *zoStrcpy(char *dst, const char *src);
char *zoStrncpy(char *dst, const char *src, size_t n);
char *bvStrncpy(char *dst, const char *src, size_t n);
size_t zoStrlen(const char *s);
size_t bvStrlen(const char *s);
char *zoStrstr(const char *haystack, const char *needle);
char *bvStrstr(const char *haystack, const char *needle);
size_t zoStrspn(const char *s, const char *accept);
size_t zoStrcspn(const char *s, const char *reject);
char *zoStrtok(char *s, const char *delim); // not thread-safe: use zoStrtok_r
char *zoStrtok_r(char *s, const char *delim, char **save);
int zoAtoi(const char *s);
long zoAtol(const char *s);
double zoAtof(const char *s);
int zoToupper(int c);
int zoTolower(int c);

// Copies in memory from bvMalloc; null when that fails. The caller frees
// them with bvFree.
char *zoStrdup(const char *s);
char *bvStrdup(const char *s);
// At most the first n characters, always terminated, in a zero-filled block
// of n + 1 bytes.
char *zoStrndup(const char *s, size_t n);

int zoSprintf(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bvSprintf(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A cut result is not reported.
int zoSnprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A cut result is reported at warning level.
int bvSnprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// strlcpy/strlcat that report a cut result at warning level.
size_t zoStrlcpy(char *dst, const char *src, size_t size);
size_t zoStrlcat(char *dst, const char *src, size_t size);
size_t bvStrlcpy(char *dst, const char *src, size_t size);
size_t bvStrlcat(char *dst, const char *src, size_t size);

// Formats keeping at most size characters and returns a zoStrdup copy.
char *zoVarargStrdup(size_t size, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Lower-cased copy including the terminator; -1 (nothing written) when dst
// cannot hold it.
int zoTolowerstr(const char *src, char *dst, size_t dstSize);
// Right-aligns value with thousands commas in a field of fieldLen bytes:
// last digit at fieldLen - 2, terminator at fieldLen - 1, spaces before.
// Returns the position just before the first character written; null (and
// nothing written) when the field cannot hold the number and one more
// character.
char *zoFormatDecimal(char *buf, size_t fieldLen, int value);
// Compares IPv6 texts group by group, each right-aligned with '0' (an empty
// group equals "0"), as text; stops at the end of the shorter text.
int zoIPv6Strcmp(const char *a, const char *b);
// sscanf that refuses (result 0) a format with more than nine conversions.
int bvSscanf(const char *text, const char *format, ...) __attribute__((format(scanf, 2, 3)));
enum { BV_SSCANF_MAX_ARGS = 9 };

// Numbers. zoAtoi64/zoAtou64 accumulate decimal digits in 64 bits with no
// overflow check.
int64_t zoAtoi64(const char *s);
int zoAtou64(const char *s, uint64_t *out);
int zoStrtoul(const char *s, char **end, int base, unsigned long *out);
int zoStrtol(const char *s, char **end, int base, long *out);
int zoStrtod(const char *s, char **end, double *out);
int zoIsDigit(int c);
int zoIsAlpha(int c);
int zoIsStrUint(const char *s);
