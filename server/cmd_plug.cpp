/*
 * Provides two layers of a plug stack: one that runs command lines and one that ties a stack to a
 * pair of descriptors. Input read by consoleRead travels up as a borrowed buffer; lowerData of a
 * command plug above runs it as a command line and sends the output and a prompt back down, where
 * consoleUpperData writes it. Constructors return the far end of the upper pair, on which the next
 * layer is stacked and through which settings are sent. Either plug frees itself when a neighbour
 * disconnects, and puts that off while its busy count is set.
 */
#include "server/cmd_plug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/bsd_string.h"
#include "net/net_plug_service.h"
#include "net/plug_buff.h"

#define PLUGS_LOG(level, ...) ZO_TRACE(plugsLinkSupport_level, level, __VA_ARGS__)

namespace {

// 0 means not registered yet; the service id functions below fill these in on first use.
uint32_t cmdServiceId = 0;
uint32_t consoleServiceId = 0;

// ---------------------------------------------------------------- command plug

struct CmdPlug {
    NetPlug *upper; // own endpoint of the upper pair
    NetPlug *lower; // own endpoint of the pair below
    // Borrowed: the plug never frees the table, which has to outlive it or be replaced by another
    // configure call.
    ZoCmdTable *commandTable;
    PlugBuff output; // the block; pieces go down as borrowed views of it
    ZoDebugResponse response;
    char prompt[CMD_PLUG_PROMPT_MAX + 1];
    // A handler can end the stack under the plug (a "killlink" of the very
    // link the console runs on): the plug stays until the line is done.
    uint32_t busy;
    // Set by cmdPlugFree when it is called during a line; lowerData then repeats the call with the
    // stored cause.
    uint8_t freeLater;
    uint8_t freeCause;
};

int cmdPlugFlush(ZoDebugResponse *response);

void copyPrompt(char *to, size_t size, const char *from)
{
    // A null prompt becomes an empty one, and a long one is cut to fit with its NUL.
    strlcpy(to, from != nullptr ? from : "", size);
}

// Makes the output block empty again and points the response at it. Text starts CMD_PLUG_HEADROOM
// bytes in, and the size is what remains up to the limit. The block must be bound before the first
// call, because a NUL is written into it.
void resetResponse(CmdPlug *cp)
{
    PlugBuff &out = cp->output;
    out.dataStart = out.base + CMD_PLUG_HEADROOM;
    out.dataEnd = out.dataStart;
    cp->response.flush = cmdPlugFlush;
    cp->response.user = cp;
    cp->response.buffer = reinterpret_cast<char *>(out.dataStart);
    cp->response.bufferSize = static_cast<size_t>(out.limit - out.dataEnd);
    cp->response.buffer[0] = '\0';
}

void cmdPlugFree(CmdPlug *cp, int cause)
{
    // A handler further up the call stack still uses the plug, so only the wish to free it is
    // recorded. Callers must not touch the plug after this function, as it may be gone.
    if (cp->busy != 0) {
        cp->freeLater = 1;
        cp->freeCause = static_cast<uint8_t>(cause);
        return;
    }
    // The pointer is cleared before the call, so code that re-enters the plug from the disconnect
    // finds no endpoint to use or disconnect twice.
    if (NetPlug *lower = cp->lower) {
        cp->lower = nullptr;
        netPlugDisconnect(lower, cause);
    }
    if (NetPlug *upper = cp->upper) {
        cp->upper = nullptr;
        netPlugDisconnect(upper, cause);
    }
    bvFree(cp->output.base);
    bvFree(cp);
}

int cmdPlugFlush(ZoDebugResponse *response)
{
    auto *cp = static_cast<CmdPlug *>(response->user);
    // Bounded, so a buffer filled to the brim without a NUL is still measured correctly.
    const size_t length = strnlen(response->buffer, response->bufferSize);
    int result = NETPLUG_SEND_DISCONNECTED;
    if (cp->lower != nullptr && length > 0) {
        // Borrowed: a layer below that keeps the piece (a partial TCP write)
        // copies it, and the block stays this plug's.
        PlugBuff piece;
        auto *start = reinterpret_cast<uint8_t *>(response->buffer);
        setupPlugBuff(&piece, PLUG_BUFF_BORROWED, cp->output.base, start, start + length,
                      cp->output.limit);
        result = netPlugSendData(cp->lower, &piece);
        // The endpoint is dropped, not disconnected: later output in the same command then fails
        // at once instead of being sent to it.
        if (result == NETPLUG_SEND_DISCONNECTED) {
            cp->lower = nullptr;
        }
    } else if (length == 0) {
        // Nothing to send counts as success even when the lower side is gone.
        result = NETPLUG_SEND_OK;
    }
    // The text is discarded whatever the outcome, so the writer can go on filling the buffer from
    // the start.
    resetResponse(cp);
    // Queued data has been taken over by the layer below, so it is a success like data sent at
    // once.
    return result == NETPLUG_SEND_OK || result == NETPLUG_SEND_QUEUED ? 0 : -1;
}

int setPromptCommand(void *, int argc, char **argv, ZoDebugResponse *response)
{
    // The entry is shared by every console on the table: it acts on the
    // console whose line runs it, which only a command plug's response names.
    if (argc == 2 && response != nullptr && response->flush == cmdPlugFlush) {
        auto *cp = static_cast<CmdPlug *>(response->user);
        copyPrompt(cp->prompt, sizeof(cp->prompt), argv[1]);
    }
    return 0;
}

// Runs one buffer from below as one command line. Output leaves through cmdPlugFlush while the
// command runs, and the prompt follows it.
int lowerData(void *opaque, PlugBuff *buf)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    const size_t length = plugBuffDataLength(buf);
    char *line = reinterpret_cast<char *>(buf->dataStart);
    char *copy = nullptr;
    // The line needs a NUL at index length. If dataEnd is below the limit, that byte lies inside
    // the block and is written in place; if the data ends exactly at the limit, it would fall
    // outside, so the line is copied.
    if (buf->dataEnd >= buf->limit) {
        // No room for the NUL behind the data.
        copy = static_cast<char *>(bvMalloc(length + 1));
        if (copy == nullptr) {
            PLUGS_LOG(ZO_PRINTER_ERROR, "cmdPlug cannot copy the command line\n");
            return NETPLUG_SEND_ERROR;
        }
        memcpy(copy, buf->dataStart, length);
        line = copy;
    }
    line[length] = '\0';
    // From here a disconnect caused by the command cannot free the plug, whose response and prompt
    // are still needed below.
    cp->busy++;
    resetResponse(cp);
    if (cp->commandTable != nullptr) {
        zoCmdTableProcessLine(cp->commandTable, line, &cp->response);
    }
    // Drops text the command left unflushed, so that the prompt starts in an empty buffer.
    resetResponse(cp);
    // The prompt has to be flushed within this call, since the reset behind it empties the buffer.
    zoDebugResponsePrintf(&cp->response, "%s", cp->prompt);
    resetResponse(cp);
    bvFree(copy);
    // Lowered before the check, or cmdPlugFree would put the work off again. If lines nest, going
    // from 2 to 1 only defers once more, and the step from 1 to 0 frees the plug.
    cp->busy--;
    if (cp->freeLater) {
        cmdPlugFree(cp, cp->freeCause);
    }
    return NETPLUG_SEND_OK;
}

// Flow signals from below are ignored: output goes on being sent, and cmdPlugFlush accepts a
// queued result.
int lowerFlow(void *, uint32_t)
{
    return 0;
}

void lowerDisconnect(void *opaque, uint8_t cause)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    // This endpoint is already disconnected, so it is forgotten first and cmdPlugFree does not
    // disconnect it again. The cause is handed on to the upper side.
    cp->lower = nullptr;
    if (NetPlug *upper = cp->upper) {
        cp->upper = nullptr;
        netPlugDisconnect(upper, cause);
    }
    cmdPlugFree(cp, cause);
}

int lowerConnect(void *opaque, int)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    // netPlugConnect reports success with 1, whereas this callback does so with 0.
    if (cp->upper == nullptr || netPlugConnect(cp->upper) != 1) {
        cp->upper = nullptr;
        return 5;
    }
    return 0;
}

int lowerConfigure(void *, uint32_t, uint32_t, uint32_t, void *)
{
    return NETPLUG_CONFIG_UNSUPPORTED;
}

// Data from above is no command: it goes down unchanged, past the command table.
int upperData(void *opaque, PlugBuff *buf)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    if (cp->lower == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    const int result = netPlugSendData(cp->lower, buf);
    if (result == NETPLUG_SEND_DISCONNECTED) {
        cp->lower = nullptr;
    }
    return result;
}

// Without a lower side there is nothing to hold back, which counts as success.
int upperFlow(void *opaque, uint32_t on)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    return cp->lower != nullptr ? netPlugSetFlow(cp->lower, on) : 0;
}

void upperDisconnect(void *opaque, uint8_t cause)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    // Mirror of lowerDisconnect: the upper endpoint is already gone, and the lower one gets the
    // same cause.
    cp->upper = nullptr;
    if (NetPlug *lower = cp->lower) {
        cp->lower = nullptr;
        netPlugDisconnect(lower, cause);
    }
    cmdPlugFree(cp, cause);
}

int upperConnect(void *opaque, int)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    if (cp->lower == nullptr || netPlugConnect(cp->lower) != 1) {
        cp->lower = nullptr;
        return 1;
    }
    return 0;
}

int upperConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    auto *cp = static_cast<CmdPlug *>(opaque);
    // Requests for other services travel on down the stack. That is how console settings sent to
    // the top of the stack reach a console plug beneath this one.
    if (serviceId != cmdServiceId) {
        return cp->lower != nullptr ? netPlugConfigure(cp->lower, serviceId, op, size, arg)
                                    : NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    // A larger argument is accepted, as only the known fields are read.
    if (op != CMD_PLUG_OP_TABLE || arg == nullptr || size < sizeof(CmdPlugTableArg)) {
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    const auto *config = static_cast<const CmdPlugTableArg *>(arg);
    cp->commandTable = config->table;
    copyPrompt(cp->prompt, sizeof(cp->prompt), config->prompt);
    if (cp->commandTable != nullptr) {
        // Several consoles may share the table, and each one configures it. Removing the entry
        // first keeps a single one, and since it carries no user pointer, it does not matter which
        // console added it.
        zoCmdTableDeleteCmd(cp->commandTable, "setprompt");
        zoCmdTableAddCmd(cp->commandTable, "setprompt", "redefine the prompt\n", setPromptCommand,
                         nullptr);
    }
    return NETPLUG_CONFIG_DONE;
}

// ---------------------------------------------------------------- console plug

struct ConsolePlug {
    uint32_t magic;
    char prompt[CONSOLE_PLUG_PROMPT_MAX + 1];
    int inputFd;
    int outputFd;
    NetPlug *upper;
    BvIOSched *ioScheduler;
    BvSelectChannel *channel;
    uint32_t readSize;
    PlugBuff input;
    uint32_t connected;
    // Remembered apart from the channel, so that a channel built for a new input descriptor starts
    // in the right state.
    uint32_t flowOff;
    uint32_t busy; // inside the read handler: teardown waits for its end
    // Set when teardown is asked for while busy, or when the upper side turns out to be gone after
    // a send; consoleRead acts on it.
    uint8_t freeLater;
};

void consoleTeardown(ConsolePlug *cp, int cause);

int consoleRead(void *opaque, int fd);

int consoleChannelError(void *opaque, int, int)
{
    consoleTeardown(static_cast<ConsolePlug *>(opaque), NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

// Turns the 1 that the channel call gives for success into 0, and anything else, a missing channel
// included, into -1.
int consoleReading(ConsolePlug *cp, bool on)
{
    if (cp->channel == nullptr) {
        return -1;
    }
    const int op = on ? BV_SELECT_READ_ON : BV_SELECT_READ_OFF;
    return bvSelectChannelConfig(cp->channel, op, nullptr) == 1 ? 0 : -1;
}

int consoleBuildChannel(ConsolePlug *cp)
{
    // The read handler runs on the loop, and a blocking read would stall the other channels there.
    const int flags = fcntl(cp->inputFd, F_GETFL);
    if (flags >= 0) {
        fcntl(cp->inputFd, F_SETFL, flags | O_NONBLOCK);
    }
    cp->channel = bvSelectChannelConstruct(bvIOSchedSelectObj(cp->ioScheduler), cp->inputFd,
                                           consoleRead, nullptr, consoleChannelError, cp);
    if (cp->channel == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Cannor construct select channel for console\n");
        return -1;
    }
    // Input waits in the descriptor until consoleUpperConnect or the configure handler turns
    // reading on.
    consoleReading(cp, false);
    return 0;
}

void consoleDropChannel(ConsolePlug *cp)
{
    if (cp->channel != nullptr) {
        bvSelectChannelDestruct(cp->channel);
        cp->channel = nullptr;
    }
}

void consoleTeardown(ConsolePlug *cp, int cause)
{
    // consoleRead is still on the call stack and uses the plug after its upward call. Reading
    // stops now, and consoleRead finishes the teardown once the count is down.
    if (cp->busy != 0) {
        cp->freeLater = 1;
        consoleReading(cp, false);
        return;
    }
    // The channel goes first, so the loop no longer watches a descriptor that is about to be
    // closed.
    consoleDropChannel(cp);
    // Standard input, output and error belong to the process, not the plug.
    if (cp->outputFd > 2) {
        close(cp->outputFd);
    }
    if (cp->inputFd > 2) {
        close(cp->inputFd);
    }
    if (NetPlug *upper = cp->upper) {
        cp->upper = nullptr;
        netPlugDisconnect(upper, cause);
    }
    cp->ioScheduler = nullptr;
    bvFree(cp->input.base);
    cp->magic = 0;
    bvFree(cp);
}

int consoleRead(void *opaque, int fd)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    // Input lands behind the headroom, so CMD_PLUG_HEADROOM plus readSize has to fit into the
    // input block.
    uint8_t *start = cp->input.base + CMD_PLUG_HEADROOM;
    const ssize_t n = read(fd, start, cp->readSize);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0; // nothing yet; the channel calls again
    }
    // End of input (0) is treated like a read error and takes the console down; it is logged with
    // errno 0, as read sets none in that case.
    if (n <= 0) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Console read error %d, errno:%d\n", static_cast<int>(n),
                  n < 0 ? errno : 0);
        NetPlug *upper = cp->upper;
        cp->upper = nullptr;
        if (upper != nullptr) {
            // If the disconnect leads back into consoleTeardown, the count makes it return early,
            // and the call below frees the plug once.
            cp->busy++;
            netPlugDisconnect(upper, NETPLUG_CAUSE_READ_ERROR);
            cp->busy--;
        }
        consoleTeardown(cp, NETPLUG_CAUSE_READ_ERROR);
        return 0;
    }
    // The bytes already read are dropped, as nobody is there to take them.
    if (cp->upper == nullptr) {
        return 0;
    }
    PlugBuff piece;
    // Borrowed because the next read overwrites the same block: a layer that keeps the data must
    // copy it.
    setupPlugBuff(&piece, PLUG_BUFF_BORROWED, cp->input.base, start, start + n, cp->input.limit);
    cp->busy++;
    const int result = netPlugSendData(cp->upper, &piece);
    cp->busy--;
    switch (result) {
    case NETPLUG_SEND_OK:
        break;
    case NETPLUG_SEND_ERROR:
        PLUGS_LOG(ZO_PRINTER_ERROR, "Console plug failed to pass data upward\n");
        break;
    case NETPLUG_SEND_QUEUED:
        PLUGS_LOG(ZO_PRINTER_DEBUG, "Console becomes flow controlled\n");
        // Reading stays off until the upper side calls consoleUpperFlow with a nonzero value.
        cp->flowOff = 1;
        consoleReading(cp, false);
        break;
    case NETPLUG_SEND_NONE:
        PLUGS_LOG(ZO_PRINTER_ERROR, "Console input dropped\n");
        break;
    default:
        // A disconnected upper side ends up here. Its endpoint is forgotten rather than
        // disconnected, and the plug is taken down below.
        cp->upper = nullptr;
        cp->freeLater = 1;
        break;
    }
    // Also reached when something called consoleTeardown during the send. The plug is freed here,
    // so nothing may use it afterwards.
    if (cp->freeLater) {
        cp->freeLater = 0;
        consoleTeardown(cp, NETPLUG_CAUSE_UNRESOLVED);
    }
    return 0;
}

int consoleUpperData(void *opaque, PlugBuff *buf)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    const uint8_t *p = buf->dataStart;
    size_t left = plugBuffDataLength(buf);
    // A write may take only part of the data: if 60 of 100 bytes go out, the next turn sends the
    // last 40. An interrupted write is repeated, while a result of 0 counts as a failure, so the
    // loop cannot spin.
    while (left > 0) {
        const ssize_t n = write(cp->outputFd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            PLUGS_LOG(ZO_PRINTER_ERROR, "consolePlug cannot write output\n");
            return NETPLUG_SEND_ERROR;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return NETPLUG_SEND_OK;
}

int consoleUpperFlow(void *opaque, uint32_t on)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    // The flag has the opposite sense of the argument. Before the connect it is only stored, and
    // the channel is left alone.
    cp->flowOff = on ? 0 : 1;
    if (!cp->connected) {
        return 0;
    }
    if (consoleReading(cp, on != 0) != 0) {
        PLUGS_LOG(ZO_PRINTER_ERROR,
                  on ? "consolePlugFlow failed to activate channel fd:%d\n"
                     : "consolePlugFlow failed to de-activate channel fd:%d\n",
                  cp->inputFd);
        return 1;
    }
    return 0;
}

void consoleUpperDisconnect(void *opaque, uint8_t cause)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    PLUGS_LOG(ZO_PRINTER_DEBUG, "Shutting down serial console prompt is '%s', cause:%d\n",
              cp->prompt, cause);
    // Cleared so that the teardown does not disconnect the endpoint this call came from.
    cp->upper = nullptr;
    consoleTeardown(cp, cause);
}

int consoleUpperConnect(void *opaque, int)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    if (cp->channel == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Cannot activate (connect) console, no channel\n");
        return 4;
    }
    if (consoleReading(cp, true) != 0) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Cannot activate (connect) console, channel config failed\n");
        // This frees the plug, so the return must follow without touching it.
        consoleTeardown(cp, NETPLUG_CAUSE_IO_ERROR);
        return 4;
    }
    // Set before the connect goes upward, because consoleUpperFlow ignores the channel until then
    // and a flow change made during that call would have no effect on it.
    cp->connected = 1;
    if (cp->upper == nullptr || netPlugConnect(cp->upper) != 1) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "consolePlug connect completion (upward) failed\n");
        return 4;
    }
    return 0;
}

int consoleUpperConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    auto *cp = static_cast<ConsolePlug *>(opaque);
    if (serviceId != consoleServiceId) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    if (op == CONSOLE_PLUG_OP_FD && arg != nullptr && size >= sizeof(ConsolePlugFdArg)) {
        const auto *config = static_cast<const ConsolePlugFdArg *>(arg);
        // 0 selects the input, any other value the output.
        if (config->which != 0) {
            cp->outputFd = config->fd;
            return NETPLUG_CONFIG_DONE;
        }
        // The old channel must go before its descriptor is closed and the new one takes its place.
        consoleDropChannel(cp);
        if (cp->inputFd > 2) {
            close(cp->inputFd);
        }
        cp->inputFd = config->fd;
        if (consoleBuildChannel(cp) != 0) {
            return NETPLUG_CONFIG_REFUSED;
        }
        // A new channel starts with reading off. It is turned on only for a connected console that
        // is not held by flow control; otherwise the later connect or flow call does it.
        if (cp->connected && !cp->flowOff) {
            consoleReading(cp, true);
        }
        return NETPLUG_CONFIG_DONE;
    }
    if (op == CONSOLE_PLUG_OP_PROMPT && arg != nullptr && size > 0) {
        // The size counts the NUL: "abc" arrives with size 4, so 3 bytes are copied. Longer text
        // is cut to CONSOLE_PLUG_PROMPT_MAX, which leaves room for the terminator in the array.
        const size_t n = size - 1 < CONSOLE_PLUG_PROMPT_MAX ? size - 1 : CONSOLE_PLUG_PROMPT_MAX;
        memcpy(cp->prompt, arg, n);
        cp->prompt[n] = '\0';
        cp->prompt[strnlen(cp->prompt, n)] = '\0';
        return NETPLUG_CONFIG_DONE;
    }
    return NETPLUG_CONFIG_UNSUPPORTED;
}

} // namespace

uint32_t cmdPlugServiceId(void)
{
    if (cmdServiceId == 0) {
        cmdServiceId = netPlugServiceRegister("cmdPlug", 0, nullptr);
    }
    return cmdServiceId;
}

uint32_t consolePlugServiceId(void)
{
    if (consoleServiceId == 0) {
        consoleServiceId = netPlugServiceRegister("console", 1, nullptr);
    }
    return consoleServiceId;
}

NetPlug *cmdPlugConstruct(NetPlug *lower)
{
    const uint32_t serviceId = cmdPlugServiceId();
    if (lower == nullptr) {
        return nullptr;
    }
    auto *cp = static_cast<CmdPlug *>(bvCalloc(1, sizeof(CmdPlug)));
    if (cp == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Cannot allocate cmdPlug\n");
        return nullptr;
    }
    // The lower endpoint is taken last: a failure before leaves it to its
    // owner untouched.
    cp->upper = netPlugConstruct(cp, serviceId, NETPLUG_ROLE_UPPER);
    if (cp->upper == nullptr ||
        !netPlugAttachCallbacks2(cp->upper, cp, upperData, upperFlow, upperDisconnect,
                                 upperConnect, upperConfigure, serviceId)) {
        // The lower pointer is still null on each failure path here, so freeing the plug does not
        // disconnect the caller's endpoint.
        cmdPlugFree(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    void *block = bvMalloc(CMD_PLUG_OUTPUT_SIZE);
    if (block == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "cmdPlug cannot allocate output buffer\n");
        cmdPlugFree(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    if (!netPlugAttachCallbacks2(lower, cp, lowerData, lowerFlow, lowerDisconnect, lowerConnect,
                                 lowerConfigure, serviceId)) {
        // The block is not bound to the output buffer yet, so cmdPlugFree would not find it.
        bvFree(block);
        cmdPlugFree(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    cp->lower = lower;
    // From here the block belongs to the plug and is freed with it.
    netPlugBindBuff(&cp->output, PLUG_BUFF_HEAP, block, CMD_PLUG_HEADROOM, CMD_PLUG_OUTPUT_SIZE);
    resetResponse(cp);
    // The caller gets the other end of the upper pair, not the plug itself, which is later freed
    // through a disconnect.
    return cp->upper->peer;
}

int cmdPlugConfigureCmdTable(NetPlug *top, ZoCmdTable *table, const char *prompt)
{
    // The argument lives only for this call, which is enough: upperConfigure copies the prompt
    // text and keeps just the table pointer.
    CmdPlugTableArg arg{table, prompt};
    return netPlugConfigure(top, cmdPlugServiceId(), CMD_PLUG_OP_TABLE, sizeof(arg), &arg);
}

NetPlug *consolePlugConstruct(BvIOSched *ioScheduler)
{
    auto *cp = static_cast<ConsolePlug *>(bvCalloc(1, sizeof(ConsolePlug)));
    if (cp == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "No memory to allocate console plug\n");
        return nullptr;
    }
    const uint32_t serviceId = consolePlugServiceId();
    cp->magic = CONSOLE_PLUG_MAGIC;
    copyPrompt(cp->prompt, sizeof(cp->prompt), "console>");
    // Standard input and output until other descriptors are configured; teardown does not close
    // them.
    cp->inputFd = 0;
    cp->outputFd = 1;
    cp->ioScheduler = ioScheduler;
    cp->readSize = CONSOLE_PLUG_READ_SIZE;
    cp->upper = netPlugConstruct(cp, serviceId, NETPLUG_ROLE_UPPER);
    if (cp->upper == nullptr ||
        !netPlugAttachCallbacks2(cp->upper, cp, consoleUpperData, consoleUpperFlow,
                                 consoleUpperDisconnect, consoleUpperConnect,
                                 consoleUpperConfigure, serviceId)) {
        consoleTeardown(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    // The scheduler is tested first, as building the channel asks it for its select object.
    if (ioScheduler == nullptr || consoleBuildChannel(cp) != 0) {
        consoleTeardown(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    // The input block can come after the channel because reading is still off, so consoleRead does
    // not run without it.
    void *block = bvMalloc(CONSOLE_PLUG_INPUT_SIZE);
    if (block == nullptr) {
        PLUGS_LOG(ZO_PRINTER_ERROR, "Cannot allocate buffer for console\n");
        consoleTeardown(cp, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        return nullptr;
    }
    netPlugBindBuff(&cp->input, PLUG_BUFF_HEAP, block, CMD_PLUG_HEADROOM, CONSOLE_PLUG_INPUT_SIZE);
    return cp->upper->peer;
}

int consolePlugConfigureFD(NetPlug *top, int which, int fd)
{
    // The plug takes over the descriptor: teardown closes it if it is above 2.
    ConsolePlugFdArg arg{which, fd};
    return netPlugConfigure(top, consolePlugServiceId(), CONSOLE_PLUG_OP_FD, sizeof(arg), &arg);
}

int consolePlugConfigurePrompt(NetPlug *top, const char *text)
{
    if (text == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    // The length includes the NUL, as the receiver expects. The cast is only for the shared
    // signature: the console plug copies from the text and does not write to it.
    return netPlugConfigure(top, consolePlugServiceId(), CONSOLE_PLUG_OP_PROMPT,
                            static_cast<uint32_t>(strlen(text) + 1), const_cast<char *>(text));
}
