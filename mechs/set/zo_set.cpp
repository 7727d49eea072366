/*
 * Builds, changes, searches, copies and frees trees of named sets whose edges are entries in an
 * ordered hash table holding child pointers. Inserts and appends meet in zoSetInsertAndAppend,
 * which picks the stored key, writes the table entry and takes one use of the child. Removal runs
 * the other way: the entry leaves the table first, then releaseChild drops the use and destroys
 * the child if no other parent holds it. One 32-bit word per set carries both its use count and
 * the counter for generated keys, so each is changed through helpers that preserve the other.
 * Searches, clones and walks recurse from parent to child.
 */
#include "mechs/set/zo_set.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "foundation/base/func_trace.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/containers/zo_chunk_cache.h"

namespace {

constexpr std::string_view kSuffixMark = "$$_";
constexpr std::string_view kAnonPrefix = "noname$$_";
// Largest counter value, 16777215, so a generated suffix has at most eight digits. The mask also
// makes the counter wrap to 0.
constexpr uint32_t kCounterMask = 0xFFFFFF;

#define SET_TRACE(level, ...) ZO_TRACE(setLinkSupport_level, level, __VA_ARGS__)
#define SET_FN(name) BV_TRACE_FUNCTION("set", name)

// Control bytes other than tab, line feed and carriage return, and DEL, are
// stored as '_': names end up in trace lines, console output and files.
constexpr std::array<unsigned char, 256> kCleanMap = [] {
    std::array<unsigned char, 256> m{};
    for (int c = 0; c < 256; c++) {
        // NUL lies outside the range and maps to itself, as do bytes from 0x80 up, so UTF-8 text
        // passes unchanged. Escape (0x1B) becomes '_', while tab (0x09) stays.
        const bool replace = (c >= 0x01 && c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0D) ||
                             c == 0x7F;
        m[c] = replace ? '_' : static_cast<unsigned char>(c);
    }
    return m;
}();

// The cast to a signed byte matters: a low byte of 0xFF reads as -1, not 255. With counts at
// 0x0503 the use count is 3 and the suffix counter 5.
int8_t useCount(const ZoSet *set)
{
    return static_cast<int8_t>(set->counts & 0xFF);
}

// Masking count to eight bits keeps a negative value from spilling into the suffix counter above
// it.
void setUseCount(ZoSet *set, int count)
{
    set->counts = (set->counts & ~0xFFu) | (static_cast<uint32_t>(count) & 0xFF);
}

uint32_t suffixCounter(const ZoSet *set)
{
    return set->counts >> 8;
}

// Keeps the use count in the low byte. The mask drops what exceeds 24 bits before the shift: 6
// stored over counts 0x0503 gives 0x0603.
void setSuffixCounter(ZoSet *set, uint32_t n)
{
    set->counts = (set->counts & 0xFF) | ((n & kCounterMask) << 8);
}

// Writes the cleaned first n bytes of name and a NUL into out.
void cleanInto(char *out, const char *name, size_t n)
{
    const auto *in = reinterpret_cast<const unsigned char *>(name);
    auto *o = reinterpret_cast<unsigned char *>(out);
    // Eight bytes at a time: a word with no byte below 0x20 and none equal
    // to 0x7F is copied as it is; only the others go through the map.
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // memcpy lets the word be read from an address of any alignment. The test below gives the
        // same answer in either byte order.
        memcpy(&w, in + i, 8);
        const uint64_t del = w ^ (ones * 0x7F);
        // Subtracting 0x20 sets the top bit of a byte below 0x20, as 0x1B - 0x20 gives 0xFB; "&
        // ~w" rules out bytes that had the top bit already. The xor turns 0x7F into 0, which the
        // second half finds by the same borrow. A word with a tab or line feed also takes the slow
        // path, where the map leaves those bytes alone.
        if ((((w - ones * 0x20) & ~w) | ((del - ones) & ~del)) & highs) {
            for (size_t j = i; j < i + 8; j++) {
                o[j] = kCleanMap[in[j]];
            }
        } else {
            memcpy(o + i, &w, 8);
        }
    }
    for (; i < n; i++) {
        o[i] = kCleanMap[in[i]];
    }
    out[n] = '\0';
}

char *cleanCopy(const char *name, size_t n)
{
    auto *copy = static_cast<char *>(bvMalloc(n + 1));
    if (copy != nullptr) {
        cleanInto(copy, name, n);
    }
    return copy;
}

// A name in the set's own block goes away with that block and must not be passed to bvFree.
// Clearing the flag matters when a separately allocated name follows, which would otherwise not be
// freed.
void freeName(ZoSet *set)
{
    if (!set->nameInBlock) {
        bvFree(set->name);
    }
    set->name = nullptr;
    set->nameInBlock = 0;
}

// Writes n in decimal and a NUL; returns the number of digits.
size_t writeDecimal(char *out, uint32_t n)
{
    // Ten digits hold the largest 32-bit value, 4294967295. Digits come out lowest first, so 305
    // is gathered as 5, 0, 3 and reversed below; the do-while makes 0 yield "0".
    char digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (size_t i = 0; i < count; i++) {
        out[i] = digits[count - 1 - i];
    }
    out[count] = '\0';
    return count;
}

// The child pointer kept as the value of an attribute element.
ZoSet *valueChild(void *value)
{
    ZoSet *child;
    memcpy(&child, value, sizeof child);
    return child;
}

// The use must be dropped first, because zoSetDestruct leaves a set alone while its count is above
// 0. A child with two parents goes from 2 to 1 here and lives on.
void releaseChild(ZoSet *child)
{
    if (child != nullptr) {
        zoSetUnuse(child);
        zoSetDestruct(child);
    }
}

// Drops one use of each child and frees the table; the set keeps no table.
void freeAttrs(ZoSet *set)
{
    if (set->attrs == nullptr) {
        return;
    }
    zoOHashDestructCallFunc(
        set->attrs,
        [](ZoSHashElement *e, void *) {
            void *value;
            zoSHashElementGet(e, nullptr, nullptr, &value, nullptr);
            releaseChild(valueChild(value));
        },
        nullptr);
    set->attrs = nullptr;
}

bool visibleEquals(const ZoSetAttr &a, const char *filter)
{
    const size_t n = zoSetVisibleNameLen(a.key, a.keyLen);
    // The NUL test demands a match of full length: key "a$$_3" has n = 1, so filter "a" matches
    // and "ab" does not. An anonymous key has n = 0 and matches only the empty filter.
    return strncmp(a.key, filter, n) == 0 && filter[n] == '\0';
}

// Takes the attribute out of the table (its child is the caller's business).
int deleteAttr(ZoSet *set, const ZoSetAttr &a)
{
    // Keys are stored with their NUL as part of the length, so the 1 that ZoSetAttr leaves out is
    // added back.
    if (zoOHashDelete(set->attrs, a.key, static_cast<unsigned>(a.keyLen + 1)) != 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "internal error: attr not in hash!?\n");
        return -1;
    }
    return 0;
}

// Compares the names of descendants, not their attribute keys, and not the name of the starting
// set. A child is tested before its own subtree, and that subtree before the next sibling. With
// prefix set, only the first len bytes count, so len 0 accepts the first child that has a name.
ZoSet *limitedFind(ZoSet *set, const char *name, int depth, size_t len, bool prefix)
{
    if (set == nullptr || name == nullptr || set->attrs == nullptr) {
        return nullptr;
    }
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        ZoSet *child = a.child;
        if (child == nullptr) {
            continue;
        }
        if (child->name != nullptr &&
            (prefix ? strncmp(child->name, name, len) == 0 : strcmp(child->name, name) == 0)) {
            return child;
        }
        // Depth counts down to 0, so 2 reaches three levels of descendants. Starting at -1 it
        // moves away from 0 and sets no limit, which relies on no set being its own descendant.
        if (depth != 0) {
            ZoSet *found = limitedFind(child, name, depth - 1, len, prefix);
            if (found != nullptr) {
                return found;
            }
        }
    }
    return nullptr;
}

// Searches the subtree of set for the attribute holding child and takes it
// out; 1 when done, 0 when not found, -1 on an internal failure.
int removeFromSubtree(ZoSet *set, ZoSet *child)
{
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        ZoSet *c = a.child;
        if (c == child) {
            if (deleteAttr(set, a) != 0) {
                return -1;
            }
            // The entry is already out of the table, so no attribute is left pointing at a child
            // that this call may free. The pointer is not used afterwards.
            releaseChild(child);
            return 1;
        }
        if (c != nullptr) {
            const int r = removeFromSubtree(c, child);
            if (r != 0) {
                return r;
            }
        }
    }
    return 0;
}

// Compares pointers, not names, and does not test set itself; zoSetFindSet does that for the root.
bool inSubtree(ZoSet *set, ZoSet *other)
{
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        ZoSet *c = a.child;
        if (c != nullptr && (c == other || inSubtree(c, other))) {
            return true;
        }
    }
    return false;
}

} // namespace

size_t zoSetVisibleNameLen(const char *key, size_t keyLen)
{
    const std::string_view k(key, keyLen);
    // This test must come before the general cut, since the prefix itself contains the mark:
    // "noname$$_5" would otherwise show as "noname". For "port$$_12" the cut below gives 4.
    if (k.starts_with(kAnonPrefix)) {
        return 0;
    }
    const size_t cut = k.find(kSuffixMark);
    return cut == std::string_view::npos ? keyLen : cut;
}

ZoSet *zoSetConstructWithSize(const char *name, size_t len, int)
{
    SET_FN("zoSetConstruct");
    // A NULL name takes no room, while an empty one takes a byte for its NUL, so the two stay
    // distinct.
    const size_t nameRoom = name != nullptr ? len + 1 : 0;
    const size_t blockSize = sizeof(ZoSet) + nameRoom;
    auto *set = static_cast<ZoSet *>(zoChunkAlloc(blockSize));
    if (set == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n",
                  static_cast<int>(sizeof(ZoSet) + nameRoom));
        return nullptr;
    }
    set->name = nullptr;
    set->attrs = nullptr;
    // The use count starts at 0, so a new set is a root until a parent stores it.
    set->counts = 0;
    set->nameInBlock = 0;
    // The size is rounded up to whole grains, so that zoSetDestruct can hand the block back by its
    // class without knowing the name's length. Class 0 sends it to bvFree instead.
    set->blockClass = blockSize <= ZO_CHUNK_CACHE_MAX
                          ? static_cast<uint8_t>((blockSize + ZO_CHUNK_GRAIN - 1) / ZO_CHUNK_GRAIN)
                          : 0;
    if (name != nullptr) {
        // The name begins right behind the struct, in the room added to blockSize above.
        set->name = reinterpret_cast<char *>(set + 1);
        set->nameInBlock = 1;
        cleanInto(set->name, name, len);
    }
    return set;
}

ZoSet *zoSetConstruct(const char *name, int flag)
{
    return zoSetConstructWithSize(name, name != nullptr ? strlen(name) : 0, flag);
}

ZoSet *zoSetConstruct2(const char *name, int unescape)
{
    SET_FN("zoSetConstruct2");
    ZoSet *set = zoSetConstruct(name, 0);
    if (set == nullptr || unescape == 0 || set->name == nullptr) {
        return set;
    }
    char *out = set->name;
    // Works in place: out never overtakes in, because unescaping only shortens. The name a\.b
    // becomes a.b, and a doubled backslash leaves one.
    for (const char *in = set->name; *in != '\0'; in++) {
        if (*in == '\\') {
            in++;
            if (*in == '\0') {
                // A lone backslash at the end is dropped. Without this break the loop's own step
                // would move past the NUL.
                break;
            }
        }
        *out++ = *in;
    }
    *out = '\0';
    return set;
}

void zoSetDestructAllSubSet(ZoSet *set)
{
    SET_FN("zoSetDestructAllSubSet");
    if (set != nullptr) {
        freeAttrs(set);
    }
}

int zoSetDestruct(ZoSet *set)
{
    SET_FN("zoSetDestruct");
    if (set == nullptr) {
        return -1;
    }
    // A set still held by a parent is left whole, and the result is 0 as well, so 0 does not tell
    // the caller that the set is gone.
    if (useCount(set) > 0) {
        return 0;
    }
    zoSetDestructAllSubSet(set);
    freeName(set);
    // The block goes last, since the table pointer, the name and the class are all read from it.
    if (set->blockClass != 0) {
        zoChunkFree(set, set->blockClass * ZO_CHUNK_GRAIN);
    } else {
        bvFree(set);
    }
    return 0;
}

void zoSetDestructAssert(ZoSet *set)
{
    zoSetDestruct(set);
}

const char *zoSetName(ZoSet *set)
{
    return set != nullptr ? set->name : nullptr;
}

int zoSetSetNameWithSize(ZoSet *set, const char *name, int size)
{
    SET_FN("zoSetSetNameWithSize");
    if (set == nullptr) {
        return -1;
    }
    char *copy = nullptr;
    if (name != nullptr) {
        const size_t n = size <= 0 ? strlen(name) : strnlen(name, static_cast<size_t>(size));
        // The copy is made before the old name is freed, so name may point into the set's current
        // name, and a failed allocation leaves that name in place. A NULL name skips the copy and
        // clears the name.
        copy = cleanCopy(name, n);
        if (copy == nullptr) {
            SET_TRACE(ZO_PRINTER_ERROR, "zoStrdup(%.*s) failed\n", static_cast<int>(n), name);
            return -1;
        }
    }
    freeName(set);
    set->name = copy;
    return 0;
}

int zoSetSetName(ZoSet *set, const char *name)
{
    return zoSetSetNameWithSize(set, name, 0);
}

ZoSet *zoSetUse(ZoSet *set)
{
    if (set != nullptr) {
        // One more use than 127 would wrap the signed byte to -128, which zoSetDestruct would take
        // as unheld. At the limit the count stays as it is.
        if (useCount(set) >= ZOSET_MAX_USES) {
            SET_TRACE(ZO_PRINTER_ERROR, "set %p already has %d users\n", static_cast<void *>(set),
                      ZOSET_MAX_USES);
        } else {
            setUseCount(set, useCount(set) + 1);
        }
    }
    return set;
}

// Only lowers the count and never frees. A caller that wants the set gone when unheld follows with
// zoSetDestruct, as releaseChild does.
ZoSet *zoSetUnuse(ZoSet *set)
{
    if (set != nullptr) {
        setUseCount(set, useCount(set) - 1);
    }
    return set;
}

int zoSetRefCount(ZoSet *set)
{
    if (set == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                  "set != NULL", __FILE__, static_cast<unsigned>(__LINE__));
        return -1;
    }
    return useCount(set);
}

// Overwrites attrs without freeing an earlier table, so it must be called only while attrs is
// NULL. The set itself must not be NULL.
int zoSetInitAttrs(ZoSet *set)
{
    SET_FN("zoSetInitAttrs");
    set->attrs = zoOHashConstruct(1, 0);
    if (set->attrs == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoOHashConstruct() failed\n");
        return -1;
    }
    return 0;
}

// On success the parent holds one new use of child. On failure no use has been taken, so the child
// still belongs to the caller. Appending "a" three times to a new set stores "a", "a$$_1" and
// "a$$_2".
int zoSetInsertAndAppend(ZoSet *set, const char *key, size_t keyLen, ZoSet *child, int append)
{
    SET_FN("zoSetInsertAndAppend");
    if (set == nullptr) {
        return -1;
    }
    if (key != nullptr && keyLen >= ZOSET_MAX_STRING_LEN) {
        SET_TRACE(ZO_PRINTER_ERROR, "attr string should not exceed ZOSET_MAX_STRING_LEN!\n");
        return -1;
    }
    // Checked before the table is touched, so a refused child leaves no entry behind. It applies
    // even when the same child is already stored under the key, since the new use is taken before
    // the old one is dropped.
    if (child != nullptr && useCount(child) >= ZOSET_MAX_USES) {
        SET_TRACE(ZO_PRINTER_ERROR, "set %p already has %d users\n", static_cast<void *>(child),
                  ZOSET_MAX_USES);
        return -1;
    }
    // The longest suffixed name fits: 1023 bytes, 3 for the mark, 8 digits and the NUL make 1035
    // of 1040.
    char buf[ZOSET_KEY_BUF_LEN];
    size_t len = keyLen;
    bool anonymous = false;
    if (key == nullptr) {
        memcpy(buf, kAnonPrefix.data(), kAnonPrefix.size());
        // An anonymous key uses the counter's present value and advances it afterwards, so the
        // first in a new set is "noname$$_0". Suffixed names advance it first and then use it;
        // both draw on the same counter.
        len = kAnonPrefix.size() + writeDecimal(buf + kAnonPrefix.size(), suffixCounter(set));
        anonymous = true;
    } else {
        memcpy(buf, key, keyLen);
        buf[keyLen] = '\0';
    }
    if (set->attrs == nullptr && zoSetInitAttrs(set) != 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetInitAttrs() failed\n");
        return -1;
    }
    // Kept in a local until the entry is stored, so a failed call does not change the set's
    // counter.
    uint32_t counter = anonymous ? (suffixCounter(set) + 1) & kCounterMask : suffixCounter(set);

    // One search serves both the check for an attribute already stored
    // under the key and the insert when there is none.
    int inserted = 0;
    // The length includes the NUL, matching the lookups in zoSetGet and zoSetRemove. The value
    // stored is the child pointer itself.
    ZoSHashElement *present = zoOHashFindOrInsert_i(set->attrs, buf, static_cast<unsigned>(len + 1),
                                                    &child, sizeof child, &inserted);
    if (present != nullptr && !inserted && append) {
        // Suffixes are only handed out upwards, so a number is not given
        // twice until the 24-bit counter wraps; the search is bounded for
        // the (theoretical) table that holds every number.
        const size_t base = len;
        bool found = false;
        for (uint32_t tries = 0; tries <= kCounterMask; tries++) {
            counter = (counter + 1) & kCounterMask;
            memcpy(buf + base, kSuffixMark.data(), kSuffixMark.size());
            len = base + kSuffixMark.size() +
                  writeDecimal(buf + base + kSuffixMark.size(), counter);
            present = zoOHashFindOrInsert_i(set->attrs, buf, static_cast<unsigned>(len + 1),
                                            &child, sizeof child, &inserted);
            if (present == nullptr || inserted) {
                // A NULL result also ends the search. It is a failed insert rather than a lack of
                // numbers, and is reported after the loop.
                found = true;
                break;
            }
        }
        if (!found) {
            SET_TRACE(ZO_PRINTER_ERROR, "no free suffix left for attr %.*s\n",
                      static_cast<int>(base), buf);
            return -1;
        }
    }
    if (present == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoOHashInsert() failed\n");
        return -1;
    }
    if (!inserted) {
        // Insert over an existing key: the element takes the new child and
        // moves to the end of the order. The new use is taken before the old
        // one is dropped, so re-inserting the same child keeps it alive.
        void *value;
        zoSHashElementGet(present, nullptr, nullptr, &value, nullptr);
        ZoSet *old = valueChild(value);
        memcpy(value, &child, sizeof child);
        zoOHashMoveEnd(set->attrs, buf, static_cast<unsigned>(len + 1));
        if (child != nullptr) {
            setUseCount(child, useCount(child) + 1);
        }
        // Dropping the old child may free its whole subtree. If the new child was part of that
        // subtree, the use taken above keeps it alive.
        releaseChild(old);
        setSuffixCounter(set, counter);
        return 0;
    }
    setSuffixCounter(set, counter);
    if (child != nullptr) {
        setUseCount(child, useCount(child) + 1);
    }
    return 0;
}

int zoSetInsertSet(ZoSet *set, const char *name, ZoSet *child)
{
    SET_FN("zoSetInsertSet");
    return zoSetInsertAndAppend(set, name, name != nullptr ? strlen(name) : 0, child, 0);
}

int zoSetAppendSet(ZoSet *set, const char *name, ZoSet *child)
{
    SET_FN("zoSetAppendSet");
    return zoSetInsertAndAppend(set, name, name != nullptr ? strlen(name) : 0, child, 1);
}

int zoSetAppendSetWithSize(ZoSet *set, const char *name, ZoSet *child, int len)
{
    SET_FN("zoSetAppendSetWithSize");
    // The range is checked even when name is NULL. A length of 0 with a name present stores under
    // the empty key, which is not the same as an anonymous member.
    if (len < 0 || static_cast<unsigned>(len) >= ZOSET_MAX_STRING_LEN) {
        SET_TRACE(ZO_PRINTER_ERROR, "attr string should not exceed ZOSET_MAX_STRING_LEN!\n");
        return -1;
    }
    // A NUL among the len bytes ends the name, as it would end a C string.
    const size_t n = name != nullptr ? strnlen(name, static_cast<size_t>(len)) : 0;
    return zoSetInsertAndAppend(set, name, n, child, 1);
}

namespace {

int insertLeaf(ZoSet *set, const char *name, const char *value, int append)
{
    if (set == nullptr) {
        return -1;
    }
    ZoSet *leaf = zoSetConstruct(value, 0);
    if (leaf == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct(%s) failed\n",
                  value != nullptr ? value : "(null)");
        return -1;
    }
    if (zoSetInsertAndAppend(set, name, name != nullptr ? strlen(name) : 0, leaf, append) != 0) {
        // The failed insert took no use, so the leaf's count is still 0 and this call frees it.
        zoSetDestruct(leaf);
        return -1;
    }
    return 0;
}

} // namespace

int zoSetInsert(ZoSet *set, const char *name, const char *value)
{
    SET_FN("zoSetInsert");
    return insertLeaf(set, name, value, 0);
}

int zoSetAppend(ZoSet *set, const char *name, const char *value)
{
    SET_FN("zoSetAppend");
    return insertLeaf(set, name, value, 1);
}

// The child is borrowed: no use is added, so it lasts only while something holds it. NULL means
// either no such key or an attribute stored with a NULL child.
ZoSet *zoSetGet(ZoSet *set, const char *key)
{
    SET_FN("zoSetGet");
    if (set == nullptr || key == nullptr || set->attrs == nullptr) {
        return nullptr;
    }
    const size_t n = strlen(key) + 1;
    if (n > ZO_SHASH_MAX_LEN) {
        return nullptr;
    }
    void *value;
    if (zoOHashFind(set->attrs, key, static_cast<unsigned>(n), &value, nullptr) != 0) {
        return nullptr;
    }
    return valueChild(value);
}

// The string belongs to the child and ends with its renaming or destruction.
const char *zoSetGetName(ZoSet *set, const char *key)
{
    SET_FN("zoSetGetName");
    ZoSet *child = zoSetGet(set, key);
    return child != nullptr ? child->name : nullptr;
}

int zoSetNAttrs(ZoSet *set, const char *filter)
{
    SET_FN("zoSetNAttrs");
    if (set == nullptr) {
        return -1;
    }
    if (set->attrs == nullptr) {
        return 0;
    }
    // Without a filter the table's own count answers at once. With one, every key is compared by
    // visible name: "a", "a$$_1" and "b" give 2 for "a".
    if (filter == nullptr) {
        return static_cast<int>(zoOHashNElements(set->attrs));
    }
    int n = 0;
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        n += visibleEquals(a, filter);
    }
    return n;
}

// Matches the stored key exactly, so removing "a" leaves "a$$_1" in place.
int zoSetRemove(ZoSet *set, const char *key)
{
    SET_FN("zoSetRemove");
    if (set == nullptr || key == nullptr || set->attrs == nullptr) {
        return -1;
    }
    const size_t n = strlen(key) + 1;
    if (n > ZO_SHASH_MAX_LEN) {
        return -1;
    }
    ZoSHashElement *e = zoSHashFind_i(&set->attrs->shash, key, static_cast<unsigned>(n));
    if (e == nullptr) {
        return -1;
    }
    void *value;
    zoSHashElementGet(e, nullptr, nullptr, &value, nullptr);
    // The pointer is read out before the delete, because it lives inside the element that the
    // delete takes away.
    ZoSet *child = valueChild(value);
    if (zoOHashDelete(set->attrs, key, static_cast<unsigned>(n)) != 0) {
        return -1;
    }
    releaseChild(child);
    return 0;
}

int zoSetRemoveSet(ZoSet *set, ZoSet *child)
{
    SET_FN("zoSetRemoveSet");
    if (set == nullptr || child == nullptr) {
        return -1;
    }
    if (child == set) {
        SET_TRACE(ZO_PRINTER_ERROR, "cannot remove root set\n");
        return -1;
    }
    // Turns the helper's 1 into success; not found and internal failure both become -1.
    return removeFromSubtree(set, child) == 1 ? 0 : -1;
}

// Looks at direct children only, and drops the parent's use without destroying the child, which
// the caller must then take care of. The result is also 0 when no attribute holds child.
int zoSetDetachSet(ZoSet *set, ZoSet *child)
{
    SET_FN("zoSetDetachSet");
    if (set == nullptr || child == nullptr || set->attrs == nullptr) {
        return -1;
    }
    if (child == set) {
        SET_TRACE(ZO_PRINTER_ERROR, "cannot remove root set\n");
        return -1;
    }
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        if (a.child == child) {
            if (deleteAttr(set, a) != 0) {
                return -1;
            }
            zoSetUnuse(child);
            return 0;
        }
    }
    return 0;
}

ZoSetIter *zoSetIterInit(ZoSet *set, const char *filter, ZoSetIter *iter)
{
    SET_FN("zoSetIterInit");
    if (set == nullptr || iter == nullptr) {
        return nullptr;
    }
    zoOHashIterInit(set->attrs, &iter->position);
    iter->nameBuf[0] = '\0';
    iter->filter = filter;
    return iter;
}

ZoSetIter *zoSetIterConstruct(ZoSet *set, const char *filter)
{
    SET_FN("zoSetIterConstruct");
    if (set == nullptr) {
        return nullptr;
    }
    auto *iter = static_cast<ZoSetIter *>(bvCalloc(1, sizeof(ZoSetIter)));
    if (iter == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoCalloc(1, %d) failed\n",
                  static_cast<int>(sizeof(ZoSetIter)));
        return nullptr;
    }
    // Cannot return NULL here, since both set and iter were checked, so the allocation is not
    // lost.
    return zoSetIterInit(set, filter, iter);
}

// Only for iterators from zoSetIterConstruct. One set up by zoSetIterInit in the caller's own
// storage must not come here, since it is passed to bvFree.
int zoSetIterDestruct(ZoSetIter *iter)
{
    bvFree(iter);
    return 0;
}

int zoSetIterNext(ZoSetIter *iter, const char **name, ZoSet **child)
{
    SET_FN("zoSetIterNext");
    if (child != nullptr) {
        *child = nullptr;
    }
    if (iter == nullptr) {
        return -1;
    }
    // Repeats until an attribute passes the filter or the table ends. At the end child is NULL,
    // but name may still hold the last key that was filtered out, so callers go by the result.
    for (;;) {
        void *key;
        unsigned keyLen;
        void *value;
        if (zoOHashIterNext(&iter->position, &key, &keyLen, &value, nullptr) != 0) {
            return -1;
        }
        if (child != nullptr) {
            *child = valueChild(value);
        }
        if (name == nullptr) {
            return 0;
        }
        const char *k = static_cast<const char *>(key);
        const size_t visible = zoSetVisibleNameLen(k, keyLen - 1);
        // An uncut key is handed out straight from the table. A cut one needs its own NUL and is
        // copied: "a$$_1" leaves "a" in nameBuf, which a later step may overwrite.
        if (visible == keyLen - 1) {
            *name = k;
        } else {
            const size_t n = visible < sizeof iter->nameBuf ? visible : sizeof iter->nameBuf - 1;
            memcpy(iter->nameBuf, k, n);
            iter->nameBuf[n] = '\0';
            *name = iter->nameBuf;
        }
        if (iter->filter == nullptr || strcmp(iter->filter, *name) == 0) {
            return 0;
        }
        if (child != nullptr) {
            *child = nullptr;
        }
    }
}

ZoSet *zoSetFind(ZoSet *set, const char *name)
{
    SET_FN("zoSetFind");
    return zoSetLimitedFind(set, name, -1);
}

ZoSet *zoSetLimitedFind(ZoSet *set, const char *name, int depth)
{
    SET_FN("zoSetLimitedFind");
    return limitedFind(set, name, depth, 0, false);
}

ZoSet *zoSetLimitedFindWithSize(ZoSet *set, const char *text, int depth, int len)
{
    SET_FN("zoSetLimitedFindWithSize");
    // The text is a prefix to look for: "serv" with len 4 finds a set named "server1". A len of 0
    // or less matches any set that has a name.
    return limitedFind(set, text, depth, len > 0 ? static_cast<size_t>(len) : 0, true);
}

ZoSet *zoSetFindSet(ZoSet *set, ZoSet *other)
{
    SET_FN("zoSetFindSet");
    if (set == nullptr || other == nullptr) {
        return nullptr;
    }
    return set == other || inSubtree(set, other) ? other : nullptr;
}

// Copies the whole subtree, so a child shared by two parents becomes two separate sets. On failure
// the partial copy is destroyed and *copy stays NULL.
int zoSetClone(ZoSet *set, ZoSet **copy, int flag)
{
    SET_FN("zoSetClone");
    if (copy == nullptr) {
        return -1;
    }
    *copy = nullptr;
    if (set == nullptr) {
        return -1;
    }
    ZoSet *c = zoSetConstruct(set->name, flag);
    if (c == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct() failed\n");
        return -1;
    }
    if (set->attrs == nullptr || zoOHashNElements(set->attrs) == 0) {
        *copy = c;
        return 0;
    }
    if (zoSetInitAttrs(c) != 0) {
        SET_TRACE(ZO_PRINTER_ERROR, "zoSetInitAttrs() failed\n");
        zoSetDestruct(c);
        return -1;
    }
    // Without the counter, an anonymous insert into the clone would start again at "noname$$_0"
    // and replace a copied member stored under that key.
    setSuffixCounter(c, suffixCounter(set));
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        ZoSet *childCopy = nullptr;
        if (zoSetClone(a.child, &childCopy, flag) != 0) {
            zoSetDestruct(c);
            return -1;
        }
        // The copy goes into the table directly, not through zoSetInsertAndAppend, so that stored
        // keys keep their suffixes. The parent's use therefore has to be recorded by hand.
        setUseCount(childCopy, 1);
        if (zoOHashInsert(c->attrs, a.key, static_cast<unsigned>(a.keyLen + 1), &childCopy,
                          sizeof childCopy) != 0) {
            SET_TRACE(ZO_PRINTER_ERROR, "zoOHashInsert() failed\n");
            // Back to 0, or zoSetDestruct would take the copy as held and leave it. Children
            // stored earlier are released with c.
            setUseCount(childCopy, 0);
            zoSetDestruct(childCopy);
            zoSetDestruct(c);
            return -1;
        }
    }
    *copy = c;
    return 0;
}

// A root with leaves x and y gives ENTER at depth 0, ENTER twice at depth 1, then LEAVE at depth
// 0. Sets without a table get no LEAVE, so fn cannot rely on the events pairing up. A 0 from fn at
// any point ends the whole walk.
int zoSetTraverse(ZoSet *set, int depth, ZoSetTraverseFn fn, void *user)
{
    SET_FN("zoSetTraverse");
    // fn runs before the NULL check, so it must cope with a NULL set when an attribute has no
    // child.
    if (fn(set, depth, ZOSET_TRAVERSE_ENTER, user) == 0) {
        return 0;
    }
    if (set == nullptr) {
        SET_TRACE(ZO_PRINTER_ERROR, "Cannot access set %08x\n", 0u);
        return 1;
    }
    if (set->attrs == nullptr) {
        return 1;
    }
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        if (zoSetTraverse(a.child, depth + 1, fn, user) == 0) {
            return 0;
        }
    }
    return fn(set, depth, ZOSET_TRAVERSE_LEAVE, user);
}

int zoSetAssertDepth(ZoSet *set, int depth)
{
    SET_FN("zoSetAssertDepth");
    if (set == nullptr) {
        return -1;
    }
    zoOHashForEach(
        set->attrs,
        [](void *value, unsigned, void *user) {
            ZoSet *child = valueChild(value);
            if (child != nullptr) {
                zoSetAssertDepth(child, *static_cast<int *>(user));
            }
            return 1;
        },
        &depth);
    return 0;
}

void zoSetHandlesInit(void) {}

void markNestedSetHandles(ZoSet *) {}

void zoSetReportToFile(ZoSet *, const char *) {}
