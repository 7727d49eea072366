/*
 * Exercises the index operator tree, which turns keys of indexed log fields into ranges of record
 * ids. A test writes small index files into a temporary directory, builds a tree, binds it first
 * to the day directory and then to one chunk, reads ranges until none is left, and compares them
 * with the ids it wrote. Direction is set and the tree optimized before the day is bound, and from
 * then on the root that the optimizer returned is used. The random test describes a tree once as
 * plain data, builds the real tree from it and works out the expected ids from it with ordinary
 * sets. The fixture compares the number of open indexes before and after a test, so a tree that is
 * not destructed shows up as a failure.
 */
#include "logdb/zo_log_db_ixop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_log_db_index.h"
#include "logdb/zo_log_db_index_test_util.h"

namespace
{

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
using IdSet = std::set<uint32_t>;
// Key -> ids, for one field and chunk.
using FieldIds = std::map<uint16_t, IdSet>;

// Writes one chunk per element; ports are 2-byte keys, severities 1-byte.
void writeField(const std::string &dir, const char *field, const std::vector<FieldIds> &chunks)
{
    // Removes what an earlier call wrote for this field, because the tests rewrite the same field
    // several times within one directory.
    zoLogDbIndexUnlink(field, dir.c_str());
    const bool oneByte = zoLogDbIndexFieldKeyType(field) == ZO_LOGDB_KEY_BYTE;
    std::vector<idxtest::Model> models;
    for (const FieldIds &ids : chunks) {
        // Turns key -> ids round into id -> key, since a chunk is written record by record in id
        // order. {1: {10, 11}, 3: {0}} becomes 0 -> 3, 10 -> 1, 11 -> 1. A key with an empty set
        // leaves no trace in the file, and an id listed under two keys keeps the higher key, which
        // is stored last.
        std::map<uint32_t, std::string> byId;
        for (const auto &[key, set] : ids) {
            for (uint32_t id : set) {
                byId[id] = oneByte ? std::string(1, static_cast<char>(key)) : idxtest::u16Key(key);
            }
        }
        models.emplace_back(byId.begin(), byId.end());
    }
    idxtest::writeChunks(dir, field, models);
}

std::string keyBytes(const char *field, uint16_t key)
{
    // Has to encode a key exactly as writeField stores it; a key of another width would not be the
    // one in the file.
    return zoLogDbIndexFieldKeyType(field) == ZO_LOGDB_KEY_BYTE
               ? std::string(1, static_cast<char>(key))
               : idxtest::u16Key(key);
}

// Collects the ranges in the order the tree yields them, which the edge tests compare as it
// stands. This uses up the walk: the chunk must be bound again before the same tree can be read
// from its start.
Ranges drain(ZoLogDbIXOP *top, bool backward = false)
{
    Ranges out;
    uint32_t lo = 0, hi = 0;
    while ((backward ? zoLogDbIXOPGetRangeReverse(top, &lo, &hi) : zoLogDbIXOPGetRange(top, &lo, &hi)) != 0) {
        EXPECT_LE(lo, hi);
        out.emplace_back(lo, hi);
    }
    return out;
}

class IxopTest : public ::testing::Test {
protected:
    // The destructor body runs before the members are destroyed, so the temporary directory still
    // exists while the count is compared.
    ~IxopTest() override { EXPECT_EQ(zoLogDbIndexOpenCount(), openBefore_); }
    systest::TempDir dir_;
    // Taken when the fixture is constructed, before the test body can open an index.
    uint32_t openBefore_ = zoLogDbIndexOpenCount();
};

TEST_F(IxopTest, EdgeTable)
{
    // Key 2 has no ids, so it is absent from the file although the table names it.
    writeField(dir_.path(), "srcPort", {{{1, {10, 11, 12}}, {2, {}}, {3, {0}}, {4, {13}}}});
    writeField(dir_.path(), "dstPort",
               {{{1, {13, 14, 15, 16, 17, 18, 19, 20}}, {2, {12}}, {3, {50}}}});
    auto idsOf = [](uint32_t a, uint32_t b) {
        IdSet s;
        for (uint32_t i = a; i <= b; i++) {
            s.insert(i);
        }
        return s;
    };
    writeField(dir_.path(), "severity",
               {{{1, idsOf(10, 15)}, {2, idsOf(16, 20)}, {3, idsOf(0, 9)}}});

    struct Leaf {
        const char *field;
        uint16_t key;
    };
    // The wanted value is a list of ranges and not a set of ids, so it also pins where the union
    // joins two ranges and where it leaves them apart.
    struct Case {
        const char *what;
        std::vector<Leaf> leaves;
        Ranges want;
    };
    // Union members from two fields so that ranges may share ids.
    const Case unions[] = {
        {"apart", {{"srcPort", 1}, {"dstPort", 1}}, {{10, 12}, {13, 20}}},
        {"touching at hi", {{"srcPort", 1}, {"dstPort", 2}}, {{10, 12}, {12, 12}}},
        {"overlapping", {{"severity", 1}, {"dstPort", 1}}, {{10, 20}}},
        {"absent key", {{"srcPort", 2}, {"dstPort", 3}}, {{50, 50}}},
    };
    // A following range is joined when it starts below the current end: 10..15 and 13..20 give
    // 10..20. One that starts at the end (12 after 10..12) or just past it (13 after 10..12) stays
    // separate, so a reader of a union must accept adjacent ranges and an id that is reported
    // twice.
    for (const Case &c : unions) {
        ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_UNION);
        for (const Leaf &l : c.leaves) {
            const std::string k = keyBytes(l.field, l.key);
            ASSERT_EQ(zoLogDbIXOPAddIndex(top, l.field, static_cast<uint32_t>(k.size()), k.data()), 0);
        }
        ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
        // The arguments after the tree are the chunk number, its record count, and the lowest and
        // highest id that the chunk may hold.
        ASSERT_EQ(zoLogDbIXOPBindChunk(top, 0, 100, 0, 99), 0);
        EXPECT_EQ(drain(top), c.want) << c.what;
        zoLogDbIXOPDestruct(top);
    }

    // {0..100} and {50..60, 70..80}.
    writeField(dir_.path(), "srcPort", {{{7, idsOf(0, 100)}}});
    IdSet two = idsOf(50, 60);
    two.merge(idsOf(70, 80));
    writeField(dir_.path(), "dstPort", {{{7, two}}});
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    const std::string k7 = idxtest::u16Key(7);
    zoLogDbIXOPAddIndex(top, "srcPort", 2, k7.data());
    zoLogDbIXOPAddIndex(top, "dstPort", 2, k7.data());
    ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
    ASSERT_EQ(zoLogDbIXOPBindChunk(top, 0, 101, 0, 100), 0);
    // The single range of srcPort has to serve twice, once for each range of dstPort that lies
    // inside it.
    EXPECT_EQ(drain(top), (Ranges{{50, 60}, {70, 80}}));
    zoLogDbIXOPDestruct(top);

    // A member that starts beyond the narrowed candidate but inside the
    // driver's range must not make the driver skip the rest of it.
    writeField(dir_.path(), "srcPort", {{{9, idsOf(0, 100)}}});
    IdSet b = idsOf(10, 12);
    b.merge(idsOf(50, 60));
    writeField(dir_.path(), "dstPort", {{{9, b}}});
    IdSet c = idsOf(0, 11);
    c.merge(idsOf(40, 200));
    writeField(dir_.path(), "severity", {{{9, c}}});
    top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    const std::string k9 = idxtest::u16Key(9);
    zoLogDbIXOPAddIndex(top, "srcPort", 2, k9.data());
    zoLogDbIXOPAddIndex(top, "dstPort", 2, k9.data());
    zoLogDbIXOPAddIndex(top, "severity", 1, k9.data());
    ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
    ASSERT_EQ(zoLogDbIXOPBindChunk(top, 0, 201, 0, 200), 0);
    // The first common range is 10..11, cut short by severity. What remains of the dstPort range
    // is id 12, while severity goes on at 40. That is past 12 but still inside srcPort's 0..100,
    // so 50..60 must still be found there.
    EXPECT_EQ(drain(top), (Ranges{{10, 11}, {50, 60}}));
    zoLogDbIXOPDestruct(top);

    // Inversion within [0, 99]: member {10..19, 50..99}; then a member
    // that yields nothing.
    IdSet inv = idsOf(10, 19);
    inv.merge(idsOf(50, 99));
    writeField(dir_.path(), "srcPort", {{{7, inv}, {8, idsOf(0, 9)}}});
    // Key 7 leaves gaps at 0..9 and 20..49, and no range follows 50..99 because that one reaches
    // the chunk's upper bound. Key 9 is not in the file: binding still succeeds, and the inversion
    // of nothing is the whole chunk, 0..99.
    for (uint16_t key : {7, 9}) {
        top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INVERSION);
        const std::string k = idxtest::u16Key(key);
        zoLogDbIXOPAddIndex(top, "srcPort", 2, k.data());
        ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
        ASSERT_EQ(zoLogDbIXOPBindChunk(top, 0, 100, 0, 99), 0);
        EXPECT_EQ(drain(top), key == 7 ? (Ranges{{0, 9}, {20, 49}}) : (Ranges{{0, 99}}));
        zoLogDbIXOPDestruct(top);
    }
}

TEST_F(IxopTest, OptimizerShapes)
{
    const std::string k = idxtest::u16Key(1);
    // Inversion of an inversion: an identity that keeps the top mark.
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INVERSION);
    ZoLogDbIXOP *inner = zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_INVERSION);
    zoLogDbIXOPAddIndex(inner, "srcPort", 2, k.data());
    // The returned root may be a different node from the one passed in, so the tests go on with
    // the result and destruct that instead of the old top.
    ZoLogDbIXOP *root = zoLogDbIXOPoptimize(top);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind, ZO_LOGDB_IXOP_IDENTITY);
    EXPECT_NE(root->flags & ZO_LOGDB_IXOP_TOP, 0u);
    EXPECT_EQ(root->member->kind, ZO_LOGDB_IXOP_MEMBER_INDEX);
    zoLogDbIXOPDestruct(root);

    // Intersection with one (sub-node) member: the member's node takes its
    // place, with the top and backward marks.
    top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    ZoLogDbIXOP *u = zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION);
    zoLogDbIXOPAddIndex(u, "srcPort", 2, k.data());
    zoLogDbIXOPAddIndex(u, "dstPort", 2, k.data());
    // The direction is set on the node that is about to be dropped, so the check below shows that
    // the mark moves to the node that replaces it.
    zoLogDbIXOPSetDirection(top, 1);
    root = zoLogDbIXOPoptimize(top);
    ASSERT_EQ(root, u);
    EXPECT_EQ(root->flags & (ZO_LOGDB_IXOP_TOP | ZO_LOGDB_IXOP_BACKWARD),
              uint32_t{ZO_LOGDB_IXOP_TOP | ZO_LOGDB_IXOP_BACKWARD});
    zoLogDbIXOPDestruct(root);

    // Intersection of a key and a one-member union: an intersection of two
    // key members; an empty union disappears.
    top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
    zoLogDbIXOPAddIndex(top, "srcPort", 2, k.data());
    u = zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION);
    zoLogDbIXOPAddIndex(u, "dstPort", 2, k.data());
    zoLogDbIXOPAddOP(top, ZO_LOGDB_IXOP_UNION);
    root = zoLogDbIXOPoptimize(top);
    // Here the top itself survives: the one-member union is replaced by its key, the empty union
    // goes, and two key members are left.
    ASSERT_EQ(root, top);
    EXPECT_EQ(root->numMembers, 2u);
    // The member list is circular with its head inside the node, so the walk ends when it comes
    // back to the head.
    for (ZoChain *l = zoChainNext(&root->members); l != &root->members; l = zoChainNext(l)) {
        EXPECT_EQ(static_cast<ZoLogDbIXOPMember *>(zoChainPayload(l))->kind,
                  ZO_LOGDB_IXOP_MEMBER_INDEX);
    }
    zoLogDbIXOPDestruct(root);

    // A tree without a single key has nothing to read, and the optimizer reports that with null.
    // Callers must check for it before binding.
    top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_UNION);
    EXPECT_EQ(zoLogDbIXOPoptimize(top), nullptr);
    top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_UNION);
    zoLogDbIXOPAddIndex(top, "srcPort", 2, k.data());
    root = zoLogDbIXOPoptimize(top);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->kind, ZO_LOGDB_IXOP_IDENTITY);
    EXPECT_NE(root->flags & ZO_LOGDB_IXOP_TOP, 0u) << "still bindable";
    zoLogDbIXOPDestruct(root);
}

TEST_F(IxopTest, RefusalsAndBindFailures)
{
    TraceCapture capture;
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_IDENTITY);
    const std::string k = idxtest::u16Key(1);
    ASSERT_EQ(zoLogDbIXOPAddIndex(top, "srcPort", 2, k.data()), 0);
    // The refused second member must leave the first one in place, which the field name below
    // confirms.
    EXPECT_EQ(zoLogDbIXOPAddIndex(top, "dstPort", 2, k.data()), -1);
    EXPECT_TRUE(capture.contains("Only one IXOP identity member allowed, extra member destroyed"));
    EXPECT_EQ(top->member->fieldName, std::string("srcPort"));
    // The array really has the 41 bytes that the call announces, so the refusal is about the
    // length alone.
    const char long41[41] = {};
    EXPECT_EQ(zoLogDbIXOPAddIndex(top, "srcPort", 41, long41), -1);
    EXPECT_TRUE(capture.contains("Key length too long"));
    EXPECT_EQ(zoLogDbIXOPAddIndex(top, "abcdefghijklmnopq", 2, k.data()), -1);
    EXPECT_TRUE(capture.contains("Bad field name"));
    EXPECT_EQ(zoLogDbIXOPAddIndexRange(top, "srcPort", 2, k.data(), 2, k.data()), -1);
    EXPECT_EQ(zoLogDbIXOPConstruct(7), nullptr);

    // A chunk can be bound only after a day, because binding the day is what opens the index
    // files.
    EXPECT_EQ(zoLogDbIXOPBindChunk(top, 0, 10, 0, 9), -1);
    EXPECT_TRUE(capture.contains("Cannot bind chunk to unopened index"));
    // The failed bind does not use up the tree: the same one is bound successfully below, once the
    // file exists.
    EXPECT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), -1) << "no srcPort file";
    EXPECT_TRUE(capture.contains("Failed to open LogDbindex srcPort"));

    writeField(dir_.path(), "srcPort", {{{1, {5, 6}}}});
    writeField(dir_.path(), "dstPort", {{{1, {5}}}});
    ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
    struct Bounds {
        uint32_t records, low, high;
    };
    // The chunk holds ids 5 and 6. A low bound of 6 excludes id 5, a high bound of 5 excludes id
    // 6, and a count of one record is too small for two ids.
    for (Bounds b : {Bounds{10, 6, 9}, Bounds{10, 0, 5}, Bounds{1, 0, 9}}) {
        // Without this the message of the previous round would satisfy the check.
        capture.clear();
        EXPECT_EQ(zoLogDbIXOPBindChunk(top, 0, b.records, b.low, b.high), -1);
        EXPECT_TRUE(capture.contains("Bounds error in 0, srcPort, "));
    }
    // The file has a single chunk, number 0, so chunk 1 is refused. The bind after it shows that
    // the tree is still usable after these failures.
    EXPECT_EQ(zoLogDbIXOPBindChunk(top, 1, 10, 0, 9), -1);
    ASSERT_EQ(zoLogDbIXOPBindChunk(top, 0, 10, 0, 9), 0);
    EXPECT_EQ(drain(top), (Ranges{{5, 6}}));
    zoLogDbIXOPDestruct(top);
}

// ---- Random trees against set algebra -------------------------------------

constexpr const char *fields[] = {"srcPort", "dstPort", "severity"};
// Keys 0 to 5 exist in the files. Key 6 is generated on purpose as one that no record has.
constexpr uint16_t numKeys = 6;

// A tree as plain data. randomSpec makes it, build turns it into operator nodes, oracle computes
// its ids and describe prints it, so a new kind needs a case in all four.
struct Spec {
    // The order matters: the two leaf kinds come first, which describe tests with <=, and the
    // numeric values index the tables in build and describe and are computed from a random number
    // in randomSpec.
    enum Kind { KEY, KEY_RANGE, UNION, INTERSECTION, INVERSION, IDENTITY } kind;
    int field = 0;
    uint16_t key = 0;
    // Has a meaning for KEY_RANGE alone; a value below key stands for an empty range.
    uint16_t keyHigh = 0;
    std::vector<Spec> kids;
};

// What one chunk was written with. The bounds are its first and last record id, and ids between
// them may be unused because the generator leaves gaps.
struct Chunk {
    uint32_t low, high, records;
    std::vector<std::vector<IdSet>> ids; // [field][key]
};

Spec randomSpec(std::mt19937 &rng, int depth, bool inUnion)
{
    Spec s;
    // From depth 3 on only the two leaf picks remain, which bounds the recursion. The test starts
    // its members at depth 1, so a leaf lies at most two levels below them.
    const int pick = static_cast<int>(rng() % (depth >= 3 ? 2 : 6));
    s.field = static_cast<int>(rng() % 3);
    s.key = static_cast<uint16_t>(rng() % (numKeys + 1)); // numKeys: absent
    // Key ranges are generated directly under a union only; under another parent the pick turns
    // into a plain key.
    if (pick == 0 || (pick == 1 && !inUnion)) {
        s.kind = Spec::KEY;
        return s;
    }
    if (pick == 1) {
        s.kind = Spec::KEY_RANGE;
        // The upper key may lie past the last existing one, for example 6..8, and such a range
        // simply matches nothing.
        s.keyHigh = static_cast<uint16_t>(s.key + rng() % 3);
        if (rng() % 5 == 0) {
            std::swap(s.key, s.keyHigh); // an empty range
        }
        return s;
    }
    s.kind = static_cast<Spec::Kind>(Spec::UNION + (pick - 2));
    const bool single = s.kind == Spec::INVERSION || s.kind == Spec::IDENTITY;
    // Members of a union are not optimized, and an intersection of one
    // member yields nothing: the plan never builds one.
    const int n = single ? 1 : (s.kind == Spec::INTERSECTION ? 2 : 1) + static_cast<int>(rng() % 2);
    // An inversion or identity gets one member, a union one or two, an intersection two or three.
    for (int i = 0; i < n; i++) {
        s.kids.push_back(randomSpec(rng, depth + 1, s.kind == Spec::UNION));
    }
    return s;
}

// Computes the expected ids from the written data alone, without calling the operator code, so
// that an error there cannot hide in both results.
IdSet oracle(const Spec &s, const Chunk &c)
{
    IdSet out;
    switch (s.kind) {
    case Spec::KEY:
        return s.key < numKeys ? c.ids[s.field][s.key] : IdSet{};
    case Spec::KEY_RANGE:
        // The bound on numKeys keeps the index inside the table when the range runs past the
        // existing keys. A reversed range does not enter the loop and gives the empty set.
        for (uint16_t k = s.key; k <= s.keyHigh && k < numKeys; k++) {
            out.insert(c.ids[s.field][k].begin(), c.ids[s.field][k].end());
        }
        return out;
    case Spec::UNION:
        for (const Spec &k : s.kids) {
            IdSet part = oracle(k, c);
            out.insert(part.begin(), part.end());
        }
        return out;
    case Spec::INTERSECTION: {
        out = oracle(s.kids[0], c);
        for (size_t i = 1; i < s.kids.size(); i++) {
            IdSet part = oracle(s.kids[i], c);
            IdSet both;
            std::set_intersection(out.begin(), out.end(), part.begin(), part.end(),
                                  std::inserter(both, both.end()));
            out = both;
        }
        return out;
    }
    case Spec::INVERSION: {
        const IdSet in = oracle(s.kids[0], c);
        // Inversion is taken over the chunk's id bounds, so ids in a gap, which belong to no
        // record, are part of the result as well.
        for (uint32_t id = c.low; id <= c.high; id++) {
            if (in.count(id) == 0) {
                out.insert(id);
            }
        }
        return out;
    }
    case Spec::IDENTITY:
        return oracle(s.kids[0], c);
    }
    return out;
}

// Adds the described member below a node that already exists; the caller constructs the top
// itself. A failed ASSERT here leaves only this call, not the test that made it.
void build(ZoLogDbIXOP *node, const Spec &s)
{
    const char *f = fields[s.field];
    const std::string k = keyBytes(f, s.key);
    switch (s.kind) {
    case Spec::KEY:
        ASSERT_EQ(zoLogDbIXOPAddIndex(node, f, static_cast<uint32_t>(k.size()), k.data()), 0);
        return;
    case Spec::KEY_RANGE: {
        const std::string h = keyBytes(f, s.keyHigh);
        ASSERT_EQ(zoLogDbIXOPAddIndexRange(node, f, static_cast<uint32_t>(k.size()), k.data(),
                                           static_cast<uint32_t>(h.size()), h.data()),
                  0);
        return;
    }
    default:
        break;
    }
    // Indexed by Spec::Kind. The first two entries are fillers, since both leaf kinds have
    // returned by now.
    static constexpr uint32_t kinds[] = {0, 0, ZO_LOGDB_IXOP_UNION, ZO_LOGDB_IXOP_INTERSECTION,
                                         ZO_LOGDB_IXOP_INVERSION, ZO_LOGDB_IXOP_IDENTITY};
    ZoLogDbIXOP *sub = zoLogDbIXOPAddOP(node, kinds[s.kind]);
    ASSERT_NE(sub, nullptr);
    for (const Spec &kid : s.kids) {
        build(sub, kid);
    }
}

// Gives a compact form for failure messages: a union of key 1 of field 0 and keys 1 to 3 of field
// 2 prints as U(key(0:1) range(2:1..3) ).
std::string describe(const Spec &s)
{
    static const char *names[] = {"key", "range", "U", "I", "N", "Id"};
    std::string out = names[s.kind];
    if (s.kind <= Spec::KEY_RANGE) {
        out += "(" + std::to_string(s.field) + ":" + std::to_string(s.key) +
               (s.kind == Spec::KEY_RANGE ? ".." + std::to_string(s.keyHigh) : "") + ")";
        return out;
    }
    out += "(";
    for (const Spec &k : s.kids) {
        out += describe(k) + " ";
    }
    return out + ")";
}

std::string differences(const IdSet &got, const IdSet &want)
{
    std::string out = "\n extra:";
    for (uint32_t id : got) {
        if (want.count(id) == 0) {
            out += " " + std::to_string(id);
        }
    }
    out += "\n missing:";
    for (uint32_t id : want) {
        if (got.count(id) == 0) {
            out += " " + std::to_string(id);
        }
    }
    return out;
}

TEST_F(IxopTest, RandomTreesEqualSetAlgebra)
{
    // The seed is fixed, so a failing tree comes back on the next run. An added or removed draw
    // changes the data and trees that follow it.
    std::mt19937 rng(2913);
    // Two chunks of a day: sparse ids, each record with one key per field,
    // keys kept for runs so that ranges form.
    std::vector<Chunk> chunks;
    for (uint32_t c = 0; c < 2; c++) {
        Chunk ch;
        ch.ids.assign(3, std::vector<IdSet>(numKeys));
        uint32_t id = 262144 * c + rng() % 5;
        std::vector<uint16_t> key(3, 0);
        ch.low = id;
        for (int i = 0; i < 600; i++) {
            for (int f = 0; f < 3; f++) {
                // A field keeps its key with a chance of at least seven in ten, so neighbouring
                // records share keys and form ranges longer than one id.
                if (rng() % 10 < 3) {
                    key[f] = static_cast<uint16_t>(rng() % numKeys);
                }
                ch.ids[f][key[f]].insert(id);
            }
            ch.high = id;
            // About one record in six is followed by a gap of up to seven unused ids, which breaks
            // up ranges and gives inversions something to report.
            id += 1 + (rng() % 6 == 0 ? rng() % 8 : 0);
        }
        ch.records = 600;
        chunks.push_back(ch);
    }
    for (int f = 0; f < 3; f++) {
        std::vector<FieldIds> perChunk;
        for (const Chunk &ch : chunks) {
            FieldIds ids;
            for (uint16_t k = 0; k < numKeys; k++) {
                ids[k] = ch.ids[f][k];
            }
            perChunk.push_back(ids);
        }
        writeField(dir_.path(), fields[f], perChunk);
    }

    LevelScope quiet(logDbLinkSupport_level, ZO_PRINTER_FATAL);
    for (int round = 0; round < 300; round++) {
        Spec topSpec;
        topSpec.kind = Spec::INTERSECTION;
        // A single member is allowed here, unlike in the nested intersections, because the top is
        // optimized before it is bound.
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < n; i++) {
            topSpec.kids.push_back(randomSpec(rng, 1, false));
        }
        const bool backward = rng() % 2 == 1;
        ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_INTERSECTION);
        for (const Spec &kid : topSpec.kids) {
            build(top, kid);
        }
        zoLogDbIXOPSetDirection(top, backward ? 1 : 0);
        top = zoLogDbIXOPoptimize(top);
        ASSERT_NE(top, nullptr) << describe(topSpec);
        ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
        for (uint32_t c = 0; c < chunks.size(); c++) {
            const Chunk &ch = chunks[c];
            const IdSet want = oracle(topSpec, ch);
            const std::string what = describe(topSpec) + (backward ? " backward" : " forward") +
                                     " chunk " + std::to_string(c);
            // Whole walk.
            ASSERT_EQ(zoLogDbIXOPBindChunk(top, c, ch.records, ch.low, ch.high), 0) << what;
            IdSet got;
            // Starts at the far end of the value range so that the first range passes the order
            // check in either direction.
            uint32_t previous = backward ? 0xFFFFFFFF : 0;
            for (const auto &[lo, hi] : drain(top, backward)) {
                EXPECT_TRUE(lo >= ch.low && hi <= ch.high) << what;
                // Forward walks are ordered by their low ends, backward walks by their high ends.
                // Equality and overlap are allowed, which is why the ids are gathered in a set.
                EXPECT_TRUE(backward ? hi <= previous : lo >= previous) << what << " order";
                previous = backward ? hi : lo;
                for (uint32_t id = lo; id <= hi; id++) {
                    got.insert(id);
                }
            }
            EXPECT_EQ(got, want) << what << differences(got, want);

            // A consumer that jumps ahead now and then, as the day query
            // does: it clips every range to its position.
            ASSERT_EQ(zoLogDbIXOPBindChunk(top, c, ch.records, ch.low, ch.high), 0) << what;
            std::vector<std::pair<uint32_t, uint32_t>> skipped;
            // Signed and 64 bits wide, because a backward walk that reaches id 0 moves the
            // position to -1.
            int64_t pos = backward ? ch.high : ch.low;
            got.clear();
            // The cap ends the loop even if the tree kept on yielding ranges.
            for (int steps = 0; steps < 100000; steps++) {
                if (rng() % 3 == 0) {
                    const uint32_t jump = rng() % 40;
                    const int64_t to = backward ? pos - jump : pos + jump;
                    // A jump of zero or one that leaves the chunk is dropped, and the step ends
                    // without a read.
                    if (to < ch.low || to > ch.high || to == pos) {
                        continue;
                    }
                    // Ids between the old position and the new one are no
                    // longer wanted; the new position itself is.
                    if (backward) {
                        // Moving back from 100 to 90 gives up 91..100, and moving forward from 100
                        // to 110 gives up 100..109. Id 90 or 110 itself is still expected.
                        skipped.emplace_back(static_cast<uint32_t>(to + 1), static_cast<uint32_t>(pos));
                        zoLogDbIXOPRetreatRange(top, static_cast<uint32_t>(to));
                    } else {
                        skipped.emplace_back(static_cast<uint32_t>(pos), static_cast<uint32_t>(to - 1));
                        zoLogDbIXOPAdvanceRange(top, static_cast<uint32_t>(to));
                    }
                    pos = to;
                }
                uint32_t lo = 0, hi = 0;
                const uint32_t n = backward ? zoLogDbIXOPGetRangeReverse(top, &lo, &hi)
                                            : zoLogDbIXOPGetRange(top, &lo, &hi);
                if (n == 0) {
                    break;
                }
                if (backward) {
                    // A range may reach past the position, so it is clipped first: with the
                    // position at 110, a backward range 95..120 adds 110 down to 95. The position
                    // then goes to 94, and min keeps it from moving back up.
                    for (int64_t id = std::min<int64_t>(hi, pos); id >= lo; id--) {
                        got.insert(static_cast<uint32_t>(id));
                    }
                    pos = std::min<int64_t>(pos, int64_t{lo} - 1);
                } else {
                    for (int64_t id = std::max<int64_t>(lo, pos); id <= hi; id++) {
                        got.insert(static_cast<uint32_t>(id));
                    }
                    pos = std::max<int64_t>(pos, int64_t{hi} + 1);
                }
            }
            IdSet wantStepped;
            for (uint32_t id : want) {
                bool skip = false;
                for (const auto &[a, b] : skipped) {
                    skip = skip || (id >= a && id <= b);
                }
                if (!skip) {
                    wantStepped.insert(id);
                }
            }
            EXPECT_EQ(got, wantStepped) << what << " stepped" << differences(got, wantStepped);
            // Stops at the first failing tree, and destructs it first so that the fixture's count
            // of open indexes does not add a second failure.
            if (::testing::Test::HasFailure()) {
                zoLogDbIXOPDestruct(top);
                return;
            }
        }
        zoLogDbIXOPDestruct(top);
    }
}

TEST_F(IxopTest, BackwardTreeInSecondChunk)
{
    // These ids lie in the second chunk, which spans 262144 to 524287 and includes both of its
    // edges.
    IdSet a{262144, 262145, 262146, 300000, 524287};
    IdSet b{262147, 400000};
    writeField(dir_.path(), "dstPort", {{{1, {0}}}, {{1, a}, {2, b}}});
    ZoLogDbIXOP *top = zoLogDbIXOPConstruct(ZO_LOGDB_IXOP_UNION);
    const std::string k1 = idxtest::u16Key(1), k2 = idxtest::u16Key(2);
    zoLogDbIXOPAddIndexRange(top, "dstPort", 2, k1.data(), 2, k2.data());
    zoLogDbIXOPSetDirection(top, 1);
    top = zoLogDbIXOPoptimize(top);
    ASSERT_EQ(zoLogDbIXOPBindDay(top, dir_.path().c_str()), 0);
    ASSERT_EQ(zoLogDbIXOPBindChunk(top, 1, 262144, 262144, 524287), 0);
    // Ranges come highest first. Id 262147 belongs to key 2 and is next to key 1's 262144..262146,
    // yet the two stay separate.
    EXPECT_EQ(drain(top, true),
              (Ranges{{524287, 524287}, {400000, 400000}, {300000, 300000}, {262147, 262147},
                      {262144, 262146}}));
    ASSERT_EQ(zoLogDbIXOPBindChunk(top, 1, 262144, 262144, 524287), 0);
    // Retreating to 300001 passes over 524287 and 400000. No range holds 300001 itself, so the
    // walk goes on with the next lower id, 300000.
    EXPECT_NE(zoLogDbIXOPRetreatRange(top, 300001), 0);
    EXPECT_EQ(drain(top, true), (Ranges{{300000, 300000}, {262147, 262147}, {262144, 262146}}));
    zoLogDbIXOPDestruct(top);
}

} // namespace
