// Device-protocol message builders: a request in memory (OID, PDU type, id,
// argument list) to messages in the wire layout, by the dictionary's type
// codes.
//
// The builders are strict: a row whose items do not match its type codes,
// or a message that would not fit its buffer, refuses the whole request with
// an error line before anything is sent. Traces under globalPrinterLevel.
#pragma once

#include <cstdint>

#include "session/bvp/bvp_request.h"

// Hands one complete message on; it must copy what it keeps, as the builder
// frees the buffer afterwards. Its result is not consulted: it reports
// through status.
using BvpSendFunc = int (*)(BvBvpMessage *message, void *command, int *status);

// Bytes that AddScalarListItems writes for the row, or -1 when the row does
// not match the codes (an item missing, left over or of another kind).
// Codes 4 and 7 take string or serial items alike.
int64_t GetScalarListItemSize(const uint8_t *types, uint32_t count, const BvpArgList *row);
// Writes the row at *offset and advances it; -1 (nothing written) when the
// row does not match. The caller has checked the room with the size above.
int AddScalarListItems(uint8_t *buffer, uint32_t *offset, const uint8_t *types, uint32_t count,
                       const BvpArgList *row);

// Completes a get request whose buffer BvpCreateBuffer began; on failure the
// buffer is freed and NULL returned.
BvBvpMessage *BvpCreateRequest(uint8_t *buffer, const BvpOid *oid, const BvpArgList *list,
                               uint8_t spare, uint32_t offset, uint32_t argLengthOffset);
BvBvpMessage *BvpCreateGetRequestId(uint32_t requestId, const BvpOid *oid, const BvpArgList *list,
                                    uint8_t spare);
// With a fresh id of the codec counter.
BvBvpMessage *BvpCreateGetRequest(const BvpOid *oid, const BvpArgList *list, uint8_t spare);

// A response or set request as one message, or a table split over as many
// messages as its rows need, all with one id; only the last carries the
// end-of-table marker. 0, or -1 when refused (nothing sent) or a buffer
// cannot be had.
int BvpCreateMultiPdu(const BvpOid *oid, const BvpApiType *apiType, uint32_t requestId,
                      const BvpArgList *list, uint8_t pduType, BvpSendFunc send, void *command,
                      int *status);
int BvpCreateResponse(const BvpOid *oid, const BvpApiType *apiType, uint32_t requestId,
                      const BvpArgList *list, BvpSendFunc send, void *command, int *status);
int BvpCreateSetRequestObj(const BvBvpRequest *request, BvpSendFunc send, void *command, int *status);
int BvpCreateSetRequest(const BvpOid *oid, uint32_t requestId, const BvpArgList *list,
                        BvpSendFunc send, void *command, int *status);
