// Byte layout of one device-protocol (BVP) message and the primitives that
// the builders, the decoder and the request utilities share.
//
//   0      0x01
//   1-4    total length, big-endian (header + OID entry + arguments + 4 end bytes)
//   5-16   02 01 02 | 02 01 04 | 02 01 enc | 02 01 spare
//   17     PDU type 'p' get, 'q' response, 'r' set
//   18-23  02 04 request id
//   24-29  02 01 00 | 02 01 00
//   30-33  OID: index, sub, group big-endian
//   34-38  03 argument length (big-endian)
//   39     arguments, then 00 00 00 00
//
// Every multi-byte number is big-endian except the long argument, which
// travels as its 8 bytes in the sender's memory order (devices and this
// server are little-endian, so the peers agree).
#pragma once

#include <cstdint>

// The object identifier of a message and the dictionary key. The in-memory
// record is index, sub, group (host order); the wire puts the group
// big-endian after index and sub.
struct BvpOid {
    uint8_t index;
    uint8_t sub;
    uint16_t group;
};
static_assert(sizeof(BvpOid) == 4, "the OID record is the 4-byte dictionary key");

enum : uint8_t {
    BVP_PDU_GET = 'p',
    BVP_PDU_RESPONSE = 'q',
    BVP_PDU_SET = 'r',
};

enum : uint8_t {
    BVP_TYPE_BYTE = 0,
    BVP_TYPE_SHORT = 1,
    BVP_TYPE_INT = 2,
    BVP_TYPE_LONG = 3,
    BVP_TYPE_STRING = 4,
    BVP_TYPE_BYTE_ARRAY = 5,
    BVP_TYPE_INT2 = 6,
    BVP_TYPE_DEV_SN = 7,
};

enum : uint32_t {
    BVP_HEADER_SIZE = 30,                 // up to and without the OID
    BVP_OID_OFFSET = 30,
    BVP_ARG_LENGTH_OFFSET = 35,
    BVP_ARGS_OFFSET = 39,
    BVP_END_SIZE = 4,
    BVP_EMPTY_MESSAGE_SIZE = 43,          // a message without arguments
    BVP_TABLE_END_MARKER = 0xFF77FF77u,
    BVP_BUFFER_SIZE = 16669,
    BVP_LARGE_BUFFER_SIZE = 30720,        // group 1, sub 4: firmware transfers
};

enum : uint8_t {
    BVP_TAG_INTEGER = 0x02,
    BVP_TAG_OCTET_STRING = 0x03,
};

// 30,720 for group 1 with sub 4 (any index), else 16,669.
uint32_t bvpBufferSizeForOid(const BvpOid *oid);

// The codec's own request ids: 1, 2, 3 ..., never 0 (after 0xFFFFFFFF comes 1).
// Safe from any thread.
uint32_t bvpNextRequestId(void);
// Sets the id the next bvpNextRequestId hands out (0 counts as 1); for tests.
void bvpSetNextRequestId(uint32_t id);

// Header and OID entry writers. The caller provides room: 30 bytes for the
// header, 9 or 6 for an OID entry head, 4 for the end.
void BVPCreateHeader(uint8_t *buffer, uint32_t *offset, uint8_t pduType, uint8_t encryptionType,
                     uint32_t *requestId, uint8_t spare, int newId);
// A fresh message buffer (bvMalloc, size by bvpBufferSizeForOid) holding the
// header (encryption 0) and the OID entry head with argument length 0; offset
// is left at 39 and argLengthOffset at 35. NULL when it cannot be allocated.
uint8_t *BvpCreateBuffer(uint32_t *offset, uint32_t *requestId, const BvpOid *oid,
                         uint32_t *argLengthOffset, uint8_t pduType, uint8_t spare, int newId);
void SetBvpOctetStringIdAndOid(uint8_t *buffer, const BvpOid *oid, uint32_t *offset, uint32_t length);
void SetBvpIntegerIdAndOid(uint8_t *buffer, const BvpOid *oid, uint32_t *offset);
// Writes the 4 end bytes at *length, adds 4 and stores the total at offset 1.
void SetBvpEofAndLength(uint8_t *buffer, uint32_t *length);

// Header readers over a message of at least 30 bytes.
int8_t BvpGetProtocolType(const uint8_t *message);
int8_t BvpGetVersion(const uint8_t *message);
int8_t BvpGetEncryptionType(const uint8_t *message);
int8_t BvpGetProtocolTypeMoveOffset(const uint8_t *message, uint32_t *offset);
int8_t BvpGetVersionMoveOffset(const uint8_t *message, uint32_t *offset);
int8_t BvpGetEncryptionTypeMoveOffset(const uint8_t *message, uint32_t *offset);
// 1 when the fixed header fields of a message are right, else 0.
int isBvpPacket(const uint8_t *message, uint32_t length);
// 1 when length covers the total length that bytes 1-4 announce, else 0
// (also for fewer than 5 bytes).
int isCompleteBvpPacket(const uint8_t *message, uint32_t length);

// Byte primitives at a byte position. None checks a bound: callers keep the
// position within their buffer.
int32_t fetchInt(const uint8_t *buffer, uint32_t position);
void putInt(int32_t value, uint8_t *buffer, uint32_t position);
int16_t fetchShort(const uint8_t *buffer, uint32_t position);
void putShort(int16_t value, uint8_t *buffer, uint32_t position);
void strToUi32(const uint8_t *bytes, uint32_t *value);
void strToUi16(const uint8_t *bytes, uint16_t *value);
void ui16ToStr(uint16_t value, uint8_t *bytes);
// word holds an in-memory OID record (index, sub, group); written as index,
// sub, group big-endian, whatever the host's byte order.
void ui32ToStr(uint32_t word, uint8_t *bytes);
void fetchLong(const uint8_t *buffer, uint32_t position, void *destination);
void putLong(const void *source, uint8_t *buffer, uint32_t position);
void fetchByteArray(const uint8_t *buffer, uint32_t position, uint32_t count, void *destination);
void putByteArray(uint8_t *buffer, const void *source, uint32_t count, uint32_t position);
uint32_t ConsumeMessage(uint32_t *position, uint32_t count);

// The OID at a position in wire form, and back.
void bvpPutOid(const BvpOid *oid, uint8_t *bytes);
BvpOid bvpFetchOid(const uint8_t *bytes);
