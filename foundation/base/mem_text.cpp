/*
 * Turns bytes into text and back, three bytes against four characters of six bits each. The
 * encoder pads a short last group with equals signs; the decoder derives the byte count from the
 * text length and that padding, then translates group by group through a table built from the same
 * alphabet. Both hand over their buffer only on success, so after -1 the caller's outputs are
 * unchanged and there is nothing to free.
 */
#include "foundation/base/mem_text.h"

#include <array>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte; '=' counts as 0; -1 for every other byte.
constexpr std::array<int8_t, 256> decodeTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    t['='] = 0;
    return t;
}();

} // namespace

int bvEncodeMemToStr(const void *data, char **text, size_t length)
{
    // Two characters more than the base64 text: the leading at sign and the terminator. Four bytes
    // need 4 * 2 + 2 = 10.
    size_t size = 4 * ((length + 2) / 3) + 2;
    char *out = static_cast<char *>(bvCalloc(size, sizeof(char)));
    if (out == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(%zu, sizeof(bvChar)) failed\n", size);
        return -1;
    }
    const uint8_t *in = static_cast<const uint8_t *>(data);
    char *p = out;
    *p++ = '@';
    size_t i = 0;
    // Written as i + 3 <= length because length - 3 would wrap for inputs under three bytes.
    for (; i + 3 <= length; i += 3) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    // One byte left: 0x61 gives 0x61 >> 2 = 24, Y, and (0x61 & 3) << 4 = 16, Q, then two equals
    // signs.
    if (length - i == 1) {
        *p++ = alphabet[in[i] >> 2];
        *p++ = alphabet[(in[i] & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (length - i == 2) {
        *p++ = alphabet[in[i] >> 2];
        *p++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *p++ = alphabet[(in[i + 1] & 15) << 2];
        *p++ = '=';
    }
    *p = '\0';
    *text = out;
    return 0;
}

int bvDecodeStrToMem(const char *text, uint8_t **data, size_t *length)
{
    size_t textLen = strlen(text);
    if (textLen == 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "encoded string is of length 0!\n");
        return -1;
    }
    const char *in = text + 1;
    size_t inLen = textLen - 1;
    if (inLen % 4 != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "encoded string length of %zu is not divisble by 4.\n", inLen);
        return -1;
    }
    size_t outLen = inLen / 4 * 3;
    // A nonzero inLen is at least 4 here, so in[inLen - 2] exists. YQ== gives 3 - 2 = 1 byte.
    if (inLen > 0 && in[inLen - 1] == '=') {
        outLen -= (in[inLen - 2] == '=') ? 2 : 1;
    }
    // A block of one byte stands in for an empty result, so that null always
    // means failure.
    uint8_t *out = static_cast<uint8_t *>(bvCalloc(outLen > 0 ? outLen : 1, sizeof(uint8_t)));
    if (out == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCalloc(%zu, sizeof(bvUint8)) failed\n", outLen);
        return -1;
    }
    // Each group writes at most what the computed length leaves for it: a
    // padded group ends the decoding, and only the last group can make the
    // length shorter than three bytes per group.
    uint8_t *p = out;
    for (size_t g = 0; g < inLen; g += 4) {
        int v[4];
        for (int k = 0; k < 4; k++) {
            unsigned char c = static_cast<unsigned char>(in[g + k]);
            v[k] = decodeTable[c];
            if (v[k] < 0) {
                BV_TRACE(ZO_PRINTER_ERROR, "illegal character %c\n", c);
                bvFree(out);
                return -1;
            }
        }
        // The table's -1 was refused above, so the four values are 0 to 63 and fill 24 bits.
        uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        *p++ = static_cast<uint8_t>(bits >> 16);
        // For YW=j the count was 3, as the last character is no padding; one byte is written and
        // bvCalloc's zeros supply the other two.
        if (in[g + 2] == '=') {
            break;
        }
        *p++ = static_cast<uint8_t>(bits >> 8);
        if (in[g + 3] == '=') {
            break;
        }
        *p++ = static_cast<uint8_t>(bits);
    }
    *data = out;
    *length = outLen;
    return 0;
}
