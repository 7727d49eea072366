// A "policylookup" reply of the database manager, as set text: its response
// member is loaded into fresh recorder tables (device sets, version choice,
// tuple leaves), and every stored tuple is read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/log_recorder.h"
#include "logrecorder/policy_repo.h"
#include "mechs/set/set_text_reader.h"

namespace {

// Each run parses the input into a set, builds three global tables, lets the loader fill them,
// walks both policy tables through this callback, then tears everything down so the next input
// starts empty.
int readEntry(const void *, uint32_t keyLength, void *value, uint32_t valueLength, void *)
{
    const auto *e = static_cast<const PolicyTupleEntry *>(value);
    // Sizes are tested first, so the zone fields are read only from a full-sized entry. strnlen
    // returns POLICY_ZONE_LEN exactly when no NUL lies within the field.
    if (keyLength != sizeof(PolicyTupleKey) || valueLength != sizeof(PolicyTupleEntry) ||
        strnlen(e->srcZone, POLICY_ZONE_LEN) == POLICY_ZONE_LEN ||
        strnlen(e->dstZone, POLICY_ZONE_LEN) == POLICY_ZONE_LEN) {
        abort();
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    logRecorderLinkSupport_level = 0;
    // The explicit length keeps embedded NUL bytes in the input.
    const std::string text(reinterpret_cast<const char *>(data), size);
    ZoSet *reply = zoSetFromBufWithSize(text.c_str(), text.size(), 0, nullptr);
    if (reply == nullptr) {
        return 0;
    }
    LogRecorderTables &t = logRecorderTables;
    // Built only after a successful parse, so the early return above leaves no tables behind.
    bbHashConstruct(&t.deviceTable, "recorder_DeviceTable", 16);
    bbHashConstruct(&t.policyTable, "recorder_PolicyTable", 16);
    bbHashConstruct(&t.policyTableLimited, "recorder_PolicyTable_limited", 16);
    ZoSet *response = zoSetGet(reply, "response");
    // Without a "response" member the whole reply is loaded, so unwrapped input still reaches the
    // loader.
    processPolicyTuplesForDevices(response != nullptr ? response : reply);
    bbHashForEach(t.policyTable, readEntry, nullptr);
    bbHashForEach(t.policyTableLimited, readEntry, nullptr);
    // Iterating over addresses lets the null assignment reach the globals, leaving no dangling
    // pointers between runs.
    for (bbHash **table : {&t.deviceTable, &t.policyTable, &t.policyTableLimited}) {
        bbHashDestruct(*table, bbDelFunc, nullptr);
        *table = nullptr;
    }
    zoSetDestruct(reply);
    return 0;
}
