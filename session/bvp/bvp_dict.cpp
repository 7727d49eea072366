/*
 * Maps an OID to the type codes of its two argument sides and hands out copies of that descriptor.
 * The per-group tables write codes as digit strings, which addMappings turns into bytes and
 * create_generic_mapping stores as one hash entry each. The finished table is published through
 * one atomic pointer. Building, adding and destroying hold a mutex, while lookups only load the
 * pointer. bvBvpDictInit has to run first: before it, lookups find nothing and additions are
 * refused.
 */
#include "session/bvp/bvp_dict.h"

#include <atomic>
#include <mutex>
#include <span>
#include <string_view>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

// Published only once fully built, so a reader never sees a half-made table.
std::atomic<__Hash *> dictionary{nullptr};
// Held by bvBvpDictInit, bvBvpDictDestruct and bvBvpDictAddMapping; lookups and walks never take
// it.
std::mutex dictionaryBuild;

// One entry: type codes as digit strings ("" for an empty side).
struct Mapping {
    uint16_t group;
    uint8_t index;
    // One character per argument, so the string's length is the count: "224" stands for three
    // codes, 2, 2 and 4. For a table side the codes describe one row.
    std::string_view input;
    bool inputIsTable;
    std::string_view output;
    bool outputIsTable;
};

// Directives from the device directive handler that carry a payload: device
// identity, a command word, a text and a blob; answered with a status.
constexpr std::string_view kDirectiveIn = "22222245";

// Adds every entry with sub 0. The buffers below are filled without a bounds check, so an input
// string may have at most 8 characters and an output string at most 32. kDirectiveIn already uses
// all 8, so a longer input side needs a larger buffer here and a new limit in bvBvpDictAddMapping.
void addMappings(__Hash *dict, std::span<const Mapping> mappings)
{
    for (const Mapping &m : mappings) {
        uint8_t in[8];
        uint8_t out[32];
        for (size_t i = 0; i < m.input.size(); i++) {
            // Turns the digit into its value: '7' - '0' gives 7.
            in[i] = static_cast<uint8_t>(m.input[i] - '0');
        }
        for (size_t i = 0; i < m.output.size(); i++) {
            out[i] = static_cast<uint8_t>(m.output[i] - '0');
        }
        create_generic_mapping(dict, m.group, 0, m.index, static_cast<uint32_t>(m.input.size()),
                               static_cast<uint32_t>(m.output.size()), m.inputIsTable,
                               m.outputIsTable, in, out);
    }
}

// Callback for __HashDestruct. The key is ignored because it is the entry itself, so freeing the
// value covers both. The descriptor goes first, as its pointer is read from the entry.
void destroyEntry(void *, void *value, void *)
{
    BvpDictEntry *entry = static_cast<BvpDictEntry *>(value);
    destroy_bvp_api_type(entry->apiType);
    destroy_bvp_hash_item(entry);
}

// The acquire load pairs with the release store in bvBvpDictInit, so a reader that sees the
// pointer also sees the entries built before it. The result points into the live dictionary and is
// valid only until bvBvpDictDestruct.
const BvpDictEntry *findEntry(const BvpOid *oid)
{
    __Hash *dict = dictionary.load(std::memory_order_acquire);
    if (dict == nullptr) {
        return nullptr;
    }
    const __HashElement *e = __HashGetFirstElementWithKey(dict, oid);
    return e == nullptr ? nullptr : static_cast<const BvpDictEntry *>(__HashGetVal(e));
}

} // namespace

BvpApiType *create_bvp_api_type(uint32_t inputCount, uint32_t outputCount, uint8_t inputIsTable,
                                uint8_t outputIsTable)
{
    // Record and both code arrays in one block: every message decoded or
    // built takes a copy.
    BvpApiType *t = static_cast<BvpApiType *>(
        bvCalloc(1, sizeof(BvpApiType) + static_cast<size_t>(inputCount) + outputCount));
    if (t == nullptr) {
        return nullptr;
    }
    // Codes start right behind the record, input side first: with 3 input and 2 output codes, the
    // output array begins at offset 3. An empty side gets NULL, so the counts have to be tested
    // before the arrays are used.
    uint8_t *codes = reinterpret_cast<uint8_t *>(t + 1);
    t->inputCount = inputCount;
    t->outputCount = outputCount;
    t->inputIsTable = inputIsTable;
    t->outputIsTable = outputIsTable;
    t->inputTypes = inputCount > 0 ? codes : nullptr;
    t->outputTypes = outputCount > 0 ? codes + inputCount : nullptr;
    return t;
}

void destroy_bvp_api_type(BvpApiType *apiType)
{
    if (apiType == nullptr) {
        return;
    }
    // Arrays a caller put in place of the built-in ones are freed apart.
    const uint8_t *first = reinterpret_cast<const uint8_t *>(apiType + 1);
    // End of the built-in codes, worked out from the counts. They must still cover the arrays
    // inside the block: with 3 input and 2 output codes, lowering inputCount to 0 would put the
    // built-in output array outside the range and free it by mistake.
    const uint8_t *end = first + apiType->inputCount + apiType->outputCount;
    for (uint8_t *codes : {apiType->inputTypes, apiType->outputTypes}) {
        if (codes != nullptr && (codes < first || codes >= end)) {
            bvFree(codes);
        }
    }
    bvFree(apiType);
}

// Copies by count into a fresh single block, so the clone has built-in arrays even where the
// source had replaced ones. Empty sides are skipped because their pointers are NULL.
BvpApiType *bvpApiTypeClone(const BvpApiType *apiType)
{
    if (apiType == nullptr) {
        return nullptr;
    }
    BvpApiType *copy = create_bvp_api_type(apiType->inputCount, apiType->outputCount,
                                           apiType->inputIsTable, apiType->outputIsTable);
    if (copy == nullptr) {
        return nullptr;
    }
    if (apiType->inputCount > 0) {
        zoMemcpy(copy->inputTypes, apiType->inputTypes, apiType->inputCount);
    }
    if (apiType->outputCount > 0) {
        zoMemcpy(copy->outputTypes, apiType->outputTypes, apiType->outputCount);
    }
    return copy;
}

// The record comes back uninitialised; create_generic_mapping fills in both fields before
// inserting it.
BvpDictEntry *create_bvp_hash_item(void)
{
    return static_cast<BvpDictEntry *>(bvMalloc(sizeof(BvpDictEntry)));
}

// Frees the record alone. Its descriptor has to be destroyed before, or the pointer to it is lost.
void destroy_bvp_hash_item(BvpDictEntry *entry)
{
    bvFree(entry);
}

// Returns nothing, so a failed allocation or insert shows only in a later lookup;
// bvBvpDictAddMapping looks the OID up again for that reason.
void create_generic_mapping(__Hash *dict, uint16_t group, uint8_t sub, uint8_t index,
                            uint32_t inputCount, uint32_t outputCount, uint8_t inputIsTable,
                            uint8_t outputIsTable, const uint8_t *inputTypes,
                            const uint8_t *outputTypes)
{
    BvpDictEntry *entry = create_bvp_hash_item();
    BvpApiType *t = create_bvp_api_type(inputCount, outputCount, inputIsTable, outputIsTable);
    if (entry == nullptr || t == nullptr) {
        destroy_bvp_hash_item(entry);
        destroy_bvp_api_type(t);
        return;
    }
    if (inputCount > 0) {
        zoMemcpy(t->inputTypes, inputTypes, inputCount);
    }
    if (outputCount > 0) {
        zoMemcpy(t->outputTypes, outputTypes, outputCount);
    }
    // The record's order is index, sub, group, the reverse of this function's parameters.
    entry->oid = BvpOid{index, sub, group};
    entry->apiType = t;
    // The entry serves as key and value, since its first 4 bytes are the OID. A non-zero result
    // means the table did not take it, so both blocks are still owned here.
    if (__HashInsert(dict, entry, entry) != 0) {
        destroy_bvp_api_type(t);
        destroy_bvp_hash_item(entry);
    }
}

void create_firmware_set_firmware_image_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {1, 4, "2222245", false, "2", false},
    };
    addMappings(dict, kMappings);
}

// An entry with both sides empty still matters: the lookup then gives a descriptor with zero
// counts instead of NULL, which marks the OID as known.
void create_command_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {4, 58, "", false, "", false},
    };
    addMappings(dict, kMappings);
}

void create_dev_info_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {5, 10, "", false, "72", false},
        {5, 11, "7", false, "7222222222226", false},
    };
    addMappings(dict, kMappings);
}

// Index 4 answers with a table whose rows hold a single code 7.
void create_dcmc_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {6, 2, "", false, "744444224", false},
        {6, 4, "", false, "7", true},
        {6, 5, "", false, "", false},
    };
    addMappings(dict, kMappings);
}

void create_sme_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {22, 1, "", false, "", false},
        {22, 2, "", false, "", false},
        {22, 5, "72222", false, "2", false},
        {22, 6, "", false, "", false},
        {22, 10, "", false, "202202022", false},
    };
    addMappings(dict, kMappings);
}

void create_dcrm_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {25, 5, "", false, "", false},
    };
    addMappings(dict, kMappings);
}

// Two input codes select a table answer with rows of four codes: 7, 4, 2, 2.
void create_mcguid_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {29, 8, "22", false, "7422", true},
    };
    addMappings(dict, kMappings);
}

// Index 11 is the one built-in entry whose input side is a table, with rows of three codes. Index
// 3 takes one code 2 fewer than kDirectiveIn.
void create_device_directive_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {33, 1, "224", false, "2222224", false},
        {33, 2, "224", false, "2224", false},
        {33, 3, "2222245", false, "2", false},
        {33, 4, kDirectiveIn, false, "2", false},
        {33, 5, kDirectiveIn, false, "2", false},
        {33, 6, kDirectiveIn, false, "2", false},
        {33, 7, kDirectiveIn, false, "2", false},
        {33, 11, "222", true, "22", false},
        {33, 12, kDirectiveIn, false, "2", false},
        {33, 13, kDirectiveIn, false, "2", false},
        {33, 15, kDirectiveIn, false, "2", false},
        {33, 16, "220", false, "2", false},
        {33, 17, kDirectiveIn, false, "2", false},
    };
    addMappings(dict, kMappings);
}

// These entries have an output side only.
void create_notification_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {34, 1, "", false, "22", false},
        {34, 2, "", false, "22", false},
        {34, 3, "", false, "22", false},
        {34, 9, "", false, "2274", false},
        {34, 10, "", false, "22", false},
        {34, 11, "", false, "227", false},
    };
    addMappings(dict, kMappings);
}

// Output sides only, each starting with codes 0 and 7. Index 8 has the longest built-in layout, 19
// codes, within the 32 that addMappings can hold.
void create_bvrd_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {35, 1, "", false, "070222444", false},
        {35, 2, "", false, "074", false},
        {35, 3, "", false, "0702224444224", false},
        {35, 4, "", false, "070222444422444", false},
        {35, 5, "", false, "0744", false},
        {35, 6, "", false, "0702242224444", false},
        {35, 7, "", false, "07022422242222222", false},
        {35, 8, "", false, "0702242224444422444", false},
    };
    addMappings(dict, kMappings);
}

// Three OIDs that differ only in their group and share one layout on both sides.
void create_tpx_groups_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {40, 1, "225", false, "225", false},
        {41, 1, "225", false, "225", false},
        {42, 1, "225", false, "225", false},
    };
    addMappings(dict, kMappings);
}

void create_tpx_pktdata_group_mapping(__Hash *dict)
{
    static constexpr Mapping kMappings[] = {
        {43, 1, "225", false, "225", false},
    };
    addMappings(dict, kMappings);
}

void bvBvpDictInit(void)
{
    std::lock_guard<std::mutex> guard(dictionaryBuild);
    // Tested under the lock, so of two concurrent callers the second finds the table and leaves it
    // alone.
    if (dictionary.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    // Keyed by the whole 4-byte OID record with the default hash.
    __Hash *dict = __HashConstruct("makeRandomEntries", 1024, sizeof(BvpOid));
    if (dict == nullptr) {
        return;
    }
    // Groups whose entries this server neither sends nor reads (enrolment,
    // user and administrator tables, statistics, VPN, sessions, policy ...)
    // have no mapping here: their messages are refused as unknown OIDs.
    create_firmware_set_firmware_image_mapping(dict);
    create_dev_info_group_mapping(dict);
    create_command_group_mapping(dict);
    create_sme_group_mapping(dict);
    create_dcmc_group_mapping(dict);
    create_mcguid_group_mapping(dict);
    create_device_directive_group_mapping(dict);
    create_notification_group_mapping(dict);
    create_dcrm_mapping(dict);
    create_bvrd_group_mapping(dict);
    create_tpx_groups_mapping(dict);
    create_tpx_pktdata_group_mapping(dict);
    // Must stay the last step: a group added after it could be missed by a reader already at work.
    dictionary.store(dict, std::memory_order_release);
}

int bvBvpDictDestruct(void)
{
    std::lock_guard<std::mutex> guard(dictionaryBuild);
    // Unpublished before it is freed, so later lookups find no dictionary. Lookups already under
    // way are not waited for; none may be running when this is called.
    __Hash *dict = dictionary.exchange(nullptr, std::memory_order_acq_rel);
    if (dict != nullptr) {
        __HashDestruct(dict, destroyEntry, nullptr);
    }
    return 0;
}

bool bvBvpDictHas(const BvpOid *oid)
{
    return oid != nullptr && findEntry(oid) != nullptr;
}

int bvBvpDictAddMapping(uint16_t group, uint8_t index, const char *input, bool inputIsTable,
                        const char *output, bool outputIsTable)
{
    const std::string_view in = input != nullptr ? input : "";
    const std::string_view out = output != nullptr ? output : "";
    auto codes = [](std::string_view s) {
        // True when no character lies outside 0 to 7; an empty string passes.
        return s.find_first_not_of("01234567") == std::string_view::npos;
    };
    // The size limits are those of the buffers in addMappings.
    if (in.size() > 8 || out.size() > 32 || !codes(in) || !codes(out)) {
        return -1;
    }
    // Covers both the test for an existing entry and the insert, so two callers cannot add the
    // same OID twice, and the dictionary cannot be destroyed in between.
    std::lock_guard<std::mutex> guard(dictionaryBuild);
    __Hash *dict = dictionary.load(std::memory_order_acquire);
    if (dict == nullptr) {
        return -1;
    }
    const BvpOid oid{index, 0, group};
    if (findEntry(&oid) == nullptr) {
        const Mapping m[] = {{group, index, in, inputIsTable, out, outputIsTable}};
        addMappings(dict, m);
    }
    return findEntry(&oid) != nullptr ? 0 : -1;
}

uint32_t bvBvpDictNumEntries(void)
{
    __Hash *dict = dictionary.load(std::memory_order_acquire);
    return dict == nullptr ? 0 : __HashNumElements(dict);
}

BvpApiType *get_bvp_api_type(const BvpOid *oid)
{
    const BvpDictEntry *entry = oid == nullptr ? nullptr : findEntry(oid);
    if (entry == nullptr) {
        // The numbers are printed in hex and sub is left out, so a miss caused by sub alone looks
        // like a miss on the plain OID. A NULL OID is traced as group 0, index 0.
        BV_TRACE(ZO_PRINTER_ERROR, ">>> did not even have iterator group: %2x, index: %2x\n",
                 oid == nullptr ? 0u : oid->group, oid == nullptr ? 0u : oid->index);
        return nullptr;
    }
    BvpApiType *copy = bvpApiTypeClone(entry->apiType);
    if (copy == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to clone apiType\n");
    }
    return copy;
}

// Visitors get the live entries, not copies, and no lock is held: whatever they write changes the
// shared dictionary.
int bvBvpDictForEach(BvBvpDictVisitor visitor, void *user)
{
    struct Walk {
        BvBvpDictVisitor visitor;
        void *user;
    } walk{visitor, user};
    __Hash *dict = dictionary.load(std::memory_order_acquire);
    if (dict == nullptr || visitor == nullptr) {
        return 0;
    }
    __HashForEachTwo(
        dict,
        [](void *, void *value, void *u) {
            Walk *w = static_cast<Walk *>(u);
            const int r = w->visitor(static_cast<BvpDictEntry *>(value), w->user);
            if (r == -1) {
                BV_TRACE(ZO_PRINTER_ERROR, "application error\n");
            }
            // Any result other than 1 ends the walk; only -1 leaves a trace.
            return r == 1 ? 1 : 0;
        },
        &walk);
    return 0;
}

// XOR of the four OID bytes, reduced to 0 to 36. For index 10, sub 0, group 22: 10 ^ 22 = 28, and
// 28 % 37 = 28.
uint32_t hash_oid(const BvpOid *oid)
{
    return (oid->index ^ oid->sub ^ (oid->group & 0xFF) ^ (oid->group >> 8)) % 37;
}
