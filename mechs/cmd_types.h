// The form shared by every console command: the handler signature and the
// output sink it writes to. Kept apart from the command tables so that the
// foundation's console handlers (mutex report, printer settings) can be
// written without linking the tables themselves.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

struct ZoDebugResponse;

// Delivers the piece of text that ends at the first NUL in the response's
// buffer. A sink may move the buffer and change its size on every flush (the
// TCP console does), so a handler reads both again for each piece.
using ZoDebugFlushFunc = int (*)(ZoDebugResponse *response);

struct ZoDebugResponse {
    ZoDebugFlushFunc flush;
    void *user;
    size_t bufferSize;  // bytes at buffer, the terminating NUL included
    char *buffer;       // where the next piece is written
};

// argv[0] is the command word, argv[1..argc-1] the further words, all pieces
// of the caller's line. 0 on success, anything else on failure.
using ZoCmdHandler = int (*)(void *user, int argc, char **argv, ZoDebugResponse *response);

// Formats one piece into the response's current buffer (cut to fit, always
// NUL-terminated) and flushes it. Returns the flush function's result, or -1
// when the response has no buffer or no flush function.
inline int zoDebugResponseVPrintf(ZoDebugResponse *response, const char *format, va_list args)
{
    if (response == nullptr || response->flush == nullptr || response->buffer == nullptr ||
        response->bufferSize == 0) {
        return -1;
    }
    vsnprintf(response->buffer, response->bufferSize, format, args);
    return response->flush(response);
}

__attribute__((format(printf, 2, 3))) inline int zoDebugResponsePrintf(ZoDebugResponse *response,
                                                                       const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int r = zoDebugResponseVPrintf(response, format, args);
    va_end(args);
    return r;
}
