/*
 * Builds command consoles out of plugs: a command plug goes over a lower endpoint and is given a
 * command table and a prompt. For TCP and for standard input and output, stackAlloc makes a
 * DebugConsoleStack, the caller picks its table, and stackBuild puts the stack on top as the
 * receiver of the plug callbacks. Once built, the stack is freed when a disconnect comes up to
 * stackDisconnect. A session-layer console has no such stack: its constructor checks the peer,
 * then puts the command plug straight on the endpoint's peer. The service ids are process-wide and
 * registered on first use.
 */
#include "server/consoles.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/debug_console.h"
#include "mechs/util_cmd_table.h"
#include "net/net_plug_service.h"
#include "server/cmd_plug.h"

#define CONSOLE_LOG(level, ...) ZO_TRACE(serverCoreLinkSupport_level, level, __VA_ARGS__)

namespace {

// Zero means not registered yet. superId() and configureDebugCmdService() each fill in their own
// id once and keep it for later calls.
uint32_t superServiceId = 0;
uint32_t debugSessionServiceId = 0;

struct DebugConsoleStack {
    uint32_t magic;
    ZoCmdTable *commandTable;
    BvIOSched *ioScheduler;
    // Null until stackBuild has wholly succeeded, and set to null again when the plug reports its
    // disconnect.
    NetPlug *top;
};

uint32_t superId()
{
    if (superServiceId == 0) {
        superServiceId = netPlugServiceRegister("debugConsoleSuper", 0, nullptr);
    }
    return superServiceId;
}

void stackFree(DebugConsoleStack *stack, int cause)
{
    if (NetPlug *top = stack->top) {
        stack->top = nullptr;
        netPlugDisconnect(top, cause);
    }
    stack->magic = 0;
    bvFree(stack);
}

int stackData(void *, PlugBuff *)
{
    return NETPLUG_SEND_OK;
}

int stackFlow(void *, uint32_t)
{
    return 0;
}

void stackDisconnect(void *opaque, uint8_t cause)
{
    auto *stack = static_cast<DebugConsoleStack *>(opaque);
    CONSOLE_LOG(ZO_PRINTER_WARN, "Debug console disconnect\n");
    // The plug is already going down when it calls this. Without clearing top first, stackFree
    // would disconnect the same plug again.
    stack->top = nullptr;
    stackFree(stack, cause);
}

// Returns 0 to go on and 1 to fail, while netPlugConnect reports success as 1; hence the
// comparison with 1 below. In any other phase there is nothing to pass down and the answer is 0.
int stackConnect(void *opaque, int phase)
{
    auto *stack = static_cast<DebugConsoleStack *>(opaque);
    CONSOLE_LOG(ZO_PRINTER_NOTICE, "Serial debug console active\n");
    // A session that opened the console: accept it, down to the session.
    if (phase == NETPLUG_CONNECT_INCOMING && stack->top != nullptr &&
        netPlugConnect(stack->top) != 1) {
        return 1;
    }
    return 0;
}

int stackConfigure(void *, uint32_t, uint32_t, uint32_t, void *)
{
    return NETPLUG_CONFIG_UNSUPPORTED;
}

// The memory is zeroed, so the table, scheduler and top are null until someone sets them, and
// stackFree can be called at any step before stackBuild. The caller owns the result.
DebugConsoleStack *stackAlloc()
{
    superId();
    auto *stack = static_cast<DebugConsoleStack *>(bvCalloc(1, sizeof(DebugConsoleStack)));
    if (stack == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "Cannot allocate debug console stack super\n");
        return nullptr;
    }
    stack->magic = DEBUG_CONSOLE_STACK_MAGIC;
    return stack;
}

// Stacks a command plug on lower, configured with the table and prompt, and
// the console stack on top. 0, or -1 (the lower endpoint is then untouched
// unless the command plug had already taken it).
int stackBuild(DebugConsoleStack *stack, NetPlug *lower, const char *prompt)
{
    NetPlug *top = cmdPlugConstruct(lower);
    if (top == nullptr) {
        return -1;
    }
    // The table goes in before the callbacks, and if it is refused the callbacks are not attached
    // at all. Either failure ends the command plug here, so the caller has only its own stack left
    // to free.
    if (cmdPlugConfigureCmdTable(top, stack->commandTable, prompt) != 0 ||
        !netPlugAttachCallbacks2(top, stack, stackData, stackFlow, stackDisconnect, stackConnect,
                                 stackConfigure, superId())) {
        netPlugDisconnect(top, NETPLUG_CAUSE_UNRESOLVED);
        return -1;
    }
    // Set last on purpose: after a failure top is still null, so the caller's stackFree releases
    // memory and does not touch the plug that was ended above.
    stack->top = top;
    return 0;
}

int configureConsolePet(ConnMgr *connMgr, uint32_t pet, uintptr_t variant)
{
    // The variant is a small number carried in the pointer argument, not an address;
    // incomingConsoleConnection casts it back. For TCP the local-peer rule rests on
    // PET_FLAG_LOCAL_ONLY, as the callback does not look at the peer's address.
    PetConfig config{pet, PET_FLAG_ENABLED | PET_FLAG_LOCAL_ONLY, incomingConsoleConnection,
                     reinterpret_cast<void *>(variant)};
    return connectionMgrConfigureProtocol(connMgr, &config);
}

} // namespace

int configureDebugConnection(ConnMgr *connMgr)
{
    return configureConsolePet(connMgr, PET_DEBUG_CONSOLE, CONSOLE_VARIANT_DEBUG);
}

int configureUtilConsoleConnection(ConnMgr *connMgr)
{
    return configureConsolePet(connMgr, PET_UTIL_CONSOLE, CONSOLE_VARIANT_UTIL);
}

int incomingConsoleConnection(PetConnectRequest *request, void *variant)
{
    CONSOLE_LOG(ZO_PRINTER_DEBUG, "Incoming Console/TCP connection PET:%08x\n", request->pet);
    DebugConsoleStack *stack = stackAlloc();
    if (stack == nullptr) {
        return PET_RESULT_REJECT;
    }
    const char *prompt = nullptr;
    // Variant 1 selects the debug table and "debug>", 2 the utility table and "util>". Another
    // number, say 3, frees the stack and refuses the connection.
    const auto which = static_cast<int>(reinterpret_cast<uintptr_t>(variant));
    if (which == CONSOLE_VARIANT_DEBUG) {
        stack->commandTable = zoDebugConsoleGetCmdTable();
        prompt = "debug>";
    } else if (which == CONSOLE_VARIANT_UTIL) {
        stack->commandTable = zoUtilityCommandTbl();
        prompt = "util>";
    } else {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "Unsupported command table variant %d\n", which);
        stackFree(stack, 0);
        return PET_RESULT_REJECT;
    }
    if (stack->commandTable == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "debug console cannot get debug command table\n");
        stackFree(stack, 0);
        return PET_RESULT_REJECT;
    }
    if (stackBuild(stack, request->endpoint, prompt) != 0) {
        stackFree(stack, 0);
        return PET_RESULT_REJECT;
    }
    return PET_RESULT_TRANSFERRED;
}

int configureDebugCmdService(Csp *csp)
{
    if (csp == nullptr) {
        return -1;
    }
    // Makes repeated calls harmless: a second call finds the service and returns 0 without adding
    // it again.
    if (cspLookupService(csp, "debugCmdService") != nullptr) {
        return 0;
    }
    if (debugSessionServiceId == 0) {
        debugSessionServiceId = netPlugServiceRegister("debugSession", 121, nullptr);
    }
    ZoCmdTable *table = zoDebugConsoleGetCmdTable();
    if (table == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "configureDebugCmdService Cannot setup service\n");
        return -1;
    }
    // The table given here comes back as the table argument of debugConsoleServiceConstructor,
    // which ignores the two integers passed as pointers. A result of 0 means failure, unlike this
    // function's own convention.
    if (cspAddLocalService(csp, "debugCmdService", 0, debugConsoleServiceConstructor,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(debugSessionServiceId)),
                           reinterpret_cast<void *>(static_cast<uintptr_t>(4)), table,
                           nullptr) == 0) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "configureDebugCmdService cannot add local service\n");
        return -1;
    }
    return 0;
}

namespace {

// Only a transport whose peer is this host, and that does not relay peers
// of other hosts, may carry a console session.
bool sessionIsLocal(NetPlug *endpoint)
{
    if (endpoint == nullptr) {
        return false;
    }
    // opaque has no type of its own, so the magic is checked before any other field of the session
    // is believed.
    const auto *session = static_cast<const CspSession *>(endpoint->opaque);
    if (session == nullptr || session->magic != CSP_SESSION_MAGIC) {
        return false;
    }
    const CspTransport *transport = session->transport;
    if (transport == nullptr || transport->csp == nullptr) {
        return false;
    }
    // The relay link also has a loopback address and would pass the address test below, so it has
    // to be refused by its location name. A transport without a location goes on to the address
    // test.
    if (transport->location != nullptr &&
        strcmp(transport->location->name, CONSOLE_RELAY_LOCATION) == 0) {
        return false;
    }
    uint32_t address = 0;
    if (cspGetTransportAddress(transport->csp, transport->linkHandle, &address, nullptr) != 0) {
        return false;
    }
    return address == INADDR_LOOPBACK;
}

} // namespace

int debugConsoleServiceConstructor(NetPlug *endpoint, void *, void *, void *table, PlugBuff *)
{
    if (!sessionIsLocal(endpoint) || endpoint->peer == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "Rejecting debug session\n");
        return 0;
    }
    NetPlug *top = cmdPlugConstruct(endpoint->peer);
    if (top == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "debugConsoleServiceConstructor failed to construct cmd plug\n");
        return 0;
    }
    if (cmdPlugConfigureCmdTable(top, static_cast<ZoCmdTable *>(table), "debug>") != 0) {
        netPlugDisconnect(top, 0);
        CONSOLE_LOG(ZO_PRINTER_ERROR, "Rejecting debug session\n");
        return 0;
    }
    // Done only after the command plug is in place and configured, so a refused session keeps its
    // roles as they were.
    netPlugInvertRoles(endpoint);
    CONSOLE_LOG(ZO_PRINTER_NOTICE, "Accepting debug session\n");
    return 1;
}

int debugConsoleSuperConstruct(BvIOSched *ioScheduler)
{
    DebugConsoleStack *stack = stackAlloc();
    if (stack == nullptr) {
        return -1;
    }
    stack->ioScheduler = ioScheduler;
    stack->commandTable = zoDebugConsoleGetCmdTable();
    if (stack->commandTable == nullptr) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "debug console cannot get debug command table\n");
        stackFree(stack, 0);
        return -1;
    }
    NetPlug *console = consolePlugConstruct(ioScheduler);
    if (console == nullptr) {
        stackFree(stack, 0);
        return -1;
    }
    // stackBuild can fail before or after the command plug was put on the console plug. In the
    // second case ending the command plug may have ended the console plug too, so its state is
    // checked to avoid a second disconnect.
    if (stackBuild(stack, console, "debug>") != 0) {
        // The console plug is nobody's: end it.
        if (console->state != NETPLUG_STATE_FREED) {
            netPlugDisconnect(console, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        }
        stackFree(stack, 0);
        return -1;
    }
    if (netPlugConnect(stack->top) != 1) {
        CONSOLE_LOG(ZO_PRINTER_ERROR, "Failed to activate console stack\n");
        return -1;
    }
    return 0;
}

int zoDebugConsoleOption(int *built, BvIOSched *ioScheduler, int argc, char **argv)
{
    int result = 0;
    bool any = false;
    // The scan starts at argv[0] and stops at argc or the first null entry. Every match overwrites
    // result, so a failed console followed by a good one reports 0 and *built as 1.
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++) {
        if (strcmp(argv[i], "--console") == 0) {
            any = true;
            result = debugConsoleSuperConstruct(ioScheduler);
        }
    }
    // A result of 0 covers both "built" and "not asked for"; any is what tells them apart.
    if (built != nullptr) {
        *built = any && result == 0 ? 1 : 0;
    }
    return result;
}
