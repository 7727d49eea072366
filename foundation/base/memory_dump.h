// Memory dumps: hex and binary to stdout, hex into the trace at notice or
// debug level, and into strings. The trace dumps use the sys module's level
// word.
#pragma once

#include <cstddef>
#include <cstdint>

// "<caption> (<n> bytes) = " then upper-case hex, a space after every 4th
// byte and a newline after every 32nd, and a final newline.
void bvPrintMemHex(const char *caption, const void *data, size_t length);
void printMemHex(const char *caption, const void *data, size_t length);
// The same header, then each byte as eight bits and a space, a newline after
// every 5th byte, and a final newline.
void printMemBin(const char *caption, const void *data, size_t length);
// The printMemBin (format 0) or printMemHex (format 1) text in a buffer kept
// by the function, valid until its next call (one caller at a time). Another
// format is reported and gives the previous result; null when no buffer can
// be had.
char *zoPrintMemFormat(unsigned format, const char *caption, const void *data, size_t length);

// One dump line into buf: "%08x: " and the offset, the first min(perLine,
// length) bytes as lower-case hex in groups of four, and their printable text
// in a column 2 * perLine + perLine / 4 + 4 characters after the hex area.
// Returns the position after the last hex digit; when the line cannot fit
// the buffer it is reported, left as the offset and spaces, and the buffer's
// end is returned. zoFmtHex reports through the trace, zoFormatHex on stdout.
char *zoFmtHex(uint32_t offset, char *buf, size_t bufSize, const void *data, size_t length,
               unsigned perLine);
char *zoFormatHex(uint32_t offset, char *buf, size_t bufSize, const void *data, size_t length,
                  unsigned perLine);
// Lines of 32 bytes to stdout, each indented by five spaces.
void printMemHexDump(uint32_t offset, const void *data, size_t length);
// A caption line and lines of 32 bytes in the trace at notice level.
void zoNoticeHex(const char *caption, uint32_t offset, const void *data, size_t length);
// Lines of 16 bytes between two rule lines in the trace at debug level.
void zoDebugHex(const char *caption, const void *data, size_t length);
