/*
 * Renders a set tree as text by walking it recursively and handing small chunks to a ZoSetTmpStr,
 * whose mode decides whether they are counted, copied into a fixed buffer or staged for a stream.
 * Rendering to a new string walks the tree twice, first to size the buffer and then to fill it, so
 * the set must not change in between. Printing needs one walk and a final flush of the stage.
 * Sizing and writing stop at the first failure, while the text walk goes on when printing.
 */
#include "mechs/set/set_text_writer.h"

#include <array>
#include <cstring>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_file.h"
#include "mechs/set/set_tmp_str.h"

#define SET_TRACE(level, ...) ZO_TRACE(setLinkSupport_level, level, __VA_ARGS__)

// How a byte affects the writing of a name: 1 may stand bare, 0 needs quotes around the name, and
// -1, the double quote, also needs escaping. The element type is signed char because plain char
// may be unsigned, and the comparison with -1 would then never hold.
const signed char zoSetQuoteCode[256] = {
#define Q0 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0
    Q0, Q0,                                                     // 0x00-0x1F
    0,  0,  -1, 0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 1, 0, 0,     // 0x20-0x2F: '"' and '-'
    1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 0, 0, 0, 0, 0, 0,     // 0x30-0x3F: digits
    0,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1,     // 0x40-0x4F: A-O
    1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 0, 0, 0, 0, 1,     // 0x50-0x5F: P-Z, '_'
    0,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1, 1, 1, 1, 1,     // 0x60-0x6F: a-o
    1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 0, 0, 0, 0, 0,     // 0x70-0x7F: p-z
    Q0, Q0, Q0, Q0, Q0, Q0, Q0, Q0,                             // 0x80-0xFF
#undef Q0
};

// The table is constant, so there is nothing to set up and a call has no effect.
void initQuoteCode(void) {}

namespace {

constexpr std::array<char, 1024> kTabs = [] {
    std::array<char, 1024> t{};
    t.fill('\t');
    return t;
}();

// Writes n tabs as one chunk out of kTabs, so n must not exceed 1024. The callers pass at most
// ZOSET_MAX_INDENT_DEPTH, which therefore has to stay within that size.
int addTabs(ZoSetTmpStr *tmp, int n)
{
    return zoSetTmpStrAdd(tmp, kTabs.data(), static_cast<size_t>(n));
}

// Writes a name bare if all its bytes have code 1, otherwise between double quotes: ab-1 stays as
// it is, a b becomes "a b". An empty name adds no bytes. The first loop only classifies, so that
// nothing is written before the backslash check.
int zoSetToStrString(ZoSetTmpStr *tmp, const char *name, size_t len)
{
    BV_TRACE_FUNCTION("set", "zoSetToStrString");
    bool quote = false;
    bool hasQuote = false;
    for (size_t i = 0; i < len; i++) {
        const signed char code = zoSetQuoteCode[static_cast<unsigned char>(name[i])];
        if (code != 1) {
            quote = true;
            hasQuote |= code == -1;
        }
    }
    // A closing quote after this backslash would be read back as an escaped one, and the name
    // would run on into the following text.
    if (len > 0 && name[len - 1] == '\\') {
        SET_TRACE(ZO_PRINTER_ERROR, "str should not end with backslash!\n");
        return -1;
    }
    if (!quote) {
        return zoSetTmpStrAdd(tmp, name, len);
    }
    if (zoSetTmpStrAddChar(tmp, '"') != 0) {
        return -1;
    }
    if (!hasQuote) {
        if (zoSetTmpStrAdd(tmp, name, len) != 0) {
            return -1;
        }
    } else {
        // Each double quote goes out as \" ; a backslash already before it
        // is dropped, since the quote brings its own.
        size_t run = 0;
        // Bytes from run up to i are still to be written. For a"b, the quote at 1 writes a and
        // then \", and the tail adds b. For a\"b, the backslash at 1 writes a and moves run past
        // itself, and the quote at 2 writes \". Both come out as "a\"b", so text that is read and
        // written again does not gain backslashes.
        for (size_t i = 0; i < len; i++) {
            const bool beforeQuote = name[i] == '\\' && i + 1 < len && name[i + 1] == '"';
            if (name[i] != '"' && !beforeQuote) {
                continue;
            }
            if (zoSetTmpStrAdd(tmp, name + run, i - run) != 0) {
                return -1;
            }
            if (beforeQuote) {
                run = i + 1;
                continue;
            }
            if (zoSetTmpStrAdd(tmp, "\\\"", 2) != 0) {
                return -1;
            }
            run = i + 1;
        }
        if (zoSetTmpStrAdd(tmp, name + run, len - run) != 0) {
            return -1;
        }
    }
    return zoSetTmpStrAddChar(tmp, '"');
}

// Whether a chunk's result stops the walk. Print mode goes on past what it
// cannot write (a name is then left out); the other modes fail the render.
bool stops(const ZoSetTmpStr *tmp, int rc)
{
    return rc != 0 && tmp->mode != ZoSetTmpStrMode::PRINTING;
}

// Writes one set and, through zoSetDoToStr, its children. A set a with attribute b holding c gives
// "(a", a line with one tab and ":b (c)", then ")" on its own line. When printing the result is 0
// whatever failed, since every error return depends on stops().
int textWalk(ZoSet *set, ZoSetTmpStr *tmp, int depth)
{
    if (stops(tmp, zoSetTmpStrAddChar(tmp, '('))) {
        return -1;
    }
    if (set->name != nullptr &&
        stops(tmp, zoSetToStrString(tmp, set->name, strlen(set->name)))) {
        return -1;
    }
    const bool hasAttrs = set->attrs != nullptr && zoOHashNElements(set->attrs) > 0;
    if (hasAttrs) {
        if (stops(tmp, zoSetTmpStrAddChar(tmp, '\n'))) {
            return -1;
        }
        for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
            // Attributes stand one tab deeper than their set's closing parenthesis. From
            // ZOSET_MAX_INDENT_DEPTH on the tabs are left out; they are only layout, and the
            // reader skips white space.
            if (depth < ZOSET_MAX_INDENT_DEPTH && addTabs(tmp, depth + 1) != 0) {
                if (stops(tmp, -1)) {
                    return -1;
                }
                SET_TRACE(ZO_PRINTER_ERROR, "zoSetTmpStrFprintString() Failed!\n");
            }
            if (stops(tmp, zoSetTmpStrAddChar(tmp, ':'))) {
                return -1;
            }
            // Only the visible part of the stored key is written. If that is empty, the ':' is
            // followed directly by the space before the child, which the reader takes for an
            // anonymous member.
            const size_t visible = zoSetVisibleNameLen(a.key, a.keyLen);
            if (visible > 0 && stops(tmp, zoSetToStrString(tmp, a.key, visible))) {
                return -1;
            }
            if (a.child == nullptr) {
                if (stops(tmp, zoSetTmpStrAdd(tmp, "()", 2))) {
                    return -1;
                }
                continue;
            }
            // The space is part of the syntax: a bare attribute name ends only at white space, so
            // b(c) would be read as one name.
            if (stops(tmp, zoSetTmpStrAddChar(tmp, ' ')) ||
                stops(tmp, zoSetDoToStr(a.child, tmp, depth + 1, 's'))) {
                return -1;
            }
        }
        if (depth > 0 && depth < ZOSET_MAX_INDENT_DEPTH && addTabs(tmp, depth) != 0) {
            if (stops(tmp, -1)) {
                return -1;
            }
            SET_TRACE(ZO_PRINTER_ERROR, "zoSetTmpStrFprintString Failed.\n");
        }
    }
    // The line feed belongs to the set itself, so the loop above adds none after a child.
    return stops(tmp, zoSetTmpStrAdd(tmp, ")\n", 2)) ? -1 : 0;
}

} // namespace

// Only 'x' selects XML; any other mode gives set text.
int zoSetDoToStr(ZoSet *set, ZoSetTmpStr *tmp, int depth, char mode)
{
    BV_TRACE_FUNCTION("set", "zoSetDoToStr");
    return mode == 'x' ? zoSetDoToXmlStr(set, tmp, depth) : textWalk(set, tmp, depth);
}

// Gathers chunks in a stage buffer and writes it to the stream when the next chunk does not fit.
// The stage must stay NUL-terminated at pos, because it is flushed with %s. A first chunk of 1
// byte allocates 1026; a later one of 2000 bytes cannot fit even when the stage is empty, so the
// stage is flushed and replaced by one of 3025.
int zoSetTmpStrFprintString(ZoSetTmpStr *tmp, const char *data, size_t len)
{
    if (tmp->buffer == nullptr || len + 1 > tmp->size) {
        // No stage yet, or one too small for this chunk even when empty.
        if (tmp->buffer != nullptr) {
            if (tmp->pos > 0) {
                zoFprintf(tmp->stream, "%s", tmp->buffer);
            }
            // The fields are cleared before the new allocation. If that fails, the next chunk
            // finds no stage and tries again, and zoSetFPrint does not free the old one twice.
            bvFree(tmp->buffer);
            tmp->buffer = nullptr;
            tmp->pos = 0;
            tmp->size = 0;
        }
        // Room for the chunk and its NUL, plus 1024 bytes for the chunks that follow.
        const size_t size = len + 1025;
        tmp->buffer = static_cast<char *>(bvMalloc(size));
        if (tmp->buffer == nullptr) {
            SET_TRACE(ZO_PRINTER_ERROR, "zoMalloc(%x, %d) failed\n", static_cast<unsigned>(size),
                      static_cast<int>(size));
            return -1;
        }
        tmp->size = size;
        tmp->buffer[0] = '\0';
    } else if (tmp->pos + len + 1 > tmp->size) {
        // After this flush the chunk is sure to fit, since the first branch has taken those too
        // large for an empty stage.
        zoFprintf(tmp->stream, "%s", tmp->buffer);
        tmp->pos = 0;
    }
    memcpy(tmp->buffer + tmp->pos, data, len);
    tmp->pos += len;
    tmp->buffer[tmp->pos] = '\0';
    return 0;
}

// Measures by walking without a buffer and adds 2 for the NULs that zoSetRenderProcess puts at the
// end: a set a renders as "(a)" and a line feed, 4 bytes, so the size is 6. A failed walk sets the
// size to 0, while bad parameters leave it untouched.
int zoSetRenderEvalSize(ZoSet *set, size_t *size, char mode)
{
    if (set == nullptr || size == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "Bad parameters\n");
        return -1;
    }
    ZoSetTmpStr tmp{nullptr, 0, 0, nullptr, ZoSetTmpStrMode::SIZING, false};
    if (zoSetDoToStr(set, &tmp, 0, mode) != 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetDoToStr failed\n");
        *size = 0;
        return -1;
    }
    *size = tmp.pos + 2;
    return 0;
}

int zoSetRenderProcess(ZoSet *set, char *buffer, size_t size, char mode)
{
    if (set == nullptr || buffer == nullptr || size == 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "Bad parameters\n");
        return -1;
    }
    ZoSetTmpStr tmp{buffer, 0, size, nullptr, ZoSetTmpStrMode::WRITING, false};
    if (zoSetDoToStr(set, &tmp, 0, mode) != 0) {
        if (tmp.overflow) {
            SET_TRACE(ZO_PRINTER_ERROR, "set text does not fit into %zu bytes\n", size);
        }
        // A failed walk may have left part of the text behind; the caller gets an empty string
        // instead.
        buffer[0] = '\0';
        return -1;
    }
    buffer[tmp.pos] = '\0';
    // The second NUL is written only where there is room for it, which a buffer sized by
    // zoSetRenderEvalSize has.
    if (tmp.pos + 1 < size) {
        buffer[tmp.pos + 1] = '\0';
    }
    return 0;
}

// On success the caller owns the text and releases it with bvFree. The result pointer is cleared
// before the first step that can fail, so it is NULL after any later failure.
int zoSetRenderToNewStr(ZoSet *set, char **text, char mode)
{
    if (text == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "Bad parameters\n");
        return -1;
    }
    *text = nullptr;
    size_t size;
    if (zoSetRenderEvalSize(set, &size, mode) != 0) {
        return -1;
    }
    auto *buffer = static_cast<char *>(bvMalloc(size));
    if (buffer == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoMalloc(%d) failed\n", static_cast<int>(size));
        return -1;
    }
    if (zoSetRenderProcess(set, buffer, size, mode) != 0) {
        bvFree(buffer);
        return -1;
    }
    *text = buffer;
    return 0;
}

int zoSetToStrEvalSize(ZoSet *set, size_t *size)
{
    BV_TRACE_FUNCTION("set", "zoSetToStrEvalSize");
    return zoSetRenderEvalSize(set, size, 's');
}

int zoSetToStrProcess(ZoSet *set, char *buffer, size_t size)
{
    BV_TRACE_FUNCTION("set", "zoSetToStrProcess");
    return zoSetRenderProcess(set, buffer, size, 's');
}

int zoSetToStr(ZoSet *set, char **text)
{
    BV_TRACE_FUNCTION("set", "zoSetToStr");
    return zoSetRenderToNewStr(set, text, 's');
}

int zoSetToScopedStr(ZoSet *set, char **text, int)
{
    return zoSetToStr(set, text);
}

// Returns nothing, so a chunk that could not be written shows only in the traces.
void zoSetFPrint(ZoSet *set, FILE *stream)
{
    BV_TRACE_FUNCTION("set", "zoSetFPrint");
    if (set == nullptr) {
        return;
    }
    ZoSetTmpStr tmp{nullptr, 0, 0, stream, ZoSetTmpStrMode::PRINTING, false};
    zoSetDoToStr(set, &tmp, 0, 's');
    // The stage is otherwise written only when a chunk does not fit, so the end of the text, or
    // all of a short one, is still waiting here.
    if (tmp.buffer != nullptr) {
        if (tmp.pos > 0) {
            zoFprintf(stream, "%s", tmp.buffer);
        }
        bvFree(tmp.buffer);
    }
}

void zoSetScopedFPrintf(ZoSet *set, FILE *stream, int)
{
    zoSetFPrint(set, stream);
}

void zoSetPrint(ZoSet *set)
{
    // The value 1 is not a pointer to an open FILE. It is only passed along to zoFprintf and must
    // not be given to a stdio function directly.
    zoSetFPrint(set, reinterpret_cast<FILE *>(1));
}

void zoSetScopedPrint(ZoSet *set, int)
{
    zoSetPrint(set);
}
