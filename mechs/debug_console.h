// The debug console: the process's administrative command interpreter.
//
// Components register modules and, in them, variables (read with "get",
// changed with "set") and functions (run with "exec"). The console answers
// "?" to explore them, "include" to run a file of commands and "quit really"
// to stop the process in order. Its commands live in the command table
// "debugConsole", which the server hands to its console connections.
//
// The console registers the modules debug, memory and printer itself; other
// components add theirs at their start-up.
//
// No lock: registration happens at start-up on the main thread, and console
// lines are run one at a time on the I/O thread.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/containers/zo_ehash.h"
#include "mechs/cmd_table.h"

#define DEBUGCONSOLEPATTERN 0x20040119u
#define DEBUGMODULEPATTERN 0x19550119u
#define DEBUGENTRYPATTERN 0x20040118u

enum {
    // Bytes of an entry's key "module:name", its NUL included.
    ZO_DEBUG_KEY_SIZE = 64,
    ZO_DEBUG_RESPONSE_SIZE = 1024,
    // Bytes of includepath joined with a file name, its NUL included.
    ZO_DEBUG_INCLUDE_PATH_SIZE = 512,
    // Include files within include files; a file that includes itself stops here.
    ZO_DEBUG_INCLUDE_MAX_DEPTH = 16,
};

enum ZoDebugEntryKind : uint32_t {
    ZO_DEBUG_ENTRY_VARIABLE = 1,
    ZO_DEBUG_ENTRY_FUNCTION = 2,
};

struct ZoDebugEntry {
    uint32_t pattern;  // DEBUGENTRYPATTERN while the entry lives
    char *name;
    char *help;
    ZoChain link;  // in its module's entry chain; payload = the entry
    uint32_t kind;  // ZoDebugEntryKind
    void *data;     // the variable, or the function's user pointer
    ZoCmdHandler setHandler;  // variables; the default handler for functions
    ZoCmdHandler getHandler;  // get handler of a variable, exec handler of a function
};

struct ZoDebugModule {
    uint32_t pattern;  // DEBUGMODULEPATTERN while the module lives, 0 after
    char *name;
    char *help;
    ZoChain link;     // in the console's module chain; payload = the module
    ZoChain entries;  // head of the module's entries
};

struct ZoDebugConsole {
    uint32_t pattern;  // DEBUGCONSOLEPATTERN while the console lives
    ZoCmdTable *table;
    ZoChain modules;  // head of the modules
    ZoEhash *entries;  // every entry, by "module:name" cut to ZO_DEBUG_KEY_SIZE - 1 bytes
    ZoDebugResponse defaultResponse;  // traces each piece
    char defaultBuffer[ZO_DEBUG_RESPONSE_SIZE];
};

// Handlers get (data, argc, argv, response) with argv[0] the module name,
// argv[1] the entry name and argv[2..] the words typed after them.

// Registration: 0 or -1. The console is made on first use.
int zoDebugModuleAdd(const char *name, const char *help);
int zoDebugVarAdd(const char *module, const char *name, const char *help, int *variable);
// The variable holds a copy from the memory layer, or NULL.
int zoDebugStringVarAdd(const char *module, const char *name, const char *help, char **variable);
// A NULL handler becomes the default handler (no output, -1); NULL data is
// replaced by an internal word, so handlers never see NULL data.
int zoDebugVarAddCustom(const char *module, const char *name, const char *help, void *data,
                        ZoCmdHandler setHandler, ZoCmdHandler getHandler);
int zoDebugModuleCmdAdd(const char *module, const char *name, const char *help,
                        ZoCmdHandler handler, void *user);
int zoDebugVarDelete(const char *module, const char *name);
int zoDebugModuleCmdDelete(const char *module, const char *name);
int zoDebugModuleDelete(const char *name);
// Console commands beside set, get, exec ... in the console's table.
int zoDebugCmdAdd(const char *name, const char *help, ZoCmdHandler handler, void *user);
int zoDebugCmdDelete(const char *name);

// The handlers of integer and text variables, also for other components'
// custom handlers. Set takes the value from argv[2].
int zoDebugVarSetInteger(void *variable, int argc, char **argv, ZoDebugResponse *response);
int zoDebugVarGetInteger(void *variable, int argc, char **argv, ZoDebugResponse *response);
int zoDebugVarSetString(void *variable, int argc, char **argv, ZoDebugResponse *response);
int zoDebugVarGetString(void *variable, int argc, char **argv, ZoDebugResponse *response);

// 0 when the console exists or was made, -1 when memory runs out.
int zoDebugConsoleConstruct(void);
// "include" opens only regular files inside this directory (links and ".."
// resolved first). NULL or empty: the process's base directory; without
// one, no file.
void zoDebugConsoleSetIncludeRoot(const char *dir);

// The console's command table, making the console first when needed (NULL
// when it cannot be made).
ZoCmdTable *zoDebugConsoleGetCmdTable(void);
// Deletes every module and the console, its command table included. For
// tests: the server never calls it.
int zoDebugConsoleDestruct(void);

// These run lines on an existing console (-1 without one). A zero flag, or a
// NULL response, sends the output to the default response, which traces it.
// The line is split in place.
int zoDebugCmdProcessLine(char *line, int flag, ZoDebugResponse *response);
int zoDebugCmdProcessArgs(int argc, char **argv, ZoDebugResponse *response);
// Runs a copy of text with the default response.
int stuffDebugConsoleCmd(const char *text);

// The server's orderly shut-down (every module's exit, then the memory layer
// and the printer), run by "quit really" before the process exits with 0.
// The process sets it; without one the console only exits.
using ZoShutdownFunc = int (*)(void);
void zoDebugConsoleSetShutdownFunc(ZoShutdownFunc func);
