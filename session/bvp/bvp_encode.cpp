/*
 * Turns argument lists into wire messages. One walk pairs the type codes of a row with the items
 * at the same positions; the size pass uses it to measure and refuse a row, the write pass uses it
 * again to store the bytes. A get request is built from the input codes and returned as one heap
 * message. Responses and set requests use the output codes and go out through a send callback, a
 * table in several parts if need be. Sizes are checked before any argument is written, since the
 * write pass knows no limit, and the length fields and end bytes come last.
 */
#include "session/bvp/bvp_encode.h"

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

// For strings, serials and byte arrays value is the length, so a negative one is refused here; the
// later casts to uint32_t would turn -1 into 4294967295.
bool kindFits(uint8_t code, const BvpArgItem *item)
{
    switch (code) {
    case BVP_TYPE_BYTE:
        return item->kind == BVP_ARG_BYTE;
    case BVP_TYPE_SHORT:
        return item->kind == BVP_ARG_SHORT;
    case BVP_TYPE_INT:
    case BVP_TYPE_INT2:
        return item->kind == BVP_ARG_INT;
    case BVP_TYPE_LONG:
        return item->kind == BVP_ARG_LONG;
    case BVP_TYPE_STRING:
    case BVP_TYPE_DEV_SN:
        // A serial travels as a string; either item kind carries it.
        return (item->kind == BVP_ARG_STRING || item->kind == BVP_ARG_DEV_SN) && item->value >= 0;
    case BVP_TYPE_BYTE_ARRAY:
        return item->kind == BVP_ARG_BYTE_ARRAY && item->value >= 0;
    // An unlisted code that gets this far refuses the whole row; walkRow has already passed over
    // those above 7.
    default:
        return false;
    }
}

// Must agree byte for byte with the switch in AddScalarListItems, because the room for a row is
// judged by this figure alone. Call it only after kindFits has accepted the item, as the default
// case takes value for a length.
int64_t encodedSize(uint8_t code, const BvpArgItem *item)
{
    switch (code) {
    case BVP_TYPE_BYTE:
        return 1;
    case BVP_TYPE_SHORT:
        return 2;
    case BVP_TYPE_INT:
    case BVP_TYPE_INT2:
        return 4;
    case BVP_TYPE_LONG:
        return 8;
    default:
        // A 4-byte length goes before the data, so a 5-byte string needs 9 bytes. The cast comes
        // before the addition so that a length near the top of a 32-bit int does not overflow.
        return 4 + static_cast<int64_t>(item->value);
    }
}

// Visits each code up to 7 with the item at the same position; codes above 7
// are passed over with their item. false when the row does not match.
template <class Visit>
bool walkRow(const uint8_t *types, uint32_t count, const BvpArgList *row, Visit visit)
{
    // Equal counts are what let the loop below follow node->next without a null check; three items
    // for four codes stop here.
    if (get_arg_list_count(row) != count) {
        return false;
    }
    const __ListNode *node = row == nullptr ? nullptr : row->front;
    for (uint32_t i = 0; i < count; i++, node = node->next) {
        const BvpArgItem *item = static_cast<const BvpArgItem *>(node->data);
        if (types[i] > BVP_TYPE_DEV_SN) {
            continue;
        }
        // A mismatch may turn up after earlier items were visited, so a visitor that writes needs
        // a walk beforehand that proved the row.
        if (!kindFits(types[i], item)) {
            return false;
        }
        visit(types[i], item);
    }
    return true;
}

// The argument bytes of a table: every row plus the marker; -1 when a row
// does not match.
int64_t tableSize(const uint8_t *types, uint32_t count, const BvpArgList *table)
{
    // Starts with the 4 bytes of the marker: two rows of 10 bytes give 24, a null or empty table
    // gives 4.
    int64_t total = 4;
    for (const __ListNode *n = table == nullptr ? nullptr : table->front; n != nullptr; n = n->next) {
        const int64_t s = GetScalarListItemSize(types, count, static_cast<const BvpArgList *>(n->data));
        if (s < 0) {
            return -1;
        }
        total += s;
    }
    return total;
}

// Argument length, end bytes and total length.
void completeMessage(uint8_t *buffer, uint32_t *offset, uint32_t argCount)
{
    // argCount leaves out the end bytes and must be taken before this call, because
    // SetBvpEofAndLength moves the offset on to the total length.
    putInt(static_cast<int32_t>(argCount), buffer, BVP_ARG_LENGTH_OFFSET);
    SetBvpEofAndLength(buffer, offset);
}

void putMarker(uint8_t *buffer, uint32_t *offset)
{
    // The marker counts as argument bytes, so it has to be written before the caller works out
    // argCount.
    putInt(static_cast<int32_t>(BVP_TABLE_END_MARKER), buffer, *offset);
    *offset += 4;
}

// Checks a request against its buffer before anything is written: every
// row matches its codes, a lone message fits, and each table row fits an
// empty buffer beside the marker and the end.
bool fitsBuffers(const char *who, const uint8_t *types, uint32_t count, bool isTable,
                 const BvpArgList *list, uint32_t bufferSize)
{
    if (!isTable) {
        const int64_t s = GetScalarListItemSize(types, count, list);
        if (s < 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: arguments do not match their type codes\n", who);
            return false;
        }
        // A single row carries no marker, so only the size of an empty message is added to it.
        if (BVP_EMPTY_MESSAGE_SIZE + s > bufferSize) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: message of %lld bytes exceeds its buffer of %u bytes\n",
                     who, static_cast<long long>(BVP_EMPTY_MESSAGE_SIZE + s), bufferSize);
            return false;
        }
        return true;
    }
    uint32_t index = 0;
    for (const __ListNode *n = list == nullptr ? nullptr : list->front; n != nullptr;
         n = n->next, index++) {
        const int64_t s = GetScalarListItemSize(types, count, static_cast<const BvpArgList *>(n->data));
        if (s < 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: row %u does not match its type codes\n", who, index);
            return false;
        }
        // The 8 bytes are the marker and the end. A row that passes fits a freshly started
        // message, which lets BvpCreateMultiPdu begin a new one without testing again. The sum of
        // all rows is not judged here; a get request does that itself through tableSize.
        if (BVP_ARGS_OFFSET + s + 8 > bufferSize) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s: row %u of %lld bytes does not fit a buffer of %u bytes\n",
                     who, index, static_cast<long long>(s), bufferSize);
            return false;
        }
    }
    return true;
}

// Hands a complete message to the sender.
void sendMessage(uint8_t *buffer, uint32_t used, uint32_t argCount, BvpSendFunc send,
                 void *command, int *status)
{
    // The message lives on the stack and borrows the buffer, so it must not be given to
    // bvBvpMessageDestruct, which frees both.
    BvBvpMessage message;
    bvBvpMessageSetValue(&message, buffer, used, BVP_ARG_LENGTH_OFFSET, argCount);
    send(&message, command, status);
}

} // namespace

int64_t GetScalarListItemSize(const uint8_t *types, uint32_t count, const BvpArgList *row)
{
    int64_t size = 0;
    // After a mismatch size may hold the sum of the items before it, so it is returned only when
    // the walk succeeds.
    const bool ok = walkRow(types, count, row,
                            [&](uint8_t code, const BvpArgItem *item) { size += encodedSize(code, item); });
    return ok ? size : -1;
}

int AddScalarListItems(uint8_t *buffer, uint32_t *offset, const uint8_t *types, uint32_t count,
                       const BvpArgList *row)
{
    // The walk visits items before it meets a bad one. Proving the row first keeps half a row from
    // being left in the buffer.
    if (GetScalarListItemSize(types, count, row) < 0) {
        return -1;
    }
    uint32_t at = *offset;
    walkRow(types, count, row, [&](uint8_t code, const BvpArgItem *item) {
        switch (code) {
        case BVP_TYPE_BYTE:
            // Only the low 8 bits are kept: a value of 300 is stored as 44.
            buffer[at++] = static_cast<uint8_t>(item->value);
            break;
        case BVP_TYPE_SHORT:
            putShort(static_cast<int16_t>(item->value), buffer, at);
            at += 2;
            break;
        case BVP_TYPE_INT:
        case BVP_TYPE_INT2:
            putInt(item->value, buffer, at);
            at += 4;
            break;
        case BVP_TYPE_LONG:
            putLong(item->longWords, buffer, at);
            at += 8;
            break;
        default:
            // Strings, serials and byte arrays share one form. With at on 20, a 5-byte item puts
            // its length at 20 and its data at 24, and leaves at on 29.
            putInt(item->value, buffer, at);
            putByteArray(buffer, item->data, static_cast<uint32_t>(item->value), at + 4);
            at += 4 + static_cast<uint32_t>(item->value);
            break;
        }
    });
    *offset = at;
    return 0;
}

// Takes over buffer from the moment of the call: it ends up in the returned message or is freed,
// so the caller must not touch it after NULL. The oid and list stay the caller's.
BvBvpMessage *BvpCreateRequest(uint8_t *buffer, const BvpOid *oid, const BvpArgList *list,
                               uint8_t spare, uint32_t offset, uint32_t argLengthOffset)
{
    (void)spare; // already in the header BvpCreateBuffer wrote
    BvpApiType *t = get_bvp_api_type(oid);
    if (t == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s: Could not find bvp_api_type for this oid.\n", "BvpCreateRequest");
        bvFree(buffer);
        return nullptr;
    }
    const uint32_t bufferSize = bvpBufferSizeForOid(oid);
    BvBvpMessage *message = nullptr;
    if (fitsBuffers("BvpCreateRequest", t->inputTypes, t->inputCount, t->inputIsTable != 0, list,
                    bufferSize)) {
        // Marks where the arguments begin; argCount is what was written since then, a table's
        // marker included.
        const uint32_t start = offset;
        if (t->inputIsTable) {
            const int64_t total = tableSize(t->inputTypes, t->inputCount, list);
            // Get requests are never split: the whole table must fit.
            if (BVP_EMPTY_MESSAGE_SIZE + total > bufferSize) {
                BV_TRACE(ZO_PRINTER_ERROR,
                         "%s: message of %lld bytes exceeds its buffer of %u bytes\n",
                         "BvpCreateRequest", static_cast<long long>(BVP_EMPTY_MESSAGE_SIZE + total),
                         bufferSize);
            } else {
                for (const __ListNode *n = list == nullptr ? nullptr : list->front; n != nullptr;
                     n = n->next) {
                    AddScalarListItems(buffer, &offset, t->inputTypes, t->inputCount,
                                       static_cast<const BvpArgList *>(n->data));
                }
                putMarker(buffer, &offset);
                // This may yield NULL, and then the filled buffer is freed below just as after a
                // refusal.
                message = bvBvpMessageConstruct();
            }
        } else {
            AddScalarListItems(buffer, &offset, t->inputTypes, t->inputCount, list);
            message = bvBvpMessageConstruct();
        }
        if (message != nullptr) {
            const uint32_t argCount = offset - start;
            completeMessage(buffer, &offset, argCount);
            bvBvpMessageSetValue(message, buffer, offset, argLengthOffset, argCount);
        }
    }
    // The codes are needed until the arguments are written, so the type is released here, on
    // success and refusal alike.
    destroy_bvp_api_type(t);
    if (message == nullptr) {
        bvFree(buffer);
    }
    return message;
}

BvBvpMessage *BvpCreateGetRequestId(uint32_t requestId, const BvpOid *oid, const BvpArgList *list,
                                    uint8_t spare)
{
    uint32_t offset = 0;
    uint32_t argLengthOffset = 0;
    // The last argument 0 keeps the given id; BvpCreateGetRequest passes 1 to have a new one
    // drawn.
    uint8_t *buffer = BvpCreateBuffer(&offset, &requestId, oid, &argLengthOffset, BVP_PDU_GET, spare, 0);
    if (buffer == nullptr) {
        return nullptr;
    }
    return BvpCreateRequest(buffer, oid, list, spare, offset, argLengthOffset);
}

BvBvpMessage *BvpCreateGetRequest(const BvpOid *oid, const BvpArgList *list, uint8_t spare)
{
    uint32_t requestId = 0;
    uint32_t offset = 0;
    uint32_t argLengthOffset = 0;
    uint8_t *buffer = BvpCreateBuffer(&offset, &requestId, oid, &argLengthOffset, BVP_PDU_GET, spare, 1);
    if (buffer == nullptr) {
        return nullptr;
    }
    return BvpCreateRequest(buffer, oid, list, spare, offset, argLengthOffset);
}

int BvpCreateMultiPdu(const BvpOid *oid, const BvpApiType *apiType, uint32_t requestId,
                      const BvpArgList *list, uint8_t pduType, BvpSendFunc send, void *command,
                      int *status)
{
    if (oid == nullptr || apiType == nullptr || send == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "BvpCreateMultiPdu: no OID, type or sender\n");
        return -1;
    }
    const uint32_t bufferSize = bvpBufferSizeForOid(oid);
    const bool isTable = apiType->outputIsTable != 0;
    // The whole list is checked in advance: a bad tenth row found on the way would leave earlier
    // parts already sent.
    if (!fitsBuffers("BvpCreateMultiPdu", apiType->outputTypes, apiType->outputCount, isTable, list,
                     bufferSize)) {
        return -1;
    }
    uint32_t offset = 0;
    uint32_t argLengthOffset = 0;
    uint8_t *buffer = BvpCreateBuffer(&offset, &requestId, oid, &argLengthOffset, pduType, 0, 0);
    if (buffer == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to allocate buffer\n");
        return -1;
    }
    if (!isTable) {
        AddScalarListItems(buffer, &offset, apiType->outputTypes, apiType->outputCount, list);
        const uint32_t argCount = offset - BVP_ARGS_OFFSET;
        completeMessage(buffer, &offset, argCount);
        sendMessage(buffer, offset, argCount, send, command, status);
        bvFree(buffer);
        return 0;
    }
    for (const __ListNode *n = list == nullptr ? nullptr : list->front; n != nullptr; n = n->next) {
        const BvpArgList *row = static_cast<const BvpArgList *>(n->data);
        const int64_t s = GetScalarListItemSize(apiType->outputTypes, apiType->outputCount, row);
        // Keep room for the marker and the end behind every row.
        if (offset + s + 8 > bufferSize) {
            // With offset at 900, a row of 120 bytes and a buffer of 1024, the sum of 1028 is too
            // much, so the rows so far go out first. This part has no marker, which is how
            // ProcessSetList knows to keep the table waiting for more rows.
            uint32_t argCount = offset - BVP_ARGS_OFFSET;
            completeMessage(buffer, &offset, argCount);
            sendMessage(buffer, offset, argCount, send, command, status);
            // The sender copied what it keeps: the buffer starts the next
            // message, header and id as before.
            offset = 0;
            // The same requestId must go into every part, since the receiving side finds a waiting
            // table by owner, PDU type and id.
            BVPCreateHeader(buffer, &offset, pduType, 0, &requestId, 0, 0);
            SetBvpOctetStringIdAndOid(buffer, oid, &offset, 0);
        }
        AddScalarListItems(buffer, &offset, apiType->outputTypes, apiType->outputCount, row);
    }
    // There is room for this, as each row left 8 bytes free behind it. An empty table still sends
    // one message, with an argCount of 4.
    putMarker(buffer, &offset);
    const uint32_t argCount = offset - BVP_ARGS_OFFSET;
    completeMessage(buffer, &offset, argCount);
    sendMessage(buffer, offset, argCount, send, command, status);
    bvFree(buffer);
    // 0 tells that everything was handed over, not that sending worked; the caller reads that from
    // status.
    return 0;
}

int BvpCreateResponse(const BvpOid *oid, const BvpApiType *apiType, uint32_t requestId,
                      const BvpArgList *list, BvpSendFunc send, void *command, int *status)
{
    return BvpCreateMultiPdu(oid, apiType, requestId, list, BVP_PDU_RESPONSE, send, command, status);
}

int BvpCreateSetRequestObj(const BvBvpRequest *request, BvpSendFunc send, void *command, int *status)
{
    if (request == nullptr) {
        return -1;
    }
    // A null oid or apiType in the request is refused by the callee. The request and its list stay
    // the caller's.
    return BvpCreateMultiPdu(request->oid, request->apiType, request->requestId, request->argList,
                             BVP_PDU_SET, send, command, status);
}

int BvpCreateSetRequest(const BvpOid *oid, uint32_t requestId, const BvpArgList *list,
                        BvpSendFunc send, void *command, int *status)
{
    BvpApiType *t = get_bvp_api_type(oid);
    if (t == nullptr) {
        return -1;
    }
    const int result = BvpCreateMultiPdu(oid, t, requestId, list, BVP_PDU_SET, send, command, status);
    // The codes are read until the last part is built, so the type can be released only now.
    destroy_bvp_api_type(t);
    return result;
}
