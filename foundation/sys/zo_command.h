// Starting commands. A command is only started by the full path of an
// existing regular file. zoPopen and zoSystem hand their line to the shell
// and so are for fixed command texts only; a command that carries
// configured values or outside input is started with zoSpawnv, which passes
// each argument as it is, without a shell.
#pragma once

#include <cstddef>
#include <cstdio>

FILE *zoPopen(const char *command, const char *mode);
// The wait status of the command, or -1.
int zoPclose(FILE *stream);
// Runs the command with a closed standard input; its wait status, or -1.
int zoSystem(const char *command);
// Runs path with argv (argv[0] first, NULL-terminated) and standard input
// at end of file; its wait status, or -1.
int zoSpawnv(const char *path, char *const argv[]);
// Like zoSpawnv, but the command reads length bytes of input from a pipe
// (then end of file), and its standard output goes to outFd when outFd is
// not -1. Its wait status, or -1 when it could not be started or the input
// could not be written whole (the command is still waited for).
int zoSpawnvInput(const char *path, char *const argv[], const void *input, size_t length, int outFd);
