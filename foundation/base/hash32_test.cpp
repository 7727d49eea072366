#include "foundation/base/hash32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

std::string rampBytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = static_cast<char>(i);
    }
    return s;
}

// Expected values come from a separate model of the published algorithm
// (written apart from this code, in another language), covering every tail
// length class and keys of one, two and more 12-byte blocks.
TEST(Hash32Test, MatchesTheReferenceModel)
{
    const struct {
        std::string key;
        uint32_t hash;
    } cases[] = {
        {"", 0xbd49d10du},
        {"a", 0x29eec818u},
        {"ab", 0x9879ac41u},
        {"abc", 0x251e4793u},
        {"abcd", 0x5ae61fa5u},
        {"Four score and seven years ago", 0x50f2424bu},
        {"hello world!", 0x1eccb293u},
        {"hello world!!", 0x448a230cu},
        {rampBytes(11), 0xf189c885u},
        {rampBytes(12), 0x99bdd9efu},
        {rampBytes(13), 0xecad9b0du},
        {rampBytes(23), 0x9f8adb7eu},
        {rampBytes(24), 0x76783385u},
        {rampBytes(25), 0x13f7e61eu},
        {rampBytes(256), 0x95d7fc03u},
        {std::string(7, '\xff'), 0xc6d77195u},
        {std::string(4, '\0'), 0x8965bbe9u},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zoHash32(c.key.data(), c.key.size()), c.hash) << "length " << c.key.size();
        EXPECT_EQ(__Hash32(c.key.data(), c.key.size()), c.hash);
    }
}

TEST(Hash32Test, DoesNotDependOnAlignment)
{
    const std::string key = rampBytes(37);
    const uint32_t expected = zoHash32(key.data(), key.size());
    std::vector<unsigned char> buf(key.size() + 16);
    for (size_t off = 1; off < 16; off++) {
        memcpy(buf.data() + off, key.data(), key.size());
        EXPECT_EQ(zoHash32(buf.data() + off, key.size()), expected) << off;
    }
}

} // namespace
