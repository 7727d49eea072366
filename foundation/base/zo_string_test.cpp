/*
 * Checks the string wrappers for three things: the value returned, the bytes left in the buffer
 * and the trace lines reported. A test that cares about reports puts a TraceCapture in scope
 * before its calls and then reads the captured lines by index, so an extra reporting call in the
 * middle shifts the lines checked after it. Bounded copying is also compared with libbsd on
 * generated inputs when that library can be loaded. Decimal formatting and IPv6 comparison are
 * driven by tables of cases.
 */
#include "foundation/base/zo_string.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <random>
#include <string>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"

namespace {

// "%%" and "%*d" store nothing, so each of those formats yields 1 for its single stored number.
TEST(ZoString, SscanfCountsConversionsAndRefusesMoreThanNine)
{
    TraceCapture capture;
    // The -1 and 0 starting values are absent from the scanned texts, so a stored number can be
    // told from an untouched variable.
    int a = -1, b = -1, c[10] = {};
    EXPECT_EQ(bvSscanf("12 34", "%d %d", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    a = -1;
    EXPECT_EQ(bvSscanf("50% 7", "50%% %d", &a), 1);
    EXPECT_EQ(a, 7);
    a = -1;
    EXPECT_EQ(bvSscanf("1 2", "%*d %d", &a), 1);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(bvSscanf("abc", "abc"), 0);
    EXPECT_TRUE(capture.lines.empty());

    // Ten conversions are one over the limit. The result must be 0 and not a partial count, and
    // c[0] would hold 1 if scanning had begun.
    EXPECT_EQ(bvSscanf("1 2 3 4 5 6 7 8 9 10", "%d %d %d %d %d %d %d %d %d %d", &c[0], &c[1],
                       &c[2], &c[3], &c[4], &c[5], &c[6], &c[7], &c[8], &c[9]),
              0);
    EXPECT_EQ(c[0], 0) << "nothing may be scanned";
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "numArgs to be scaned (10) exceeds max allowed (9)\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_ERROR);
}

TEST(ZoString, FormattingReportsOnlyWhereAsked)
{
    TraceCapture capture;
    // Room for seven characters and the terminator. Formatting ten characters returns the full
    // length 10, and the reported cut is 10 - 7 = 3.
    char buf[8];
    EXPECT_EQ(zoSnprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_TRUE(capture.lines.empty()) << "zoSnprintf does not report a cut";

    EXPECT_EQ(bvSnprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "dst string (\"0123456\") truncated by 3 chars\n");
    EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_WARN);

    capture.clear();
    // The boundary case: seven characters and the terminator fill the buffer exactly, so a result
    // of size - 1 must not count as cut.
    EXPECT_EQ(bvSnprintf(buf, sizeof(buf), "%s", "0123456"), 7);
    EXPECT_TRUE(capture.lines.empty()) << "a result that fits is not reported";

    char big[32];
    EXPECT_EQ(zoSprintf(big, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(big, "42-x");

    // The limit counts characters without the terminator, so 5 keeps all of "abcde".
    char *s = zoVarargStrdup(5, "%s", "abcdefgh");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abcde");
    bvFree(s);
}

// An independent strlcpy/strlcat (libbsd) when the machine has it.
struct BsdReference {
    // Both pointers stay null when the library is missing, and one stays null when its symbol is.
    // The test checks them before any call.
    BsdReference()
    {
        handle = dlopen("libbsd.so.0", RTLD_NOW);
        if (handle != nullptr) {
            cpy = reinterpret_cast<decltype(cpy)>(dlsym(handle, "strlcpy"));
            cat = reinterpret_cast<decltype(cat)>(dlsym(handle, "strlcat"));
        }
    }
    // cpy and cat point into the loaded library, so the object must outlive the last call made
    // through them.
    ~BsdReference()
    {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    void *handle = nullptr;
    size_t (*cpy)(char *, const char *, size_t) = nullptr;
    size_t (*cat)(char *, const char *, size_t) = nullptr;
};

TEST(ZoString, StrlcpyAndStrlcatKeepTheBsdMeaning)
{
    char buf[4];
    // The result is the length of the source, 6, not the 3 characters kept; that is how a caller
    // detects the cut.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abc");
    char cat[8] = "ab";
    // The length it tried to create: 2 + 8 = 10, of which 7 fit.
    EXPECT_EQ(strlcat(cat, "cdefghij", sizeof(cat)), 10u);
    EXPECT_STREQ(cat, "abcdefg");
    // With no terminator inside the size, the destination counts as full: the result is 4 + 2 = 6
    // and nothing is written.
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(strlcat(unterminated, "ab", sizeof(unterminated)), 6u);
    EXPECT_EQ(std::string(unterminated, 4), "wxyz");
    // Size 0 writes nothing, so the null destination is never touched.
    EXPECT_EQ(strlcpy(nullptr, "abc", 0), 3u);

    BsdReference bsd;
    if (bsd.cpy == nullptr || bsd.cat == nullptr) {
        // Skipping leaves the test here; the fixed checks above have already run.
        GTEST_SKIP() << "libbsd not present";
    }
    // If both names resolved to the same function, the loop would compare it with itself and prove
    // nothing.
    ASSERT_NE(reinterpret_cast<void *>(bsd.cpy), reinterpret_cast<void *>(&strlcpy));
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        // Lengths 0 to 11 against sizes 0 to 13 reach size 0, exact fits, cuts and destinations
        // already longer than the size, while staying inside the 16-byte blocks.
        std::string dst0(rng() % 12, 'd');
        std::string src(rng() % 12, 's');
        size_t size = rng() % 14;
        char mine[16], theirs[16];
        memset(mine, '#', sizeof(mine));
        memset(theirs, '#', sizeof(theirs));
        EXPECT_EQ(strlcpy(mine, src.c_str(), size), bsd.cpy(theirs, src.c_str(), size));
        // All 16 bytes are compared, not just the text, so a stray write behind the terminator
        // shows up as a changed '#'.
        EXPECT_EQ(memcmp(mine, theirs, sizeof(mine)), 0);
        // Destination for strlcat: dst0 terminated, inside a 16-byte block.
        memset(mine, '#', sizeof(mine));
        memcpy(mine, dst0.c_str(), dst0.size() + 1);
        memcpy(theirs, mine, sizeof(mine));
        EXPECT_EQ(strlcat(mine, src.c_str(), size), bsd.cat(theirs, src.c_str(), size))
            << dst0 << " + " << src << " in " << size;
        EXPECT_EQ(memcmp(mine, theirs, sizeof(mine)), 0);
    }
}

TEST(ZoString, BoundedCopiesReportTheCut)
{
    TraceCapture capture;
    char buf[4];
    EXPECT_EQ(zoStrlcpy(buf, "abcdef", sizeof(buf)), 6u);
    EXPECT_EQ(bvStrlcpy(buf, "abcdef", sizeof(buf)), 6u);
    char cat[6] = "ab";
    // 2 + 2 = 4 characters fit in 6 bytes, so this call reports nothing and the four calls leave
    // three lines.
    EXPECT_EQ(zoStrlcat(cat, "cd", sizeof(cat)), 4u);
    // 4 + 4 = 8 characters are wanted and 5 fit, hence the cut of 3.
    EXPECT_EQ(bvStrlcat(cat, "efgh", sizeof(cat)), 8u);
    EXPECT_STREQ(cat, "abcde");
    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_EQ(capture.lines[0].text, "dst string truncated by 3 chars\n");
    EXPECT_EQ(capture.lines[1].text, "dst string (\"abc\") truncated by 3 chars\n");
    EXPECT_EQ(capture.lines[2].text, "dst string (\"abcde\") truncated by 3 chars\n");
}

TEST(ZoString, Copies)
{
    char *s = zoStrndup("abcdef", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc");
    bvFree(s);
    s = zoStrndup("ab", 10);
    EXPECT_STREQ(s, "ab");
    bvFree(s);
    s = zoStrdup("hello");
    EXPECT_STREQ(s, "hello");
    bvFree(s);
    {
        // A length whose block size would wrap to 0 is refused.
        TraceCapture refused;
        EXPECT_EQ(zoStrndup("hello", SIZE_MAX), nullptr);
        EXPECT_EQ(zoVarargStrdup(SIZE_MAX, "%s", "hello"), nullptr);
        ASSERT_EQ(refused.lines.size(), 2u);
        EXPECT_EQ(refused.lines[0].level, ZO_PRINTER_ERROR);
        EXPECT_EQ(refused.lines[1].level, ZO_PRINTER_ERROR);
    }

    TraceCapture capture;
    // Exactly five letters and the terminator; the five-byte buffer below is one short for the
    // same length.
    char lower[6];
    EXPECT_EQ(zoTolowerstr("AbC-Z", lower, sizeof(lower)), 0);
    EXPECT_STREQ(lower, "abc-z");
    char small[5] = "keep";
    EXPECT_EQ(zoTolowerstr("ABCDE", small, sizeof(small)), -1);
    EXPECT_STREQ(small, "keep");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, "dst buf not large enough\n");
}

TEST(ZoString, FormatDecimalGroupsFromTheRight)
{
    struct Case {
        int value;
        size_t field;
        const char *text; // whole field
        long position;    // offset of the result, -1 for refused
    };
    // "1,234,567" takes 9 characters; with the terminator and the one spare character the smallest
    // field is 11, so 10 is refused. A minus sign counts too: "-1,234" needs 6 + 2 = 8.
    const Case cases[] = {
        {1234567, 12, "  1,234,567", 1},
        {1234567, 11, " 1,234,567", 0},
        {1234567, 10, nullptr, -1},
        {999, 6, "  999", 1},
        {1000, 6, "1,000", -1},
        {1000, 7, " 1,000", 0},
        {0, 4, "  0", 1},
        {-1234, 8, " -1,234", 0},
    };
    TraceCapture capture;
    for (const Case &c : cases) {
        char buf[16];
        // The fill makes both a write into a refused field and a write past the end visible. Each
        // field is shorter than buf, so buf[c.field] is a valid byte.
        memset(buf, '#', sizeof(buf));
        char *pos = zoFormatDecimal(buf, c.field, c.value);
        if (c.position < 0) {
            EXPECT_EQ(pos, nullptr) << c.value << " in " << c.field;
            EXPECT_EQ(buf[0], '#') << "nothing written";
            continue;
        }
        ASSERT_NE(pos, nullptr) << c.value << " in " << c.field;
        EXPECT_EQ(pos - buf, c.position) << c.value;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.field], '#') << "written past the field";
    }
}

TEST(ZoString, IPv6ComparisonByGroups)
{
    struct Case {
        const char *a, *b;
        int sign;
    };
    // "a:2" sorts before "a:10" because the group is compared as "02" with "10". Letter case
    // counts, as 'A' comes before 'a' in ASCII, and "fe80" equals "fe80::1:2" because comparison
    // ends with the shorter text.
    const Case cases[] = {
        {"fe80:0:1", "fe80::1", 0}, {"a:1", "a:01", 0},       {"A:1", "a:1", -1},
        {"a:2", "a:10", -1},        {"fe80::1:2", "fe80", 0}, {"12345:1", "2345:1", 1},
        {"ffff", "0fff", 1},        {"", "1", 0},
    };
    for (const Case &c : cases) {
        int r = zoIPv6Strcmp(c.a, c.b);
        // Only the sign is compared, and swapping the arguments must flip it.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        int back = zoIPv6Strcmp(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(ZoString, Numbers)
{
    TraceCapture capture;
    // 77 shows that a refused negative number still sets the output to 0.
    uint64_t u = 77;
    EXPECT_EQ(zoAtou64("-5", &u), -1);
    EXPECT_EQ(u, 0u);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].text, ": cannot process negative number -5\n");
    // The largest 64-bit value must come through intact, and parsing ends at the first character
    // that is not a digit.
    EXPECT_EQ(zoAtou64("18446744073709551615x", &u), 0);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_EQ(zoAtoi64("12x"), 12);
    EXPECT_EQ(zoAtoi64("-9000000000"), -9000000000LL);
    EXPECT_EQ(zoAtoi64("x"), 0);
    EXPECT_EQ(zoIsStrUint(""), 1);
    EXPECT_EQ(zoIsStrUint("0123"), 1);
    EXPECT_EQ(zoIsStrUint("12a"), 0);
    EXPECT_NE(zoIsDigit('7'), 0);
    EXPECT_EQ(zoIsDigit('a'), 0);
    EXPECT_EQ(zoIsAlpha('Q'), 1);
    EXPECT_EQ(zoIsAlpha('1'), 0);

    capture.clear();
    unsigned long ul = 0;
    char *end = nullptr;
    EXPECT_EQ(zoStrtoul("0x1f!", &end, 16, &ul), 0);
    EXPECT_EQ(ul, 0x1fu);
    EXPECT_EQ(*end, '!');
    long l = 0;
    EXPECT_EQ(zoStrtol("99999999999999999999999", &end, 10, &l), -1);
    EXPECT_EQ(l, LONG_MAX) << "the value is stored either way";
    double d = 0;
    EXPECT_EQ(zoStrtod("1e999", &end, &d), -1);
    ASSERT_EQ(capture.lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The rest of the line depends on the platform's
    // errno value, so it is not compared.
    EXPECT_EQ(capture.lines[0].text.rfind(": strtol(99999999999999999999999, ?, 10) [errno=", 0), 0u);
    EXPECT_EQ(capture.lines[1].text.rfind(": strtod(1e999, ?) [errno=", 0), 0u);
}

} // namespace
