#include "foundation/sys/zo_read_line.h"

#include "foundation/base/memory.h"

ssize_t zoReadLine(FILE *stream, char **line, size_t *capacity)
{
    size_t length = 0;
    ssize_t result = 0;
    // Byte by byte, so that a NUL inside a line can neither hide its line
    // feed nor join it to the next line.
    flockfile(stream);
    for (;;) {
        if (*capacity - length < 2) {
            size_t grown = *capacity == 0 ? 256 : *capacity * 2;
            auto *bigger = static_cast<char *>(bvRealloc(*line, grown));
            if (bigger == nullptr) {
                result = -1;
                break;
            }
            *line = bigger;
            *capacity = grown;
        }
        int c = getc_unlocked(stream);
        if (c == EOF) {
            result = static_cast<ssize_t>(length);
            break;
        }
        (*line)[length++] = static_cast<char>(c);
        if (c == '\n') {
            result = static_cast<ssize_t>(length);
            break;
        }
    }
    funlockfile(stream);
    if (*line != nullptr) {
        (*line)[result > 0 ? length : 0] = '\0';
    }
    return result;
}
