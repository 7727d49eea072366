/*
 * Lays out and reads the bytes of one message. A builder calls BvpCreateBuffer, which allocates
 * the buffer and writes header and OID entry; the caller appends arguments at the returned offset,
 * stores their length at argLengthOffset and closes with SetBvpEofAndLength, which needs the final
 * size. On the receiving side isBvpPacket and isCompleteBvpPacket check a buffer before the fetch
 * functions read from it. The request id counter is the only state kept between calls.
 */
#include "session/bvp/bvp_wire.h"

#include <atomic>
#include <cstring>

#include "foundation/base/memory.h"

namespace {

// The next id to hand out; the broker thread and the I/O thread both build
// get requests, so the counter is shared.
std::atomic<uint32_t> nextCodecId{1};

// Shifting instead of copying memory gives big-endian bytes on any host and needs no alignment.
void putU32(uint32_t value, uint8_t *bytes)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Each byte is widened to unsigned before the shift; a plain byte would become a signed int, and
// 0x80 or more shifted by 24 would not fit.
uint32_t getU32(const uint8_t *bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// One single-byte field: tag 02, length 01, value. Header fields of this form are three bytes
// apart.
void putTriple(uint8_t *bytes, uint8_t value)
{
    bytes[0] = 0x02;
    bytes[1] = 0x01;
    bytes[2] = value;
}

} // namespace

uint32_t bvpBufferSizeForOid(const BvpOid *oid)
{
    return oid->group == 1 && oid->sub == 4 ? BVP_LARGE_BUFFER_SIZE : BVP_BUFFER_SIZE;
}

uint32_t bvpNextRequestId(void)
{
    uint32_t id = nextCodecId.load(std::memory_order_relaxed);
    uint32_t next;
    // A plain increment would hand out 0 at the wrap, so the successor is computed and swapped in:
    // after 0xFFFFFFFF comes 1. When another thread got in first, the failed exchange reloads id
    // and the successor is computed again, so two callers never receive the same value from one
    // step. Relaxed order is enough because no other data depends on the counter.
    do {
        next = id + 1 == 0 ? 1 : id + 1;
    } while (!nextCodecId.compare_exchange_weak(id, next, std::memory_order_relaxed));
    return id;
}

void bvpSetNextRequestId(uint32_t id)
{
    // Storing 0 would make the next call hand out 0, which the counter must never do.
    nextCodecId.store(id == 0 ? 1 : id, std::memory_order_relaxed);
}

// Writes 30 bytes at *offset and moves it past them. The total length stays open, so the message
// is not valid until SetBvpEofAndLength has run.
void BVPCreateHeader(uint8_t *buffer, uint32_t *offset, uint8_t pduType, uint8_t encryptionType,
                     uint32_t *requestId, uint8_t spare, int newId)
{
    uint8_t *h = buffer + *offset;
    h[0] = 0x01;
    // Bytes 1-4 are the total length, filled in when the message is complete.
    putTriple(h + 5, 2);
    putTriple(h + 8, 4);
    putTriple(h + 11, encryptionType);
    putTriple(h + 14, spare);
    h[17] = pduType;
    h[18] = 0x02;
    h[19] = 0x04;
    uint32_t id = 0;
    // A get or set with newId draws an id and returns it through requestId, so the caller can
    // match the response. Without newId it sends the caller's id. A response always repeats the id
    // it answers, even with newId set; other types carry 0 and leave requestId alone.
    if (pduType == BVP_PDU_GET || pduType == BVP_PDU_SET) {
        if (newId) {
            *requestId = bvpNextRequestId();
        }
        id = *requestId;
    } else if (pduType == BVP_PDU_RESPONSE) {
        id = *requestId;
    }
    putU32(id, h + 20);
    putTriple(h + 24, 0);
    putTriple(h + 27, 0);
    *offset += BVP_HEADER_SIZE;
}

// The caller owns the returned buffer. On failure the output values are untouched and no id has
// been drawn. Only the header is zeroed; bytes after the OID entry are undefined until written.
uint8_t *BvpCreateBuffer(uint32_t *offset, uint32_t *requestId, const BvpOid *oid,
                         uint32_t *argLengthOffset, uint8_t pduType, uint8_t spare, int newId)
{
    uint8_t *buffer = static_cast<uint8_t *>(bvMalloc(bvpBufferSizeForOid(oid)));
    if (buffer == nullptr) {
        return nullptr;
    }
    // The length bytes are filled in last; keep them defined until then.
    zoMemset(buffer, 0, BVP_HEADER_SIZE);
    *offset = 0;
    BVPCreateHeader(buffer, offset, pduType, 0, requestId, spare, newId);
    *argLengthOffset = *offset + 5;
    // This call moves the offset from 30 to 39, so the position of the argument length, 30 + 5 =
    // 35, has to be taken before it.
    SetBvpOctetStringIdAndOid(buffer, oid, offset, 0);
    return buffer;
}

// The entry head is 4 OID bytes, the tag and a 4-byte length, 9 in all. Builders pass length 0 and
// patch it once the arguments are known.
void SetBvpOctetStringIdAndOid(uint8_t *buffer, const BvpOid *oid, uint32_t *offset, uint32_t length)
{
    bvpPutOid(oid, buffer + *offset);
    buffer[*offset + 4] = BVP_TAG_OCTET_STRING;
    putU32(length, buffer + *offset + 5);
    *offset += 9;
}

// The length is a single byte here, fixed at 4, so the head takes 6 bytes and the caller writes
// the 4-byte value after it.
void SetBvpIntegerIdAndOid(uint8_t *buffer, const BvpOid *oid, uint32_t *offset)
{
    bvpPutOid(oid, buffer + *offset);
    buffer[*offset + 4] = BVP_TAG_INTEGER;
    buffer[*offset + 5] = 0x04;
    *offset += 6;
}

// Must come last, since the stored total counts the end bytes too: from 39, the zeros go to 39-42
// and the total becomes 43. The argument length at 35 is not touched.
void SetBvpEofAndLength(uint8_t *buffer, uint32_t *length)
{
    putU32(0, buffer + *length);
    *length += BVP_END_SIZE;
    putU32(*length, buffer + 1);
}

int8_t BvpGetProtocolType(const uint8_t *message)
{
    return static_cast<int8_t>(message[7]);
}

int8_t BvpGetVersion(const uint8_t *message)
{
    return static_cast<int8_t>(message[10]);
}

int8_t BvpGetEncryptionType(const uint8_t *message)
{
    return static_cast<int8_t>(message[13]);
}

// Reads the byte at *offset, so the caller must already stand on the value, not on its tag. The
// offset moves by one only: after the protocol at 7 it is 8, and the next value is at 10, behind
// its own tag and length.
int8_t BvpGetProtocolTypeMoveOffset(const uint8_t *message, uint32_t *offset)
{
    return static_cast<int8_t>(message[(*offset)++]);
}

int8_t BvpGetVersionMoveOffset(const uint8_t *message, uint32_t *offset)
{
    return static_cast<int8_t>(message[(*offset)++]);
}

int8_t BvpGetEncryptionTypeMoveOffset(const uint8_t *message, uint32_t *offset)
{
    return static_cast<int8_t>(message[(*offset)++]);
}

int isBvpPacket(const uint8_t *message, uint32_t length)
{
    // Bytes 5 to 12: the protocol and version fields whole, then the tag and length of the
    // encryption field, whose value may be 0 or 1 and is checked apart. The null and length tests
    // come first so that no byte is read outside the message. The spare value, the id and the
    // total length are not judged.
    static constexpr uint8_t kFixed[] = {0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x02, 0x01};
    if (message == nullptr || length < BVP_HEADER_SIZE || message[0] != 0x01 ||
        memcmp(message + 5, kFixed, sizeof(kFixed)) != 0 || message[13] > 1 ||
        message[14] != 0x02 || message[15] != 0x01) {
        return 0;
    }
    const uint8_t pdu = message[17];
    if (pdu != BVP_PDU_GET && pdu != BVP_PDU_RESPONSE && pdu != BVP_PDU_SET) {
        return 0;
    }
    return message[18] == 0x02 && message[19] == 0x04 ? 1 : 0;
}

int isCompleteBvpPacket(const uint8_t *message, uint32_t length)
{
    // Five bytes are the first byte and the total itself. Extra bytes are accepted: with 43
    // announced, 42 gives 0 while 43 and 60 give 1.
    if (message == nullptr || length < 5) {
        return 0;
    }
    return length >= getU32(message + 1) ? 1 : 0;
}

int32_t fetchInt(const uint8_t *buffer, uint32_t position)
{
    return static_cast<int32_t>(getU32(buffer + position));
}

void putInt(int32_t value, uint8_t *buffer, uint32_t position)
{
    putU32(static_cast<uint32_t>(value), buffer + position);
}

int16_t fetchShort(const uint8_t *buffer, uint32_t position)
{
    // The cast to 16 bits restores the sign: FC 19 is 0xFC19, which is -999.
    return static_cast<int16_t>((buffer[position] << 8) | buffer[position + 1]);
}

void putShort(int16_t value, uint8_t *buffer, uint32_t position)
{
    ui16ToStr(static_cast<uint16_t>(value), buffer + position);
}

void strToUi32(const uint8_t *bytes, uint32_t *value)
{
    *value = getU32(bytes);
}

void strToUi16(const uint8_t *bytes, uint16_t *value)
{
    *value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void ui16ToStr(uint16_t value, uint8_t *bytes)
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void ui32ToStr(uint32_t word, uint8_t *bytes)
{
    // The word is copied back into a record, not treated as a number. On a little-endian host OID
    // 5, 10, 258 is the word 0x01020A05 and is written as 05 0A 01 02.
    BvpOid oid;
    memcpy(&oid, &word, sizeof(oid));
    bvpPutOid(&oid, bytes);
}

void fetchLong(const uint8_t *buffer, uint32_t position, void *destination)
{
    // Copied without swapping, as the long argument requires; memcpy also allows any alignment.
    memcpy(destination, buffer + position, 8);
}

void putLong(const void *source, uint8_t *buffer, uint32_t position)
{
    memcpy(buffer + position, source, 8);
}

void fetchByteArray(const uint8_t *buffer, uint32_t position, uint32_t count, void *destination)
{
    // With count 0 the pointers are not touched, so they may be null; memcpy does not allow that
    // even for no bytes.
    if (count > 0) {
        memcpy(destination, buffer + position, count);
    }
}

void putByteArray(uint8_t *buffer, const void *source, uint32_t count, uint32_t position)
{
    if (count > 0) {
        memcpy(buffer + position, source, count);
    }
}

// Returns the position after the consumed bytes, not the one where they began.
uint32_t ConsumeMessage(uint32_t *position, uint32_t count)
{
    *position += count;
    return *position;
}

void bvpPutOid(const BvpOid *oid, uint8_t *bytes)
{
    bytes[0] = oid->index;
    bytes[1] = oid->sub;
    ui16ToStr(oid->group, bytes + 2);
}

BvpOid bvpFetchOid(const uint8_t *bytes)
{
    BvpOid oid;
    oid.index = bytes[0];
    oid.sub = bytes[1];
    strToUi16(bytes + 2, &oid.group);
    return oid;
}
