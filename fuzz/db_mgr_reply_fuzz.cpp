// Replies of the configuration database as the query API reads them: the
// reply check, the pick of one device by id and by name, the domain
// version, and every device reference a record holds. The input is also
// read as one reference. No crash, no read outside a buffer, nothing
// leaked.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "broker/dbmgrapi/db_mgr_api_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"

namespace {

void refs(ZoSet *set, bool vsysEntries)
{
    ZoSetIter *it = set != nullptr ? zoSetIterConstruct(set, nullptr) : nullptr;
    const char *key = nullptr;
    ZoSet *m = nullptr;
    while (it != nullptr && zoSetIterNext(it, &key, &m) == 0) {
        DbDeviceRef r{};
        const char *text = vsysEntries ? zoSetGetName(m, "vsys-device") : (m != nullptr ? zoSetName(m) : key);
        if (dbMgrParseDeviceRef(text, 1, &r) && text[0] != '&') {
            abort();
        }
    }
    zoSetIterDestruct(it);
}

void record(ZoSet *rec)
{
    if (rec == nullptr) {
        return;
    }
    DbDeviceRef r{};
    dbMgrParseDeviceRef(zoSetGetName(rec, "clusterowner"), 1, &r);
    dbMgrParseDeviceRef(zoSetGetName(rec, "vsysclustermemberowner"), 1, &r);
    refs(zoSetGet(rec, "members"), false);
    refs(zoSetGet(rec, "vsys"), true);
    zoSetDestruct(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(bvMalloc(size + 1));
    if (text == nullptr) {
        return 0;
    }
    if (size > 0) {
        memcpy(text, data, size);
    }
    text[size] = '\0';
    DbDeviceRef ref{};
    dbMgrParseDeviceRef(text, 1, &ref);
    ZoSet *reply = zoSetFromBufWithSize(text, size, 0, nullptr);
    ZoSet *response = dbMgrResponseCopy(reply);
    zoSetDestruct(reply);
    if (response != nullptr) {
        uint32_t id = 1;
        record(dbMgrPickDevice(response, nullptr, &id));
        record(dbMgrPickDevice(response, "fw", &id));
        int version = 0;
        dbMgrDomainVersionFrom(response, 3, &version);
        zoSetDestruct(response);
    }
    bvFree(text);
    return 0;
}
