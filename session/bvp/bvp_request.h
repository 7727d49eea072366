// One encoded device-protocol message and one request held in memory.
#pragma once

#include <cstdint>

#include "session/bvp/bvp_arg_list.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_wire.h"

struct BvBvpMessage {
    uint8_t *buffer;          // owned
    uint32_t usedLength;      // the total length once complete
    uint32_t argLengthOffset;
    uint32_t argCount;        // argument bytes
};

BvBvpMessage *bvBvpMessageConstruct(void);
void bvBvpMessageSetValue(BvBvpMessage *message, uint8_t *buffer, uint32_t usedLength,
                          uint32_t argLengthOffset, uint32_t argCount);
void bvBvpMessageDestruct(BvBvpMessage *message);

// argList is a table of rows when the dictionary marks the side of the PDU
// type as a table (input for 'p', output for 'q' and 'r'), else one row.
struct BvBvpRequest {
    uint8_t pduType;
    BvpArgList *argList;
    BvpOid *oid;          // owned heap copy
    uint32_t requestId;
    BvpApiType *apiType;  // owned copy
};

// A zeroed request.
BvBvpRequest *bvBvpRequestConstruct(void);
// A filled request that takes over list, oid (a bvMalloc'd record) and
// apiType; NULL when the record cannot be allocated, and then they stay the
// caller's.
BvBvpRequest *bvBvpRequestConstruct(uint8_t pduType, BvpArgList *list, BvpOid *oid,
                                    uint32_t requestId, BvpApiType *apiType);
void bvBvpRequestDestruct(BvBvpRequest *request);

// Whether the request's arguments form a table, by the side of its PDU type.
bool bvBvpRequestIsTable(const BvBvpRequest *request);
// A request that takes over list and apiType and copies oid; on failure
// ("Having trouble allocing memory for request object") both are freed and
// NULL returned.
BvBvpRequest *bvpRequestBuild(uint8_t pduType, BvpArgList *list, bool isTable, const BvpOid *oid,
                              uint32_t requestId, BvpApiType *apiType);
// A heap copy of an OID, or NULL.
BvpOid *bvpOidClone(const BvpOid *oid);
