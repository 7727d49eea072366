// Counted string: a fixed 257-byte block holding a length byte, at most 255
// characters and a terminating NUL with zero fill. Its first 1 + length bytes
// (the memory form) are also its file form. It brings its own hash and
// compare functions so it can key a hash table.
//
// Traces under the ds module's level word. No lock.
#pragma once

#include <cstdint>

enum { ZO_STRING_MAX_CHARS = 255 };

struct ZoString {
    uint8_t numChars;
    char chars[ZO_STRING_MAX_CHARS + 1]; // NUL-terminated, zero-filled
};
static_assert(sizeof(ZoString) == 257);

ZoString *zoStringConstruct(void);
void zoStringDestruct(ZoString *str);
char *zoStringStr(ZoString *str);
uint8_t *zoStringMem(ZoString *str);
uint8_t zoStringLength(const ZoString *str);
// -1 (string unchanged) for a text longer than 255 characters.
int zoStringSetViaStr(ZoString *str, const char *text);
// dst has room for numChars characters and a NUL.
int zoStringGetIntoStr(const ZoString *str, char *dst, uint32_t numChars);
int zoStringSetViaMem(ZoString *str, const void *mem);
int zoStringGetIntoMem(const ZoString *str, void *dst, uint32_t numBytes);
// Reads one file form: 1 + length on success; the length byte's read result
// (0 at end of file, -1 on error) when it cannot be read; -1 when fewer
// characters follow than it announces (the string is then unchanged).
int zoStringFromFile(ZoString *str, int fd);
void zoStringCopy(const ZoString *str, ZoString *dst);
// Hash and compare of two ZoString keys, in the form ZoHash takes them
// (the user data is not used).
uint32_t zoStringHashFunc(const void *str, uintptr_t userData);
// 1 when equal, else 0.
int zoStringCompFunc(const void *str1, const void *str2, uintptr_t userData);
