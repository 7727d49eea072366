#include "foundation/sys/cfg_file.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_read_line.h"

namespace {

// The three readers and two writers differ in how they open the file, how
// they match a name and where their reports go. Early is the reader of the
// start-up and of the printer's own settings: it reports under the base
// library's level word (on the console until a back end is installed) and
// keeps a missing key quiet.
enum class Flavour { Sys, Base, Early };

__attribute__((format(printf, 2, 3))) void report(Flavour flavour, const char *format, ...)
{
    char text[BV_PRINTER_MSG_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (flavour == Flavour::Sys) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "%s", text);
    } else {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", text);
    }
}

bool isSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

enum class Match { Prefix, Exact };

// Scans the lines for the name; 0 with the value copied, -1 after a report.
int findValue(FILE *file, Flavour flavour, Match match, const char *path, const char *name,
              char *value, size_t size)
{
    const size_t nameLength = strlen(name);
    char *line = nullptr;
    size_t capacity = 0;
    int result = -1;
    bool found = false; // or the search ended on a parse error
    while (!found && zoReadLine(file, &line, &capacity) > 0) {
        char *p = line;
        while (isSpace(*p)) {
            p++;
        }
        if (*p == '\0' || *p == '#') {
            continue;
        }
        const char *lineName = p;
        while (*p != '\0' && !isSpace(*p)) {
            p++;
        }
        const size_t lineNameLength = static_cast<size_t>(p - lineName);
        if (*p == '\0') {
            report(flavour, "Parse error: Expected property name\n");
            found = true;
            break;
        }
        const bool matches = match == Match::Prefix
                                 ? lineNameLength >= nameLength &&
                                       strncmp(lineName, name, nameLength) == 0
                                 : lineNameLength == nameLength &&
                                       strncmp(lineName, name, nameLength) == 0;
        if (!matches) {
            continue;
        }
        found = true;
        while (isSpace(*p)) {
            p++;
        }
        if (*p == '\0') {
            report(flavour, "Parse error: Expected value for key('%s') in cfg file\n", name);
            break;
        }
        char *lineValue = p;
        while (*p != '\0' && !isSpace(*p)) {
            p++;
        }
        if (*p == '\0') {
            report(flavour, "Parse error: Expected property val\n");
            break;
        }
        *p = '\0';
        const size_t valueLength = static_cast<size_t>(p - lineValue);
        if (valueLength >= size) {
            // Values here can be private keys and one-time passwords: name
            // the key, never print its value.
            report(flavour, "Parse error: property val('%s') larger then passed buf\n", name);
            break;
        }
        memcpy(value, lineValue, valueLength + 1);
        result = 0;
    }
    if (!found && flavour != Flavour::Early) {
        report(flavour, "\"%s\" is missing in %s!\n", name, path);
    }
    bvFree(line);
    return result;
}

int getValue(Flavour flavour, Match match, const char *path, const char *name, char *value,
             size_t size)
{
    FILE *file = flavour == Flavour::Sys ? zoFopen(path, "r") : fopen(path, "r");
    if (file == nullptr) {
        int err = errno;
        report(flavour, "%s(%s) failed [errno=%d, %s]\n",
               flavour == Flavour::Sys ? "zoFopen" : "fopen", path, err, strerror(err));
        return -1;
    }
    int result = findValue(file, flavour, match, path, name, value, size);
    fclose(file);
    return result;
}

bool isWord(const char *text)
{
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; text++) {
        if (isSpace(*text)) {
            return false;
        }
    }
    return true;
}

// The value can be a private key or a one-time password: the report names
// the line by its key only.
void reportWriteFailed(Flavour flavour, const char *name, int err)
{
    report(flavour, "pfrintf('%s\t\t...\n') failed [errno=%d, %s]\n", name, err, strerror(err));
}

int setValue(Flavour flavour, const char *path, const char *name, const char *value)
{
    // A name or value with white space in it would read back as something
    // else (or as further lines), so it is refused.
    if (!isWord(name) || !isWord(value)) {
        report(flavour, "Validate failed for expression (%s), at file %s, line %u\n",
               "name and value are single words", __FILE__, __LINE__);
        return -1;
    }
    FILE *file = flavour == Flavour::Sys ? zoFopen(path, "r+") : fopen(path, "r+");
    if (file == nullptr) {
        int err = errno;
        report(flavour, "%s(%s) failed [errno=%d, %s]\n",
               flavour == Flavour::Sys ? "zoFopen" : "fopen", path, err, strerror(err));
        return -1;
    }
    if (fseek(file, 0, SEEK_END) != 0) {
        int err = errno;
        report(flavour, "fseek(%p, 0, SEEK_END) failed [errno=%d, %s]\n",
               static_cast<void *>(file), err, strerror(err));
        fclose(file);
        return -1;
    }
    const int expected = static_cast<int>(strlen(name) + strlen(value) + 3);
    if (fprintf(file, "%s\t\t%s\n", name, value) < expected) {
        int err = errno;
        reportWriteFailed(flavour, name, err);
        fclose(file);
        return -1;
    }
    // The line may still sit in the stream's buffer: a failing close means
    // it never reached the file.
    if (fclose(file) != 0) {
        int err = errno;
        reportWriteFailed(flavour, name, err);
        return -1;
    }
    return 0;
}

} // namespace

int zoCfgFileGetVal(const char *path, const char *name, char *value, size_t size)
{
    return getValue(Flavour::Sys, Match::Prefix, path, name, value, size);
}

int bvCfgFileGetVal(const char *path, const char *name, char *value, size_t size)
{
    return getValue(Flavour::Base, Match::Prefix, path, name, value, size);
}

int getCfgFileVal(const char *path, const char *name, char *value, size_t size)
{
    return getValue(Flavour::Early, Match::Exact, path, name, value, size);
}

int zoCfgFileSetVal(const char *path, const char *name, const char *value)
{
    return setValue(Flavour::Sys, path, name, value);
}

int bvCfgFileSetVal(const char *path, const char *name, const char *value)
{
    return setValue(Flavour::Base, path, name, value);
}
