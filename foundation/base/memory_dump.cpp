/*
 * Formats memory as hex or binary text along two paths. hexText and binText write single
 * characters into a Sink, which is either stdout or the buffer zoPrintMemFormat keeps between
 * calls. fmtHexLine lays out one line with offset, hex and printable text; printMemHexDump and
 * zoNoticeHex cut their data into 32-byte pieces and reach it through zoFormatHex and zoFmtHex,
 * which differ only in where an overflow is reported. zoDebugHex builds its 16-byte lines itself.
 */
#include "foundation/base/memory_dump.h"

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

// Where the stdout dumps and the string dumps write: a stream, or a buffer
// that stops one short of its capacity and stays terminated.
struct Sink {
    FILE *stream = nullptr;
    char *buf = nullptr;
    size_t cap = 0;
    size_t len = 0;

    // A set stream wins and the buffer fields are then unused. Characters past the buffer's
    // capacity are dropped without a report, so the caller has to size it.
    void put(char c)
    {
        if (stream != nullptr) {
            fputc(c, stream);
        } else if (len + 1 < cap) {
            buf[len++] = c;
            buf[len] = '\0';
        }
    }
    void puts(const char *s)
    {
        for (; *s != '\0'; s++) {
            put(*s);
        }
    }
};

void header(Sink &out, const char *caption, size_t length)
{
    char count[32];
    snprintf(count, sizeof(count), " (%zu bytes) = \n", length);
    out.puts(caption);
    out.puts(count);
}

void hexText(Sink &out, const char *caption, const void *data, size_t length)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    header(out, caption, length);
    for (size_t i = 0; i < length; i++) {
        out.put(digits[p[i] >> 4]);
        out.put(digits[p[i] & 15]);
        // After byte 32 both tests hold, so a full line ends in a space and a newline; the final
        // newline then leaves an empty line when the length is a multiple of 32.
        if ((i + 1) % 4 == 0) {
            out.put(' ');
        }
        if ((i + 1) % 32 == 0) {
            out.put('\n');
        }
    }
    out.put('\n');
}

void binText(Sink &out, const char *caption, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    header(out, caption, length);
    for (size_t i = 0; i < length; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            out.put((p[i] >> bit) & 1 ? '1' : '0');
        }
        out.put(' ');
        if ((i + 1) % 5 == 0) {
            out.put('\n');
        }
    }
    out.put('\n');
}

enum class OverflowReport { trace, console };

char *fmtHexLine(uint32_t offset, char *buf, size_t bufSize, const void *data, size_t length,
                 unsigned perLine, OverflowReport report)
{
    static constexpr char digits[] = "0123456789abcdef";
    constexpr size_t hexStart = 10; // "%08x: "
    if (bufSize == 0) {
        return buf;
    }
    snprintf(buf, bufSize, "%08x: ", offset);
    // The offset text is 10 characters long, so snprintf put its terminator at hexStart; the
    // spaces overwrite it and fill the gap between hex and text.
    if (bufSize > hexStart) {
        memset(buf + hexStart, ' ', bufSize - hexStart);
    }
    // Reserves perLine bytes of hex even when fewer are given, which keeps the text aligned. For
    // 32 bytes it is 10 + 64 + 8 + 4 = 86, and the line needs 86 + 32 + 1 = 119 bytes of buffer.
    size_t column = hexStart + 2 * perLine + perLine / 4 + 4;
    if (column + perLine + 1 > bufSize) {
        if (report == OverflowReport::trace) {
            ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_ERROR, "hexdump buffer overflow\n");
        } else {
            printf("hexdump buffer overflow\n");
        }
        // Still a string: the offset and spaces.
        buf[bufSize - 1] = '\0';
        return buf + bufSize;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t n = length < perLine ? length : perLine;
    char *hex = buf + hexStart;
    for (size_t i = 0; i < n; i++) {
        // The space comes before each group, the first included, so hex digits start at hexStart +
        // 1.
        if (i % 4 == 0) {
            *hex++ = ' ';
        }
        *hex++ = digits[p[i] >> 4];
        *hex++ = digits[p[i] & 15];
        // Bytes outside printable ASCII show as a dot, so a zero byte cannot end the line early.
        buf[column + i] = p[i] >= 32 && p[i] <= 126 ? static_cast<char>(p[i]) : '.';
    }
    buf[column + n] = '\0';
    return hex;
}

constexpr unsigned dumpLineBytes = 32;
constexpr size_t dumpLineBufSize = 1024;

constexpr const char *debugRule = " + + + + + + + + + + + + + + + + + + + + + + + +\n";

} // namespace

void bvPrintMemHex(const char *caption, const void *data, size_t length)
{
    Sink out{stdout};
    hexText(out, caption, data, length);
}

void printMemHex(const char *caption, const void *data, size_t length)
{
    bvPrintMemHex(caption, data, length);
}

void printMemBin(const char *caption, const void *data, size_t length)
{
    Sink out{stdout};
    binText(out, caption, data, length);
}

char *zoPrintMemFormat(unsigned format, const char *caption, const void *data, size_t length)
{
    // Format 0 is the binary text, 1 the hex text; there are no others.
    static char *result = nullptr;
    size_t size;
    if (format == 0) {
        // Each byte takes 9 characters and each fifth one a newline; the 32 cover the rest of the
        // header, the last newline and the terminator.
        size = strlen(caption) + 9 * length + length / 5 + 32;
    } else if (format == 1) {
        size = strlen(caption) + 2 * length + length / 4 + length / 32 + 32;
    } else {
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_WARN, "Unknown format type: %u\n", format);
        return result;
    }
    char *buf = static_cast<char *>(result == nullptr ? bvCalloc(size, 1)
                                                      : bvRealloc(result, size));
    // result still holds the old block here, which a failed realloc leaves allocated, so the next
    // call can use it again.
    if (buf == nullptr) {
        return nullptr;
    }
    result = buf;
    Sink out{nullptr, buf, size};
    // A reused block still holds the earlier text; put writes from the start and renews the
    // terminator after each character.
    buf[0] = '\0';
    if (format == 0) {
        binText(out, caption, data, length);
    } else {
        hexText(out, caption, data, length);
    }
    return result;
}

char *zoFmtHex(uint32_t offset, char *buf, size_t bufSize, const void *data, size_t length,
               unsigned perLine)
{
    return fmtHexLine(offset, buf, bufSize, data, length, perLine, OverflowReport::trace);
}

char *zoFormatHex(uint32_t offset, char *buf, size_t bufSize, const void *data, size_t length,
                  unsigned perLine)
{
    return fmtHexLine(offset, buf, bufSize, data, length, perLine, OverflowReport::console);
}

void printMemHexDump(uint32_t offset, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    char line[dumpLineBufSize];
    for (size_t done = 0; done < length; done += dumpLineBytes) {
        // The whole remaining length is passed; fmtHexLine takes at most 32 bytes of it.
        zoFormatHex(offset, line, sizeof(line), p + done, length - done, dumpLineBytes);
        printf("     %s\n", line);
        offset += dumpLineBytes;
    }
}

void zoNoticeHex(const char *caption, uint32_t offset, const void *data, size_t length)
{
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "HEX %s: %zu bytes\n", caption, length);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    char line[dumpLineBufSize];
    for (size_t done = 0; done < length; done += dumpLineBytes) {
        zoFmtHex(offset, line, sizeof(line), p + done, length - done, dumpLineBytes);
        // The line goes in as an argument, not as the format, because its text column may hold
        // percent signs.
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_NOTICE, "%s\n", line);
        offset += dumpLineBytes;
    }
}

void zoDebugHex(const char *caption, const void *data, size_t length)
{
    // Returns early so that no line is formatted when the level is below debug.
    if (sysLinkSupport_level.load(std::memory_order_relaxed) < ZO_PRINTER_DEBUG) {
        return;
    }
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "%s: len = %zu\n", caption, length);
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "%s", debugRule);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    // Runs once even for length 0, which gives one empty line between the rules.
    do {
        // Sixteen times a space and two digits, 48 characters, and the terminator fit these 50
        // bytes.
        char line[16 * 3 + 2];
        size_t len = 0;
        for (size_t i = 0; i < 16 && done < length; i++, done++) {
            len += snprintf(line + len, sizeof(line) - len, " %02x", p[done]);
        }
        line[len] = '\0';
        ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "%s\n", line);
    } while (done < length);
    ZO_TRACE(sysLinkSupport_level, ZO_PRINTER_DEBUG, "%s", debugRule);
}
