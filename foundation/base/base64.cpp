/*
 * Converts bytes to Base64 text and back, writing into buffers the caller provides. The encoder
 * works out the space it needs before it writes anything, while the decoder checks the space group
 * by group, so a failed decode may leave earlier groups in the output. Both directions rest on one
 * alphabet, from which the decode table is computed at compile time. Failures are traced and
 * returned as a status that can be turned into its name, and the output length is set only on
 * success.
 */
#include "foundation/base/base64.h"

#include <array>
#include <cstdint>

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace
{

// The position of a character is its 6-bit value, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1 because 0 is a real value, that of 'A'.
constexpr std::array<int8_t, 256> makeDecodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto &v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; i++) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

// Indexed directly by status, so the order must follow the values of the status constants.
const char *const kStatusText[] = {
    "ZO_BASE64_NO_ERRORS",
    "ZO_BASE64_BUF_TOO_SMALL",
    "ZO_BASE64_BAD_ENCODING",
};

// Accepted by the decoder before the first group and between groups; inside a group these
// characters are a bad encoding.
bool isBase64Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Value of one alphabet character, or -1. The caller has already refused NUL,
// which ends a text and so gets no line of its own.
int charToBits(char c)
{
    // Without the cast, a byte above 127 could become a negative index where char is signed.
    int v = kDecodeTable[static_cast<unsigned char>(c)];
    if (v < 0) {
        ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR, "charToBits('%c') failed\n", c);
    }
    return v;
}

// Values of n characters into bits[]; false at the first NUL or non-alphabet
// character.
bool charsToBits(const char *in, int n, int *bits)
{
    // The whole group is searched for NUL first, so a group cut short by one fails without tracing
    // any of its characters.
    for (int i = 0; i < n; i++) {
        if (in[i] == '\0') {
            return false;
        }
    }
    for (int i = 0; i < n; i++) {
        bits[i] = charToBits(in[i]);
        if (bits[i] < 0) {
            return false;
        }
    }
    return true;
}

void traceTooSmall()
{
    ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR,
             "passed buffer not large enough to store result!\n");
}

} // namespace

int zoBase64Encode(const void *data, size_t length, int lineLength, char *out, size_t outSize,
                   size_t *outLength)
{
    // Zero and anything below -1 mean the same as -1: no line breaks.
    if (lineLength == 0 || lineLength < -1) {
        lineLength = -1;
    }
    const size_t groups = length / 3;
    const size_t rest = length % 3;
    // Far beyond any buffer that could exist; keeps the size sums below from wrapping.
    if (groups > SIZE_MAX / 8) {
        traceTooSmall();
        return ZO_BASE64_BUF_TOO_SMALL;
    }
    const size_t groupChars = 4 * groups;
    // A rough bound that is enforced next to the exact size, so the larger of the two decides. For
    // 3 bytes without breaks it is 6 although 5 are needed; for 5 bytes it is 8 while 9 are
    // needed.
    size_t estimate = groupChars + rest + 2;
    size_t breaks = 0;
    if (lineLength != -1) {
        const size_t line = static_cast<size_t>(lineLength);
        estimate += (groupChars + rest + 1 + line - 1) / line;
        // The column grows by 4, so it meets the line length only when that is a multiple of 4. A
        // length of 10 therefore gives no breaks at all.
        if (line % 4 == 0) {
            breaks = groupChars / line;
        }
    }
    // Exact size: full groups, a padded last group, newlines and the closing NUL. Six bytes with
    // line length 4 need 8 + 0 + 2 + 1 = 11, as a full last line gets its newline too.
    const size_t needed = groupChars + (rest != 0 ? 4 : 0) + breaks + 1;
    if (out == nullptr || outSize < estimate || outSize < needed) {
        traceTooSmall();
        return ZO_BASE64_BUF_TOO_SMALL;
    }

    const auto *in = static_cast<const unsigned char *>(data);
    char *o = out;
    int lineCount = 0;
    // Three bytes become four 6-bit values: "Man" gives 19, 22, 5, 46, which is "TWFu".
    for (size_t g = 0; g < groups; g++, in += 3) {
        *o++ = kAlphabet[in[0] >> 2];
        *o++ = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        *o++ = kAlphabet[((in[1] & 15) << 2) | (in[2] >> 6)];
        *o++ = kAlphabet[in[2] & 63];
        lineCount += 4;
        if (lineCount == lineLength) {
            *o++ = '\n';
            lineCount = 0;
        }
    }
    // The unused low bits of the last character are zero, and '=' fills the group: "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    if (rest == 1) {
        *o++ = kAlphabet[in[0] >> 2];
        *o++ = kAlphabet[(in[0] & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (rest == 2) {
        *o++ = kAlphabet[in[0] >> 2];
        *o++ = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        *o++ = kAlphabet[(in[1] & 15) << 2];
        *o++ = '=';
    }
    *o = '\0';
    // Counts newlines and padding but not the closing NUL.
    if (outLength != nullptr) {
        *outLength = static_cast<size_t>(o - out);
    }
    return ZO_BASE64_NO_ERRORS;
}

// Padding is optional, so "TQ" and "TQ==" both decode to "M". The output is raw bytes with no NUL
// added.
int zoBase64Decode(const char *text, size_t length, void *out, size_t outCapacity,
                   size_t *outLength)
{
    const char *p = text;
    const char *end = text + length;
    // Padding counts only at the very end of the text.
    for (int i = 0; i < 2 && end > p && end[-1] == '='; i++) {
        end--;
    }
    while (p < end && isBase64Space(*p)) {
        p++;
    }

    auto *o = static_cast<unsigned char *>(out);
    size_t written = 0;
    int bits[4];
    while (end - p > 3) {
        const size_t remaining = static_cast<size_t>(end - p);
        if (!charsToBits(p, 4, bits)) {
            ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR,
                     "decode4to3(numInputChars==%zu) failed\n", remaining);
            return ZO_BASE64_BAD_ENCODING;
        }
        // written never exceeds outCapacity, so this subtraction cannot wrap, which adding to
        // written might.
        if (outCapacity - written < 3) {
            traceTooSmall();
            return ZO_BASE64_BUF_TOO_SMALL;
        }
        const uint32_t v = (static_cast<uint32_t>(bits[0]) << 18) |
                           (static_cast<uint32_t>(bits[1]) << 12) |
                           (static_cast<uint32_t>(bits[2]) << 6) | static_cast<uint32_t>(bits[3]);
        o[written++] = static_cast<unsigned char>(v >> 16);
        o[written++] = static_cast<unsigned char>(v >> 8);
        o[written++] = static_cast<unsigned char>(v);
        p += 4;
        while (p < end && isBase64Space(*p)) {
            p++;
        }
    }

    switch (end - p) {
    case 0:
        break;
    // A single character holds 6 bits, too few for a byte.
    case 1:
        ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR, "this is not suppose to happen\n");
        return ZO_BASE64_BAD_ENCODING;
    case 2:
        if (!charsToBits(p, 2, bits)) {
            ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR, "decode2to1() failed\n");
            return ZO_BASE64_BAD_ENCODING;
        }
        if (outCapacity - written < 1) {
            traceTooSmall();
            return ZO_BASE64_BUF_TOO_SMALL;
        }
        // Two characters hold 12 bits and the low 4 are ignored: "TQ" is 19 and 16, giving 76 | 1
        // = 77, 'M'.
        o[written++] = static_cast<unsigned char>((bits[0] << 2) | (bits[1] >> 4));
        break;
    // Only 3 can get here, as the loop leaves at most three characters. They hold 18 bits, of
    // which the low 2 are ignored: "TWE" gives 0x4D61, "Ma".
    default: {
        if (!charsToBits(p, 3, bits)) {
            ZO_TRACE(algsLinkSupport_level, ZO_PRINTER_ERROR, "decode3to2() failed\n");
            return ZO_BASE64_BAD_ENCODING;
        }
        if (outCapacity - written < 2) {
            traceTooSmall();
            return ZO_BASE64_BUF_TOO_SMALL;
        }
        const uint32_t v =
            ((static_cast<uint32_t>(bits[0]) << 6 | static_cast<uint32_t>(bits[1])) << 4) |
            (static_cast<uint32_t>(bits[2]) >> 2);
        o[written++] = static_cast<unsigned char>(v >> 8);
        o[written++] = static_cast<unsigned char>(v);
        break;
    }
    }
    if (outLength != nullptr) {
        *outLength = written;
    }
    return ZO_BASE64_NO_ERRORS;
}

const char *zoBase64StatusToStr(int status)
{
    // Keeps the index inside the table; this relies on ZO_BASE64_BAD_ENCODING being the highest
    // status.
    if (status < 0 || status > ZO_BASE64_BAD_ENCODING) {
        return "ZO_BASE64_UNKNOWN_STATUS";
    }
    return kStatusText[status];
}
