// The output record of one render of a set (text or XML) and the chunks it
// is written with. One walk serves three uses: the size pass only counts,
// the write pass copies into the caller's buffer and never past its size,
// and the print functions stage chunks in a buffer that is flushed to a
// stream.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mechs/set/zo_set.h"

enum class ZoSetTmpStrMode { SIZING, WRITING, PRINTING };

struct ZoSetTmpStr {
    char *buffer;
    size_t pos;  // write position; in the size pass the running count
    size_t size; // the buffer's size (the caller's, or the print stage's)
    FILE *stream; // print functions only
    ZoSetTmpStrMode mode;
    bool overflow; // a write would have passed the caller's size
};

// Print mode: stages the chunk, flushing to the stream as needed.
int zoSetTmpStrFprintString(ZoSetTmpStr *tmp, const char *data, size_t len);

// Adds one chunk; -1 when it cannot be written (the caller's buffer is too
// small, or the print stage cannot be made).
inline int zoSetTmpStrAdd(ZoSetTmpStr *tmp, const char *data, size_t len)
{
    switch (tmp->mode) {
    case ZoSetTmpStrMode::SIZING:
        tmp->pos += len;
        return 0;
    case ZoSetTmpStrMode::WRITING:
        // Room for the chunk and the terminating NUL.
        if (len >= tmp->size - tmp->pos) {
            tmp->overflow = true;
            return -1;
        }
        memcpy(tmp->buffer + tmp->pos, data, len);
        tmp->pos += len;
        return 0;
    case ZoSetTmpStrMode::PRINTING:
        break;
    }
    return zoSetTmpStrFprintString(tmp, data, len);
}

inline int zoSetTmpStrAddChar(ZoSetTmpStr *tmp, char c)
{
    return zoSetTmpStrAdd(tmp, &c, 1);
}

// Writes the set's form: mode 's' the set text, 'x' the XML form.
int zoSetDoToStr(ZoSet *set, ZoSetTmpStr *tmp, int depth, char mode);
// Size pass (length + 2), write pass (never past size; the spare byte is
// zeroed) and both into a new block (bvMalloc), in a mode of zoSetDoToStr.
int zoSetRenderEvalSize(ZoSet *set, size_t *size, char mode);
int zoSetRenderProcess(ZoSet *set, char *buffer, size_t size, char mode);
int zoSetRenderToNewStr(ZoSet *set, char **text, char mode);
// The XML walk behind zoSetDoToStr mode 'x'.
int zoSetDoToXmlStr(ZoSet *set, ZoSetTmpStr *tmp, int depth);
