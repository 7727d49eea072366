// Argument checks shared by the command-line tools. A malformed argument is
// refused outright (status 2 with the usage), never read as some number.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cliargs {

enum { STATUS_USAGE = 2 };

// An unsigned number written wholly in digits, at most max. Base 0 also takes
// hex with "0x". Signs, spaces, empty text and trailing characters are
// refused, which strtoul alone would let through.
inline bool parseUnsigned(const char *text, int base, unsigned long max, unsigned long *out)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9') {
        return false;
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

// "--help" or "-h" as the only argument.
inline bool asksForHelp(int argc, char **argv)
{
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

} // namespace cliargs
