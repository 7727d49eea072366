/*
 * Turns text settings, read from a configuration file or typed at the debug console, into trace
 * levels and error printer properties, and prints the current ones back. Both sources end in the
 * same two parsers, zoPrinterParseVars for levels and zoPrinterParseProperties for properties. The
 * file side acts on the global errPrinter, while the console side acts on the printer passed as
 * user. The level listing reads the parallel zoPrinterSupport name and level tables.
 */
#include "foundation/sys/printer_settings.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/cfg_file.h"
#include "foundation/sys/error_log.h"
#include "foundation/sys/process_frame.h"

namespace {

// KEY_SIZE covers the name, the suffix and the terminator. ".printProperties" takes 16 characters,
// so a name of up to 111 fits whole (111 + 16 + 1 = 128); snprintf cuts a longer key.
enum { KEY_SIZE = 128, LEVELS_SIZE = 128, PROPERTIES_SIZE = 512 };

// Reads and applies "<name>.printLevel"; false when the key is not there (a
// value that is there but does not parse counts as found).
bool applyLevels(const char *path, const char *name)
{
    char key[KEY_SIZE];
    char value[LEVELS_SIZE];
    snprintf(key, sizeof(key), "%s.printLevel", name);
    if (getCfgFileVal(path, key, value, sizeof(value)) != 0) {
        return false;
    }
    zoPrinterParseVars(value);
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "Printer levels: %s %s\n", key, value);
    return true;
}

// The parser's result is dropped, so a value that is present but does not parse still returns true
// and keeps the caller from trying the default key.
bool applyProperties(const char *path, const char *name)
{
    char key[KEY_SIZE];
    char value[PROPERTIES_SIZE];
    snprintf(key, sizeof(key), "%s.printProperties", name);
    if (getCfgFileVal(path, key, value, sizeof(value)) != 0) {
        return false;
    }
    zoPrinterParseProperties(&errPrinter, value);
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "Printer properties:  %s %s\n", key,
             value);
    return true;
}

// Words for the nonzero results of zoPrinterParseProperties, used in the console's failure
// message.
const char *reasonWord(int result)
{
    switch (result) {
    case 1:
        return "no file";
    case 2:
        return "no variable";
    case 3:
        return "invalid key word";
    case 4:
        return "invalid value";
    case 5:
        return "parse error";
    default:
        return "-undefined-";
    }
}

} // namespace

// A failed lookup returns 0, so 0 does not prove that levels were applied; otherwise the result is
// the parser's own.
int zoPrinterParseFileVars(const char *path)
{
    char value[LEVELS_SIZE];
    if (getCfgFileVal(path, "BV_PRINTER_LEVEL", value, sizeof(value)) != 0) {
        return 0;
    }
    return zoPrinterParseVars(value);
}

// Levels and properties fall back separately: a file with "a.printLevel" and
// "default.printProperties" has both applied for the name "a".
int zoPrinterParseCfg(const char *path, const char *name)
{
    if (path == nullptr) {
        return -1;
    }
    if (name == nullptr) {
        name = globalProcessName;
    }
    if (!applyLevels(path, name)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
                 "No specific '%s' printer levels, looking for default printLevel\n", name);
        // The result is ignored: with no default key either, the levels stay as they were and the
        // call still returns 0.
        applyLevels(path, "default");
    }
    if (!applyProperties(path, name)) {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG,
                 "No specific '%s' printeProperties, Looking for default printProperties\n",
                 name);
        applyProperties(path, "default");
    }
    return 0;
}

int zoPrinterParseLevelsCmd(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // The levels string is argv[2], so exactly three arguments are needed; the first two are not
    // read.
    if (argc != 3) {
        zoDebugResponsePrintf(response, "Missing levels argument\n");
        return -1;
    }
    if (zoPrinterParseVars(argv[2]) != 0) {
        zoDebugResponsePrintf(response, "Failed to parse levels string '%s'\n", argv[2]);
        return -1;
    }
    return 0;
}

int zoPrinterDisplayLevelsCmd(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // Without names after the first two arguments, every module in the table is listed.
    if (argc <= 2) {
        for (unsigned i = 0; i < zoPrinterSupport_num; i++) {
            zoDebugResponsePrintf(
                response, " levels %s=%s\n", zoPrinterSupport_names[i],
                zoPrinterLevelConsoleName(zoPrinterSupport_levels[i]->load(std::memory_order_relaxed)));
        }
        return 0;
    }
    for (int a = 2; a < argc; a++) {
        unsigned i = 0;
        // The bound is tested before strcmp, so the search ends at zoPrinterSupport_num without
        // reading past the table; that index then means not found.
        while (i < zoPrinterSupport_num && strcmp(zoPrinterSupport_names[i], argv[a]) != 0) {
            i++;
        }
        if (i == zoPrinterSupport_num) {
            zoDebugResponsePrintf(response, "  no module '%s'\n", argv[a]);
            // An unknown name does not stop the command: the remaining names are still answered
            // and the result stays 0.
            continue;
        }
        const char *level =
            zoPrinterLevelConsoleName(zoPrinterSupport_levels[i]->load(std::memory_order_relaxed));
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, " level %s -->> %s\n", argv[a], level);
        zoDebugResponsePrintf(response, "  levels %s=%s\n", argv[a], level);
    }
    return 0;
}

int zoPrinterParsePropertiesCmd(void *user, int argc, char **argv, ZoDebugResponse *response)
{
    auto *printer = static_cast<ZoErrPrinter *>(user);
    ZoErrPrinter now;
    // The pattern is checked on a local copy, before the arguments are looked at; the parse below
    // then works on the printer itself. The cast is unchecked, so user must point to a
    // ZoErrPrinter.
    zoErrPrinterGet(printer, &now);
    if (now.pattern != ZO_ERR_PRINTER_PATTERN) {
        zoDebugResponsePrintf(response, "Invalid printer->pattern %d\n",
                              static_cast<int>(now.pattern));
        return -1;
    }
    if (argc != 3) {
        zoDebugResponsePrintf(response, "properties string expected\n");
        return -1;
    }
    int result = zoPrinterParseProperties(printer, argv[2]);
    if (result != 0) {
        zoDebugResponsePrintf(response, "Failed to parse printer properties, %s '%s'\n",
                              reasonWord(result), argv[2]);
    }
    return 0;
}

int zoPrinterDisplayPropertiesCmd(void *user, int, char **, ZoDebugResponse *response)
{
    ZoErrPrinter now;
    zoErrPrinterGet(static_cast<ZoErrPrinter *>(user), &now);
    if (now.pattern != ZO_ERR_PRINTER_PATTERN) {
        zoDebugResponsePrintf(response, "Invalid printer->pattern\n");
        return -1;
    }
    // Any destination other than stdout is shown as "file".
    zoDebugResponsePrintf(response, " properties where=%s,sync=%d,maxfilesise=%d,maxfilenum=%d\n",
                          now.where == ZO_ERR_PRINTER_WHERE_STDOUT ? "stdout" : "file", now.sync,
                          now.maxfilesize, now.maxfilenum);
    return 0;
}
