/*
 * Builds requests from templates whose values are put in after parsing, so a value is never read
 * as template syntax. bvDdValuesInit comes first; bvDdValue then stores a value and returns the
 * token to write into the text. bvDdRequestSet parses that text and swaps each set name equal to a
 * token for its value, or for an empty name when a secret would go to a log.
 */
#include <cstdio>
#include <cstring>

#include "broker/device_broker_internal.h"
#include "foundation/base/memory.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"

void bvDdValuesInit(BvDdValues *v)
{
    memset(v, 0, sizeof(*v));
}

// A value too long for its copy slot stays a pointer to the caller's string, which must then
// outlive the call of bvDdRequestSet.
const char *bvDdValue(BvDdValues *v, const char *value, bool secret)
{
    if (v->count >= BvDdValues::MAX) {
        // More values than any template holds: the request will not parse.
        return "(";
    }
    const int i = v->count++;
    snprintf(v->tokens[i], sizeof(v->tokens[i]), "kvxDdValue%d", i);
    v->values[i] = value != nullptr ? value : "";
    if (strlen(v->values[i]) < sizeof(v->copies[i])) {
        snprintf(v->copies[i], sizeof(v->copies[i]), "%s", v->values[i]);
        v->values[i] = v->copies[i];
    }
    v->secret[i] = secret;
    return v->tokens[i];
}

namespace {

void putValues(ZoSet *set, const BvDdValues *v, bool forLog, int depth)
{
    // The limit bounds the recursion; the root counts as depth 0, so names down to depth 64 are
    // replaced.
    if (set == nullptr || depth > 64) {
        return;
    }
    const char *name = zoSetName(set);
    if (name != nullptr && strncmp(name, "kvxDdValue", 10) == 0) {
        for (int i = 0; i < v->count; i++) {
            // The whole name must match: by prefix alone, kvxDdValue1 would also match
            // kvxDdValue10.
            if (strcmp(name, v->tokens[i]) == 0) {
                zoSetSetName(set, forLog && v->secret[i] ? "" : v->values[i]);
                break;
            }
        }
    }
    if (set->attrs == nullptr) {
        return;
    }
    for (const ZoSetAttr &a : ZoSetAttrRange(set)) {
        putValues(a.child, v, forLog, depth + 1);
    }
}

} // namespace

ZoSet *bvDdRequestSet(const char *text, const BvDdValues *v, char *errorText, bool forLog)
{
    ZoSet *set = zoSetFromBuf(text, 0, 0, 0, errorText);
    if (set != nullptr && v != nullptr) {
        putValues(set, v, forLog, 0);
    }
    return set;
}

char *bvDdSetText(ZoSet *set)
{
    char *text = nullptr;
    if (set == nullptr || zoSetToStr(set, &text) != 0) {
        return nullptr;
    }
    return text;
}

bool bvDdStatusIs(ZoSet *answer, const char *expected)
{
    const char *status = answer != nullptr ? zoSetGetName(answer, "status") : nullptr;
    return status != nullptr && strcmp(status, expected) == 0;
}
