/*
 * Checks the encoder and decoder against fixed vectors, against OpenSSL's block functions on
 * random data, and against exact traces and buffer limits. The tests share a fixture whose encode
 * and decode helpers call the library with roomy buffers; the decode helper presets the length so
 * that a write on failure shows. Tests of tight buffers call the library directly. The fixture
 * also captures trace lines, which a test clears before each case whose traces it compares.
 */
#include "foundation/base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/base/trace_capture.h"

namespace
{

class Base64Test : public ::testing::Test
{
  protected:
    // Returns the encoded text, or "<fail>" for a non-zero status, which is no base64 text and so
    // cannot pass for a result. status, when given, receives the code.
    static std::string encode(const std::string &in, int lineLength, int *status = nullptr)
    {
        // Room for the text, its line breaks and the terminator: 57 bytes at 76 characters per
        // line need 78, and this gives 76 + 7 + 16 = 99. The '#' fill makes a missing terminator
        // visible.
        std::vector<char> out(4 * in.size() / 3 + in.size() / 8 + 16, '#');
        size_t n = 12345;
        int s = zoBase64Encode(in.data(), in.size(), lineLength, out.data(), out.size(), &n);
        if (status != nullptr) {
            *status = s;
        }
        if (s != ZO_BASE64_NO_ERRORS) {
            return "<fail>";
        }
        EXPECT_EQ(out[n], '\0');
        // The first NUL stands exactly at n, so the reported length covers the whole text and
        // nothing after it.
        EXPECT_EQ(std::string(out.data()).size(), n);
        return std::string(out.data(), n);
    }

    // Returns the status; *bytes gets the decoded bytes on success.
    static int decode(const std::string &text, std::string *bytes)
    {
        // The extra 3 bytes take what an incomplete last group yields: "Zg" has no full group but
        // still gives one byte.
        std::vector<char> out(text.size() / 4 * 3 + 3);
        size_t n = 777;
        int s = zoBase64Decode(text.data(), text.size(), out.data(), out.size(), &n);
        if (s == ZO_BASE64_NO_ERRORS) {
            bytes->assign(out.data(), n);
        } else {
            EXPECT_EQ(n, 777u) << "output length must stay unchanged on failure";
        }
        return s;
    }

    TraceCapture capture;
    // Members are destroyed in reverse order, so the level scope ends before the capture does.
    LevelScope level{algsLinkSupport_level, ZO_PRINTER_ERROR};
};

// Advances the caller's generator, so successive calls differ while a fixed seed keeps the run
// repeatable. Zero bytes can occur; the string carries its length.
std::string randomBytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        c = static_cast<char>(rng() & 0xff);
    }
    return s;
}

std::string withoutNewlines(std::string s)
{
    std::erase(s, '\n');
    return s;
}

// Each vector runs both ways, and the lengths 0 to 6 cover each padding case. The last vector
// reaches the end of the alphabet: ff fe fd splits into the 6-bit values 63, 63, 59 and 61, which
// are '/', '/', '7' and '9'.
TEST_F(Base64Test, EncodesTheStandardVectorsWithPadding)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.in, -1), c.out) << c.in;
        std::string back;
        EXPECT_EQ(decode(c.out, &back), ZO_BASE64_NO_ERRORS) << c.out;
        EXPECT_EQ(back, c.in);
    }
}

// Pins where newlines fall. 57 bytes are 19 groups or 76 characters, exactly one line, and its
// newline comes even though nothing follows.
TEST_F(Base64Test, LineBreaksFollowFullGroupsOnlyAtMultiplesOfFour)
{
    const std::string b57(57, 'x');
    const std::string e57 = encode(b57, 76);
    ASSERT_EQ(e57.size(), 77u);
    EXPECT_EQ(e57.back(), '\n');
    EXPECT_EQ(e57.substr(0, 76), encode(b57, -1));

    // One byte more starts a second line: 76 + newline + 4 = 81. The last byte, 0x78, splits into
    // 30 and 0, hence "eA" and two pads.
    const std::string e58 = encode(std::string(58, 'x'), 76);
    ASSERT_EQ(e58.size(), 81u);
    EXPECT_EQ(e58[76], '\n');
    EXPECT_EQ(e58.substr(77), "eA==");

    const std::string e59 = encode(std::string(59, 'x'), 76);
    EXPECT_EQ(e59.substr(76), "\neHg=");

    // 162 bytes: three lines of 72 characters, each closed by a newline.
    const std::string e200 = encode(std::string(162, 'y'), 72);
    // 162 bytes are 54 groups or 216 characters; three newlines make 219.
    ASSERT_EQ(e200.size(), 3u * 73);
    for (size_t i = 72; i < e200.size(); i += 73) {
        EXPECT_EQ(e200[i], '\n') << i;
    }
    EXPECT_EQ(withoutNewlines(e200), encode(std::string(162, 'y'), -1));

    // A line length that is not a multiple of 4 never ends a line.
    const std::string e70 = encode(std::string(300, 'z'), 70);
    // The 400 characters run past 140, a multiple of both 4 and 70, and no newline is expected
    // there either.
    EXPECT_EQ(e70.find('\n'), std::string::npos);
    EXPECT_EQ(e70, encode(std::string(300, 'z'), -1));
    // Neither do the lengths outside the contract.
    EXPECT_EQ(encode(std::string(300, 'z'), 0), e70);
    EXPECT_EQ(encode(std::string(300, 'z'), -5), e70);
}

// Tries both sides of the size limit: one byte less must fail with no effect but a trace, and the
// limit itself must succeed. The limit is the larger of the real result with its terminator and an
// estimate, so a buffer that would hold the result can still be refused: 57 bytes need 78, yet 80
// are asked for.
TEST_F(Base64Test, EncodeRefusesSmallBuffersAndWritesNothing)
{
    struct Case {
        size_t inLen;
        int line;
        size_t minSize; // smallest output size that succeeds
    };
    const Case cases[] = {
        {0, -1, 2},   // estimate 2 beats the result's 1 byte
        {1, -1, 5},   // result "xx==" + NUL beats the estimate 3
        {2, -1, 5},   // result 5 beats the estimate 4
        {3, -1, 6},   // estimate 4 + 0 + 2 beats the result's 5
        {57, 76, 80}, // estimate 76 + 2 + 2 beats the result 76 + newline + NUL
        {58, 76, 82}, // result 76 + 1 + 4 + 1 = 82, estimate 76 + 1 + 2 + 2 = 81
    };
    for (const auto &c : cases) {
        const std::string in(c.inLen, 'q');
        // The 8 spare bytes lie beyond the size passed, so the comparison below also catches
        // writes past it.
        std::vector<char> out(c.minSize + 8, '#');
        size_t n = 99;
        capture.clear();
        EXPECT_EQ(zoBase64Encode(in.data(), in.size(), c.line, out.data(), c.minSize - 1, &n),
                  ZO_BASE64_BUF_TOO_SMALL)
            << c.inLen;
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(std::string(out.data(), out.size()), std::string(out.size(), '#'));
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0].text, "passed buffer not large enough to store result!\n");
        EXPECT_EQ(zoBase64Encode(in.data(), in.size(), c.line, out.data(), c.minSize, &n),
                  ZO_BASE64_NO_ERRORS)
            << c.inLen;
    }
    // Size 0 leaves no room even for the terminator, so the null buffer must be refused before it
    // is written.
    EXPECT_EQ(zoBase64Encode("", 0, -1, nullptr, 0, nullptr), ZO_BASE64_BUF_TOO_SMALL);
}

// Uses OpenSSL as the reference for lengths 0 to 399, which takes in each remainder modulo 3 and
// several line counts.
TEST_F(Base64Test, AgreesWithOpenSslOnRandomData)
{
    std::mt19937 rng(4242);
    for (size_t len = 0; len < 400; len++) {
        const std::string in = randomBytes(rng, len);
        // OpenSSL's block form: no line breaks, always padded.
        std::vector<unsigned char> ref(4 * ((len + 2) / 3) + 1);
        // The result leaves out the terminator that the call appends, for which ref has one extra
        // byte.
        const int refLen = EVP_EncodeBlock(
            ref.data(), reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(len));
        const std::string refText(reinterpret_cast<char *>(ref.data()), refLen);
        ASSERT_EQ(encode(in, -1), refText) << len;

        const std::string broken = encode(in, 76);
        EXPECT_EQ(withoutNewlines(broken), refText);
        // Newlines stand at 76, 153, 230 and so on: a line takes 76 characters plus its newline.
        for (size_t i = 76; i < broken.size(); i += 77) {
            EXPECT_EQ(broken[i], '\n');
        }

        std::string back;
        ASSERT_EQ(decode(broken, &back), ZO_BASE64_NO_ERRORS) << len;
        EXPECT_EQ(back, in);
        ASSERT_EQ(decode(refText, &back), ZO_BASE64_NO_ERRORS);
        EXPECT_EQ(back, in);

        // OpenSSL decodes whole groups, padding bytes included.
        std::vector<unsigned char> dec(refText.size() / 4 * 3 + 3);
        const int decLen =
            EVP_DecodeBlock(dec.data(), reinterpret_cast<const unsigned char *>(refText.data()),
                            static_cast<int>(refText.size()));
        // A padded group counts as 3 bytes here, so one input byte gives 3; the comparison is
        // therefore cut to len bytes.
        ASSERT_GE(decLen, static_cast<int>(len));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec.data()), len), in);
    }
}

// Pins what the decoder tolerates. Padding may be absent, or stand alone as "=" or "==", but "==="
// fails. White space may follow a full group, yet not split one or come after padding. A single
// leftover character, as in "Zm9vY", carries 6 bits and cannot make a byte.
TEST_F(Base64Test, DecodeWhiteSpaceAndPaddingRules)
{
    const struct {
        const char *text;
        int status;
        const char *bytes;
    } cases[] = {
        {"", ZO_BASE64_NO_ERRORS, ""},
        {"=", ZO_BASE64_NO_ERRORS, ""},
        {"==", ZO_BASE64_NO_ERRORS, ""},
        {"===", ZO_BASE64_BAD_ENCODING, nullptr},
        {" \t\r\n\v\fZm9v", ZO_BASE64_NO_ERRORS, "foo"},
        {"Zm9v\n Zm9v\r\nZg==", ZO_BASE64_NO_ERRORS, "foofoof"},
        {"Zm9v\n", ZO_BASE64_NO_ERRORS, "foo"},
        {"Zm 9v", ZO_BASE64_BAD_ENCODING, nullptr},
        {"Zg==\n", ZO_BASE64_BAD_ENCODING, nullptr},
        {"Zg", ZO_BASE64_NO_ERRORS, "f"},
        {"Zm8", ZO_BASE64_NO_ERRORS, "fo"},
        {"Zh==", ZO_BASE64_NO_ERRORS, "f"}, // unused low bits are not checked
        {"Zm9vY", ZO_BASE64_BAD_ENCODING, nullptr},
        {"Zm9v-_", ZO_BASE64_BAD_ENCODING, nullptr},
        {"Zm=v", ZO_BASE64_BAD_ENCODING, nullptr},
    };
    for (const auto &c : cases) {
        std::string bytes;
        EXPECT_EQ(decode(c.text, &bytes), c.status) << c.text;
        if (c.bytes != nullptr) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

// Checks the traces a rejected text leaves, their order and number included. Where a NUL is part
// of the text the string is built with an explicit length; that NUL fails its group without a
// charToBits line. The number in the decode4to3 message equals the characters left from the start
// of the failing group: 8 for "Zm!vYmFy".
TEST_F(Base64Test, DecodeFailureMessages)
{
    const struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"Zm9vYmFyY", {"this is not suppose to happen\n"}},
        {"Zm9v Zm!vYmFy", {"charToBits('!') failed\n", "decode4to3(numInputChars==8) failed\n"}},
        {std::string("Zm\0v", 4), {"decode4to3(numInputChars==4) failed\n"}},
        {"Zm9vZ.", {"charToBits('.') failed\n", "decode2to1() failed\n"}},
        {std::string("Z\0", 2), {"decode2to1() failed\n"}},
        {"Zm9vZm*", {"charToBits('*') failed\n", "decode3to2() failed\n"}},
    };
    for (const auto &c : cases) {
        capture.clear();
        std::string bytes;
        EXPECT_EQ(decode(c.text, &bytes), ZO_BASE64_BAD_ENCODING);
        EXPECT_EQ(capture.texts(), c.lines) << c.text;
    }
}

// Runs the texts at or just below their decoded size. "Zm9vYmE=" holds 5 bytes, so capacity 4 must
// fail although the first group of 3 fits.
TEST_F(Base64Test, DecodeChecksItsOutputCapacity)
{
    const struct {
        const char *text;
        size_t capacity;
        int status;
        size_t written;
    } cases[] = {
        {"Zm9vYmFy", 6, ZO_BASE64_NO_ERRORS, 6}, {"Zm9vYmFy", 5, ZO_BASE64_BUF_TOO_SMALL, 3},
        {"Zm9vYmE=", 5, ZO_BASE64_NO_ERRORS, 5}, {"Zm9vYmE=", 4, ZO_BASE64_BUF_TOO_SMALL, 3},
        {"Zg==", 1, ZO_BASE64_NO_ERRORS, 1},     {"Zg==", 0, ZO_BASE64_BUF_TOO_SMALL, 0},
        {"Zm9v", 2, ZO_BASE64_BUF_TOO_SMALL, 0},
    };
    for (const auto &c : cases) {
        capture.clear();
        // Guard bytes after the capacity must stay untouched.
        std::vector<unsigned char> out(c.capacity + 8, 0xAA);
        size_t n = 555;
        // Passes the smaller capacity, not the vector's size, so an overrun lands in the guard
        // bytes and is seen.
        EXPECT_EQ(zoBase64Decode(c.text, strlen(c.text), out.data(), c.capacity, &n), c.status)
            << c.text << " " << c.capacity;
        for (size_t i = c.capacity; i < out.size(); i++) {
            EXPECT_EQ(out[i], 0xAA) << c.text << " byte " << i;
        }
        if (c.status == ZO_BASE64_NO_ERRORS) {
            EXPECT_EQ(n, c.written);
        } else {
            EXPECT_EQ(n, 555u);
            EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                           "passed buffer not large enough to store result!\n"});
        }
    }
}

// Plain numbers in place of the enum names pin the values themselves, and 3 and -1 probe just past
// both ends of the range.
TEST_F(Base64Test, StatusTexts)
{
    EXPECT_STREQ(zoBase64StatusToStr(0), "ZO_BASE64_NO_ERRORS");
    EXPECT_STREQ(zoBase64StatusToStr(1), "ZO_BASE64_BUF_TOO_SMALL");
    EXPECT_STREQ(zoBase64StatusToStr(2), "ZO_BASE64_BAD_ENCODING");
    EXPECT_STREQ(zoBase64StatusToStr(3), "ZO_BASE64_UNKNOWN_STATUS");
    EXPECT_STREQ(zoBase64StatusToStr(-1), "ZO_BASE64_UNKNOWN_STATUS");
}

} // namespace
