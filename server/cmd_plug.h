// Two small plug layers that make a console out of any byte transport.
//
// The command plug takes each data unit from below as one command line for a
// command table, sends the command's output back down piece by piece as the
// handlers flush it, and after each command sends the prompt. It sits on a
// TCP connection, on a session of the session layer or on the console plug.
//
// The console plug puts a pair of descriptors (standard input and output by
// default) under a plug stack: what it reads goes up, what comes down is
// written out.
//
// Both run on the I/O thread only. Their messages use plugsLinkSupport_level.
#pragma once

#include <cstdint>

#include "mechs/cmd_table.h"
#include "net/bv_io_sched.h"
#include "net/net_plug.h"

enum : uint32_t {
    CMD_PLUG_OP_TABLE = 7,      // {table, prompt}
    CONSOLE_PLUG_OP_FD = 7,     // {which, fd}
    CONSOLE_PLUG_OP_PROMPT = 8, // the prompt text, NUL included
    CMD_PLUG_PROMPT_MAX = 64,
    CONSOLE_PLUG_PROMPT_MAX = 32,
    CMD_PLUG_OUTPUT_SIZE = 4096,
    CMD_PLUG_HEADROOM = 128,
    CONSOLE_PLUG_MAGIC = 0x20040116,
    CONSOLE_PLUG_READ_SIZE = 128,
    CONSOLE_PLUG_INPUT_SIZE = 1024,
};

struct CmdPlugTableArg {
    ZoCmdTable *table;
    const char *prompt;
};

struct ConsolePlugFdArg {
    int which; // 0: the input descriptor, else the output descriptor
    int fd;
};

// The plug service ids ("cmdPlug" type 0, "console" type 1), registered on
// first use.
uint32_t cmdPlugServiceId(void);
uint32_t consolePlugServiceId(void);

// Stacks a command plug on `lower` (the endpoint the transport handed up);
// the top endpoint for the owner, or NULL.
NetPlug *cmdPlugConstruct(NetPlug *lower);
// 0 on success.
int cmdPlugConfigureCmdTable(NetPlug *top, ZoCmdTable *table, const char *prompt);

// A console plug on standard input and output; the top endpoint, or NULL.
NetPlug *consolePlugConstruct(BvIOSched *ioScheduler);
// which 0 sets the input descriptor (the plug owns it from then on), any
// other value the output descriptor.
int consolePlugConfigureFD(NetPlug *top, int which, int fd);
int consolePlugConfigurePrompt(NetPlug *top, const char *text);
