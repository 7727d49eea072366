/*
 * Implements a string held in one fixed block, where a length byte is followed by the characters
 * and zero fill. The setters and the file reader clear the whole block before filling it, so the
 * text is NUL-terminated and no older characters remain behind it. The getters check the room in
 * the destination first and write nothing when it is too small. The hash and compare functions
 * look at the counted characters alone, which lets two separate blocks with the same text act as
 * the same key.
 */
#include "foundation/containers/zo_counted_string.h"

#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"

#define STR_TRACE(level, ...) ZO_TRACE(dsLinkSupport_level, level, __VA_ARGS__)

ZoString *zoStringConstruct(void)
{
    auto *str = static_cast<ZoString *>(bvCalloc(1, sizeof(ZoString)));
    if (str == nullptr) {
        STR_TRACE(ZO_PRINTER_ERROR, "zoCalloc failed\n");
    }
    return str;
}

void zoStringDestruct(ZoString *str)
{
    bvFree(str);
}

char *zoStringStr(ZoString *str)
{
    return str->chars;
}

uint8_t *zoStringMem(ZoString *str)
{
    return &str->numChars;
}

uint8_t zoStringLength(const ZoString *str)
{
    return str->numChars;
}

int zoStringSetViaStr(ZoString *str, const char *text)
{
    size_t n = std::strlen(text);
    // The count must fit the single length byte, so 255 passes and 256 is refused before the block
    // is touched.
    if (n > ZO_STRING_MAX_CHARS) {
        STR_TRACE(ZO_PRINTER_ERROR, "numChars(%u) >= 256!\n", static_cast<unsigned>(n));
        return -1;
    }
    // Clearing comes before copying, so text must not point into str itself.
    std::memset(str, 0, sizeof(*str));
    str->numChars = static_cast<uint8_t>(n);
    std::memcpy(str->chars, text, n);
    return 0;
}

int zoStringGetIntoStr(const ZoString *str, char *dst, uint32_t numChars)
{
    // numChars leaves out the NUL: a 3-character string passes with 3 but writes 4 bytes.
    if (numChars < str->numChars) {
        STR_TRACE(ZO_PRINTER_ERROR, "numChars(%u) < str->numChars(%u)!\n", numChars,
                  static_cast<unsigned>(str->numChars));
        return -1;
    }
    std::memcpy(dst, str->chars, str->numChars);
    dst[str->numChars] = '\0';
    return 0;
}

int zoStringSetViaMem(ZoString *str, const void *mem)
{
    const auto *m = static_cast<const uint8_t *>(mem);
    std::memset(str, 0, sizeof(*str));
    str->numChars = m[0];
    // Reads 1 + m[0] bytes from mem, which the caller must provide; a length byte can't exceed
    // what chars holds.
    std::memcpy(str->chars, m + 1, m[0]);
    return 0;
}

int zoStringGetIntoMem(const ZoString *str, void *dst, uint32_t numBytes)
{
    if (numBytes < 1u + str->numChars) {
        STR_TRACE(ZO_PRINTER_ERROR, "numBytes(%u) < 1 + str->numChars(%u)!\n", numBytes,
                  static_cast<unsigned>(str->numChars));
        return -1;
    }
    // The copy starts at the length byte and runs on into chars, which works because the two
    // fields are adjacent without padding.
    std::memcpy(dst, &str->numChars, 1u + str->numChars);
    return 0;
}

int zoStringFromFile(ZoString *str, int fd)
{
    uint8_t numChars = 0;
    ssize_t got = zoRead(fd, &numChars, 1);
    if (got != 1) {
        STR_TRACE(ZO_PRINTER_ERROR, "zoRead(numChars) failed\n");
        return static_cast<int>(got);
    }
    // A file that ends inside the characters is a failure, not a shorter
    // string: read until all of them are there.
    char chars[ZO_STRING_MAX_CHARS];
    size_t have = 0;
    while (have < numChars) {
        // A read may deliver fewer bytes than asked, for instance from a pipe, so each round asks
        // for the remainder only.
        ssize_t r = zoRead(fd, chars + have, numChars - have);
        if (r <= 0) {
            STR_TRACE(ZO_PRINTER_ERROR, "zoRead(chars) failed\n");
            return -1;
        }
        have += static_cast<size_t>(r);
    }
    // str is first written here, once everything has arrived, which keeps it unchanged on the
    // failures above.
    std::memset(str, 0, sizeof(*str));
    str->numChars = numChars;
    std::memcpy(str->chars, chars, numChars);
    return 1 + numChars;
}

void zoStringCopy(const ZoString *str, ZoString *dst)
{
    std::memcpy(dst, str, sizeof(ZoString));
}

uint32_t zoStringHashFunc(const void *key, uintptr_t)
{
    const auto *str = static_cast<const ZoString *>(key);
    uint32_t h = 0;
    for (unsigned i = 0; i < str->numChars; i++) {
        // Going through unsigned char keeps bytes above 127 from being sign-extended into the
        // upper bits.
        uint32_t c = static_cast<unsigned char>(str->chars[i]);
        // For "ab", h is 97 after the first character, then 3104 ^ 98 = 3138; both right shifts
        // still give 0.
        h = (h << 5) ^ c ^ (h >> 16) ^ (h >> 7);
    }
    return h;
}

int zoStringCompFunc(const void *key1, const void *key2, uintptr_t)
{
    const auto *a = static_cast<const ZoString *>(key1);
    const auto *b = static_cast<const ZoString *>(key2);
    // Lengths are compared first, so memcmp stays within both strings and a prefix never equals
    // the longer text.
    return a->numChars == b->numChars && std::memcmp(a->chars, b->chars, a->numChars) == 0 ? 1 : 0;
}
