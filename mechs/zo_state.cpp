/*
 * Answers look-ups from two stores, each with its own refresh stamp: a two-entry table for the
 * machine and its partitions, and a list of registered applications with their processes. Machine
 * and partition getters go through refreshMachine, which has snoopSystem refill the table; the
 * process counts go through refreshProcesses, which has snoopProcess work on the list.
 * sysmonStartup has to create the table before the first machine or partition look-up, while
 * registrations work without it. zoStateConstruct and zoStateDestruct register and unregister a
 * whole array of applications on top of this. The disk space probe uses neither store.
 */
#include "mechs/zo_state.h"

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/foundation_modules.h"
#include "foundation/sys/module_link.h"
#include "mechs/host_snooper.h"
#include "mechs/mechs_module.h"

#define STATE_TRACE(level, ...) ZO_TRACE(sysmonLinkSupport_level, level, __VA_ARGS__)

const char sysmonLinkSupport_version[] = "";

namespace {

// Two entries indexed by state, 0 for the machine and 1 for partitions; null while the module is
// not started, which makes refreshMachine fail.
MacState *macStateTable = nullptr;
// Built by the first registration and destroyed with the last one, so null means that nothing is
// registered.
ZoList *registeredApps = nullptr;
// Counts on after an unregistration, so an old id does not come to mean a newer application.
int32_t nextAppId = 0;
// Time of the last successful refresh. Setting it to 0 makes the next read refresh, given a clock
// that reads more than 2.
ZoTime lastMachineRefresh = 0;
ZoTime lastProcessRefresh = 0;
ZoStateClock stateClock = zoTime;

// Due when the clock has moved on by more than 2 seconds, or gone back.
bool due(ZoTime last, ZoTime now)
{
    // With last = 100, a now of 102 gives 2 and is not due, and 103 gives 3 and is due. A now of
    // 90 gives -10, which is 4294967286 as unsigned, so one comparison also covers a clock that
    // went back.
    return static_cast<uint32_t>(now - last) > 2;
}

bool refreshMachine()
{
    if (macStateTable == nullptr) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                    "macStateTable != NULL", __FILE__, static_cast<unsigned>(__LINE__));
        return false;
    }
    const ZoTime now = stateClock();
    if (!due(lastMachineRefresh, now)) {
        return true;
    }
    // One call serves both entries, so a failure while reading partitions also fails machine
    // look-ups. The stamp stays as it was then, and the next look-up tries again.
    if (snoopSystem(macStateTable) != 0) {
        return false;
    }
    lastMachineRefresh = now;
    return true;
}

bool refreshProcesses()
{
    const ZoTime now = stateClock();
    if (!due(lastProcessRefresh, now)) {
        return true;
    }
    if (snoopProcess(registeredApps) != 0) {
        return false;
    }
    // Stamped after success only, so that a failed refresh is repeated by the next call instead of
    // being held back for 2 seconds.
    lastProcessRefresh = now;
    return true;
}

ZoSysRegisteredApplication *registrationById(int id)
{
    if (registeredApps == nullptr) {
        return nullptr;
    }
    for (ZoListNode *n = zoListFront(registeredApps); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        if (app->id == id) {
            return app;
        }
    }
    return nullptr;
}

ZoStateVariable *findVariable(ZoStateVariable *vars, int32_t count, int varId)
{
    for (int32_t i = 0; i < count; i++) {
        if (vars[i].id == varId) {
            return &vars[i];
        }
    }
    return nullptr;
}

// A registration that has had no refresh yet has no process list and counts 0, the same as an
// unknown id.
int countProcesses(const ZoSysRegisteredApplication *app)
{
    if (app == nullptr || app->processes == nullptr) {
        return 0;
    }
    return static_cast<int>(zoListNumElements(app->processes));
}

// Returns 1 for the first match in list order and -1 for none or a null list. The copy in out is
// shallow: its name, processes and varIds still belong to the list's record, so the caller must
// not free them or keep them past an unregistration.
template <typename Match>
int findRegistration(ZoList *list, ZoSysRegisteredApplication *out, Match match)
{
    if (list == nullptr) {
        return -1;
    }
    for (ZoListNode *n = zoListFront(list); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        if (match(*app)) {
            if (out != nullptr) {
                *out = *app;
            }
            return 1;
        }
    }
    return -1;
}

// Adapts deallocateZoSysState to the callback form that zoListDestruct takes.
void freeProcessState(void *data, void *)
{
    deallocateZoSysState(static_cast<ZoSysState *>(data));
}

int sysmonStart(char **)
{
    return sysmonStartup();
}

const ZoModuleDependency sysmonDependencies[] = {
    {"ds", dsLinkSupport_init, dsLinkSupport_exit},
    {"mechs", mechsLinkSupport_init, mechsLinkSupport_exit},
    {"sys", sysLinkSupport_init, sysLinkSupport_exit},
};

ZoModule sysmonModule = {"sysmon", &sysmonLinkSupport_level, sysmonDependencies, 3, sysmonStart,
                         sysmonShutdown, 0};

} // namespace

void zoStateSetClock(ZoStateClock clock)
{
    stateClock = clock != nullptr ? clock : zoTime;
    // Stamps read from the former clock say nothing about the new one.
    lastMachineRefresh = 0;
    lastProcessRefresh = 0;
}

// ---- machine and partitions ----

ZoStateValue *zoStateGetEkoStateVariableValue(int stateIndex, int instanceIndex, int varId)
{
    ZoStateVariable *var = zoStateGetEkoStateVariable(stateIndex, instanceIndex, varId);
    return var != nullptr ? &var->value : nullptr;
}

ZoStateVariable *zoStateGetEkoStateVariable(int stateIndex, int instanceIndex, int varId)
{
    // Checked before anything else because stateIndex goes straight into the two-entry table.
    if (stateIndex != ZO_STATE_MACHINE && stateIndex != PARTITION_STATE) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                    "stateIndex == 0 || stateIndex == 1", __FILE__,
                    static_cast<unsigned>(__LINE__));
        return nullptr;
    }
    if (!refreshMachine()) {
        STATE_TRACE(ZO_PRINTER_ERROR, "snoopeSystem failed\n");
        return nullptr;
    }
    MacState &entry = macStateTable[stateIndex];
    // The range is tested after the refresh, since a refresh can change the number of instances.
    // An index taken from an earlier count may therefore be out of range here.
    if (instanceIndex < 0 || instanceIndex >= entry.count) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Invalid macStateIndex value. macStateIndex <= %d\n",
                    entry.count);
        return nullptr;
    }
    MacStateInstance &instance = entry.instances[instanceIndex];
    ZoStateVariable *var = findVariable(instance.vars, instance.len, varId);
    if (var == nullptr) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Data is invalid.");
        return nullptr;
    }
    return var;
}

// A bad state index and a failed refresh both give 0, so a caller cannot tell them from a state
// without instances.
int zoStateGetNumOfMsInstances(int stateIndex)
{
    if (stateIndex != ZO_STATE_MACHINE && stateIndex != PARTITION_STATE) {
        return 0;
    }
    if (!refreshMachine()) {
        STATE_TRACE(ZO_PRINTER_ERROR, "snoopeSystem failed\n");
        return 0;
    }
    return macStateTable[stateIndex].count;
}

// ---- registrations ----

int zoStateRegisterApplication(int32_t processId, const char *name, int varCount,
                               const int32_t *varIds)
{
    if (name == nullptr || varCount < 0 || (varCount > 0 && varIds == nullptr)) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                    "name != NULL && varCount >= 0", __FILE__, static_cast<unsigned>(__LINE__));
        return -1;
    }
    // The CPU percentage is computed from the previous sample's CPU time.
    bool hasPercent = false;
    bool hasSeconds = false;
    for (int i = 0; i < varCount; i++) {
        hasPercent = hasPercent || varIds[i] == PROC_CPU_PERCENT;
        hasSeconds = hasSeconds || varIds[i] == PROC_CPU_SECONDS;
    }
    // One slot more when the percentage is asked for without the seconds. Ids {32, 28, 29} give a
    // total of 4 and are stored as {32, 28, 29, 30}; {30, 32} already has both and stays at 2.
    const int total = varCount + (hasPercent && !hasSeconds ? 1 : 0);

    auto *app = static_cast<ZoSysRegisteredApplication *>(
        bvCalloc(1, sizeof(ZoSysRegisteredApplication)));
    char *copy = static_cast<char *>(bvCalloc(1, ZO_STATE_NAME_CHARS + 1));
    // Asks for at least one element, so that an empty id list does not request zero bytes and a
    // null result can be read as failure.
    auto *ids = static_cast<int32_t *>(bvCalloc(total > 0 ? total : 1, sizeof(int32_t)));
    if (registeredApps == nullptr) {
        registeredApps = zoListConstruct("REGISTERED_APPLICATIONS");
    }
    if (app == nullptr || copy == nullptr || ids == nullptr || registeredApps == nullptr) {
        bvFree(app);
        bvFree(copy);
        bvFree(ids);
        return -1;
    }
    // Cuts the name to 15 characters; the buffer has one more zeroed byte, which ends the string.
    memcpy(copy, name, strnlen(name, ZO_STATE_NAME_CHARS));
    if (varCount > 0) {
        memcpy(ids, varIds, static_cast<size_t>(varCount) * sizeof(int32_t));
    }
    if (total > varCount) {
        ids[varCount] = PROC_CPU_SECONDS;
    }
    app->processId = processId;
    app->name = copy;
    app->varCount = total;
    app->varIds = ids;
    // By now the record owns the name and the ids, so one deallocation releases them all.
    if (zoListInsertBack(registeredApps, app) != 0) {
        deallocateZoSysRegisteredApplication(app);
        return -1;
    }
    // Taken after the insert succeeded, so a failed registration uses up no id.
    app->id = nextAppId++;
    return app->id;
}

// Returns how many registrations are left; an unknown id removes nothing. Value pointers into the
// removed application's processes become invalid.
int zoStateUnregisterApplication(int id)
{
    lastProcessRefresh = 0;
    if (registeredApps == nullptr) {
        return 0;
    }
    for (ZoListNode *n = zoListFront(registeredApps); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        if (app->id == id) {
            zoListRemove(registeredApps, n, nullptr, nullptr, nullptr);
            deallocateZoSysRegisteredApplication(app);
            // The node is gone after the removal, so the loop must not step on from it.
            break;
        }
    }
    const int left = static_cast<int>(zoListNumElements(registeredApps));
    if (left == 0) {
        // No data callback is needed because the list is empty. Clearing the pointer lets the next
        // registration build a new list.
        zoListDestruct(registeredApps, nullptr, nullptr);
        registeredApps = nullptr;
    }
    return left;
}

int zoStateUpdateJavaPid(const MonitoredApp *apps, int count)
{
    if (registeredApps == nullptr || apps == nullptr) {
        return 0;
    }
    for (ZoListNode *n = zoListFront(registeredApps); n != nullptr; n = zoListNext(n)) {
        auto *app = static_cast<ZoSysRegisteredApplication *>(zoListGetData(n));
        for (int i = 0; i < count; i++) {
            // Compares 15 characters because the stored name was cut to that length: a record
            // named 0123456789abcdeQQQ matches the stored 0123456789abcde, while firstXX does not
            // match first. There is no break, so the last matching record decides the pid.
            // Searches by pid see it at once, but the process list stays as it is until the next
            // process refresh.
            if (strncmp(apps[i].appName, app->name, ZO_STATE_NAME_CHARS) == 0) {
                app->processId = apps[i].processId;
            }
        }
    }
    return 0;
}

// Gives -1 when the refresh fails and 0 for an unknown id. Call it before
// zoStateGetEpsStateVariableValue, which reads the list as this left it.
int zoStateGetNumOfProcesses(int id)
{
    if (!refreshProcesses()) {
        return -1;
    }
    return countProcesses(registrationById(id));
}

// Looks for the pid stored in the registration, not for the pids of the processes found. Where two
// registrations share a pid, the first one is counted.
int zoStateGetNumOfProcessesPid(int32_t processId)
{
    if (!refreshProcesses()) {
        return -1;
    }
    ZoSysRegisteredApplication found{};
    if (findRegisteredApplicationByProcessId(processId, registeredApps, &found) != 1) {
        return 0;
    }
    return countProcesses(&found);
}

// Leaving out the refresh keeps instance indexes in step with the count the caller has just read.
// Null, without a trace, for an unknown id, an index out of range or a variable that was not
// registered.
ZoStateValue *zoStateGetEpsStateVariableValue(int id, int instanceIndex, int varId)
{
    ZoSysRegisteredApplication *app = registrationById(id);
    if (app == nullptr || app->processes == nullptr || instanceIndex < 0) {
        return nullptr;
    }
    ZoListNode *n = zoListFront(app->processes);
    // Stops early at the end of the list: index 1 on a list of one process leaves n null, which is
    // caught below.
    for (int i = 0; n != nullptr && i < instanceIndex; i++) {
        n = zoListNext(n);
    }
    if (n == nullptr) {
        return nullptr;
    }
    auto *state = static_cast<ZoSysState *>(zoListGetData(n));
    ZoStateVariable *var = findVariable(state->vars, state->varCount, varId);
    return var != nullptr ? &var->value : nullptr;
}

int findRegisteredApplicationById(int id, ZoList *list, ZoSysRegisteredApplication *out)
{
    return findRegistration(list, out, [id](const ZoSysRegisteredApplication &a) {
        return a.id == id;
    });
}

int findRegisteredApplicationByProcessId(int32_t processId, ZoList *list,
                                         ZoSysRegisteredApplication *out)
{
    return findRegistration(list, out, [processId](const ZoSysRegisteredApplication &a) {
        return a.processId == processId;
    });
}

// Compares whole strings with the stored name, which registration cut to 15 characters, so a
// longer name has to be passed in its cut form.
int findRegisteredApplicationByName(const char *name, ZoList *list,
                                    ZoSysRegisteredApplication *out)
{
    if (name == nullptr) {
        return -1;
    }
    return findRegistration(list, out, [name](const ZoSysRegisteredApplication &a) {
        return strcmp(a.name, name) == 0;
    });
}

// Frees the variable array without looking for strings, because the process variables are all
// numeric, unlike those of a partition.
void deallocateZoSysState(ZoSysState *state)
{
    if (state == nullptr) {
        return;
    }
    bvFree(state->vars);
    bvFree(state);
}

// Does not unlink the record, so it must already be out of the list, or not yet in it.
void deallocateZoSysRegisteredApplication(ZoSysRegisteredApplication *app)
{
    if (app == nullptr) {
        return;
    }
    bvFree(app->name);
    if (app->processes != nullptr) {
        zoListDestruct(app->processes, freeProcessState, nullptr);
    }
    bvFree(app->varIds);
    bvFree(app);
}

// Empties the entry but does not free it, since entries are part of the table's single allocation.
// Resetting the pointer and the count leaves it ready to be filled or emptied again.
void macStateInstanceDelFunc(MacState *entry)
{
    if (entry == nullptr) {
        return;
    }
    for (int32_t i = 0; i < entry->count; i++) {
        MacStateInstance &instance = entry->instances[i];
        for (int32_t v = 0; v < instance.len && instance.vars != nullptr; v++) {
            // The value is a union, so str holds a pointer only when the type says string; other
            // types would pass a number to zoStringDestruct.
            if (instance.vars[v].type == ZO_STATE_TYPE_STRING) {
                zoStringDestruct(instance.vars[v].value.str);
            }
        }
        bvFree(instance.vars);
    }
    bvFree(entry->instances);
    entry->instances = nullptr;
    entry->count = 0;
}

// ---- the applications of the CPU statistics ----

ZoState *zoStateConstruct(uint16_t appCount, MonitoredApp *apps)
{
    auto *state = static_cast<ZoState *>(bvCalloc(1, sizeof(ZoState)));
    if (state == nullptr) {
        STATE_TRACE(ZO_PRINTER_ERROR, "zoCalloc() failed\n");
        return nullptr;
    }
    state->appCount = appCount;
    state->apps = apps;
    static const int32_t ids[] = {PROC_CPU_PERCENT, PROC_VM_SIZE, PROC_RSS};
    for (uint16_t i = 0; i < appCount; i++) {
        char name[ZO_STATE_NAME_CHARS + 1] = {};
        // Copies at most 15 characters into a zeroed buffer of 16, which gives a terminated name
        // even if appName fills those characters.
        memcpy(name, apps[i].appName, strnlen(apps[i].appName, ZO_STATE_NAME_CHARS));
        const int id = zoStateRegisterApplication(apps[i].processId, name, 3, ids);
        if (id < 0) {
            STATE_TRACE(ZO_PRINTER_ERROR, "zoStateRegisterApplication('%s') failed\n", name);
            // Undoes the registrations made so far: if the third application fails, registered is
            // 2 and the first two are unregistered.
            if (zoStateDestruct(state) != 0) {
                STATE_TRACE(ZO_PRINTER_ERROR, "zoStateDestruct() failed\n");
            }
            return nullptr;
        }
        apps[i].appId = id;
        state->registered++;
    }
    return state;
}

// Unregisters by the ids stored in the caller's array, which must still hold them, and leaves the
// array itself to the caller. Returns -1 for null.
int zoStateDestruct(ZoState *state)
{
    if (state == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < state->registered && i < state->appCount; i++) {
        zoStateUnregisterApplication(state->apps[i].appId);
    }
    bvFree(state);
    return 0;
}

// ---- disk space ----

int diskSpaceStatusMonitor(diskStruct *disk, const char *path)
{
    struct statfs fs {};
    if (disk == nullptr || path == nullptr || zoStateStatfs(path, &fs) != 0) {
        STATE_TRACE(ZO_PRINTER_ERROR, "Failed to retrieve partition info for %s\n",
                    path != nullptr ? path : "(null)");
        return -1;
    }
    // Kept as a double because a block may be smaller than 1 KB: 512 bytes give 0.5, which integer
    // division would turn into 0.
    const double k = static_cast<double>(fs.f_bsize) / 1024.0;
    disk->dtotal = static_cast<uint64_t>(static_cast<double>(fs.f_blocks) * k);
    // Uses the blocks open to unprivileged users, so blocks reserved for root count as used.
    disk->dfree = static_cast<uint64_t>(static_cast<double>(fs.f_bavail) * k);
    // The sizes are unsigned; without the test, more free than total would wrap to a huge number.
    disk->dused = disk->dtotal >= disk->dfree ? disk->dtotal - disk->dfree : 0;
    // 4000 KB in total with 1000 free leaves 3000 used, and 3000 / 4000 * 10000 = 7500, or 75 %.
    // Fractions are cut off, the highest result of 10000 fits 16 bits, and a total of 0 gives 0
    // instead of a division by zero.
    disk->dusage = disk->dtotal != 0
                       ? static_cast<uint16_t>(static_cast<double>(disk->dused) /
                                               static_cast<double>(disk->dtotal) * 10000)
                       : 0;
    disk->itotal = fs.f_files;
    disk->ifree = fs.f_ffree;
    disk->iused = disk->itotal >= disk->ifree ? disk->itotal - disk->ifree : 0;
    disk->iusage = disk->itotal != 0
                       ? static_cast<uint16_t>(static_cast<double>(disk->iused) /
                                               static_cast<double>(disk->itotal) * 10000)
                       : 0;
    STATE_TRACE(ZO_PRINTER_DEBUG, "diskStruct: (dtotal=%llu, dfree=%llu, dused=%llu, dusage=%u)\n",
                static_cast<unsigned long long>(disk->dtotal),
                static_cast<unsigned long long>(disk->dfree),
                static_cast<unsigned long long>(disk->dused), static_cast<unsigned>(disk->dusage));
    STATE_TRACE(ZO_PRINTER_DEBUG, "diskStruct: (itotal=%llu, ifree=%llu, iused=%llu, iusage=%u)\n",
                static_cast<unsigned long long>(disk->itotal),
                static_cast<unsigned long long>(disk->ifree),
                static_cast<unsigned long long>(disk->iused), static_cast<unsigned>(disk->iusage));
    return 0;
}

// ---- module ----

int sysmonLinkSupport_init(char **argv)
{
    return zoModuleLinkInit(&sysmonModule, argv);
}

int sysmonLinkSupport_exit(void)
{
    return zoModuleLinkExit(&sysmonModule);
}

// A repeated call keeps the existing table and its figures and returns 0.
int sysmonStartup(void)
{
    STATE_TRACE(ZO_PRINTER_INFO, "zoStateInit called\n");
    if (macStateTable != nullptr) {
        return 0;
    }
    // Zeroed entries have no instances, so look-ups and shutdown can handle them before the first
    // refresh.
    macStateTable = static_cast<MacState *>(bvCalloc(2, sizeof(MacState)));
    if (macStateTable == nullptr) {
        STATE_TRACE(ZO_PRINTER_ERROR, "zoCalloc(%d, %d) failed\n", 2,
                    static_cast<int>(sizeof(MacState)));
        return -1;
    }
    macStateTable[0].index = 0;
    macStateTable[1].index = 1;
    lastMachineRefresh = 0;
    return 0;
}

// Empties both entries before the table that holds them is freed. Registrations are left alone;
// they go through zoStateUnregisterApplication. It may be called again, or without a start.
int sysmonShutdown(void)
{
    if (macStateTable != nullptr) {
        macStateInstanceDelFunc(&macStateTable[0]);
        macStateInstanceDelFunc(&macStateTable[1]);
        bvFree(macStateTable);
        macStateTable = nullptr;
    }
    lastMachineRefresh = 0;
    return 0;
}
