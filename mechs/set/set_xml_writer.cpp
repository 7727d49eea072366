/*
 * Renders a set tree as XML in one recursive walk, which the size pass and the write pass share.
 * Set names go straight to the output record with their escapes, while element names are first
 * encoded into a buffer that each thread allocates on first use and keeps. The nested levels of a
 * walk share that buffer, so an encoded name is good only until the next one is encoded. The key
 * behind the buffers has to exist before a buffer is looked up, and threadNameBuffer sees to that.
 */
#include "mechs/set/set_xml_writer.h"

#include <pthread.h>

#include <array>
#include <cstring>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/set_tmp_str.h"

#define SET_TRACE(level, ...) ZO_TRACE(setLinkSupport_level, level, __VA_ARGS__)

namespace {

constexpr std::array<bool, 256> kXmlEscape = [] {
    std::array<bool, 256> t{};
    t['\\'] = true;
    t[']'] = true;
    t['>'] = true;
    return t;
}();

constexpr std::array<bool, 256> kElementByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) {
        t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '_' || c == '-';
    }
    return t;
}();

pthread_key_t encodedAttrNameTLSKey;
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
// Stays -1 until createKey has run, and keeps the error code after a failure, which is not tried
// again.
int keyResult = -1;

// Runs at the exit of a thread whose stored buffer is not null.
void freeBuffer(void *buffer)
{
    bvFree(buffer);
}

void createKey()
{
    keyResult = pthread_key_create(&encodedAttrNameTLSKey, freeBuffer);
    if (keyResult != 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "pthread_key_create failed: rc = %d\n", keyResult);
    }
}

char *threadNameBuffer()
{
    if (zoSetXmlNameKeyCreate() != 0) {
        return nullptr;
    }
    auto *buffer = static_cast<char *>(pthread_getspecific(encodedAttrNameTLSKey));
    if (buffer != nullptr) {
        return buffer;
    }
    buffer = static_cast<char *>(bvMalloc(ZOSET_XML_NAME_BUF_LEN));
    if (buffer == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoMalloc(%d) failed\n",
                  static_cast<int>(ZOSET_XML_NAME_BUF_LEN));
        return nullptr;
    }
    // A buffer that cannot be stored is freed, or each further element name would leave another
    // lost block behind.
    if (pthread_setspecific(encodedAttrNameTLSKey, buffer) != 0) {
        bvFree(buffer);
        return nullptr;
    }
    return buffer;
}

// Checks no room: the caller provides 5 bytes per name byte plus 3. No more than len bytes are
// read, so a stored key can be encoded without its suffix. "2 b" gives "__2__x20b".
size_t encodeElementName(char *out, const char *name, size_t len)
{
    static constexpr char kHex[] = "0123456789abcdef";
    size_t n = 0;
    if (len == 0 || (name[0] >= '0' && name[0] <= '9') || name[0] == '_' || name[0] == '-') {
        out[n++] = '_';
        out[n++] = '_';
    }
    for (size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (kElementByte[c]) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '_';
            out[n++] = '_';
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 0xF];
        }
    }
    out[n] = '\0';
    return n;
}

int zoSetTmpStrAddEncoded(ZoSetTmpStr *tmp, const char *name)
{
    BV_TRACE_FUNCTION("set", "zoSetTmpStrAddEncoded");
    const size_t len = strlen(name);
    // Counts the worst case without looking at the bytes; the write pass adds at most one
    // backslash per byte, so its output fits.
    if (tmp->mode == ZoSetTmpStrMode::SIZING) {
        // Room for an escape before every byte.
        tmp->pos += 2 * len;
        return 0;
    }
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        if (!kXmlEscape[static_cast<unsigned char>(name[i])]) {
            continue;
        }
        if (zoSetTmpStrAdd(tmp, name + run, i - run) != 0 || zoSetTmpStrAddChar(tmp, '\\') != 0) {
            return -1;
        }
        // The escaped byte starts the next run instead of being skipped: "a]b" goes out as "a",
        // "\" and "]b".
        run = i;
    }
    return zoSetTmpStrAdd(tmp, name + run, len - run);
}

// Encodes the visible name of an attribute key into the thread's buffer.
int elementName(const ZoSetAttr &a, const char **out, size_t *outLen)
{
    // The length check has to come before the encoding, which knows no limit: 1,023 bytes need at
    // most 5 * 1,023 + 3 = 5,118.
    const size_t visible = zoSetVisibleNameLen(a.key, a.keyLen);
    if (visible >= ZOSET_MAX_STRING_LEN) {
        SET_TRACE(ZO_PRINTER_ERROR, "attr string should not exceed ZOSET_MAX_STRING_LEN!\n");
        return -1;
    }
    char *buffer = threadNameBuffer();
    if (buffer == nullptr) {
        return -1;
    }
    *outLen = encodeElementName(buffer, a.key, visible);
    *out = buffer;
    return 0;
}

} // namespace

int zoSetXmlNameKeyCreate(void)
{
    pthread_once(&keyOnce, createKey);
    return keyResult == 0 ? 0 : -1;
}

void zoSetXmlNameBufferRelease(void)
{
    if (zoSetXmlNameKeyCreate() != 0) {
        return;
    }
    // The slot is cleared after the free, or the thread's next render would write into the freed
    // block and its exit would free it again.
    bvFree(pthread_getspecific(encodedAttrNameTLSKey));
    pthread_setspecific(encodedAttrNameTLSKey, nullptr);
}

size_t zoSetEncodeAttrNameToXmlNodeName(char *out, const char *name)
{
    return encodeElementName(out, name, strlen(name));
}

// Goes by the same table as zoSetTmpStrAddEncoded; "a]" becomes "a\]" and 3 is returned.
size_t zoSetEncodeName(char *out, const char *name)
{
    size_t n = 0;
    for (; *name != '\0'; name++) {
        if (kXmlEscape[static_cast<unsigned char>(*name)]) {
            out[n++] = '\\';
        }
        out[n++] = *name;
    }
    out[n] = '\0';
    return n;
}

int zoSetDoToXmlStr(ZoSet *set, ZoSetTmpStr *tmp, int depth)
{
    // The root has no parent element to stand in, so it brings its own; deeper sets are wrapped by
    // the loop of the level above.
    if (depth == 0 && zoSetTmpStrAdd(tmp, "<__>", 4) != 0) {
        return -1;
    }
    // A null name writes no CDATA section, while an empty one writes an empty section.
    if (set->name != nullptr &&
        (zoSetTmpStrAdd(tmp, "<![CDATA[", 9) != 0 || zoSetTmpStrAddEncoded(tmp, set->name) != 0 ||
         zoSetTmpStrAdd(tmp, "]]>", 3) != 0)) {
        return -1;
    }
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        const char *element;
        size_t len;
        if (elementName(a, &element, &len) != 0 || zoSetTmpStrAddChar(tmp, '<') != 0 ||
            zoSetTmpStrAdd(tmp, element, len) != 0 || zoSetTmpStrAddChar(tmp, '>') != 0) {
            return -1;
        }
        // A null child leaves an element with nothing inside.
        if (a.child != nullptr && zoSetDoToStr(a.child, tmp, depth + 1, 'x') != 0) {
            return -1;
        }
        // The child's walk reused the thread's buffer: encode again.
        if (elementName(a, &element, &len) != 0 || zoSetTmpStrAdd(tmp, "</", 2) != 0 ||
            zoSetTmpStrAdd(tmp, element, len) != 0 || zoSetTmpStrAddChar(tmp, '>') != 0) {
            return -1;
        }
    }
    if (depth == 0 && zoSetTmpStrAdd(tmp, "</__>", 5) != 0) {
        return -1;
    }
    return 0;
}

int zoSetToXmlStrEvalSize(ZoSet *set, size_t *size)
{
    BV_TRACE_FUNCTION("set", "zoSetToXmlStrEvalSize");
    return zoSetRenderEvalSize(set, size, 'x');
}

int zoSetToXmlStr(ZoSet *set, char **text)
{
    BV_TRACE_FUNCTION("set", "zoSetToXmlStr");
    return zoSetRenderToNewStr(set, text, 'x');
}
