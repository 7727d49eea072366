// Process-wide state that every long-running loop and the signal handler
// share (the alive flag and the instant-exit option), the process's exit
// call, and the standard-stream wrappers.
#pragma once

#include <atomic>
#include <cstdio>

// 1 from start until SIGINT clears it; nothing sets it again. Written from
// a signal handler and read by every thread: lock-free atomics.
extern std::atomic<int> globalProcessIsAlive;
// Default 1: SIGINT ends the process at once with exit code 99.
extern std::atomic<int> isInstantExitEnabled;
// Default 0: when set, zoFgets reports nothing.
extern std::atomic<int> isDisableErrorFgets;

int zoProcessIsAlive(void);
int zoEnableInstantExit(int flag);
// With instant exit enabled: traces "Instant exit, no graceful shutdown" and
// ends the process with exit code 99, without module shut-down and without
// running destructors under threads that still work. Otherwise returns.
// For ordinary threads; a signal handler calls the form below.
void zoInstantExitOption(void);
// The same from a signal handler: only write(2) of the line to stderr and
// _exit(99), so an interrupted thread holding the printer, allocator or
// stdio lock cannot hang the exit.
void zoInstantExitOptionFromSignal(void);
// Traces the graceful stop and sends SIGINT to the own process; 1. When the
// signal cannot be sent the process ends with exit code 1.
int zoStop(void);
[[noreturn]] void zoExit(int code);

// Standard streams. A stream argument of 0, 1 or 2 stands for stdin, stdout
// and stderr. Failures are traced at error level under the sys word.
FILE *zoStdStream(FILE *stream);
int zoPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int zoScanf(const char *format, ...) __attribute__((format(scanf, 1, 2)));
int zoSscanf(const char *text, const char *format, ...) __attribute__((format(scanf, 2, 3)));
char *zoFgets(char *buf, int size, FILE *stream);
// Switches the zoFgets reports off for the rest of the process; 1.
int zoDisableErrorFgets(void);
int zoFputs(const char *text, FILE *stream);
