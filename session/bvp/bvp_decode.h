// Device-protocol message decoder: a received message to the request it
// carries. Every read stays within the received length: the total length
// must lie within it, and every OID entry, length field and argument within
// the total length. Traces under globalPrinterLevel.
#pragma once

#include <cstdint>

#include "session/bvp/bvp_request.h"

struct BvBvpResponseCache;

// The request of the message's last OID entry, or NULL (malformed, unknown
// OID, or a split table still waiting for its last part). cache may be NULL
// when no table response is expected; owner names the peer (its link
// handle, 0 for none) so that tables of two peers never merge.
BvBvpRequest *ParseBvpMessage(const uint8_t *buffer, uint32_t length, BvBvpResponseCache *cache,
                              uint32_t owner);

// The PDU type at offset 17; the request id behind 02 04 (else 0) and the
// bytes at 26 and 29 behind 02 01 (else 0). The message holds 30 bytes.
uint8_t getRequestPDU(const uint8_t *buffer, uint32_t *offset, uint32_t *requestId, uint8_t *byte26,
                      uint8_t *byte29);
// Walks the OID entries from *offset up to total (which lies within the
// buffer). NULL, with every request built freed, when an entry passes total.
BvBvpRequest *ParseBvpPDU(uint8_t pduType, uint32_t requestId, const uint8_t *buffer,
                          uint32_t *offset, uint32_t total, BvBvpResponseCache *cache,
                          uint32_t owner);
BvBvpRequest *BvpProcessGetRequest(uint8_t pduType, const BvpOid *oid, uint32_t requestId,
                                   const uint8_t *buffer, uint32_t *offset, uint32_t argLength);
BvBvpRequest *BvpProcessGetResponse(uint8_t pduType, const BvpOid *oid, uint32_t requestId,
                                    const uint8_t *buffer, uint32_t *offset, uint32_t argLength,
                                    BvBvpResponseCache *cache, uint32_t owner);
// One row by the descriptor's input side; NULL when it has no codes.
BvpArgList *ProcessArgList(const BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                           uint32_t argLength);
// One row within argLength bytes from *offset; NULL when it fails or has no
// item. *offset is left where reading stopped.
BvpArgList *ExtractScalarList(const uint8_t *buffer, uint32_t *offset, uint32_t count,
                              const uint8_t *types, uint32_t argLength);

// Reads rows into table until the bytes run out or exactly 4 remain and are
// the end-of-table marker (then *complete is set). Gives the bytes consumed;
// *failed when a row could not be read (reading stops there).
uint32_t bvpReadTableRows(const uint8_t *types, uint32_t count, const uint8_t *buffer,
                          uint32_t *offset, uint32_t argLength, BvpArgList *table, bool *complete,
                          bool *failed);

// Hex dump at debug level: a caption by kind (0 received, 1 sent, 2 and 3
// long fetch and set, else misc), a rule, 16 bytes a line, the rule.
void DebugDumpBuffer(int kind, const uint8_t *data, uint32_t length);
