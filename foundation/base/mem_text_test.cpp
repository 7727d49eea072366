/*
 * Checks the text form in both directions. The encoding test uses fixed strings, then 200
 * pseudo-random inputs that are compared with OpenSSL's base64 and decoded back. The decoding test
 * runs a table of texts and looks at the return value, the outputs and the captured trace lines. A
 * fixed generator seed makes the inputs the same on each run.
 */
#include "foundation/base/mem_text.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "foundation/base/trace_capture.h"

namespace {

std::string encode(const std::vector<uint8_t> &bytes)
{
    char *text = nullptr;
    EXPECT_EQ(bvEncodeMemToStr(bytes.data(), &text, bytes.size()), 0);
    // A failed encoding leaves text null, which std::string must not be built from; the tests then
    // see an empty string.
    std::string s = text != nullptr ? text : "";
    bvFree(text);
    return s;
}

TEST(MemText, EncodesAsAtSignAndBase64)
{
    EXPECT_EQ(encode({'a', 'b', 'c'}), "@YWJj");
    EXPECT_EQ(encode({'a', 'b'}), "@YWI=");
    EXPECT_EQ(encode({'a'}), "@YQ==");
    EXPECT_EQ(encode({}), "@");

    // OpenSSL's base64 block encoder is the reference, and decoding gives the
    // bytes back.
    std::mt19937 rng(11);
    // Lengths 0 to 199 cover all three remainders modulo 3, so each padding form and the empty
    // input occur.
    for (size_t n = 0; n < 200; n++) {
        std::vector<uint8_t> bytes(n);
        for (uint8_t &b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        // EVP_EncodeBlock also writes a terminator but does not count it in its result; hence one
        // byte more here and the resize below.
        std::string reference(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(reference.data()),
                                  bytes.data(), static_cast<int>(n));
        reference.resize(len);
        std::string text = encode(bytes);
        ASSERT_EQ(text, "@" + reference);

        uint8_t *back = nullptr;
        size_t backLen = 0;
        ASSERT_EQ(bvDecodeStrToMem(text.c_str(), &back, &backLen), 0);
        ASSERT_EQ(std::vector<uint8_t>(back, back + backLen), bytes);
        bvFree(back);
    }
}

TEST(MemText, DecodingRefusesBrokenText)
{
    struct Case {
        std::string text;
        const char *message; // null: decodes
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"@YWJj", nullptr, {'a', 'b', 'c'}},
        {"@YWI=", nullptr, {'a', 'b'}},
        {"#YQ==", nullptr, {'a'}}, // the first character is not checked
        {"@", nullptr, {}},
        {"@YW=j", nullptr, {'a', 0, 0}}, // a padded group ends the decoding
        {"", "encoded string is of length 0!\n", {}},
        {"@YWJ", "encoded string length of 3 is not divisble by 4.\n", {}},
        {"@YW*j", "illegal character *\n", {}},
        {"@YWJ\xff", "illegal character \xff\n", {}},
        {"@YW j", "illegal character  \n", {}},
    };
    for (const Case &c : cases) {
        TraceCapture capture;
        uint8_t *out = nullptr;
        // No case expects 99 bytes, so a decoder that left the length alone would be noticed.
        size_t len = 99;
        int r = bvDecodeStrToMem(c.text.c_str(), &out, &len);
        if (c.message == nullptr) {
            ASSERT_EQ(r, 0) << c.text;
            EXPECT_EQ(std::vector<uint8_t>(out, out + len), c.bytes) << c.text;
            EXPECT_TRUE(capture.lines.empty());
            bvFree(out);
        } else {
            EXPECT_EQ(r, -1) << c.text;
            // The decoder sets its outputs only at the end, so out must still be null here.
            EXPECT_EQ(out, nullptr);
            // Has to stop the test on failure, since lines[0] is read next.
            ASSERT_EQ(capture.lines.size(), 1u) << c.text;
            EXPECT_EQ(capture.lines[0].text, c.message);
            EXPECT_EQ(capture.lines[0].level, ZO_PRINTER_ERROR);
        }
    }
}

} // namespace
