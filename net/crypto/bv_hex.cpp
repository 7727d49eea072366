/*
 * Turns bytes into hexadecimal text through a digit table, and text back into bytes through
 * hexValue, the table's inverse. The two directions share no state. Each checks its arguments and
 * sizes before its first write, and traces the reason when it returns -1.
 */
#include "net/crypto/bv_hex.h"

#include <cstring>

#include "foundation/base/printer.h"

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Lower case is folded first so one range check serves both: 'b' becomes 'B', which gives 11.
    if (c >= 'a' && c <= 'f') {
        c = char(c - 'a' + 'A');
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

int bvBuf2HexStr(const uint8_t *data, uint32_t dataLen, char *out, uint32_t outSize)
{
    // In 64 bits: a huge dataLen must not wrap round to a small need.
    if (out == nullptr || uint64_t(outSize) < 2 * uint64_t(dataLen) + 1) {
        BV_TRACE(ZO_PRINTER_ERROR, "buffer size too small\n");
        return -1;
    }
    for (uint32_t i = 0; i < dataLen; ++i) {
        out[2 * i] = hexDigits[data[i] >> 4];
        out[2 * i + 1] = hexDigits[data[i] & 0x0f];
    }
    out[2 * size_t(dataLen)] = '\0';
    return 0;
}

int bvHexStr2Buf(const char *text, uint8_t *out, uint32_t outSize, uint32_t *count)
{
    if (text == nullptr || out == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "string and buffer must be specified\n");
        return -1;
    }
    if (count == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                 "count != NULL", __FILE__, unsigned(__LINE__));
        return -1;
    }
    const size_t length = strlen(text);
    // An odd length is reported with the same message as a short buffer. Halving the length keeps
    // the comparison free of overflow: "ABCD" needs 2 bytes, so an outSize of 1 is refused.
    if ((length & 1) != 0 || length / 2 > outSize) {
        BV_TRACE(ZO_PRINTER_ERROR, "buffer too small\n");
        return -1;
    }
    for (size_t i = 0; i < length / 2; ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        // The -1 of hexValue must be caught before the shift, or it would be merged into a byte.
        if (high < 0 || low < 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "invalid character in string\n");
            return -1;
        }
        out[i] = uint8_t((high << 4) | low);
    }
    *count = uint32_t(length / 2);
    return 0;
}
