// A log query request set as a client sends it: parsed as set text, turned
// into a query and its index plan, and the plan destroyed again. The first
// byte picks the request type; a tuple parse of the same text runs as well.
#include <cstdint>
#include <string>

#include "foundation/containers/zo_hash.h"
#include "fuzz/fuzz_support.h"
#include "logdb/zo_log_db_query.h"
#include "logdb/zo_log_db_query_set.h"
#include "logdb/zo_meta_data.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/zo_set.h"
#include "foundation/base/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static ZoHash *columns = [] {
        ZoHash *h = nullptr;
        zoConstraintHashConstruct(&h);
        return h;
    }();
    if (size == 0) {
        return 0;
    }
    const uint32_t type = data[0] % 3;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    bvFree(zoLogDbQueryTupleParse(text.c_str(), 1 + data[0] % 5));
    ZoSet *set = zoSetFromBufWithSize(text.data(), text.size(), 0, nullptr);
    if (set == nullptr) {
        return 0;
    }
    ZoLogDbQuery *q = zoLogDbQueryConstructFromSet(set, type, 0, 0, 0, columns);
    zoSetDestruct(set);
    if (q != nullptr) {
        zoLogDbQueryIndexConstruct(q);
        zoLogDbQueryIndexDestruct(q);
        zoLogDbQueryDestruct(q);
    }
    return 0;
}
