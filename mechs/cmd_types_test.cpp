#include "mechs/cmd_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A sink that moves its write position after each piece, as the TCP console
// does: the printer must use the buffer as it is at each call.
struct MovingSink {
    char block[64];
    size_t offset = 0;
    std::vector<std::string> pieces;
};

int moveOnFlush(ZoDebugResponse *r)
{
    auto *s = static_cast<MovingSink *>(r->user);
    s->pieces.emplace_back(r->buffer);
    s->offset = (s->offset + 7) % 32;
    r->buffer = s->block + s->offset;
    r->bufferSize = sizeof(s->block) - s->offset;
    return 0;
}

TEST(ZoDebugResponse, PrintfFormatsIntoCurrentBufferCutsAndFlushes)
{
    MovingSink s;
    ZoDebugResponse r{moveOnFlush, &s, 8, s.block};
    EXPECT_EQ(zoDebugResponsePrintf(&r, "\t%s\n", "abcdefghij"), 0);  // 7 bytes + NUL fit
    EXPECT_EQ(zoDebugResponsePrintf(&r, "%d", 42), 0);
    ASSERT_EQ(s.pieces.size(), 2u);
    EXPECT_EQ(s.pieces[0], "\tabcdef");
    EXPECT_EQ(s.pieces[1], "42");

    ZoDebugResponse none{nullptr, nullptr, 8, s.block};
    EXPECT_EQ(zoDebugResponsePrintf(&none, "x"), -1);
    ZoDebugResponse empty{moveOnFlush, &s, 0, s.block};
    EXPECT_EQ(zoDebugResponsePrintf(&empty, "x"), -1);
    EXPECT_EQ(s.pieces.size(), 2u);
}

}  // namespace
