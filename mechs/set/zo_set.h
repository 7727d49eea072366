// ZoSet: the tree that carries configuration, every request to the suite's
// servers and every reply. A set has an optional name and an ordered list of
// named attributes whose values are sets again; a plain value is a child set
// that carries only a name (a leaf).
//
// Stored keys and visible names: an append under a name that is already
// present stores the new attribute under "<name>$$_<n>", and an attribute
// without a name is stored under "noname$$_<n>"; iteration shows the stored
// key cut at its first "$$_" (the empty name for "noname$$_..."), while
// lookups use the stored key exactly.
//
// Use counts: storing a set as a child adds one use, held by the parent;
// zoSetDestruct frees a set only when no parent holds it, and freeing a set
// releases its children. Every tree handed to a caller (a parsed text, a
// reply, a clone) is a root with use count 0 that the caller destroys.
//
// No lock: a tree is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/containers/zo_ohash.h"

// Attribute names are shorter than this; longer ones are refused, so that
// generated keys and the iterator's name buffer always hold them.
inline constexpr unsigned ZOSET_MAX_STRING_LEN = 1024;
// Room for a name, "$$_", a 24-bit counter in decimal and the NUL.
inline constexpr unsigned ZOSET_KEY_BUF_LEN = 1040;
// Parents one set can have at once (the use count is a signed byte).
inline constexpr int ZOSET_MAX_USES = 127;

struct ZoSet {
    char *name;         // cleaned copy, or NULL
    ZoOHash *attrs;     // NULL until the first attribute is stored
    uint32_t counts;    // bits 0-7: use count (signed); bits 8-31: suffix counter
    // 1 while name is the copy made with the set, in the set's own block
    // (one allocation for a leaf instead of two).
    uint8_t nameInBlock;
    // Size class of the set's block in the per-thread block cache
    // (zo_chunk_cache.h), 0 for a block too large for it.
    uint8_t blockClass;
};

struct ZoSetIter {
    ZoOHashIter position;
    char nameBuf[ZOSET_MAX_STRING_LEN]; // a visible name cut from its stored key
    const char *filter;                 // the caller's string, not copied
};

// An attribute as stored: the key (keyLen bytes, without its NUL) and the
// child, which may be NULL.
struct ZoSetAttr {
    const char *key;
    size_t keyLen;
    ZoSet *child;
};

// The stored attributes of a set in order, for the set's own walks:
//     for (const ZoSetAttr &a : ZoSetAttrRange(set)) ...
// The attribute just handed out may be removed; no other change while the
// range is walked.
class ZoSetAttrRange {
public:
    explicit ZoSetAttrRange(const ZoSet *set) { zoOHashIterInit(set->attrs, &position_); }

    class Iterator {
    public:
        explicit Iterator(ZoSetAttrRange *range) : range_(range) { step(); }
        const ZoSetAttr &operator*() const { return attr_; }
        Iterator &operator++()
        {
            step();
            return *this;
        }
        bool operator!=(const Iterator &) const { return range_ != nullptr; }

    private:
        void step()
        {
            void *key;
            unsigned keyLen;
            void *value;
            if (range_ == nullptr ||
                zoOHashIterNext(&range_->position_, &key, &keyLen, &value, nullptr) != 0) {
                range_ = nullptr;
                return;
            }
            attr_.key = static_cast<const char *>(key);
            attr_.keyLen = keyLen - 1;
            memcpy(&attr_.child, value, sizeof attr_.child);
        }
        ZoSetAttrRange *range_;
        ZoSetAttr attr_{};
    };

    Iterator begin() { return Iterator(this); }
    Iterator end() { return Iterator(nullptr); }

private:
    ZoOHashIter position_;
};

// Walk events of zoSetTraverse.
enum { ZOSET_TRAVERSE_ENTER = 2, ZOSET_TRAVERSE_LEAVE = 3 };
// Returns non-zero to go on, 0 to stop the walk.
using ZoSetTraverseFn = int (*)(ZoSet *set, int depth, int event, void *user);

// Construction, names and use counts. `flag` is accepted and ignored.
ZoSet *zoSetConstruct(const char *name, int flag);
// The same with the first len bytes of name (no NUL among them).
ZoSet *zoSetConstructWithSize(const char *name, size_t len, int flag);
// unescape != 0: each backslash of the cleaned name is dropped and the byte
// after it kept literally.
ZoSet *zoSetConstruct2(const char *name, int unescape);
int zoSetDestruct(ZoSet *set);
void zoSetDestructAssert(ZoSet *set);
void zoSetDestructAllSubSet(ZoSet *set);
const char *zoSetName(ZoSet *set);
int zoSetSetName(ZoSet *set, const char *name);
// The first `size` bytes of name (size <= 0: the whole string), ending at a
// NUL among them.
int zoSetSetNameWithSize(ZoSet *set, const char *name, int size);
ZoSet *zoSetUse(ZoSet *set);
ZoSet *zoSetUnuse(ZoSet *set);
int zoSetRefCount(ZoSet *set);

// Attributes. A NULL name stores an anonymous member. Names of
// ZOSET_MAX_STRING_LEN bytes or more are refused.
int zoSetInsertSet(ZoSet *set, const char *name, ZoSet *child);
int zoSetAppendSet(ZoSet *set, const char *name, ZoSet *child);
// Appends under the first len bytes of name; the caller's text is not touched.
int zoSetAppendSetWithSize(ZoSet *set, const char *name, ZoSet *child, int len);
int zoSetInsert(ZoSet *set, const char *name, const char *value);
int zoSetAppend(ZoSet *set, const char *name, const char *value);
// The common step behind every insert and append (append != 0: keep an
// attribute already stored under the same key). keyLen excludes any NUL.
int zoSetInsertAndAppend(ZoSet *set, const char *key, size_t keyLen, ZoSet *child, int append);
int zoSetInitAttrs(ZoSet *set);

ZoSet *zoSetGet(ZoSet *set, const char *key);
const char *zoSetGetName(ZoSet *set, const char *key);
int zoSetNAttrs(ZoSet *set, const char *filter);
int zoSetRemove(ZoSet *set, const char *key);
int zoSetRemoveSet(ZoSet *set, ZoSet *child);
int zoSetDetachSet(ZoSet *set, ZoSet *child);

// Iteration in insertion order. When a name is asked for, it receives the
// visible name (valid until the next step) and the filter applies; without
// a name pointer every attribute is returned.
ZoSetIter *zoSetIterConstruct(ZoSet *set, const char *filter);
ZoSetIter *zoSetIterInit(ZoSet *set, const char *filter, ZoSetIter *iter);
int zoSetIterDestruct(ZoSetIter *iter);
int zoSetIterNext(ZoSetIter *iter, const char **name, ZoSet **child);

// The visible name of a stored key: its length (the key cut at its first
// "$$_", 0 for "noname$$_..."); keyLen excludes the NUL.
size_t zoSetVisibleNameLen(const char *key, size_t keyLen);

// Search by a descendant's own name, depth first in attribute order. depth 0
// searches the children only, -1 the whole tree.
ZoSet *zoSetFind(ZoSet *set, const char *name);
ZoSet *zoSetLimitedFind(ZoSet *set, const char *name, int depth);
ZoSet *zoSetLimitedFindWithSize(ZoSet *set, const char *text, int depth, int len);
ZoSet *zoSetFindSet(ZoSet *set, ZoSet *other);

int zoSetClone(ZoSet *set, ZoSet **copy, int flag);
int zoSetTraverse(ZoSet *set, int depth, ZoSetTraverseFn fn, void *user);
int zoSetAssertDepth(ZoSet *set, int depth);

// Kept for the callers of the entry points; they do nothing.
void zoSetHandlesInit(void);
void markNestedSetHandles(ZoSet *set);
void zoSetReportToFile(ZoSet *set, const char *path);
