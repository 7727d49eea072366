// The statistics tree at the debug console: the debug module "stats" with
// its entries val, report, path, cfg, list and timer, and the console
// command "stats", which shows values from a movable default path.
//
// Every handler has the console's handler form; the entries receive the
// words from the module name on (argv[0] "stats", argv[1] the entry), the
// command from its own word on (argv[0] "stats").
#pragma once

#include <cstdint>

#include "mechs/cmd_types.h"
#include "mechs/zo_stat.h"

#define STATISTICSUSERDATAPATTERN 0x20040408u

enum { ZO_STATS_PATH_SIZE = 1024 };

// The context of every entry and of the command; one per process.
struct ZoStatisticsUserData {
    uint32_t pattern; // STATISTICSUSERDATAPATTERN while it lives
    ZoStatistics *root;
    char defaultPath[ZO_STATS_PATH_SIZE]; // empty: the top node
};

// The parsed arguments of one command.
struct ZoStatsArgs {
    uint32_t setFlags;   // node flags to switch on
    uint32_t clearFlags; // node flags to switch off
    int depth;           // depth limit of the walk
    ZoStatNode *node;    // the start node; NULL until a word names one
};

// One entry of the debug module "stats".
struct ZoStatsDebugEntry {
    const char *name;
    const char *help;
    ZoCmdHandler setHandler; // NULL: the console's default handler
    ZoCmdHandler getHandler;
};

enum { ZO_STATS_DEBUG_ENTRIES = 6 };

extern const char zoStatsDebugModuleHelp[];
extern const ZoStatsDebugEntry zoStatsDebugEntries[ZO_STATS_DEBUG_ENTRIES];
extern const char zoStatsCmdHelp[];

// Makes the context for root and registers the module, its entries and the
// command with the debug console. -1 when the module is there already.
int zoStatisticsSetupDebugCommands(ZoStatistics *root);
// Undoes the set-up: the module, the command and the context go.
void zoStatisticsRemoveDebugCommands(void);
// The context, NULL before the set-up.
ZoStatisticsUserData *zoStatisticsGetUserData(void);

// Entry handlers (data: the context).
int zoStatisticsValSet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsValGet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsReportGet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsPathSet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsPathGet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsCfgSet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsCfgGet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsListGet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsTimerSet(void *data, int argc, char **argv, ZoDebugResponse *response);
int zoStatisticsTimerGet(void *data, int argc, char **argv, ZoDebugResponse *response);
// The console command "stats" (user: the context).
int zoStatisticsCmd(void *user, int argc, char **argv, ZoDebugResponse *response);

// Reads the words as walk arguments into args (which the caller fills with
// its defaults). 0, or -1 after answering why.
int zoStatsParseArgs(ZoStatisticsUserData *userdata, int count, char **words, ZoStatsArgs *args,
                     ZoDebugResponse *response);

// The pause after every value or list line, which paces a large subtree into
// the console connection (10 ms). Returns the previous pause.
uint32_t zoStatisticsSetLinePause(uint32_t usecs);
