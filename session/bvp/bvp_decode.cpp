/*
 * Turns the bytes of a received message into a request object with a typed argument list.
 * ParseBvpMessage checks sizes and PDU type, then ParseBvpPDU walks the OID entries up to an
 * all-zero one. Get requests are read by the input side of the dictionary's type, while responses
 * and set requests go to the cache-backed table code. The readers share one cursor, *offset, and
 * move it past what they have consumed, so the order of calls is the order of the wire. Bounds are
 * checked against the entry's argument length and the message's announced total before argument
 * bytes are read.
 */
#include "session/bvp/bvp_decode.h"

#include <cstdio>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "session/bvp/bvp_response_cache.h"

namespace {

// An all-zero entry in place of an OID marks the end of the walk in ParseBvpPDU.
bool isZeroOid(const uint8_t *bytes)
{
    return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
}

// Reads one argument of the code at *offset, within bound; false when it
// passes the bound or memory runs out.
bool readArgument(uint8_t code, const uint8_t *buffer, uint32_t *offset, int64_t bound, BvpArgList *row)
{
    // Kept in 64 bits so that adding a length taken from the message can't wrap around and pass
    // the bound check.
    const int64_t at = *offset;
    switch (code) {
    case BVP_TYPE_BYTE:
        if (at + 1 > bound) {
            return false;
        }
        // The cast makes the byte signed: 0xFF is stored as -1.
        if (set_byte_arg_to_list(row, static_cast<int8_t>(buffer[at])) == nullptr) {
            return false;
        }
        *offset += 1;
        return true;
    case BVP_TYPE_SHORT:
        if (at + 2 > bound) {
            BV_TRACE(ZO_PRINTER_ERROR, "ExtractScalarList: Short (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 2), static_cast<long long>(bound));
            return false;
        }
        if (set_short_arg_to_list(row, fetchShort(buffer, *offset)) == nullptr) {
            return false;
        }
        *offset += 2;
        return true;
    case BVP_TYPE_INT:
    case BVP_TYPE_INT2:
        if (at + 4 > bound) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ExtractScalarList: Integer (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 4), static_cast<long long>(bound));
            return false;
        }
        if (set_int_arg_to_list(row, fetchInt(buffer, *offset)) == nullptr) {
            return false;
        }
        *offset += 4;
        return true;
    case BVP_TYPE_LONG:
        if (at + 8 > bound) {
            BV_TRACE(ZO_PRINTER_ERROR, "ExtractScalarList: Long (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 8), static_cast<long long>(bound));
            return false;
        }
        int32_t words[2];
        fetchLong(buffer, *offset, words);
        if (set_long_arg_to_list(row, words[0], words[1]) == nullptr) {
            return false;
        }
        *offset += 8;
        return true;
    case BVP_TYPE_STRING:
    case BVP_TYPE_DEV_SN: {
        if (at + 4 > bound) {
            return false;
        }
        const int32_t len = fetchInt(buffer, *offset);
        // The sign has to be tested as well, because a negative length would lower the sum and
        // pass the bound. With at = 47, len = 100 and bound = 61 the sum is 151 and the string is
        // refused.
        if (len < 0 || at + 4 + len > bound) {
            BV_TRACE(ZO_PRINTER_ERROR, "ExtractScalarList: String (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 4 + len), static_cast<long long>(bound));
            return false;
        }
        // Serials share this branch, so a decoded serial has the string kind and is read with
        // get_string_arg_from_list.
        if (set_string_arg_to_list(row, reinterpret_cast<const char *>(buffer + at + 4), len) == nullptr) {
            return false;
        }
        *offset += 4 + static_cast<uint32_t>(len);
        return true;
    }
    case BVP_TYPE_BYTE_ARRAY: {
        if (at + 4 > bound) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ExtractScalarList: Byte Array length (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 4), static_cast<long long>(bound));
            return false;
        }
        const int32_t len = fetchInt(buffer, *offset);
        if (len < 0 || at + 4 + len > bound) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ExtractScalarList: byte array (%lld) exceeds packet boundary (%lld)",
                     static_cast<long long>(at + 4 + len), static_cast<long long>(bound));
            return false;
        }
        // The length is passed along because the bytes may contain zeros and have no terminator.
        if (set_byte_array_arg_to_list(row, buffer + at + 4, len) == nullptr) {
            return false;
        }
        *offset += 4 + static_cast<uint32_t>(len);
        return true;
    }
    default:
        // A code without a case adds no item and leaves the cursor where it is.
        BV_TRACE(ZO_PRINTER_ERROR, "Argument type: %u not supported!\n", code);
        return true;
    }
}

} // namespace

// Reads one row of count arguments in the order of types. The caller must have made sure that
// argLength bytes exist behind *offset. On failure the arguments read so far stay consumed in
// *offset, although the row is destroyed.
BvpArgList *ExtractScalarList(const uint8_t *buffer, uint32_t *offset, uint32_t count,
                              const uint8_t *types, uint32_t argLength)
{
    // Computed once, before the cursor moves, so the limit stays fixed while the arguments are
    // read.
    const int64_t bound = static_cast<int64_t>(*offset) + argLength;
    BvpArgList *row = created_arg_list();
    if (row == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "ExtractScalarList: Cannot allocate argument list\n");
        return nullptr;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (!readArgument(types[i], buffer, offset, bound, row)) {
            destroy_arg_list(row);
            return nullptr;
        }
    }
    // A row without items is reported as null, like a failure. bvpReadTableRows depends on this:
    // such a row consumes no bytes, so accepting it would keep its loop from ending.
    if (row->numElements == 0) {
        destroy_arg_list(row);
        return nullptr;
    }
    return row;
}

BvpArgList *ProcessArgList(const BvpApiType *apiType, const uint8_t *buffer, uint32_t *offset,
                           uint32_t argLength)
{
    if (apiType == nullptr || apiType->inputCount == 0) {
        return nullptr;
    }
    return ExtractScalarList(buffer, offset, apiType->inputCount, apiType->inputTypes, argLength);
}

// Appends rows to table until argLength is used up or a row fails, and returns the bytes used by
// whole rows and marker. If the bytes run out without a marker, *complete and *failed are both
// false, which is the state of a table split over several messages. For two strings of 2 and 3
// bytes plus marker it takes 6, 7 and 4 bytes and returns 17.
uint32_t bvpReadTableRows(const uint8_t *types, uint32_t count, const uint8_t *buffer,
                          uint32_t *offset, uint32_t argLength, BvpArgList *table, bool *complete,
                          bool *failed)
{
    uint32_t remaining = argLength;
    *complete = false;
    *failed = false;
    while (remaining > 0) {
        // The marker is looked for when exactly four bytes are left, so equal bytes at the start
        // of an earlier row are not taken for it.
        if (remaining == 4 && static_cast<uint32_t>(fetchInt(buffer, *offset)) == BVP_TABLE_END_MARKER) {
            *offset += 4;
            remaining = 0;
            *complete = true;
            break;
        }
        // Strings make the row size variable, so it is measured by how far the cursor moved.
        const uint32_t start = *offset;
        BvpArgList *row = ExtractScalarList(buffer, offset, count, types, remaining);
        // Once appended, the row belongs to the table. If appending fails it is still owned here
        // and has to be destroyed.
        if (row == nullptr || set_list_arg_to_list_of_lists(table, row) == nullptr) {
            destroy_arg_list(row);
            BV_TRACE(ZO_PRINTER_ERROR, "ProcessSetList: lost one row.\n");
            *failed = true;
            break;
        }
        remaining -= *offset - start;
    }
    return argLength - remaining;
}

BvBvpRequest *BvpProcessGetRequest(uint8_t pduType, const BvpOid *oid, uint32_t requestId,
                                   const uint8_t *buffer, uint32_t *offset, uint32_t argLength)
{
    BvpApiType *t = get_bvp_api_type(oid);
    if (t == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "No api type for this one\n");
        return nullptr;
    }
    // The flag decides the shape of the list: rows inside a list of lists, or the arguments
    // directly.
    const bool isTable = t->inputIsTable != 0;
    BvpArgList *list = nullptr;
    // With no argument bytes the list stays null, and the request is still built, just without
    // arguments.
    if (argLength != 0) {
        if (isTable) {
            // Get requests carry their whole table in one message: rows,
            // then the marker.
            list = created_arg_list();
            bool complete = false;
            bool failed = false;
            if (list != nullptr) {
                bvpReadTableRows(t->inputTypes, t->inputCount, buffer, offset, argLength, list,
                                 &complete, &failed);
            }
        } else {
            list = ProcessArgList(t, buffer, offset, argLength);
            if (list == nullptr) {
                BV_TRACE(ZO_PRINTER_ERROR, "ProcessArgList: Error reading a scalar list.");
            }
        }
    }
    return bvpRequestBuild(pduType, list, isTable, oid, requestId, t);
}

// Handles responses and set requests. A table may be spread over several messages, so cache and
// owner are needed to find the rows received before; until the last part is in, the result is
// null.
BvBvpRequest *BvpProcessGetResponse(uint8_t pduType, const BvpOid *oid, uint32_t requestId,
                                    const uint8_t *buffer, uint32_t *offset, uint32_t argLength,
                                    BvBvpResponseCache *cache, uint32_t owner)
{
    BvpApiType *t = get_bvp_api_type(oid);
    if (t == nullptr) {
        return nullptr;
    }
    return bvpProcessSetListOwned(t, buffer, offset, argLength, cache, oid, requestId, pduType, owner);
}

// The caller must have checked that the whole header is there, since bytes up to 29 are read
// unconditionally. A field whose tag and length bytes are not the expected ones is reported as 0.
// The cursor is left on the first OID entry.
uint8_t getRequestPDU(const uint8_t *buffer, uint32_t *offset, uint32_t *requestId, uint8_t *byte26,
                      uint8_t *byte29)
{
    const uint8_t pdu = buffer[17];
    *requestId = 0;
    if (buffer[18] == 0x02 && buffer[19] == 0x04) {
        *requestId = static_cast<uint32_t>(fetchInt(buffer, 20));
    }
    *byte26 = buffer[24] == 0x02 && buffer[25] == 0x01 ? buffer[26] : 0;
    *byte29 = buffer[27] == 0x02 && buffer[28] == 0x01 ? buffer[29] : 0;
    *offset = BVP_HEADER_SIZE;
    return pdu;
}

// total must not exceed the real buffer size, as it is the only limit used here. The request is
// returned when the zero OID is reached; leaving the loop any other way destroys it and gives
// null.
BvBvpRequest *ParseBvpPDU(uint8_t pduType, uint32_t requestId, const uint8_t *buffer,
                          uint32_t *offset, uint32_t total, BvBvpResponseCache *cache,
                          uint32_t owner)
{
    BvBvpRequest *result = nullptr;
    for (;;) {
        // The sum is taken in 64 bits, so an offset near the top of the range can't wrap to a
        // small number.
        if (static_cast<uint64_t>(*offset) + 4 > total) {
            BV_TRACE(ZO_PRINTER_ERROR, "ParseBvpPDU: OID entry at %u passes the message end %u\n",
                     *offset, total);
            break;
        }
        if (isZeroOid(buffer + *offset)) {
            return result;
        }
        const BvpOid oid = bvpFetchOid(buffer + *offset);
        *offset += 4;
        int64_t argLength = 0;
        bool lengthFits = true;
        // The OID may end exactly at total, so the cursor is tested before the tag byte is read.
        if (*offset < total && buffer[*offset] == BVP_TAG_INTEGER) {
            lengthFits = static_cast<uint64_t>(*offset) + 2 <= total;
            if (lengthFits) {
                // This short form has a single signed length byte: 127 is the largest length, and
                // 0xFF becomes -1 and is refused below.
                argLength = static_cast<int8_t>(buffer[*offset + 1]);
                *offset += 2;
            }
        } else if (*offset < total && buffer[*offset] == BVP_TAG_OCTET_STRING) {
            lengthFits = static_cast<uint64_t>(*offset) + 5 <= total;
            if (lengthFits) {
                argLength = fetchInt(buffer, *offset + 1);
                *offset += 5;
            }
        }
        // Any other tag: no arguments, and the next OID is read at the tag.
        if (!lengthFits || argLength < 0 || *offset + argLength > total) {
            BV_TRACE(ZO_PRINTER_ERROR,
                     "ParseBvpPDU: argument length %lld at %u passes the message end %u\n",
                     static_cast<long long>(argLength), *offset, total);
            break;
        }
        BvBvpRequest *request;
        // The same OID can have different argument types in each direction, so the PDU type
        // chooses which side of the dictionary entry is used.
        if (pduType == BVP_PDU_GET) {
            request = BvpProcessGetRequest(pduType, &oid, requestId, buffer, offset,
                                           static_cast<uint32_t>(argLength));
        } else {
            request = BvpProcessGetResponse(pduType, &oid, requestId, buffer, offset,
                                            static_cast<uint32_t>(argLength), cache, owner);
        }
        // Only the last entry's request is handed out.
        bvBvpRequestDestruct(result);
        // request may be null, for an unknown OID or a table still waiting for rows. It replaces
        // the earlier result even then, so the outcome is that of the last entry.
        result = request;
    }
    // Reached through the breaks above. A request from an earlier entry is dropped too, because a
    // damaged message is refused as a whole.
    bvBvpRequestDestruct(result);
    return nullptr;
}

BvBvpRequest *ParseBvpMessage(const uint8_t *buffer, uint32_t length, BvBvpResponseCache *cache,
                              uint32_t owner)
{
    // This comes before any field is read, since the total and the header bytes are taken at fixed
    // positions without further checks.
    if (buffer == nullptr || length < BVP_HEADER_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "ParseBvpMessage: %u bytes are shorter than the message header\n",
                 buffer == nullptr ? 0 : length);
        return nullptr;
    }
    uint32_t total = 0;
    strToUi32(buffer + 1, &total);
    (void)BvpGetProtocolType(buffer);
    (void)BvpGetVersion(buffer);
    (void)BvpGetEncryptionType(buffer);
    uint32_t offset = 0;
    uint32_t requestId = 0;
    uint8_t byte26 = 0;
    uint8_t byte29 = 0;
    const uint8_t pduType = getRequestPDU(buffer, &offset, &requestId, &byte26, &byte29);
    // A buffer longer than the announced total is accepted, and the walk stops at total. A shorter
    // one has to be refused here, because later checks compare with total and not with length.
    if (length < total) {
        BV_TRACE(ZO_PRINTER_ERROR, "PraseBVPMessage: Error condition messge-len %d > buffer-len %d\n",
                 static_cast<int>(total), static_cast<int>(length));
        return nullptr;
    }
    // Other PDU types are dropped without a trace, before an OID is looked up.
    if (pduType != BVP_PDU_GET && pduType != BVP_PDU_RESPONSE && pduType != BVP_PDU_SET) {
        return nullptr;
    }
    // A total below the header leaves no OID entry to read: the walk's first
    // bound check refuses it.
    BvBvpRequest *request = ParseBvpPDU(pduType, requestId, buffer, &offset, total, cache, owner);
    BV_TRACE(ZO_PRINTER_INFO, "done parsing pdu\n");
    return request;
}

void DebugDumpBuffer(int kind, const uint8_t *data, uint32_t length)
{
    // Returning early spares the formatting of the whole buffer when nothing would be printed.
    if (globalPrinterLevel.load(std::memory_order_relaxed) < ZO_PRINTER_DEBUG) {
        return;
    }
    const char *caption = kind == 0   ? "Received Dalmuth Buffer:\n"
                          : kind == 1 ? "Sent Dalmuth Buffer:\n"
                          : kind == 2 ? "Fetch LONGLONG from buffer\n"
                          : kind == 3 ? "Set LONGLONG to buffer\n"
                                      : "Misc Buffer dump\n";
    static constexpr const char *kRule = " + + + + + + + + + + + + + + + + + + + + + + + +\n";
    BV_TRACE(ZO_PRINTER_DEBUG, "%s", caption);
    BV_TRACE(ZO_PRINTER_DEBUG, "%s", kRule);
    // Each byte takes a space and two hex digits, so sixteen need 48 characters plus the
    // terminator.
    char line[16 * 3 + 1];
    uint32_t i = 0;
    // The test is at the end so that a length of 0 still prints one empty line. i runs on across
    // lines, while k counts the bytes within one.
    do {
        size_t used = 0;
        line[0] = '\0';
        for (uint32_t k = 0; k < 16 && i < length; k++, i++) {
            used += static_cast<size_t>(snprintf(line + used, sizeof(line) - used, " %02x", data[i]));
        }
        BV_TRACE(ZO_PRINTER_DEBUG, "%s\n", line);
    } while (i < length);
    BV_TRACE(ZO_PRINTER_DEBUG, "%s", kRule);
}
