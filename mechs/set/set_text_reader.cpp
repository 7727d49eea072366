#include "mechs/set/set_text_reader.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/base/func_trace.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"

namespace {

#define SET_TRACE(level, ...) ZO_TRACE(setLinkSupport_level, level, __VA_ARGS__)

enum : uint8_t {
    ORDINARY = 0,
    SPACE = 1,   // white space; only the line feed counts lines
    COMMENT = 2, // '#', where white space may stand
    TEXT_END = 3,
};

constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
        t[c] = SPACE;
    }
    t['#'] = COMMENT;
    t[0] = TEXT_END;
    return t;
}();

// Bytes that end a bare set name: white space and ')'. A bare attribute name
// ends only at white space.
constexpr std::array<bool, 256> kSetNameEnd = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) {
        t[c] = kByteClass[c] == SPACE || c == ')';
    }
    return t;
}();

bool isSpace(char c)
{
    return kByteClass[static_cast<unsigned char>(c)] == SPACE;
}

// The end of a bare name from q: the first byte of `ends` (white space, and
// ')' for a set name), or `end`. Names are mostly short runs of plain
// bytes, so eight at a time are looked at first: a word with no byte below
// '!' and none equal to ')' cannot hold an end (white space is all below
// '!'), and only a word that may is looked at byte by byte.
const char *bareNameEnd(const char *q, const char *end, const std::array<bool, 256> &ends,
                        bool parenEnds)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    while (end - q >= 8) {
        uint64_t w;
        memcpy(&w, q, 8);
        uint64_t candidates = (w - ones * 0x21) & ~w & highs;
        if (parenEnds) {
            const uint64_t paren = w ^ (ones * ')');
            candidates |= (paren - ones) & ~paren & highs;
        }
        if (candidates != 0) {
            break;
        }
        q += 8;
    }
    while (q < end && !ends[static_cast<unsigned char>(*q)]) {
        q++;
    }
    return q;
}

constexpr std::array<bool, 256> kAttrNameEnd = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) {
        t[c] = kByteClass[c] == SPACE;
    }
    return t;
}();

// The text never holds a NUL before `end`: both entry points end it there.
struct Parser {
    const char *p;
    const char *end;
    int line;
    char *errorText; // NULL when the caller gave none
    int flag;
};

void setError(Parser &ps, const char *format, ...) __attribute__((format(printf, 2, 3)));

void setError(Parser &ps, const char *format, ...)
{
    if (ps.errorText == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(ps.errorText, ZOSET_ERROR_TEXT_LEN, format, ap);
    va_end(ap);
}

// Rest of the text from `from`, as much as an error text can show.
int restLen(const Parser &ps, const char *from)
{
    const size_t n = static_cast<size_t>(ps.end - from);
    return static_cast<int>(n < ZOSET_ERROR_TEXT_LEN ? n : ZOSET_ERROR_TEXT_LEN);
}

void zoSetSkipSpace(Parser &ps)
{
    BV_TRACE_FUNCTION("set", "zoSetSkipSpace");
    const char *p = ps.p;
    const char *const end = ps.end;
    while (p < end) {
        const uint8_t cls = kByteClass[static_cast<unsigned char>(*p)];
        if (cls == SPACE) {
            ps.line += *p == '\n';
            p++;
        } else if (cls == COMMENT) {
            // The comment takes its line feed with it and counts one line.
            const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
            p = nl != nullptr ? static_cast<const char *>(nl) + 1 : end;
            ps.line++;
        } else {
            break;
        }
    }
    ps.p = p;
}

// A quoted name from the opening quote at ps.p: the bytes up to the next
// double quote that does not follow a backslash of the name. Returns the
// closing quote, or NULL when the text ends first.
const char *closingQuote(const Parser &ps)
{
    const char *const first = ps.p + 1;
    const char *q = first;
    for (;;) {
        const void *hit = memchr(q, '"', static_cast<size_t>(ps.end - q));
        if (hit == nullptr) {
            return nullptr;
        }
        const char *r = static_cast<const char *>(hit);
        if (r > first && r[-1] == '\\') {
            q = r + 1;
            continue;
        }
        return r;
    }
}

// Where a set read by zoSetFromBuf_ goes: nowhere (the root), or into
// parent under an attribute name (NULL for an anonymous member).
struct Attachment {
    ZoSet *parent;
    const char *name;
    size_t len;
};

ZoSet *zoSetFromBuf_(Parser &ps, const Attachment &to, int depth);

// Most skips find an ordinary byte at once or after a line feed and some
// tabs; only a comment pays the call.
inline void skip(Parser &ps)
{
    const char *p = ps.p;
    while (p < ps.end) {
        const uint8_t cls = kByteClass[static_cast<unsigned char>(*p)];
        if (cls != SPACE) {
            ps.p = p;
            if (cls == COMMENT) {
                zoSetSkipSpace(ps);
            }
            return;
        }
        ps.line += *p == '\n';
        p++;
    }
    ps.p = p;
}

int zoSetParseOneAttr(Parser &ps, ZoSet *set, int depth)
{
    BV_TRACE_FUNCTION("set", "zoSetParseOneAttr");
    ps.p++; // the ':'
    const char *name = nullptr;
    size_t len = 0;
    if (ps.p < ps.end && isSpace(*ps.p)) {
        // anonymous
    } else if (ps.p < ps.end && *ps.p == '"') {
        const char *close = closingQuote(ps);
        if (close == nullptr) {
            setError(ps, "line %d: Unmatched '\"' in attr name '%.*s'", ps.line, restLen(ps, ps.p),
                     ps.p);
            SET_TRACE(ZO_PRINTER_ERROR, "line %d: Unmatched '\"' in attr name '%.*s'\n", ps.line,
                      static_cast<int>(ps.end - ps.p), ps.p);
            ps.p = ps.end;
            return -1;
        }
        if (close > ps.p + 1) {
            name = ps.p + 1;
            len = static_cast<size_t>(close - name);
        }
        ps.p = close + 1;
    } else {
        const char *q = bareNameEnd(ps.p, ps.end, kAttrNameEnd, false);
        if (q == ps.end) {
            setError(ps, "line %d: Unexpected EOF in attr name '%.*s'", ps.line, restLen(ps, ps.p),
                     ps.p);
            SET_TRACE(ZO_PRINTER_ERROR, "line %d: Unexpected EOF in attr name %.*s \n", ps.line,
                      static_cast<int>(ps.end - ps.p), ps.p);
            ps.p = ps.end;
            return -1;
        }
        name = ps.p;
        len = static_cast<size_t>(q - ps.p);
        ps.p = q;
    }
    skip(ps);
    if (ps.p == ps.end || *ps.p != '(') {
        SET_TRACE(ZO_PRINTER_ERROR, "Set reference is not supported!\n");
        return -1;
    }
    if (depth + 1 >= ZOSET_MAX_PARSE_DEPTH) {
        setError(ps, "line %d: Sets nested deeper than %d", ps.line, ZOSET_MAX_PARSE_DEPTH);
        SET_TRACE(ZO_PRINTER_ERROR, "line %d: Sets nested deeper than %d\n", ps.line,
                  ZOSET_MAX_PARSE_DEPTH);
        return -1;
    }
    // A name the set cannot store fails before the child is read.
    if (name != nullptr && len >= ZOSET_MAX_STRING_LEN) {
        SET_TRACE(ZO_PRINTER_ERROR, "attr string should not exceed ZOSET_MAX_STRING_LEN!\n");
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetAppendSetWithSize failed!\n");
        return -1;
    }
    if (zoSetFromBuf_(ps, Attachment{set, name, len}, depth + 1) == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetFromBuf_ failed!\n");
        return -1;
    }
    return 0;
}

// The set is made as soon as its name is read, so that the name is copied
// once, into the set's own block, and is attached to its parent right away:
// from then on the parent owns it, and a failure further on leaves it to the
// destruction of the whole tree.
ZoSet *zoSetFromBuf_(Parser &ps, const Attachment &to, int depth)
{
    BV_TRACE_FUNCTION("set", "zoSetFromBuf_");
    skip(ps);
    if (ps.p == ps.end) {
        setError(ps, "line %d: Expected '(', got EOF", ps.line);
        if (ps.errorText != nullptr) {
            SET_TRACE(ZO_PRINTER_ERROR, "line %d: Expected '(', got EOF\n", ps.line);
        }
        return nullptr;
    }
    const char open = *ps.p++;
    if (open != '(') {
        setError(ps, "line %d: Expected '(', got '%c'", ps.line, open);
        if (ps.errorText != nullptr) {
            SET_TRACE(ZO_PRINTER_ERROR, "line %d: Expected '(', got '%c'\n", ps.line, open);
        }
        return nullptr;
    }

    skip(ps);
    const char *name = nullptr;
    size_t len = 0;
    if (ps.p == ps.end) {
        setError(ps, "line %d: Unexpected EOF in set name '%s'", ps.line, "");
        return nullptr;
    }
    if (*ps.p == '"') {
        const char *close = closingQuote(ps);
        if (close == nullptr) {
            setError(ps, "line %d: Unmatched '\"' in set name '%.*s'", ps.line, restLen(ps, ps.p),
                     ps.p);
            ps.p = ps.end;
            return nullptr;
        }
        name = ps.p + 1;
        len = static_cast<size_t>(close - name);
        ps.p = close + 1;
    } else if (*ps.p != ')' && *ps.p != ':') {
        const char *q = bareNameEnd(ps.p, ps.end, kSetNameEnd, true);
        if (q == ps.end) {
            setError(ps, "line %d: Unexpected EOF in set name '%.*s'", ps.line, restLen(ps, ps.p),
                     ps.p);
            ps.p = ps.end;
            return nullptr;
        }
        name = ps.p;
        len = static_cast<size_t>(q - ps.p);
        ps.p = q;
    }

    ZoSet *set = zoSetConstructWithSize(len > 0 ? name : nullptr, len, ps.flag);
    if (set == nullptr) {
        setError(ps, "zoSetConstruct() failed");
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct() failed\n");
        return nullptr;
    }
    if (to.parent != nullptr) {
        const bool named = to.name != nullptr;
        const int rc = named ? zoSetAppendSetWithSize(to.parent, to.name, set, static_cast<int>(to.len))
                             : zoSetAppendSet(to.parent, nullptr, set);
        if (rc != 0) {
            SET_TRACE(ZO_PRINTER_ERROR, named ? "zoSetAppendSetWithSize failed!\n"
                                              : "zoSetAppendSet failed!\n");
            zoSetDestruct(set);
            return nullptr;
        }
    }
    // Past this point a root that fails is destroyed here; a child belongs
    // to its parent.
    const auto fail = [&]() -> ZoSet * {
        if (to.parent == nullptr) {
            zoSetDestruct(set);
        }
        return nullptr;
    };

    for (;;) {
        skip(ps);
        if (ps.p == ps.end || *ps.p != ':') {
            break;
        }
        if (zoSetParseOneAttr(ps, set, depth) != 0) {
            return fail();
        }
    }

    skip(ps);
    if (ps.p == ps.end) {
        setError(ps, "line %d: Expected ')', got EOF", ps.line);
        SET_TRACE(ZO_PRINTER_ERROR, "line %d: Expected ')', got EOF\n", ps.line);
        return fail();
    }
    const char close = *ps.p++;
    if (close != ')') {
        setError(ps, "line %d: Expected ')', got '%c'", ps.line, close);
        SET_TRACE(ZO_PRINTER_ERROR, "line %d: Expected ')', got '%c'\n", ps.line, close);
        return fail();
    }
    return set;
}

ZoSet *parseText(const char *text, const char *end, int flag, char *errorText)
{
    BV_TRACE_FUNCTION("set", "zoSetFromBuf");
    if (errorText != nullptr) {
        errorText[0] = '\0';
    }
    Parser ps{text, end, 1, errorText, flag};
    ZoSet *root = zoSetFromBuf_(ps, Attachment{nullptr, nullptr, 0}, 0);
    if (root == nullptr && errorText != nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetFromBuf_ failed!\n");
    }

    // What follows the set decides: nothing is fine, a stray ')' or ':'
    // means the text's parentheses do not match, anything else is ignored.
    skip(ps);
    if (ps.p == ps.end) {
        return root;
    }
    const char next = *ps.p;
    if (next == ')' || next == ':') {
        SET_TRACE(ZO_PRINTER_ERROR, "parser failed extra '%c' after last ) , but let it go\n", next);
        if (errorText != nullptr) {
            snprintf(errorText, ZOSET_ERROR_TEXT_LEN, "extra ')' found in input set list");
        }
        SET_TRACE(ZO_PRINTER_ERROR, "extra ')' found in input set list\n");
        zoSetDestruct(root);
        return nullptr;
    }
    SET_TRACE(ZO_PRINTER_ERROR, "parser failed extra '%c' after last ) \n", next);
    return root;
}

} // namespace

ZoSet *zoSetFromBuf(const char *text, int flag, int, int, char *errorText)
{
    if (text == nullptr) {
        text = "";
    }
    return parseText(text, text + strlen(text), flag, errorText);
}

ZoSet *zoSetFromBufWithSize(const char *text, size_t length, int flag, char *errorText)
{
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    const void *nul = memchr(text, '\0', length);
    const char *end = nul != nullptr ? static_cast<const char *>(nul) : text + length;
    return parseText(text, end, flag, errorText);
}
