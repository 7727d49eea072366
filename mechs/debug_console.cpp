/*
 * Keeps one process-wide debug console: a table of text commands, plus modules whose variables can
 * be read or set and whose functions can be run by name. A command line goes through the command
 * table to a handler such as setCommand, which looks up the entry under "module:name" and passes
 * the remaining words to that entry's own handler. An entry sits both in a hash used for lookup
 * and in its module's chain used for listing, so the two are filled and emptied together. The
 * adding functions build the console on first use, while the line and argument runners need it to
 * exist already. Include files feed their lines back into the same table, within a root directory
 * and a nesting limit.
 */
#include "mechs/debug_console.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "foundation/base/bsd_string.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/zo_string.h"
#include "foundation/sys/arc_profile.h"
#include "foundation/sys/error_log.h"
#include "foundation/sys/printer_settings.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/process_state.h"
#include "foundation/sys/zo_file.h"
#include "foundation/sys/zo_read_line.h"
#include "mechs/set/zo_set_mem.h"

namespace {

#define CONSOLE_TRACE(level, ...) ZO_TRACE(mechsLinkSupport_level, level, __VA_ARGS__)
#define CONSOLE_ERROR(...) CONSOLE_TRACE(ZO_PRINTER_ERROR, __VA_ARGS__)
// Has to be a macro, since __FILE__ and __LINE__ must expand where the check failed. The
// expression is passed as a string, not as code.
#define CONSOLE_VALIDATE_FAILED(expression)                                                        \
    CONSOLE_ERROR("Validate failed for expression (%s), at file %s, line %u\n", expression,       \
                  __FILE__, static_cast<unsigned>(__LINE__))

// Null until zoDebugConsoleConstruct succeeds and null again after zoDebugConsoleDestruct, so a
// null test is how the rest of the code asks whether a console exists.
ZoDebugConsole *debugConsole = nullptr;
// Atomic, so one thread can store the function while quitCommand loads it on another.
std::atomic<ZoShutdownFunc> shutdownFunc{nullptr};

// The console's own variables keep their values for the life of the process.
int debugTrace = 0;
int debugEchoInclude = 0;
// Owned heap memory or null: zoDebugVarSetString frees the old value with bvFree before storing a
// new one, so this must not be pointed at a literal or a static buffer.
char *debugIncludePath = nullptr;
// Stands in for the data of custom variables registered without any.
int noData = 0;
// Include files being run, one within the other.
int includeDepth = 0;

// Fills the place of a handler that was not given, so runEntry can call without a null test. It is
// also a marker: describeModule compares against it to leave out the set or get line. For example,
// "set memory info 1" ends here and yields -1 without a message.
int defaultHandler(void *, int, char **, ZoDebugResponse *)
{
    return -1;
}

// Flush function of the console's default response: output with no caller's response to go to ends
// up in the trace log at notice level.
int defaultFlush(ZoDebugResponse *response)
{
    CONSOLE_TRACE(ZO_PRINTER_NOTICE, "DefaultDebugResponse: %s", response->buffer);
    return 0;
}

// Formats "module:name" cut to the key size; the key's length.
int32_t makeKey(char (&key)[ZO_DEBUG_KEY_SIZE], const char *module, const char *name)
{
    // snprintf cuts at the key size and still terminates, so the length is taken from the cut text
    // and not from snprintf's return value. Names that differ only beyond the cut share one key,
    // and addEntry refuses the second of them as a duplicate.
    snprintf(key, sizeof(key), "%s:%s", module, name);
    return static_cast<int32_t>(strlen(key));
}

// Without a console the answer is null, the same as for an unknown name; looking up does not
// construct one.
ZoDebugEntry *findEntry(const char *module, const char *name)
{
    if (debugConsole == nullptr) {
        return nullptr;
    }
    char key[ZO_DEBUG_KEY_SIZE];
    int32_t length = makeKey(key, module, name);
    return static_cast<ZoDebugEntry *>(zoEhashLookup(debugConsole->entries, key, length));
}

// Walks the chain from the head back to the head and compares whole names, unlike entry keys,
// which may be cut.
ZoDebugModule *findModule(const char *name)
{
    if (debugConsole == nullptr) {
        return nullptr;
    }
    for (ZoChain *link = zoChainNext(&debugConsole->modules); link != &debugConsole->modules;
         link = zoChainNext(link)) {
        auto *module = static_cast<ZoDebugModule *>(zoChainPayload(link));
        if (module->pattern != DEBUGMODULEPATTERN) {
            ZO_TRACE_CORE("Module pattern is %d while it should be DEBUGMODULEPATTERN (%d)\n",
                          static_cast<int>(module->pattern),
                          static_cast<int>(DEBUGMODULEPATTERN));
        }
        if (strcmp(module->name, name) == 0) {
            return module;
        }
    }
    return nullptr;
}

// Shared by the variable and function registrations, which differ only in kind and handlers.
// Returns 0 with the entry in both the hash and the module's chain, or -1 with it in neither. The
// strings are copied, but data stays the caller's and must outlive the entry.
int addEntry(const char *moduleName, const char *name, const char *help, uint32_t kind,
             void *data, ZoCmdHandler setHandler, ZoCmdHandler getHandler)
{
    // Must come first: the lookups below use the console's hash and module chain, and constructing
    // also registers the console's own modules.
    if (zoDebugConsoleConstruct() != 0) {
        return -1;
    }
    if (moduleName == nullptr || name == nullptr) {
        CONSOLE_VALIDATE_FAILED("module != NULL && name != NULL");
        return -1;
    }
    char key[ZO_DEBUG_KEY_SIZE];
    int32_t keyLength = makeKey(key, moduleName, name);
    if (zoEhashLookup(debugConsole->entries, key, keyLength) != nullptr) {
        CONSOLE_ERROR("Cannot redefine debug symbol %s:%s already exists\n", moduleName, name);
        return -1;
    }
    // The module has to be added before its entries, because an entry hangs on its module's chain.
    ZoDebugModule *module = findModule(moduleName);
    if (module == nullptr) {
        CONSOLE_ERROR("Debug module %s does not exist, symbol%s\n", moduleName, name);
        return -1;
    }
    // Zeroed memory matters on the failure path: a string that was not copied is null there
    // instead of garbage.
    auto *entry = static_cast<ZoDebugEntry *>(bvCalloc(1, sizeof(ZoDebugEntry)));
    if (entry != nullptr) {
        entry->name = zoStrdup(name);
        entry->help = zoStrdup(help != nullptr ? help : "");
    }
    if (entry == nullptr || entry->name == nullptr || entry->help == nullptr) {
        CONSOLE_ERROR("Cannot allocate storage for debug entry\n");
    } else if (zoEhashInsert(debugConsole->entries, key, keyLength, entry) == nullptr) {
        CONSOLE_ERROR("Failed to insert debug entry into containers\n");
    } else {
        // The fields are filled only once the hash has accepted the entry, and the chain comes
        // last, so a failed insert has nothing to unlink.
        entry->pattern = DEBUGENTRYPATTERN;
        entry->kind = kind;
        entry->data = data;
        entry->setHandler = setHandler != nullptr ? setHandler : defaultHandler;
        entry->getHandler = getHandler != nullptr ? getHandler : defaultHandler;
        zoChainZero(&entry->link, entry);
        // The new link goes in at the chain's last link, so listings follow the order of
        // registration.
        zoChainInsert(zoChainPrev(&module->entries), &entry->link);
        return 0;
    }
    // Reached only on failure, when neither container holds the entry, so freeing it leaves no
    // dangling reference.
    if (entry != nullptr) {
        bvFree(entry->name);
        bvFree(entry->help);
        bvFree(entry);
    }
    return -1;
}

// A wrong pattern or chain here means freed or overwritten memory, never a
// console line.
void removeEntry(ZoDebugModule *module, ZoDebugEntry *entry)
{
    if (entry->pattern != DEBUGENTRYPATTERN) {
        ZO_TRACE_CORE("Entry pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(entry->pattern), static_cast<int>(DEBUGENTRYPATTERN));
    }
    // The key is rebuilt from the names, so this must happen before entry->name is freed and while
    // the module's name is still alive.
    char key[ZO_DEBUG_KEY_SIZE];
    int32_t keyLength = makeKey(key, module->name, entry->name);
    if (zoEhashDelete(debugConsole->entries, key, keyLength) != entry) {
        ZO_TRACE_CORE("altentry and entry are not same\n");
    }
    // Both containers must let go of the entry before its memory is released; the check that
    // follows expects the extracted link to stand alone.
    zoChainExtract(&entry->link);
    if (!zoChainEmpty(&entry->link)) {
        ZO_TRACE_CORE("Member chain is not empty and debugEntry is being destructed\n");
    }
    bvFree(entry->name);
    bvFree(entry->help);
    // Clears the mark so that a stale pointer to the entry no longer passes for a live one.
    entry->pattern = 0;
    bvFree(entry);
}

// The module owning the entry found under module:name, checked.
int deleteEntry(const char *moduleName, const char *name)
{
    if (moduleName == nullptr || name == nullptr) {
        return -1;
    }
    // The entry's kind is not looked at, which is why zoDebugVarDelete and zoDebugModuleCmdDelete
    // can share this function.
    ZoDebugEntry *entry = findEntry(moduleName, name);
    if (entry == nullptr) {
        return -1;
    }
    ZoDebugModule *module = findModule(moduleName);
    if (module == nullptr) {
        CONSOLE_ERROR("debug entry found, but not module\n");
        return -1;
    }
    removeEntry(module, entry);
    return 0;
}

// Takes the module's entries down first, because removeEntry needs the module's name to rebuild
// each hash key.
void removeModule(ZoDebugModule *module)
{
    if (module->pattern != DEBUGMODULEPATTERN) {
        ZO_TRACE_CORE("Module pattern not valid. It is %d while it should be %d\n",
                      static_cast<int>(module->pattern), static_cast<int>(DEBUGMODULEPATTERN));
    }
    while (!zoChainEmpty(&module->entries)) {
        auto *entry = static_cast<ZoDebugEntry *>(zoChainNextPayload(&module->entries));
        if (entry == nullptr || entry->pattern != DEBUGENTRYPATTERN) {
            ZO_TRACE_CORE("entry pattern is not equal to DEBUGENTRYPATTERN\n");
        }
        // Unlinks the entry from the chain, which is what lets the loop move on: the next pass
        // finds a new first entry, or an empty chain.
        removeEntry(module, entry);
    }
    zoChainExtract(&module->link);
    if (!zoChainEmpty(&module->link)) {
        ZO_TRACE_CORE("Member chain is not empty and debugModule is being destructed\n");
    }
    bvFree(module->name);
    bvFree(module->help);
    module->pattern = 0;
    bvFree(module);
}

// --- exploring ---------------------------------------------------------------

void listModules(ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "Module list:");
    for (ZoChain *link = zoChainNext(&debugConsole->modules); link != &debugConsole->modules;
         link = zoChainNext(link)) {
        auto *module = static_cast<ZoDebugModule *>(zoChainPayload(link));
        zoDebugResponsePrintf(response, "  %s", module->name);
    }
    zoDebugResponsePrintf(response, "\n");
}

// Prints lines that can be typed back as commands. A function gets an exec line; a variable gets a
// set or get line only if it was registered with such a handler, so a read-only variable shows
// just get.
void describeModule(const ZoDebugModule *module, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "%s %s\n", module->name, module->help);
    zoDebugResponsePrintf(response, "Module %s has these commands:\n", module->name);
    for (ZoChain *link = zoChainNext(&module->entries); link != &module->entries;
         link = zoChainNext(link)) {
        auto *entry = static_cast<const ZoDebugEntry *>(zoChainPayload(link));
        if (entry->kind == ZO_DEBUG_ENTRY_FUNCTION) {
            zoDebugResponsePrintf(response, "  exec %s %s <args>...\n", module->name, entry->name);
            continue;
        }
        if (entry->setHandler != defaultHandler) {
            zoDebugResponsePrintf(response, "  set  %s %s <value>...\n", module->name, entry->name);
        }
        if (entry->getHandler != defaultHandler) {
            zoDebugResponsePrintf(response, "  get  %s %s \n", module->name, entry->name);
        }
    }
}

// argv[0] is the command word, argv[1] a module name, argv[2] an entry name.
int explore(int argc, char **argv, ZoDebugResponse *response)
{
    // With no module named there is nothing to look up, so the list of modules is the answer. argc
    // is tested before argv[1] is touched.
    if (argc <= 1 || (argc == 2 && strcmp(argv[1], "?") == 0)) {
        listModules(response);
        return 0;
    }
    ZoDebugModule *module = findModule(argv[1]);
    // Unknown names are answered with what does exist and still return 0. Exploring therefore does
    // not count as a failed command and does not stop an include file.
    if (module == nullptr) {
        zoDebugResponsePrintf(response, "No such module '%s'\n", argv[1]);
        listModules(response);
        return 0;
    }
    if (argc == 2 || strcmp(argv[2], "*") == 0) {
        describeModule(module, response);
        return 0;
    }
    ZoDebugEntry *entry = findEntry(module->name, argv[2]);
    // A "?" in the entry position also lands here, unless an entry has that name, and so brings up
    // the module's description.
    if (entry == nullptr) {
        zoDebugResponsePrintf(response, "No such entry '%s:%s'\n", module->name, argv[2]);
        describeModule(module, response);
        return 0;
    }
    zoDebugResponsePrintf(response, " %s %s: %s\n/", module->name, entry->name, entry->help);
    return 0;
}

// --- console commands ----------------------------------------------------------

// Runs the set handler (or the get/exec handler) of the entry named by
// argv[1]:argv[2] with the words from the module name on, when the entry is
// of the wanted kind.
int runEntry(int argc, char **argv, uint32_t kind, bool setter, const char *refusal,
             ZoDebugResponse *response)
{
    // Needs at least three words, which setCommand, getCommand and execCommand check before
    // calling.
    ZoDebugEntry *entry = findEntry(argv[1], argv[2]);
    if (entry == nullptr) {
        zoDebugResponsePrintf(response, "Cannot find module:%s var:%s\n", argv[1], argv[2]);
        return -1;
    }
    if (entry->kind != kind) {
        // refusal is used as the format itself, so it must be a fixed text with exactly two %s,
        // for the module and the entry.
        zoDebugResponsePrintf(response, refusal, argv[1], argv[2]);
        return -1;
    }
    // A function's handler is stored in getHandler by zoDebugModuleCmdAdd, so exec passes setter
    // as false just as get does.
    ZoCmdHandler handler = setter ? entry->setHandler : entry->getHandler;
    // Drops the command word. "set debug trace 5" arrives with argc 4, and the handler gets argc 3
    // with "debug", "trace" and "5", so its value is argv[2].
    return handler(entry->data, argc - 1, argv + 1, response);
}

int setCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // A set without a value turns into a question: "set printer levels" has three words and shows
    // the help of that entry instead of changing it. The count is tested first, so argv[2] is read
    // only when it exists.
    if (argc < 4 || strcmp(argv[2], "?") == 0) {
        return explore(argc, argv, response);
    }
    return runEntry(argc, argv, ZO_DEBUG_ENTRY_VARIABLE, true, "Debug entry %s:%s is not setable\n",
                    response);
}

int getCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // Two words are too few to name a variable, so "get memory" describes the module; with three
    // words the variable is read.
    if (argc < 3 || strcmp(argv[2], "?") == 0) {
        return explore(argc, argv, response);
    }
    return runEntry(argc, argv, ZO_DEBUG_ENTRY_VARIABLE, false,
                    "Debug entry %s:%s is not get-able\n", response);
}

int execCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // Unlike set and get, a short exec line is an error and not a request for help.
    if (argc < 3) {
        zoDebugResponsePrintf(response, "Modulename and variable name required");
        return -1;
    }
    return runEntry(argc, argv, ZO_DEBUG_ENTRY_FUNCTION, false,
                    "Debug entry %s:%s is not a function\n", response);
}

int exploreCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    return explore(argc, argv, response);
}

// Only regular files: opening a FIFO, or reading a device, could stall the
// console's thread forever.
FILE *openRegular(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    FILE *stream = zoFopen(path, "r");
    // Asks the open file itself, because the name may have come to stand for something else
    // between stat and the open.
    if (stream != nullptr && (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))) {
        zoFclose(stream);
        stream = nullptr;
    }
    return stream;
}

// The directory include files must lie in; empty: the process's base
// directory.
char includeRoot[PATH_MAX];

// Include files are read by whoever reaches a console, and their lines are
// run as commands: only files that lie under the root directory once every
// link and ".." is resolved are opened. The resolved name lands in resolved.
bool insideIncludeRoot(const char *path, char *resolved)
{
    // Chosen on every call, so a root set later applies to the next include file.
    const char *root = includeRoot[0] != '\0' ? includeRoot : zoGetBaseDir();
    char rootReal[PATH_MAX];
    // realpath fails for names that do not exist, so a missing file is refused here already. A
    // relative path is resolved against the working directory, not against the root. resolved must
    // have room for PATH_MAX bytes.
    if (root == nullptr || root[0] == '\0' || realpath(root, rootReal) == nullptr ||
        realpath(path, resolved) == nullptr) {
        return false;
    }
    const size_t n = strlen(rootReal);
    if (strncmp(resolved, rootReal, n) != 0) {
        return false;
    }
    // A matching prefix is not enough: with root "/srv/cfg" (n is 8), "/srv/cfg2/a" matches all 8
    // characters, but resolved[8] is '2' and not '/'. When n is 1 the root is "/" itself, whose
    // slash is already part of the prefix.
    return n == 1 || resolved[n] == '/';
}

FILE *openContained(const char *path)
{
    char resolved[PATH_MAX];
    if (!insideIncludeRoot(path, resolved)) {
        return nullptr;
    }
    return openRegular(path);
}

// The include file by its name as given, else under debug includepath.
FILE *openInclude(const char *name)
{
    FILE *stream = openContained(name);
    if (stream == nullptr && debugIncludePath != nullptr) {
        char joined[ZO_DEBUG_INCLUDE_PATH_SIZE];
        // The prefix is joined as it stands: "conf/" and "a.txt" give "conf/a.txt", while "conf"
        // would give "confa.txt". snprintf returns the length the full name needs, which is how a
        // cut name is noticed below.
        int n = snprintf(joined, sizeof(joined), "%s%s", debugIncludePath, name);
        // A cut name would be another file.
        if (n >= 0 && static_cast<size_t>(n) < sizeof(joined)) {
            stream = openContained(joined);
        }
    }
    return stream;
}

// Runs the lines in order and stops at the first one that fails, so later lines can rely on
// earlier ones having worked. The caller keeps ownership of the stream and closes it.
int runIncludeFile(const char *name, FILE *stream, ZoDebugResponse *response)
{
    char *line = nullptr;
    size_t capacity = 0;
    int number = 0;
    int result = 0;
    ssize_t length;
    // The result is tested before reading, so no further line is consumed after a failure. Zero is
    // the normal end of the file, a negative length a read failure.
    while (result == 0 && (length = zoReadLine(stream, &line, &capacity)) > 0) {
        number++;
        if (debugEchoInclude != 0) {
            zoDebugResponsePrintf(response, "%s:%d %s", name, number, line);
        }
        // The split writes into the line it runs: keep the line as read.
        char *copy = zoStrdup(line);
        if (copy == nullptr) {
            result = -1;
            break;
        }
        // A line may itself be an include command, which leads back through includeCommand into
        // this function with its own buffer and line counter.
        result = zoCmdTableProcessLine(debugConsole->table, copy, response);
        bvFree(copy);
        if (result != 0) {
            // Not the line's text: configuration files hold secrets.
            zoDebugResponsePrintf(response, "FAILED include at %s:%d\n", name, number);
        }
    }
    // When a command failed, length still holds the positive count of the line last read, so this
    // catches read failures alone.
    if (length < 0) {
        result = -1;
    }
    // One buffer serves every read in the loop, so it is released once, after the last.
    bvFree(line);
    return result != 0 ? -1 : 0;
}

} // namespace

void zoDebugConsoleSetIncludeRoot(const char *dir)
{
    // Null becomes the empty string, which puts the process's base directory back in charge.
    strlcpy(includeRoot, dir != nullptr ? dir : "", sizeof(includeRoot));
}

namespace {

int includeCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    if (argc < 2) {
        zoDebugResponsePrintf(response, "Filename required\n");
        return -1;
    }
    const char *name = argv[1];
    // Stops a file that includes itself, directly or through others. The outermost file starts at
    // depth 0, so at most ZO_DEBUG_INCLUDE_MAX_DEPTH files are open at once.
    if (includeDepth >= ZO_DEBUG_INCLUDE_MAX_DEPTH) {
        zoDebugResponsePrintf(response, " Include files nested deeper than %d at '%s'\n",
                              ZO_DEBUG_INCLUDE_MAX_DEPTH, name);
        return -1;
    }
    FILE *stream = openInclude(name);
    if (stream == nullptr) {
        zoDebugResponsePrintf(response, " Cannot open include file '%s'\n", name);
        return -1;
    }
    // Raised only once the file is open and lowered right after it has run, whatever the result,
    // so a failed include does not use up a level for good.
    includeDepth++;
    int result = runIncludeFile(name, stream, response);
    includeDepth--;
    zoFclose(stream);
    return result;
}

int setOutputCommand(void *, int, char **, ZoDebugResponse *)
{
    CONSOLE_ERROR("FIXME: implement debugSetOutputCommand\n");
    return 0;
}

int quitCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    if (argc < 2) {
        zoDebugResponsePrintf(response, "Enter 'quit really' to really quit\n");
        return -1;
    }
    // The confirming word must match exactly; anything else is refused without a message.
    if (strcmp(argv[1], "really") != 0 && strcmp(argv[1], "dammit") != 0) {
        return -1;
    }
    zoDebugResponsePrintf(response, "EXiting process due to user request\n");
    // Loaded once into a local, so the function tested for null is the same one that is called
    // even if another is stored meanwhile.
    ZoShutdownFunc shutdown = shutdownFunc.load();
    if (shutdown != nullptr && shutdown() != 0) {
        CONSOLE_TRACE(ZO_PRINTER_WARN, "Shutdown failed, exiting anyway\n");
    }
    // Must not return, since no value follows it. The exit goes ahead even if the shutdown
    // function reported failure.
    zoExit(0);
}

// --- the console's own modules -------------------------------------------------

int debugHelpFunction(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // argv is "debug help [module [entry]]": explore from the word "help" on.
    return explore(argc - 1, argv + 1, response);
}

// mallinfo2 counts in size_t while the report prints %d. A use of 3221225472 bytes shows as
// 2147483647 instead of turning negative.
int clampToInt(size_t value)
{
    return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value);
}

int memoryInfoGet(void *, int, char **, ZoDebugResponse *response)
{
    struct mallinfo2 info = mallinfo2();
    zoDebugResponsePrintf(response, "total inuse space %d\n", clampToInt(info.uordblks));
    zoDebugResponsePrintf(response, "total non-inuse space %d\n", clampToInt(info.fordblks));
    zoDebugResponsePrintf(response, "total allocated %d\n", clampToInt(info.arena));
    return 0;
}

int memorySetGet(void *, int, char **, ZoDebugResponse *response)
{
    const ZoSetMemUsage &total = zoSetMemGetUsageTable()[ZOSET_MEM_TOTAL];
    zoDebugResponsePrintf(response, "set is using %d bytes\n", static_cast<int>(total.bytesInUse));
    zoDebugResponsePrintf(response, "watermark: set was using as much as %d bytes\n",
                          static_cast<int>(total.peakBytesInUse));
    zoSetMemPrintNotice();
    return 0;
}

int writeGcovFunction(void *, int, char **, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "Writing GCOV data %s\n", __bb_get_data_path());
    __bb_exit_func();
    return 0;
}

int unlinkGcovFunction(void *, int, char **, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "Unlinking GCOV data files %s\n", __bb_get_data_path());
    int result = __bb_unlink_data_files();
    if (result != 0) {
        zoDebugResponsePrintf(response, "FAILED to unlink GCOV data files %d\n", result);
    } else {
        zoDebugResponsePrintf(response, "OK, uinlinked data files\n");
    }
    // A failed unlink is told in the response only; the command itself still returns 0, so an
    // include file running it carries on.
    return 0;
}

struct ConsoleCommand {
    const char *name;
    const char *help;
    ZoCmdHandler handler;
};

// Top-level command words. zoDebugConsoleConstruct adds them with the console as user pointer,
// which none of these handlers uses.
const ConsoleCommand kCommands[] = {
    {"set",
     "        Change the value of an software module debug variable\n"
     "        Usage 'set <modulename> <varname> values ...'\n"
     "        use 'debug help <module> <varname>' to see what it is",
     setCommand},
    {"get",
     "Display the value of a software module debug variable        Usage; 'get <modulename> "
     "<varname>'\n",
     getCommand},
    {"exec",
     "Run a module specific report or action\n"
     "       Usage exec <modulename> <functioname>\n"
     "       'report' and 'check' are common function names",
     execCommand},
    {"include",
     "Include a file and interpret it as a command sequence\n"
     "       usage: include <filename>",
     includeCommand},
    {"setoutput",
     "setoutput causes the output to be duplicated to text file\n"
     "      usage: setoutput <filename>\n"
     "      the file should not already exist.",
     setOutputCommand},
    {"?",
     "Explore debug console modules\n"
     "A debug module is usually a software subsystem\n"
     "      The debug console associates a module with a collection\n"
     "      of variables and actons\n"
     "      '?' lists the available modules.\n"
     "      '? <modulename>' lists the module description\n"
     "      and the names of its variables and actions\n"
     "      '?  <modulename> <variablename>' gives specific\n"
     "       help for the variable or action.",
     exploreCommand},
    {"quit", "Calls zoExit() and kills the program", quitCommand},
};

// Registration failures are traced by the functions themselves.
void registerOwnModules()
{
    // A module comes before its entries throughout this function, because addEntry turns away an
    // entry whose module is unknown.
    zoDebugModuleAdd("debug",
                     "The debug console implements set and get commands for simple variables\n"
                     "        and a exec command to get subsystem (module) reports.\n"
                     "        Try 'exec debug help'.\n"
                     "        This interface may also have commands other than the \n"
                     "        debug commands.\n");
    // The handler drops one more word: "exec debug help memory info" reaches it as "debug",
    // "help", "memory", "info", and explore then sees "memory" as the module and "info" as the
    // entry.
    zoDebugModuleCmdAdd("debug", "help",
                        "Lists the modules usable with the get, set and exec commands.\n"
                        "          debug help <modulename> lists the variables and\n"
                        "          functions within the module.\n"
                        "          This is an alias for the '?' command",
                        debugHelpFunction, nullptr);
    zoDebugVarAdd("debug", "trace", "A test variable, does not do much.", &debugTrace);
    zoDebugVarAdd("debug", "echoinclude", "Echo each line while processing include files.",
                  &debugEchoInclude);
    zoDebugStringVarAdd("debug", "includepath", "Prefix this to include commands\n",
                        &debugIncludePath);

    zoDebugModuleAdd("memory", "Memory management sybsystem, malloc(), free()\n");
    // Null as set handler makes the variable read-only; each get computes its answer afresh, so
    // there is no data to point at.
    zoDebugVarAddCustom("memory", "info", "Prints the mallinfo() data.\n", nullptr, nullptr,
                        memoryInfoGet);
    zoDebugVarAddCustom("memory", "set", "Prints the memory used by set.\n", nullptr, nullptr,
                        memorySetGet);

    zoDebugModuleAdd("printer",
                     "Logging subsystem for software errors, warnings and traces\n"
                     "Modules within the 'printer' mechanism get their names from the source\n"
                     "directories\n");
    // The printer entries carry errPrinter as their data, which is what the parse and display
    // handlers receive as their first argument.
    zoDebugVarAddCustom(
        "printer", "properties",
        "Configure the estination, filesize and number of files\n"
        "the command may contain any or all of the parameters\n"
        "Enter the parameters as allonestring withoug blanks\n"
        "example: set printer properties where=stdout,sync=1,maxfilesize=300000,maxfilenum=8",
        &errPrinter, zoPrinterParsePropertiesCmd, zoPrinterDisplayPropertiesCmd);
    zoDebugVarAddCustom("printer", "levels",
                        "Set the per library/directory error/trace levels\n"
                        "This command can be used to set the levels of one or many libraries\n"
                        "The levels are error,warn,debug,info,spew,spew2\n",
                        &errPrinter, zoPrinterParseLevelsCmd, zoPrinterDisplayLevelsCmd);

    zoDebugModuleCmdAdd("debug", "writegcov", "write the code coverage statistics\n",
                        writeGcovFunction, nullptr);
    zoDebugModuleCmdAdd("debug", "unlinkgcov", "delete all the gcov data files\n",
                        unlinkGcovFunction, nullptr);
}

// For callers that must not create a console as a side effect. Absence is logged as an error and
// returned as null; a wrong pattern is only reported, and the pointer still comes back.
ZoDebugConsole *existingConsole()
{
    if (debugConsole == nullptr) {
        CONSOLE_VALIDATE_FAILED("debugConsole != NULL");
        return nullptr;
    }
    if (debugConsole->pattern != DEBUGCONSOLEPATTERN) {
        ZO_TRACE_CORE("Console pattern is %d while it should be DEBUGCONSOLEPATTERN(%d)\n",
                      static_cast<int>(debugConsole->pattern),
                      static_cast<int>(DEBUGCONSOLEPATTERN));
    }
    return debugConsole;
}

}  // namespace

// May be called any number of times: once a console exists it returns 0 at once. On failure
// everything built so far is released and debugConsole stays null, so a later call tries again.
int zoDebugConsoleConstruct(void)
{
    if (debugConsole != nullptr) {
        return 0;
    }
    auto *console = static_cast<ZoDebugConsole *>(bvCalloc(1, sizeof(ZoDebugConsole)));
    if (console != nullptr) {
        console->table = zoCmdTableConstruct("debugConsole");
        console->entries = zoEhashConstruct(0);
    }
    if (console == nullptr || console->table == nullptr || console->entries == nullptr) {
        CONSOLE_ERROR("Failed to allocate cmdTable in debugConsole\n");
        if (console != nullptr) {
            zoCmdTableDestruct(console->table);
            if (console->entries != nullptr) {
                zoEhashDestruct(console->entries, nullptr);
            }
            bvFree(console);
        }
        return -1;
    }
    console->pattern = DEBUGCONSOLEPATTERN;
    zoChainZero(&console->modules, nullptr);
    // The response points at a buffer inside the console itself, so it stays valid exactly as long
    // as the console does.
    console->defaultResponse = {defaultFlush, console, sizeof(console->defaultBuffer),
                                console->defaultBuffer};
    for (const ConsoleCommand &command : kCommands) {
        zoCmdTableAddCmd(console->table, command.name, command.help, command.handler, console);
    }
    // Has to be set before registerOwnModules: the adding functions called there begin with
    // zoDebugConsoleConstruct, and with the pointer still null they would build another console,
    // without end.
    debugConsole = console;
    registerOwnModules();
    // Success means that the console exists. A failed registration of one of its own entries does
    // not undo it.
    return 0;
}

// Builds the console if needed, so null means that construction failed.
ZoCmdTable *zoDebugConsoleGetCmdTable(void)
{
    return zoDebugConsoleConstruct() == 0 ? debugConsole->table : nullptr;
}

int zoDebugConsoleDestruct(void)
{
    if (debugConsole == nullptr) {
        return 0;
    }
    if (existingConsole() == nullptr) {
        return -1;
    }
    // Modules go while the hash is still alive, since removeEntry deletes each entry's key from
    // it.
    while (!zoChainEmpty(&debugConsole->modules)) {
        removeModule(static_cast<ZoDebugModule *>(zoChainNextPayload(&debugConsole->modules)));
    }
    if (debugConsole->entries->numEntries != 0) {
        ZO_TRACE_CORE("Chain should be empty\n");
    }
    // No release function is passed, because removeEntry has already freed the entries; the hash
    // should hold nothing by now.
    zoEhashDestruct(debugConsole->entries, nullptr);
    // The table's commands point at the console: they go with it.
    zoCmdTableDestruct(debugConsole->table);
    debugConsole->pattern = 0;
    bvFree(debugConsole);
    // Lets a later add start over with a fresh console. Modules and commands added by other code
    // are not restored; only the console's own are.
    debugConsole = nullptr;
    return 0;
}

int zoDebugModuleAdd(const char *name, const char *help)
{
    if (name == nullptr) {
        ZO_TRACE_CORE("Name is null\n");
    }
    if (help == nullptr) {
        ZO_TRACE_CORE("help-string is null\n");
    }
    if (zoDebugConsoleConstruct() != 0) {
        return -1;
    }
    // Checked after constructing, when the console's own modules are in place, so "debug",
    // "memory" and "printer" are already taken for other callers.
    if (findModule(name) != nullptr) {
        CONSOLE_ERROR("Debug module %s already exists\n", name);
        return -1;
    }
    auto *module = static_cast<ZoDebugModule *>(bvCalloc(1, sizeof(ZoDebugModule)));
    if (module != nullptr) {
        // Both texts are copied, so the caller may release its own once this returns.
        module->name = zoStrdup(name);
        module->help = zoStrdup(help);
    }
    if (module == nullptr || module->name == nullptr || module->help == nullptr) {
        CONSOLE_ERROR("Cannot allocate debug console module\n");
        if (module != nullptr) {
            bvFree(module->name);
            bvFree(module->help);
            bvFree(module);
        }
        return -1;
    }
    module->pattern = DEBUGMODULEPATTERN;
    // The module's entries chain is a head and carries no payload; its link carries the module,
    // which is what walking the console's chain hands back.
    zoChainZero(&module->entries, nullptr);
    zoChainZero(&module->link, module);
    zoChainInsert(zoChainPrev(&debugConsole->modules), &module->link);
    return 0;
}

// The entry keeps the pointer and the handlers read and write through it, so the variable must
// live until the entry is deleted.
int zoDebugVarAdd(const char *module, const char *name, const char *help, int *variable)
{
    return addEntry(module, name, help, ZO_DEBUG_ENTRY_VARIABLE, variable, zoDebugVarSetInteger,
                    zoDebugVarGetInteger);
}

// Setting frees the old string with bvFree, so *variable must be null or memory from zoStrdup, and
// the caller must not keep a copy of the pointer across a set.
int zoDebugStringVarAdd(const char *module, const char *name, const char *help, char **variable)
{
    return addEntry(module, name, help, ZO_DEBUG_ENTRY_VARIABLE, variable, zoDebugVarSetString,
                    zoDebugVarGetString);
}

int zoDebugVarAddCustom(const char *module, const char *name, const char *help, void *data,
                        ZoCmdHandler setHandler, ZoCmdHandler getHandler)
{
    // Null data is replaced by the address of noData, so custom handlers are not called with a
    // null first argument.
    return addEntry(module, name, help, ZO_DEBUG_ENTRY_VARIABLE,
                    data != nullptr ? data : &noData, setHandler, getHandler);
}

int zoDebugModuleCmdAdd(const char *module, const char *name, const char *help,
                        ZoCmdHandler handler, void *user)
{
    // The handler takes the getHandler place, where exec looks for it, and user is passed on
    // unchanged even when null.
    return addEntry(module, name, help, ZO_DEBUG_ENTRY_FUNCTION, user, nullptr, handler);
}

int zoDebugVarDelete(const char *module, const char *name)
{
    return deleteEntry(module, name);
}

int zoDebugModuleCmdDelete(const char *module, const char *name)
{
    return deleteEntry(module, name);
}

// Deletes the module together with all entries still in it. An unknown name, a null name or a
// missing console gives -1.
int zoDebugModuleDelete(const char *name)
{
    ZoDebugModule *module = name != nullptr ? findModule(name) : nullptr;
    if (module == nullptr) {
        return -1;
    }
    removeModule(module);
    return 0;
}

// Adds a top-level command word beside set and get, outside any module, and builds the console
// first if there is none.
int zoDebugCmdAdd(const char *name, const char *help, ZoCmdHandler handler, void *user)
{
    ZoCmdTable *table = zoDebugConsoleGetCmdTable();
    return table != nullptr ? zoCmdTableAddCmd(table, name, help, handler, user) : -1;
}

int zoDebugCmdDelete(const char *name)
{
    // Does not construct a console just to delete from it.
    return debugConsole != nullptr ? zoCmdTableDeleteCmd(debugConsole->table, name) : -1;
}

namespace {

// A setter needs the value word, a getter the module and entry names.
bool canSet(const void *variable, int argc, ZoDebugResponse *response)
{
    if (variable == nullptr) {
        zoDebugResponsePrintf(response, "Cannot set through null pointer\n");
        return false;
    }
    // Counts the words from the module name on: module, entry and value make three. Too few give a
    // refusal without a message.
    return argc >= 3;
}

bool canGet(const void *variable, int argc, ZoDebugResponse *response)
{
    if (variable == nullptr) {
        zoDebugResponsePrintf(response, "Cannot read through null pointer\n");
        return false;
    }
    return argc >= 2;
}

// Addresses are shown as eight hexadecimal digits: their low 32 bits.
unsigned shownAddress(const void *address)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address));
}

}  // namespace

// Accepts decimal text or lowercase hexadecimal after "0x". The variable is written only after the
// text has been accepted, so an invalid hexadecimal value leaves it as it was.
int zoDebugVarSetInteger(void *variable, int argc, char **argv, ZoDebugResponse *response)
{
    if (!canSet(variable, argc, response)) {
        return -1;
    }
    const char *text = argv[2];
    int value = 0;
    if (strncmp(text, "0x", 2) == 0) {
        // At most nine digits, in unsigned arithmetic: the ninth wraps.
        uint32_t hex = 0;
        // "0xff" goes 15, then 15 * 16 + 15 = 255. "0x123456789" has nine digits and loses the
        // first, leaving 0x23456789; digits after the ninth are not read. "0x" alone gives 0, and
        // an uppercase digit is invalid.
        for (const char *p = text + 2; p < text + 11 && *p != '\0'; p++) {
            uint32_t digit;
            if (*p >= '0' && *p <= '9') {
                digit = static_cast<uint32_t>(*p - '0');
            } else if (*p >= 'a' && *p <= 'f') {
                digit = static_cast<uint32_t>(*p - 'a' + 10);
            } else {
                zoDebugResponsePrintf(response, "Invalid hexidecimal value %s\n", text);
                return -1;
            }
            hex = hex * 16 + digit;
        }
        // Keeps the bit pattern, so "0xffffffff" becomes -1.
        value = static_cast<int>(hex);
    } else {
        value = zoAtoi(text);
    }
    int *target = static_cast<int *>(variable);
    int old = *target;
    *target = value;
    zoDebugResponsePrintf(response, " %s:%s  %d -->> %d\n", argv[0], argv[1], old, value);
    return 0;
}

int zoDebugVarGetInteger(void *variable, int argc, char **argv, ZoDebugResponse *response)
{
    if (!canGet(variable, argc, response)) {
        return -1;
    }
    int value = *static_cast<int *>(variable);
    // Shows the same bits twice: a value of -1 prints as -1,0xffffffff.
    zoDebugResponsePrintf(response, " %s:%s  == %d,0x%x @ %08x\n", argv[0], argv[1], value,
                          static_cast<unsigned>(value), shownAddress(variable));
    return 0;
}

int zoDebugVarSetString(void *variable, int argc, char **argv, ZoDebugResponse *response)
{
    if (!canSet(variable, argc, response)) {
        return -1;
    }
    // Copied before the old string is touched, so running out of memory leaves the variable
    // unchanged. The copy is needed because the words belong to the caller's line.
    char *copy = zoStrdup(argv[2]);
    if (copy == nullptr) {
        return -1;
    }
    char **target = static_cast<char **>(variable);
    if (*target != nullptr) {
        // The old text is printed before it is freed, as the message still needs it.
        zoDebugResponsePrintf(response, " %s:%s  %s -->> %s\n", argv[0], argv[1], *target, copy);
        bvFree(*target);
    } else {
        zoDebugResponsePrintf(response, " %s:%s  null  -->> %s\n", argv[0], argv[1], copy);
    }
    *target = copy;
    return 0;
}

int zoDebugVarGetString(void *variable, int argc, char **argv, ZoDebugResponse *response)
{
    if (!canGet(variable, argc, response)) {
        return -1;
    }
    const char *value = *static_cast<char **>(variable);
    // A string that has not been set is shown as (-null-), which keeps it apart from an empty one,
    // shown as ''.
    if (value != nullptr) {
        zoDebugResponsePrintf(response, " %s:%s  == '%s' @ %08x\n", argv[0], argv[1], value,
                              shownAddress(variable));
    } else {
        zoDebugResponsePrintf(response, " %s:%s  == (-null-)  @ %08x\n", argv[0], argv[1],
                              shownAddress(variable));
    }
    return 0;
}

// The line is split in place, so it must be writable and its content is not to be relied on
// afterwards. There must already be a console; otherwise the result is -1.
int zoDebugCmdProcessLine(char *line, int flag, ZoDebugResponse *response)
{
    ZoDebugConsole *console = existingConsole();
    if (console == nullptr) {
        return -1;
    }
    // The caller's response is used only when flag is nonzero and a response is given. With flag 0
    // it is ignored, and the output goes to the default response and from there to the trace log.
    return zoCmdTableProcessLine(console->table, line,
                                 flag != 0 && response != nullptr ? response
                                                                  : &console->defaultResponse);
}

// Same as zoDebugCmdProcessLine for words already split, but without a flag: any non-null response
// is used.
int zoDebugCmdProcessArgs(int argc, char **argv, ZoDebugResponse *response)
{
    ZoDebugConsole *console = existingConsole();
    if (console == nullptr) {
        return -1;
    }
    return zoCmdTableProcessArgs(console->table, argc, argv,
                                 response != nullptr ? response : &console->defaultResponse);
}

int stuffDebugConsoleCmd(const char *text)
{
    if (text == nullptr) {
        return -1;
    }
    // The text is const while processing writes into the line, so a private copy is run and
    // released afterwards.
    char *copy = zoStrdup(text);
    if (copy == nullptr) {
        return -1;
    }
    int result = zoDebugCmdProcessLine(copy, 0, nullptr);
    bvFree(copy);
    return result;
}

void zoDebugConsoleSetShutdownFunc(ZoShutdownFunc func)
{
    // Storing null is allowed: quitCommand then exits without calling anything first.
    shutdownFunc.store(func);
}
