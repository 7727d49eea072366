/*
 * Creates, fills and frees the heap records for messages and requests, and settles who owns what
 * they point to. A request owns its argument list, OID copy and type, and its destructor asks
 * whether the list is a table to free it the right way. bvpRequestBuild cleans up after a failure
 * itself, while the filling constructor leaves its arguments with the caller.
 */
#include "session/bvp/bvp_request.h"

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

BvBvpMessage *bvBvpMessageConstruct(void)
{
    BvBvpMessage *message = static_cast<BvBvpMessage *>(bvCalloc(1, sizeof(BvBvpMessage)));
    if (message == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to create bvpMessage");
    }
    return message;
}

// Stores the pointer without freeing an earlier buffer, so a message that already owns one would
// lose it.
void bvBvpMessageSetValue(BvBvpMessage *message, uint8_t *buffer, uint32_t usedLength,
                          uint32_t argLengthOffset, uint32_t argCount)
{
    message->buffer = buffer;
    message->usedLength = usedLength;
    message->argLengthOffset = argLengthOffset;
    message->argCount = argCount;
}

// Only for heap messages that own their buffer, not for the stack message the encoder lends to a
// sender.
void bvBvpMessageDestruct(BvBvpMessage *message)
{
    if (message == nullptr) {
        return;
    }
    bvFree(message->buffer);
    bvFree(message);
}

BvBvpRequest *bvBvpRequestConstruct(void)
{
    return static_cast<BvBvpRequest *>(bvCalloc(1, sizeof(BvBvpRequest)));
}

BvBvpRequest *bvBvpRequestConstruct(uint8_t pduType, BvpArgList *list, BvpOid *oid,
                                    uint32_t requestId, BvpApiType *apiType)
{
    BvBvpRequest *request = bvBvpRequestConstruct();
    if (request == nullptr) {
        return nullptr;
    }
    request->pduType = pduType;
    request->argList = list;
    request->oid = oid;
    request->requestId = requestId;
    request->apiType = apiType;
    return request;
}

bool bvBvpRequestIsTable(const BvBvpRequest *request)
{
    // A zeroed request has no type yet and counts as a single row.
    if (request == nullptr || request->apiType == nullptr) {
        return false;
    }
    return request->pduType == BVP_PDU_GET ? request->apiType->inputIsTable != 0
                                           : request->apiType->outputIsTable != 0;
}

void bvBvpRequestDestruct(BvBvpRequest *request)
{
    if (request == nullptr) {
        return;
    }
    // Asked before the type is destroyed below, since the type decides the shape of the list.
    if (bvBvpRequestIsTable(request)) {
        destroy_arg_list_of_lists(request->argList);
    } else {
        destroy_arg_list(request->argList);
    }
    bvFree(request->oid);
    destroy_bvp_api_type(request->apiType);
    bvFree(request);
}

BvpOid *bvpOidClone(const BvpOid *oid)
{
    BvpOid *copy = static_cast<BvpOid *>(bvMalloc(sizeof(BvpOid)));
    if (copy != nullptr) {
        *copy = *oid;
    }
    return copy;
}

BvBvpRequest *bvpRequestBuild(uint8_t pduType, BvpArgList *list, bool isTable, const BvpOid *oid,
                              uint32_t requestId, BvpApiType *apiType)
{
    BvpOid *oidCopy = bvpOidClone(oid);
    // Without an OID copy no request is tried, so both failures meet in the cleanup below.
    BvBvpRequest *request =
        oidCopy == nullptr ? nullptr : bvBvpRequestConstruct(pduType, list, oidCopy, requestId, apiType);
    if (request == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Having trouble allocing memory for request object\n");
        bvFree(oidCopy);
        // There is no request to ask here, so isTable must tell the true shape of the list.
        if (isTable) {
            destroy_arg_list_of_lists(list);
        } else {
            destroy_arg_list(list);
        }
        destroy_bvp_api_type(apiType);
    }
    return request;
}
