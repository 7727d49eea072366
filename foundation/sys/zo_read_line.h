// Whole-line reading of text streams. Configuration, property and command
// files may hold lines far longer than any fixed buffer (hexadecimal keys of
// over a thousand characters), and a line cut in pieces would be read as
// several lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Reads the next line, its line feed included when it has one, into *line,
// a buffer from bvMalloc that grows as needed and stays the caller's (free it
// with bvFree; start with NULL and 0). The line is NUL-terminated and read as
// text: a NUL byte inside it ends what the caller sees.
// Returns the line's length, 0 at the end of the stream, -1 when memory
// runs out (the part read so far is dropped).
ssize_t zoReadLine(FILE *stream, char **line, size_t *capacity);
