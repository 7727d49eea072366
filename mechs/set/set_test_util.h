// Helpers shared by the set tests: ownership of a root, a structural
// comparison of two trees, the request used as the running example, and a
// generator of random trees.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "mechs/set/zo_set.h"

// The text a render function (zoSetToStr, zoSetToXmlStr) gives, or
// "<failed>".
inline std::string renderedBy(int (*render)(ZoSet *, char **), ZoSet *set)
{
    char *text = nullptr;
    if (render(set, &text) != 0) {
        return "<failed>";
    }
    std::string out(text);
    bvFree(text);
    return out;
}

struct SetDeleter {
    void operator()(ZoSet *set) const { zoSetDestruct(set); }
};
using SetPtr = std::unique_ptr<ZoSet, SetDeleter>;

inline std::vector<std::string> storedKeys(ZoSet *set)
{
    std::vector<std::string> keys;
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        keys.emplace_back(a.key, a.keyLen);
    }
    return keys;
}

inline std::vector<std::string> visibleNames(ZoSet *set)
{
    std::vector<std::string> names;
    ZoSetIter it;
    zoSetIterInit(set, nullptr, &it);
    const char *name;
    ZoSet *child;
    while (zoSetIterNext(&it, &name, &child) == 0) {
        names.emplace_back(name);
    }
    return names;
}

inline uint32_t suffixCounterOf(const ZoSet *set)
{
    return set->counts >> 8;
}

// A compact picture of a tree: name (or -) and, for a set with attributes,
// [key=child ...] with the stored keys.
inline std::string describe(ZoSet *set)
{
    if (set == nullptr) {
        return "null";
    }
    std::string out = set->name != nullptr ? set->name : "-";
    if (set->attrs == nullptr || zoOHashNElements(set->attrs) == 0) {
        return out;
    }
    out += "[";
    bool first = true;
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        out += (first ? "" : " ") + std::string(a.key, a.keyLen) + "=" + describe(a.child);
        first = false;
    }
    return out + "]";
}

// Same names, same stored keys in the same order, same suffix counters, and
// equal children; `why` names the first difference.
inline bool sameTree(ZoSet *a, ZoSet *b, std::string *why, const std::string &path = "/")
{
    auto fail = [&](const std::string &what) {
        if (why != nullptr) {
            *why = path + ": " + what;
        }
        return false;
    };
    if (a == nullptr || b == nullptr) {
        return a == b ? true : fail("null against a set");
    }
    const std::string na = a->name != nullptr ? a->name : "<none>";
    const std::string nb = b->name != nullptr ? b->name : "<none>";
    if (na != nb) {
        return fail("name '" + na + "' against '" + nb + "'");
    }
    if (storedKeys(a) != storedKeys(b)) {
        return fail("different stored keys");
    }
    if (suffixCounterOf(a) != suffixCounterOf(b)) {
        return fail("suffix counter " + std::to_string(suffixCounterOf(a)) + " against " +
                    std::to_string(suffixCounterOf(b)));
    }
    ZoSetIter ia;
    ZoSetIter ib;
    zoSetIterInit(a, nullptr, &ia);
    zoSetIterInit(b, nullptr, &ib);
    ZoSet *ca;
    ZoSet *cb;
    int i = 0;
    while (zoSetIterNext(&ia, nullptr, &ca) == 0 && zoSetIterNext(&ib, nullptr, &cb) == 0) {
        if (!sameTree(ca, cb, why, path + std::to_string(i++) + "/")) {
            return false;
        }
    }
    return true;
}

// The running example: a query with two leaves, a duplicate key and an
// anonymous member holding a set of its own.
inline ZoSet *buildQueryExample()
{
    ZoSet *query = zoSetConstruct("query", 0);
    zoSetAppend(query, "device", "fw-01");
    zoSetAppend(query, "path", "/var/log");
    zoSetAppend(query, "item", "a");
    zoSetAppend(query, "item", "b");
    ZoSet *opts = zoSetConstruct("opts", 0);
    zoSetAppend(opts, "verbose", "1");
    zoSetAppendSet(query, nullptr, opts);
    return query;
}

inline constexpr const char kQueryText[] = "(query\n"
                                           "\t:device (fw-01)\n"
                                           "\t:path (\"/var/log\")\n"
                                           "\t:item (a)\n"
                                           "\t:item (b)\n"
                                           "\t: (opts\n"
                                           "\t\t:verbose (1)\n"
                                           "\t)\n"
                                           ")\n";

inline constexpr const char kQueryXml[] =
    "<__><![CDATA[query]]><device><![CDATA[fw-01]]></device><path><![CDATA[/var/log]]></path>"
    "<item><![CDATA[a]]></item><item><![CDATA[b]]></item><__><![CDATA[opts]]><verbose>"
    "<![CDATA[1]]></verbose></__></__>";

// Random trees for round trips. Names mix bare words, words that need
// quotes (spaces, punctuation, double quotes, backslashes inside, valid
// UTF-8), duplicates and anonymous members. No null children and no names
// ending in a backslash: neither can be written as text to be read back.
class RandomTreeMaker {
public:
    explicit RandomTreeMaker(uint32_t seed) : rng_(seed) {}

    ZoSet *make(int maxDepth, int maxAttrs)
    {
        ZoSet *set = zoSetConstruct(chance(15) ? nullptr : name(true).c_str(), 0);
        if (maxDepth <= 0) {
            return set;
        }
        const int n = pick(0, maxAttrs);
        std::vector<std::string> used;
        for (int i = 0; i < n; i++) {
            ZoSet *child = make(maxDepth - 1, maxAttrs / 2 + 1);
            if (chance(15)) {
                zoSetAppendSet(set, nullptr, child);
                continue;
            }
            std::string key;
            if (!used.empty() && chance(25)) {
                key = used[static_cast<size_t>(pick(0, static_cast<int>(used.size()) - 1))];
            } else {
                key = name(false);
                used.push_back(key);
            }
            zoSetAppendSet(set, key.c_str(), child);
        }
        return set;
    }

    std::string name(bool setName)
    {
        static const char *const kFragments[] = {
            "a",    "id",   "device", "fw-01", "_x",   "9",    "-",     "x y", "/var/log",
            "a.b",  "q\"t", "b\\s",   "\\\"",  "c:d",  "(p)",  "#h",    "\t", "\xc3\xa9",
            "]]>",  "<e>",  "&amp;",  "'",     "\xe2\x82\xac", "\r\n", "{}", "$",
        };
        std::string s;
        const int parts = pick(1, 3);
        for (int i = 0; i < parts; i++) {
            s += kFragments[pick(0, static_cast<int>(std::size(kFragments)) - 1)];
        }
        while (!s.empty() && s.back() == '\\') {
            s.pop_back();
        }
        // The visible name of a key ends at "$$_"; keep keys whole.
        while (s.find("$$_") != std::string::npos) {
            s.erase(s.find("$$_"), 3);
        }
        if (s.empty()) {
            s = setName ? "n" : "k";
        }
        return s;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

private:
    std::mt19937 rng_;
};
