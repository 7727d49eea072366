// Set text reader on arbitrary bytes. Whatever it accepts must render (unless
// a name ends with a backslash, which the text form cannot hold), the text
// must fit the evaluated size exactly, and reading the text back must give
// the same tree, up to what the text form normalises: a double quote in a
// name comes back with a backslash before it, and an attribute is seen under
// its visible name. From then on render and read are each other's inverse,
// and a clone keeps every stored key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/set_xml_writer.h"
#include "mechs/set/zo_set.h"

namespace {

void check(bool ok)
{
    if (!ok) {
        abort();
    }
}

// A name as the text form gives it back: a double quote not already after a
// backslash gains one.
std::string normalised(const char *name, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        if (name[i] == '"' && (i == 0 || name[i - 1] != '\\')) {
            out += '\\';
        }
        out += name[i];
    }
    return out;
}

bool endsWithBackslash(const char *name, size_t len)
{
    return len > 0 && name[len - 1] == '\\';
}

bool writable(ZoSet *set)
{
    if (set->name != nullptr && endsWithBackslash(set->name, strlen(set->name))) {
        return false;
    }
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    const char *name;
    ZoSet *child;
    while (zoSetIterNext(&it, &name, &child) == 0) {
        if (endsWithBackslash(name, strlen(name)) || !writable(child)) {
            return false;
        }
    }
    return true;
}

// Whether every attribute name still fits the reader's limit once written:
// a double quote inside a bare name gains a backslash in the text.
bool namesFitWhenWritten(ZoSet *set)
{
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    const char *name;
    ZoSet *child;
    while (zoSetIterNext(&it, &name, &child) == 0) {
        if (normalised(name, strlen(name)).size() >= ZOSET_MAX_STRING_LEN ||
            !namesFitWhenWritten(child)) {
            return false;
        }
    }
    return true;
}

// a read back from the text of b: names normalised, attributes in the same
// order under the same visible names.
bool sameShape(ZoSet *a, ZoSet *b)
{
    const std::string na = a->name != nullptr ? normalised(a->name, strlen(a->name)) : "";
    const std::string nb = b->name != nullptr ? b->name : "";
    if (na != nb || zoSetNAttrs(a, nullptr) != zoSetNAttrs(b, nullptr)) {
        return false;
    }
    ZoSetIter ia;
    ZoSetIter ib;
    zoSetIterInit(a, nullptr, &ia);
    zoSetIterInit(b, nullptr, &ib);
    const char *ka;
    const char *kb;
    ZoSet *ca;
    ZoSet *cb;
    while (zoSetIterNext(&ia, &ka, &ca) == 0) {
        check(zoSetIterNext(&ib, &kb, &cb) == 0);
        if (normalised(ka, strlen(ka)) != kb || !sameShape(ca, cb)) {
            return false;
        }
    }
    return true;
}

// Stored keys, names and suffix counters all equal.
bool sameTree(ZoSet *a, ZoSet *b)
{
    if ((a->name == nullptr) != (b->name == nullptr) ||
        (a->name != nullptr && strcmp(a->name, b->name) != 0) || a->counts >> 8 != b->counts >> 8 ||
        zoSetNAttrs(a, nullptr) != zoSetNAttrs(b, nullptr)) {
        return false;
    }
    ZoSetAttrRange rb(b);
    auto ib = rb.begin();
    for (const ZoSetAttr &x : ZoSetAttrRange(a)) {
        check(ib != rb.end());
        const ZoSetAttr &y = *ib;
        if (x.keyLen != y.keyLen || memcmp(x.key, y.key, x.keyLen) != 0 || !sameTree(x.child, y.child)) {
            return false;
        }
        ++ib;
    }
    return true;
}

// The text of a set in an exact-size block; empty when it cannot be written.
std::string render(ZoSet *set)
{
    size_t size = 0;
    if (zoSetToStrEvalSize(set, &size) != 0) {
        return std::string();
    }
    std::vector<char> buffer(size, 'Z');
    check(zoSetToStrProcess(set, buffer.data(), size) == 0);
    const size_t len = strlen(buffer.data());
    check(len + 2 == size && buffer[len + 1] == '\0');
    return std::string(buffer.data(), len);
}

ZoSet *parse(const std::string &text)
{
    std::vector<char> error(ZOSET_ERROR_TEXT_LEN, 'Z');
    ZoSet *set = zoSetFromBufWithSize(text.data(), text.size(), 0, error.data());
    check(memchr(error.data(), '\0', error.size()) != nullptr);
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    ZoSet *first = parse(std::string(reinterpret_cast<const char *>(data), size));
    if (first == nullptr) {
        return 0;
    }
    check(zoSetRefCount(first) == 0);

    char *xml = nullptr;
    if (zoSetToXmlStr(first, &xml) == 0) {
        bvFree(xml);
    }

    const std::string text = render(first);
    check(text.empty() != writable(first));
    if (!text.empty() && namesFitWhenWritten(first)) {
        ZoSet *second = parse(text);
        check(second != nullptr);
        check(sameShape(first, second));
        const std::string again = render(second);
        check(again == text);
        ZoSet *copy = nullptr;
        check(zoSetClone(second, &copy, 0) == 0 && sameTree(second, copy));
        zoSetDestruct(copy);
        zoSetDestruct(second);
    }
    zoSetDestruct(first);
    return 0;
}
