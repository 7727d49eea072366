/*
 * Tests the counted string in its three roles: as text and memory block, as a record read from a
 * file descriptor, and as a hash table key. Failures are checked twice, by return value and by the
 * exact list of trace messages that TraceCapture collected, so an additional message fails the
 * test too. The file cases read several records in sequence from one pipe, which makes their order
 * significant.
 */
#include "foundation/containers/zo_counted_string.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/containers/zo_hash.h"

namespace
{

// A pipe holding the bytes, its writing end closed: reads see them, then end
// of file.
int pipeWith(const std::string &bytes)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The whole content is written before anyone reads, so it must fit the pipe's buffer or this
    // call would block.
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the writing end open, a read past the data would wait instead of reporting end of file.
    close(fds[1]);
    return fds[0];
}

} // namespace

TEST(ZoString, SetGetAndLimits)
{
    TraceCapture capture;
    ZoString *s = zoStringConstruct();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(zoStringLength(s), 0);
    EXPECT_STREQ(zoStringStr(s), "");

    std::string max(255, 'x');
    ASSERT_EQ(zoStringSetViaStr(s, max.c_str()), 0);
    EXPECT_EQ(zoStringLength(s), 255);
    EXPECT_EQ(std::string(zoStringStr(s)), max);
    // 256 characters are refused and the old contents stay.
    std::string over(256, 'y');
    EXPECT_EQ(zoStringSetViaStr(s, over.c_str()), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"numChars(256) >= 256!\n"});
    EXPECT_EQ(std::string(zoStringStr(s)), max);

    // A shorter text leaves no trace of the longer one behind it.
    ASSERT_EQ(zoStringSetViaStr(s, "abc"), 0);
    // The memory form begins at the length byte: mem[0] is 3, mem[1] to mem[3] hold the text, and
    // mem[4] to mem[256] must be zero.
    const uint8_t *mem = zoStringMem(s);
    // The literal is split because a, b and c are hex digits and would otherwise be taken into the
    // \x03 escape.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mem), 4), std::string("\x03"
                                                                               "abc"));
    for (int i = 4; i < 257; i++) {
        ASSERT_EQ(mem[i], 0) << i;
    }

    char out[8];
    // The filler shows how far the getter writes: out[4] must still be '#'.
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(zoStringGetIntoStr(s, out, 3), 0); // exactly length: 4 bytes written
    EXPECT_EQ(std::string(out, 5), std::string("abc\0#", 5));
    // Captured messages accumulate, so the list is emptied before the next exact comparison.
    capture.clear();
    EXPECT_EQ(zoStringGetIntoStr(s, out, 2), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"numChars(2) < str->numChars(3)!\n"});

    // The memory form has no NUL, so 3 characters need exactly 4 bytes.
    uint8_t form[4];
    EXPECT_EQ(zoStringGetIntoMem(s, form, 4), 0);
    EXPECT_EQ(std::memcmp(form,
                          "\x03"
                          "abc",
                          4),
              0);
    capture.clear();
    EXPECT_EQ(zoStringGetIntoMem(s, form, 3), -1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"numBytes(3) < 1 + str->numChars(3)!\n"});

    ZoString copy;
    // The nonzero filler makes the check for "hi" depend on the setter's own zero fill for its
    // terminator.
    std::memset(&copy, 0x55, sizeof(copy));
    // The length byte says 2, so XYZ must be ignored.
    ASSERT_EQ(zoStringSetViaMem(&copy, "\x02hiXYZ"), 0);
    EXPECT_STREQ(zoStringStr(&copy), "hi");
    zoStringCopy(s, &copy);
    // All 257 bytes are compared, including the fill behind the text.
    EXPECT_EQ(std::memcmp(&copy, s, sizeof(ZoString)), 0);
    zoStringDestruct(s);
    zoStringDestruct(nullptr);
}

TEST(ZoString, FileForm)
{
    LevelScope level(dsLinkSupport_level, ZO_PRINTER_WARN);
    TraceCapture capture;
    ZoString s;
    // Three records in 7 bytes: 3 with abc, a bare 0, and 2 with only z. The explicit size is
    // needed because the data contains a NUL.
    int fd = pipeWith(std::string("\x03"
                                  "abc"
                                  "\x00"
                                  "\x02"
                                  "z",
                                  7));
    EXPECT_EQ(zoStringFromFile(&s, fd), 4);
    EXPECT_STREQ(zoStringStr(&s), "abc");
    EXPECT_EQ(zoStringFromFile(&s, fd), 1); // the empty string
    EXPECT_EQ(zoStringLength(&s), 0);
    // Announces 2 characters, only 1 follows: a failure, the string unchanged.
    EXPECT_EQ(zoStringFromFile(&s, fd), -1);
    // The 0 left by the preceding empty record is still there.
    EXPECT_EQ(zoStringLength(&s), 0);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"zoRead(chars) failed\n"});
    capture.clear();
    // End of file before the length byte.
    EXPECT_EQ(zoStringFromFile(&s, fd), 0);
    // The failed record already consumed the z, so nothing is left for this length byte.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"zoRead(numChars) failed\n"});
    close(fd);
}

TEST(ZoString, KeysAZoHash)
{
    // The hash by its definition, computed here on its own.
    auto reference = [](const std::string &text) {
        uint32_t h = 0;
        for (unsigned char c : text) {
            h = (h << 5) ^ c ^ (h >> 16) ^ (h >> 7);
        }
        return h;
    };
    ZoString a;
    ZoString b;
    zoStringSetViaStr(&a, "device-0042");
    zoStringSetViaStr(&b, "device-0042");
    EXPECT_EQ(zoStringHashFunc(&a, 0), reference("device-0042"));
    EXPECT_EQ(zoStringCompFunc(&a, &b, 0), 1);
    // A prefix, 10 characters against 11, must not compare equal.
    zoStringSetViaStr(&b, "device-004");
    EXPECT_EQ(zoStringCompFunc(&a, &b, 0), 0);

    ZoHash *table = zoHashConstruct("strings", 4, 0);
    ASSERT_EQ(zoHashOverrideHashFunc(table, zoStringHashFunc), 0);
    // The hash and compare functions are both replaced before the first insert, so the entry is
    // stored and looked up under the same rules.
    ASSERT_EQ(zoHashOverrideCompFunc(table, zoStringCompFunc), 0);
    int value = 7;
    ASSERT_EQ(zoHashInsert(table, &a, &value), 0);
    // A separate object with the same text as a: finding the entry shows that content decides, not
    // the address.
    ZoString probe;
    zoStringSetViaStr(&probe, "device-0042");
    ZoHashElement *e = zoHashGetFirstElementWithKey(table, &probe);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(zoHashGetVal(e), &value);
    zoHashDestruct(table, nullptr, nullptr);
}
