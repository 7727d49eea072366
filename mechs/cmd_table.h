// Command tables: command words mapped to handlers, so that a line typed at a
// console runs one handler with the line's words as arguments. Every table
// answers the intrinsic commands "help", "echo" and "#".
//
// No lock: a table is used by one thread at a time (the thread that runs its
// consoles' lines).
#pragma once

#include <cstdint>

#include "foundation/containers/zo_chain.h"
#include "foundation/containers/zo_ehash.h"
#include "mechs/cmd_types.h"

#define CMDTABLEPATTERN 0x20040117u
#define CMDENTRYPATTERN 0x20040115u

// Limits of one command line.
enum { ZO_CMD_MAX_WORDS = 64, ZO_CMD_MAX_LINE = 2048 };

struct ZoCmdEntry {
    uint32_t pattern;  // CMDENTRYPATTERN while the entry lives
    char *name;
    char *help;
    void *user;
    ZoChain link;  // payload: the entry
    ZoCmdHandler handler;
};

struct ZoCmdTable {
    uint32_t pattern;  // CMDTABLEPATTERN while the table lives
    char *name;
    ZoEhash *entries;  // by command word, without its NUL
    ZoChain chain;     // entries in the order they were added
};

ZoCmdTable *zoCmdTableConstruct(const char *name);
void zoCmdTableDestruct(ZoCmdTable *table);
// -1 when the name exists already (the first entry stays) or memory fails.
int zoCmdTableAddCmd(ZoCmdTable *table, const char *name, const char *help, ZoCmdHandler handler,
                     void *user);
// -1 when the name is unknown.
int zoCmdTableDeleteCmd(ZoCmdTable *table, const char *name);
// Runs the command argv[0]: the handler's result, -1 for an unknown command,
// 0 for no words at all.
int zoCmdTableProcessArgs(ZoCmdTable *table, int argc, char **argv, ZoDebugResponse *response);
// Splits the line in place (separators become NULs) and runs it.
int zoCmdTableProcessLine(ZoCmdTable *table, char *line, ZoDebugResponse *response);

// Splits line in place at spaces, tabs and line feeds into at most maxWords
// words of the first ZO_CMD_MAX_LINE bytes. 0 with count words, or -1 for too
// many words or a longer line.
int zoStringChopWords(char *line, int maxWords, char **words, int *count);
