// Argument checks shared by the command-line tools. A malformed argument is
// refused outright (status 2 with the usage), never read as some number.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cliargs {

enum { STATUS_USAGE = 2 };

// An unsigned number written wholly in digits of the base (10 or 16), at
// most max. Signs, spaces, a "0x" inside, empty text and trailing characters
// are refused, which strtoul alone would let through.
inline bool parseUnsigned(const char *text, int base, unsigned long max, unsigned long *out)
{
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    for (const char *p = text; *p != '\0'; p++) {
        const bool digit = *p >= '0' && *p <= '9';
        const bool hexLetter = (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
        if (!digit && !(base == 16 && hexLetter)) {
            return false;
        }
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value > max) {
        return false;
    }
    *out = value;
    return true;
}

// Hex after "0x" or "0X", decimal otherwise: a leading zero does not make a
// number octal.
inline bool parseHexOrDecimal(const char *text, unsigned long max, unsigned long *out)
{
    if (text != nullptr && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return parseUnsigned(text + 2, 16, max, out);
    }
    return parseUnsigned(text, 10, max, out);
}

// "--help" or "-h" as the only argument.
inline bool asksForHelp(int argc, char **argv)
{
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

} // namespace cliargs
