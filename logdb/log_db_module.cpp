/*
 * Registers the log database as a module and gives it a set of variables on the debug console.
 * Startup prepares the shared map master first and then adds the console variables, whose handlers
 * read and change that master, the map limit, the writer's counters and the index validation flag.
 * Handlers return 0 on success and -1 when a value is refused, and they answer through the
 * response object. A state that is merely not set up yet is reported as text by the getters and
 * counts as success.
 */
#include "logdb/log_db_module.h"

#include <cstdlib>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "logdb/bv_log_db_append.h"
#include "logdb/bv_log_db_day_file.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/zo_log_db_query_set.h"
#include "mechs/cmd_types.h"
#include "mechs/debug_console.h"
#include "mechs/mechs_module.h"
#include "mechs/set/set_module.h"
#include "mechs/zo_thread_pace.h"

const char logDbLinkSupport_version[] = "";

namespace
{

// Adapts logDbStartup, which takes no arguments, to the start hook of the module record and drops
// the argument vector.
int logDbStart(char **)
{
    return logDbStartup();
}

const ZoModuleDependency logDbDependencies[] = {
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"set", setLinkSupport_init, setLinkSupport_exit},
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"algs", algsLinkSupport_init, algsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

// The 5 is the number of entries in the dependency table and must change with it, since the array
// is passed as a bare pointer.
ZoModule logDbModule = {"logDb", &logDbLinkSupport_level, logDbDependencies, 5, logDbStart,
                        logDbShutdown, 0};

// The console name is all lower case, unlike the name logDb in the module record. Variables are
// attached by this string, so it must be the one given to zoDebugModuleAdd.
const char moduleName[] = "logdb";

int getQueryLimit(void *, int, char **, ZoDebugResponse *response)
{
    ZoLogDbMmapMaster *m = zoLogDbMmapMaster();
    uint32_t maximum = 0, admitted = 0, waiting = 0;
    // The null test must come first, as the limiter is passed on in the second half. A limiter
    // that cannot be read is reported like a missing one, and the command still succeeds.
    if (m->queryLimiter == nullptr ||
        zoThreadPaceGetInfo(m->queryLimiter, &maximum, &admitted, &waiting) != 0) {
        zoDebugResponsePrintf(response, "logDbDayGetThreadLimit  max:none\n");
        return 0;
    }
    zoDebugResponsePrintf(response, "logDbDayGetThreadLimit  max:%u running:%u waiting:%u\n",
                          maximum, admitted, waiting);
    return 0;
}

int setQueryLimit(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = 0;
    // The argument count is tested first, so a call without a value is refused with the usage
    // text. Zero and negative numbers are refused too: after the cast below, -1 would become a
    // limit of 4294967295 threads.
    if (argc < 3 || zoDebugVarSetInteger(&value, argc, argv, response) != 0 || value <= 0) {
        zoDebugResponsePrintf(response, "querylimit takes a positive number\n");
        return -1;
    }
    ZoLogDbMmapMaster *m = zoLogDbMmapMaster();
    if (m->queryLimiter == nullptr) {
        zoDebugResponsePrintf(response, "no query limiter\n");
        return -1;
    }
    zoThreadPaceSetMaxThreads(m->queryLimiter, static_cast<uint32_t>(value));
    return 0;
}

int getQueryWait(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = static_cast<int>(zoLogDbMmapMaster()->querywait.load());
    return zoDebugVarGetInteger(&value, argc, argv, response);
}

// Zero is accepted here, unlike for the query limit. A negative value is refused, because the
// stored field is unsigned and -1 would turn into a wait of more than a hundred years.
int setQueryWait(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = 0;
    if (zoDebugVarSetInteger(&value, argc, argv, response) != 0 || value < 0) {
        return -1;
    }
    zoLogDbMmapMaster()->querywait = static_cast<uint32_t>(value);
    return 0;
}

int getMapInfo(void *, int, char **, ZoDebugResponse *response)
{
    // Called for its effect alone; the result is not needed, because the figures below come from
    // separate functions.
    zoLogDbMmapMaster(); // set up
    zoDebugResponsePrintf(response, "      mmapCount:%d, mmapTotal:%lld mmapLimit:%lld mapsize:%d\n",
                          bvLogDbMmapCount(), static_cast<long long>(bvLogDbMmapTotal()),
                          static_cast<long long>(bvLogDbMmapGetLimit()),
                          static_cast<int>(BV_LOG_DB_SEGMENT_SIZE));
    return 0;
}

int getMmapLimit(void *, int argc, char **argv, ZoDebugResponse *response)
{
    const uint64_t limit = bvLogDbMmapGetLimit();
    // The limit is 64 bits wide but the console variable is an int, so larger values are shown as
    // the int maximum. A limit of 3221225472, for example, reads as 2147483647.
    int value = limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit);
    return zoDebugVarGetInteger(&value, argc, argv, response);
}

// The value arrives as an int, so the console can set at most 2147483647 bytes. Zero is refused
// along with negative numbers.
int setMmapLimit(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = 0;
    if (zoDebugVarSetInteger(&value, argc, argv, response) != 0 || value <= 0) {
        return -1;
    }
    bvLogDbMmapSetLimit(static_cast<uint32_t>(value));
    return 0;
}

int getFdInfo(void *, int, char **, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, " logdbFDs count:%d highest:%d limit:%d\n",
                          static_cast<int>(zoLogDbDayOpenFileCount()),
                          static_cast<int>(zoLogDbDayOpenFileHighMark()), 0);
    return 0;
}

int getWriter(void *, int, char **, ZoDebugResponse *response)
{
    BvLogDbWriter *w = bvLogDbWriter();
    // The pointer is tested before its members. A writer without an open day counts as not
    // initialized, even when its own flag is set.
    if (w == nullptr || !w->initialised || w->day == nullptr) {
        zoDebugResponsePrintf(response, " logdb writer is not initialized\n");
        return 0;
    }
    zoDebugResponsePrintf(response,
                          " logdbDayWriter  lasttime:%d, flushCount:%d busyPages:%d\n"
                          "          errors:%d, segmentNumLogs:%d\n",
                          static_cast<int>(w->lastTimeReceived.load()),
                          static_cast<int>(flushCount.load()), 0,
                          static_cast<int>(w->errors.load()),
                          static_cast<int>(w->recordsInLogsFile));
    return 0;
}

int getValidation(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = __atomic_load_n(&logDbIndexValidationConfigured, __ATOMIC_RELAXED);
    return zoDebugVarGetInteger(&value, argc, argv, response);
}

int setValidation(void *, int argc, char **argv, ZoDebugResponse *response)
{
    int value = 0;
    if (zoDebugVarSetInteger(&value, argc, argv, response) != 0) {
        return -1;
    }
    // The environment must not overwrite what the console set.
    zoLogDbQueryReadEnvironment();
    // Any non-zero value is stored as 1, so -5 switches validation on. Relaxed order is enough for
    // a flag that stands alone, but it means that no other data may be published through it.
    __atomic_store_n(&logDbIndexValidationConfigured, value != 0 ? 1 : 0, __ATOMIC_RELAXED);
    return 0;
}

// Stands in as the setter of the variables that only report: mapinfo, fdinfo and writer.
int refuse(void *, int, char **, ZoDebugResponse *response)
{
    zoDebugResponsePrintf(response, "not settable\n");
    return -1;
}

} // namespace

int logDbLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&logDbModule, argv);
}

int logDbLinkSupport_exit(void)
{
    return zoModuleLinkExit(&logDbModule);
}

// The map master is set up before the commands exist, so a console user cannot reach a handler
// ahead of it. The result of adding the commands is not passed on: startup returns 0 even when the
// console refuses them.
int logDbStartup(void)
{
    zoLogDbInitMmapMaster();
    zoLogDbAddDebugCommands();
    return 0;
}

int logDbShutdown(void)
{
    return 0;
}

// The console module has to exist before variables are added under its name, so a failure there
// ends the function with no variable added.
int zoLogDbAddDebugCommands(void)
{
    if (zoDebugModuleAdd(moduleName,
                         "A historical database used for security events and device status "
                         "events.\n") != 0) {
        return -1;
    }
    // The setter comes before the getter. Both have the same type, so a swapped pair would compile
    // and make reading a variable run its setter.
    const struct {
        const char *name;
        const char *help;
        ZoCmdHandler set;
        ZoCmdHandler get;
    } vars[] = {
        {"querylimit",
         "Max number of threads concurrently allowed to perform logdb query \n excess threads "
         "are queued and serviced in order or arrival\n",
         setQueryLimit, getQueryLimit},
        {"querywait", "max seconds to wait for a query to begin\n", setQueryWait, getQueryWait},
        {"mapinfo", "Amount of logdb files mapped as virtual memory\n", refuse, getMapInfo},
        {"mmaplimit", "Maximum amount of memory allowed in log caches\n", setMmapLimit,
         getMmapLimit},
        {"fdinfo", "Report the number of active file descriptors used for mapping logdb files\n",
         refuse, getFdInfo},
        {"writer", "The logdb writer is a buffer, here are its statistics\n", refuse, getWriter},
        {"indexvalidation",
         "Double check indexint with nin indexed query\nperrorm both types concurrently, cross "
         "check results\nUse this if you think database indexing has a bug\n",
         setValidation, getValidation},
    };
    int rc = 0;
    for (const auto &v : vars) {
        // The null argument leaves the handlers without a context pointer of their own, and each
        // of them ignores that parameter. A variable that fails to register does not stop the
        // loop: the rest are still added, and the function returns -1 at the end.
        if (zoDebugVarAddCustom(moduleName, v.name, v.help, nullptr, v.set, v.get) != 0) {
            rc = -1;
        }
    }
    return rc;
}
