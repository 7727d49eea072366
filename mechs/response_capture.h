// Test helper: a console response that records every flushed piece. Like the
// TCP console it moves the write position (and the room left) after each
// flush, so a handler that writes at a buffer pointer it read earlier is
// caught.
#pragma once

#include <string>
#include <vector>

#include "mechs/cmd_table.h"

struct ResponseCapture {
    ResponseCapture() { response = {flush, this, sizeof(block), block}; }
    ResponseCapture(const ResponseCapture &) = delete;
    ResponseCapture &operator=(const ResponseCapture &) = delete;

    static int flush(ZoDebugResponse *r)
    {
        auto *c = static_cast<ResponseCapture *>(r->user);
        c->pieces.emplace_back(r->buffer);
        c->shift = (c->shift + 1) % 8;
        r->buffer = c->block + c->shift;
        r->bufferSize = sizeof(c->block) - c->shift;
        return 0;
    }

    // Clears the pieces and runs a copy of line on the table.
    int run(ZoCmdTable *table, const std::string &line)
    {
        pieces.clear();
        std::vector<char> copy(line.begin(), line.end());
        copy.push_back('\0');
        return zoCmdTableProcessLine(table, copy.data(), &response);
    }

    // Clears the pieces, splits the line at blanks and runs the handler on the
    // words, as the table would after finding it.
    int run(ZoCmdHandler handler, void *data, const std::string &line)
    {
        pieces.clear();
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') {
                ++i;
            }
            size_t start = i;
            while (i < line.size() && line[i] != ' ') {
                ++i;
            }
            if (i > start) {
                words.push_back(line.substr(start, i - start));
            }
        }
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        return handler(data, static_cast<int>(words.size()), argv.data(), &response);
    }

    char block[4104];
    size_t shift = 0;
    ZoDebugResponse response;
    std::vector<std::string> pieces;
};
