// Variable data of a log record: application detail of one of 46 kinds, each
// with a fixed size and layout. Kind 0 means none; kind 41 has no size (the
// table holds all ones) and no encoder; kind 46 is empty and has no encoder.
#pragma once

#include <cstdint>

enum : uint32_t {
    BV_LOG_VAR_DATA_MAX_ENUM = 46,
    BV_LOG_VAR_DATA_NO_SIZE = 0xFFFFFFFF,
    BV_LOG_VAR_DATA_TEST = 1,
    BV_LOG_VAR_DATA_FTP = 2,
    BV_LOG_VAR_DATA_MSRPC_UDP = 4,
    BV_LOG_VAR_DATA_MSRPC_TCP = 5,
    BV_LOG_VAR_DATA_ARP = 15,
    BV_LOG_VAR_DATA_SCAN = 25,
    BV_LOG_VAR_DATA_SCAN_V6 = 26,
    BV_LOG_VAR_DATA_ARP_V6 = 27,
    BV_LOG_VAR_DATA_TPX = 31,
    BV_LOG_VAR_DATA_CORRUPT = 41,
    BV_LOG_VAR_DATA_EMPTY = 46,
    BV_LOG_VAR_DATA_SCAN_MAX_RANGES = 8,
    BV_LOG_VAR_DATA_TPX_MAX_LEN = 64,
};

// Block size of a kind from 0 to 46. A kind above 46 does not exist: it is
// traced ("logVarDataEnum %d is exceeding arraysize %d") and gives
// BV_LOG_VAR_DATA_NO_SIZE, the value kind 41 has, which every caller
// already refuses as "no size".
uint32_t bvLogVarDataNumBytes(uint32_t varDataEnum);
// The same without the trace: BV_LOG_VAR_DATA_NO_SIZE above 46.
uint32_t bvLogVarDataSize(uint32_t varDataEnum);
// True for the kinds that have an encoder (1 to 45 but 41).
bool bvLogVarDataHasEncoder(uint32_t varDataEnum);

// Writes the block src of the kind at dst in the byte order (1 = host, else
// reversed). 1 with *outSize the kind's size; -1 when dst is smaller than the
// kind's size or the kind has no encoder (nothing written).
int bvLogVarDataEncode(int byteOrder, uint32_t varDataEnum, const void *src, void *dst,
                       uint32_t dstSize, uint32_t *outSize);

// The test kind's encoder (kind 1).
int logVarDataEncode_TEST(int byteOrder, const void *src, void *dst, uint32_t dstSize,
                          uint32_t *outSize);
