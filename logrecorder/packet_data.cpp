/*
 * Answers requests for the packet capture of a stored log and turns raw captures into base64 sets
 * or pcap images. logMgrGetPacketData finds the record and takes the capture from one of three
 * places: the record itself, the day's packet data file, or the device. A capture fetched from the
 * device is assembled chunk by chunk by packetFetchTake, appended to the day's file, and its
 * position stored in the record, so that later requests read the file. A device fetch holds
 * packetDataMutex from the sending of the request to its last reply, which keeps deviceBrokerCmd
 * to one fetch at a time. Either form of the capture leaves through encodePieces and respond.
 */
#include "logrecorder/packet_data.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/base/base64.h"
#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "foundation/sys/zo_mutex.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/set/zo_set.h"
#include "net/plug_buff.h"
#include "session/bvp/bvp_arg_list.h"
#include "session/bvp/bvp_dict.h"
#include "session/bvp/bvp_request.h"
#include "session/bvp/bvp_server_utils.h"
#include "session/bvp/bvp_wire.h"
#include "session/sync_api.h"

#define LDU_TRACE(level, ...) ZO_TRACE(logDbUtilsLinkSupport_level, level, __VA_ARGS__)

// Given to the sync command of each device fetch. The mutex is held during the fetch, so a longer
// timeout also makes other fetches wait longer.
uint32_t packetDataFetchTimeoutMs = 60000;

namespace
{
// Atomic because packetDataLongestHoldUs reads it without taking the mutex.
std::atomic<uint64_t> longestHoldUs{0};

// Unlocks packetDataMutex, keeping the longest hold for the figures.
void unlockTimed(ZoMutex *mutex, std::chrono::steady_clock::time_point since)
{
    const auto held = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since);
    const uint64_t us = static_cast<uint64_t>(held.count());
    uint64_t seen = longestHoldUs.load();
    // A failed exchange reloads seen with the current value, so the loop ends once this hold is
    // stored or a hold at least as long is found there.
    while (us > seen && !longestHoldUs.compare_exchange_weak(seen, us)) {
    }
    zoMutexUnlock(mutex);
}
} // namespace

// Microseconds, and 0 until a first fetch has got the mutex and given it back.
uint64_t packetDataLongestHoldUs(void)
{
    return longestHoldUs.load();
}

namespace
{

// Set in a stored length when the record holds a reference to the capture instead of its bytes. A
// stored 0x100005DC is a reference to a capture of 0x5DC, or 1500, bytes.
constexpr uint32_t kReferenceBit = 0x10000000;
// Five big-endian 32-bit numbers start at byte 55 of a device reply and take 20 bytes, so the
// chunk's data starts at byte 75.
constexpr size_t kReplyFields = 55;
constexpr size_t kReplyData = 75;
constexpr size_t kEthHeader = 14;
constexpr size_t kMinFrame = 34; // Ethernet and IPv4 headers

// Reads byte by byte, so p needs no alignment and the result doesn't depend on the host's byte
// order. The reply fields start at the odd offset 55 and rely on this.
uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// One frame at data: its length (Ethernet header, tag, IPv4 packet) and
// tag length, or 0 when it is not an IPv4 or VLAN frame or runs past end.
size_t frameAt(const uint8_t *data, size_t remaining, size_t *tag, const char *who)
{
    // The caller must have more than kMinFrame bytes left. The furthest byte read here is 21, the
    // low byte of the IP length behind a tag, so the header reads need no check of their own.
    const uint16_t type = be16(data + 12);
    if (type == 0x0800) {
        *tag = 0;
    } else if (type == 0x8100) {
        *tag = 4;
    } else {
        LDU_TRACE(ZO_PRINTER_ERROR, "%s: ether_type(%x) is not IP or VLAN type\n", who, type);
        return 0;
    }
    // The tag moves the IP header from byte 14 to byte 18.
    const uint8_t *ip = data + kEthHeader + *tag;
    if ((ip[0] >> 4) != 4) {
        LDU_TRACE(ZO_PRINTER_ERROR, "%s: invalid ip version = %x \n", who, ip[0] >> 4);
        return 0;
    }
    const size_t ipLen = be16(ip + 2);
    if (ipLen == 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "%s: ippkt_len = 0\n", who);
        return 0;
    }
    // A tagged frame with an IP length of 60 takes 14 + 4 + 60 = 78 bytes. An accepted frame is at
    // least 15 bytes long, so the callers' loops move forward on every pass and come to an end.
    const size_t frame = kEthHeader + *tag + ipLen;
    // The length comes from the captured packet itself. Without this check the callers' remaining
    // count would wrap below zero and the copy would read past the capture.
    if (frame > remaining) {
        LDU_TRACE(ZO_PRINTER_ERROR, "%s: frame of %zu bytes passes the capture's end (%zu left)\n", who, frame,
                  remaining);
        return 0;
    }
    return frame;
}

} // namespace

// Returns 0 for empty input or when a frame can't be parsed. Two frames of 44 bytes, with pcap's
// 24-byte file header and 16-byte record headers, need 24 + 2 * 16 + 88 = 144 bytes.
size_t calculatePcapSize(const uint8_t *data, size_t length)
{
    if (data == nullptr || length == 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "calculatePcapSize invalid input: packetDataPtr(%lx), dataSize(%zu)\n",
                  reinterpret_cast<unsigned long>(data), length);
        return 0;
    }
    size_t remaining = length;
    size_t frames = 0;
    const uint8_t *p = data;
    // convertToPcapData walks the frames with the same condition; the two must stay alike, or the
    // image would no longer fit the size counted here. A tail of 34 bytes or less is not taken as
    // a frame.
    while (remaining > kMinFrame) {
        size_t tag = 0;
        const size_t frame = frameAt(p, remaining, &tag, "calculatePcapSize");
        if (frame == 0) {
            return 0;
        }
        p += frame;
        remaining -= frame;
        frames++;
    }
    if (frames == 0) {
        return PCAP_HEADER_SIZE + length;
    }
    // length - remaining is the sum of the frames taken, so a short tail after the last frame
    // doesn't count.
    return PCAP_HEADER_SIZE + PCAP_RECORD_HEADER_SIZE * frames + (length - remaining);
}

// On success the caller owns *image and releases it with bvFree. On failure *image stays NULL and
// *size 0.
int convertToPcapData(size_t length, const uint8_t *data, size_t *size, uint8_t **image)
{
    *size = 0;
    *image = nullptr;
    if (data == nullptr || length == 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "convertToPcapData invalid input: packetDataPtr(%lx), dataSize(%zu)\n",
                  reinterpret_cast<unsigned long>(data), length);
        return -1;
    }
    const size_t total = calculatePcapSize(data, length);
    // A good total is larger than length: at most 34 tail bytes are left out, while the file
    // header and one record header add 40. A smaller total is therefore the 0 of a failed count.
    if (total < length) {
        LDU_TRACE(ZO_PRINTER_ERROR, "convertToPcapData: dataSize > dest_len");
        return -1;
    }
    // Zeroed memory matters: the time zone and accuracy fields at bytes 8 to 15 of the file header
    // are not written below and must read as 0.
    auto *out = static_cast<uint8_t *>(bvCalloc(1, total));
    if (out == nullptr) {
        return -1;
    }
    // A pcap reader learns the byte order from this magic number. It is written big-endian here,
    // so the remaining file header and the record headers have to be big-endian too. The version
    // is 2.4, and link type 1 is Ethernet.
    put32(out, 0xA1B2C3D4);
    put16(out + 4, 2);
    put16(out + 6, 4);
    put32(out + 16, 0x0001000F);
    put32(out + 20, 1);
    // Taken once, so the frames of one image share the time of the conversion.
    struct timeval now {};
    gettimeofday(&now, nullptr);
    size_t at = PCAP_HEADER_SIZE;
    if (length > kMinFrame) {
        const uint8_t *p = data;
        size_t remaining = length;
        while (remaining > kMinFrame) {
            size_t tag = 0;
            const size_t frame = frameAt(p, remaining, &tag, "convertToPcapData");
            // The counting pass has already accepted these frames; the second test keeps the copy
            // inside the allocated image should the two walks ever differ.
            if (frame == 0 || at + PCAP_RECORD_HEADER_SIZE + frame > total) {
                bvFree(out);
                LDU_TRACE(ZO_PRINTER_ERROR, "convertToPcapData: returning ZO_FAILURE, pcapDataSize(%u) \n", 0u);
                return -1;
            }
            put32(out + at, static_cast<uint32_t>(now.tv_sec));
            put32(out + at + 4, static_cast<uint32_t>(now.tv_usec));
            // The captured length and the original length are the same, as frames are copied
            // whole.
            put32(out + at + 8, static_cast<uint32_t>(frame));
            put32(out + at + 12, static_cast<uint32_t>(frame));
            memcpy(out + at + PCAP_RECORD_HEADER_SIZE, p, frame);
            at += PCAP_RECORD_HEADER_SIZE + frame;
            p += frame;
            remaining -= frame;
        }
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "convertToPcapData: returning ZO_SUCCESS, pcapDataSize(%zu) \n", total);
    *size = total;
    *image = out;
    return 0;
}

namespace
{

// Cuts the bytes into pieces of PACKET_DATA_PIECE and appends one unnamed base64 leaf for each, in
// order. As the pieces are encoded separately, a reader has to decode leaf by leaf and join the
// bytes. Length 0 gives an empty set and doesn't touch data; on failure *set stays NULL.
int encodePieces(ZoSet **set, size_t length, const uint8_t *data, bool pcap)
{
    const char *prefix = pcap ? "buildEncodedPcapDataSet: " : "";
    *set = nullptr;
    ZoSet *out = zoSetConstruct(nullptr, 0);
    if (out == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "%szoSetConstruct failed", prefix);
        return -1;
    }
    for (size_t at = 0; at < length; at += PACKET_DATA_PIECE) {
        const size_t piece = PACKET_DATA_PIECE;
        const size_t n = length - at < piece ? length - at : piece;
        // Base64 needs 4 characters for 3 bytes, and the text needs its NUL, so 1020 characters
        // can take 762 bytes at most. A larger PACKET_DATA_PIECE needs a larger buffer.
        char text[1020];
        if (zoBase64Encode(data + at, n, -1, text, sizeof text, nullptr) != 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "%szoBase64Encode failed\n", prefix);
            zoSetDestruct(out);
            return -1;
        }
        ZoSet *leaf = zoSetConstruct(text, 0);
        if (leaf == nullptr || zoSetAppendSet(out, nullptr, leaf) != 0) {
            // A leaf that could not be appended still belongs to this function. After a successful
            // append it belongs to out and goes away with it.
            zoSetDestruct(leaf);
            LDU_TRACE(ZO_PRINTER_ERROR, "%szoSetInsert failed\n", prefix);
            zoSetDestruct(out);
            return -1;
        }
    }
    *set = out;
    return 0;
}

} // namespace

// An empty capture is no error: it gives an empty set and a warning. The unnamed last argument has
// no effect.
int buildEncodedDataSet(ZoSet **set, size_t length, const uint8_t *data, int)
{
    if (length == 0) {
        LDU_TRACE(ZO_PRINTER_WARN, "dataSize == 0\n");
        return encodePieces(set, 0, nullptr, false);
    }
    return encodePieces(set, length, data, false);
}

int buildEncodedPcapDataSet(ZoSet **set, size_t length, const uint8_t *data, int)
{
    *set = nullptr;
    if (length == 0) {
        LDU_TRACE(ZO_PRINTER_WARN, "buildEncodedPcapDataSet: dataSize == 0\n");
        return encodePieces(set, 0, nullptr, true);
    }
    size_t size = 0;
    uint8_t *image = nullptr;
    if (convertToPcapData(length, data, &size, &image) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "buildEncodedPcapDataSet: convertToPcapData failed\n");
        return -1;
    }
    const int r = encodePieces(set, size, image, true);
    // The leaves hold encoded text of their own, so the image can go whether or not the encoding
    // worked.
    bvFree(image);
    return r;
}

// The name is made from the local time down to the second, so a second call within the same second
// finds the file there and returns -1.
int writePcapDataToFile(size_t size, const uint8_t *data)
{
    if (data == nullptr || size == 0) {
        LDU_TRACE(ZO_PRINTER_ERROR,
                  "writePcapDataToFile: can not generate pcap file, invalid input: data(%lx), dataSize(%zu)\n",
                  reinterpret_cast<unsigned long>(data), size);
        return -1;
    }
    const time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char path[128];
    snprintf(path, sizeof path, "/tmp/pcapfile_%u_%u_%u_%u_%u_%u.pcap", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // A new file only: never through a link, never one somebody else made.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "writePcapDataToFile: Failed to create file %s\n", path);
        return -1;
    }
    size_t done = 0;
    // One write may take less than it was given, so the loop goes on from done. An interrupted
    // write is repeated, while a write of 0 bytes counts as a failure, since repeating it could
    // loop forever.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "writePcapDataToFile: Failed to write %zu bytes to %s file\n", size, path);
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    LDU_TRACE(ZO_PRINTER_NOTICE, "writePcapDataToFile: successfully wrote %zu bytes to %s file\n", size, path);
    return 0;
}

// Prints 16 bytes a line with a space before each group of four: the bytes 00 to 05 give "
// 00010203 0405". A full line takes 36 characters, well within the 128 of the buffer.
void hexdump(const uint8_t *data, size_t length)
{
    if (data == nullptr) {
        LDU_TRACE(ZO_PRINTER_DEBUG, "hexdump buf == NULL\n");
        return;
    }
    LDU_TRACE(ZO_PRINTER_DEBUG, "\n\n\n");
    char line[128];
    for (size_t at = 0; at < length; at += 16) {
        size_t used = 0;
        for (size_t i = at; i < length && i < at + 16; i++) {
            used += static_cast<size_t>(
                snprintf(line + used, sizeof line - used, "%s%02x", (i - at) % 4 == 0 ? " " : "", data[i]));
        }
        LDU_TRACE(ZO_PRINTER_DEBUG, "%s\n", line);
    }
}

namespace
{

// Ethernet/IPv4 frames of the given IPv4 lengths, back to back.
size_t sampleFrames(uint8_t *out, const size_t *ipLengths, int count)
{
    // The caller's buffer must hold 14 bytes more than the IP length for each frame. The result is
    // the number of bytes written.
    size_t at = 0;
    for (int f = 0; f < count; f++) {
        uint8_t *p = out + at;
        memset(p, 0, kEthHeader + ipLengths[f]);
        const uint8_t macs[12] = {0, 0x1b, 0x17, 0, 0, 1, 0, 0x1b, 0x17, 0, 0, 2};
        memcpy(p, macs, 12);
        put16(p + 12, 0x0800);
        // 0x45 is IPv4 with a 20-byte header. Bytes 22 and 23 are the time to live and the
        // protocol, 17 for UDP. The header checksum stays 0, which frameAt doesn't look at.
        p[14] = 0x45;
        put16(p + 16, static_cast<uint16_t>(ipLengths[f]));
        p[22] = 64;
        p[23] = 17;
        put32(p + 26, 0x0A000001);
        put32(p + 30, 0x0A000002);
        at += kEthHeader + ipLengths[f];
    }
    return at;
}

void runSample(const size_t *ipLengths, int count)
{
    uint8_t sample[128];
    const size_t n = sampleFrames(sample, ipLengths, count);
    ZoSet *set = nullptr;
    LDU_TRACE(ZO_PRINTER_DEBUG, "testPcap calling buildEncodedPcapDataSet\n");
    if (buildEncodedPcapDataSet(&set, n, sample, 0) == 0) {
        LDU_TRACE(ZO_PRINTER_DEBUG, "testPcap --- buildEncodedPcapDataSet returned ZO_SUCCESS\n");
    } else {
        LDU_TRACE(ZO_PRINTER_DEBUG, "testPcap --- buildEncodedPcapDataSet returned ZO_FAILURE\n");
    }
    // Runs after a failure as well: buildEncodedPcapDataSet then leaves set at NULL.
    zoSetDestruct(set);
}

} // namespace

void testPcap(void)
{
    const size_t one[] = {34};
    runSample(one, 1); // one frame of 48 bytes
}

void testPcap2(void)
{
    // An IP length of 30 gives a frame of 44 bytes, so the second one is still above the 34-byte
    // limit of the walk. With 20 it would be exactly 34 bytes and would be left out as a tail.
    const size_t two[] = {30, 30};
    runSample(two, 2); // two frames in 88 bytes
}

// ---- the device fetch ----

void packetFetchReset(PacketFetch *fetch)
{
    // Puts the fetch back to its start, where the next chunk has to be one with byte offset 0.
    bvFree(fetch->buffer);
    fetch->buffer = nullptr;
    fetch->received = 0;
    fetch->totalSize = 0;
}

// Adds one reply to the capture. The buffer starts with the 4-byte count of bytes received, in
// host order, and the capture follows at buffer + 4. After a failure no buffer is left.
// PACKET_FETCH_DONE with a NULL buffer means the device had no data for the capture.
PacketFetchStep packetFetchTake(PacketFetch *fetch, const uint8_t *m, size_t length)
{
    if (m == nullptr || length < kReplyData) {
        LDU_TRACE(ZO_PRINTER_ERROR, "reply of %zu bytes is too short\n", length);
        packetFetchReset(fetch);
        return PACKET_FETCH_FAIL;
    }
    const uint32_t messageId = be32(m + kReplyFields);
    const uint32_t msgLen = be32(m + kReplyFields + 4);
    const uint32_t correlId = be32(m + kReplyFields + 8);
    const uint32_t totalSize = be32(m + kReplyFields + 12);
    const uint32_t byteOffset = be32(m + kReplyFields + 16);
    LDU_TRACE(ZO_PRINTER_DEBUG,
              "KKKK messageId = %u,correlId=%u,                   msgLen = %u, byteOffset= %u, totalSize = %u\n",
              messageId, correlId, msgLen, byteOffset, totalSize);
    const uint8_t *data = m + kReplyData;
    // An empty chunk ends the fetch at once and drops whatever had been received. It is tested
    // before the size checks, so its other fields don't matter.
    if (msgLen == 0) {
        packetFetchReset(fetch);
        return PACKET_FETCH_DONE;
    }
    // length is at least kReplyData here, so the subtraction can't wrap.
    if (length - kReplyData < msgLen) {
        LDU_TRACE(ZO_PRINTER_ERROR, "reply of %zu bytes holds less than msgLen %u\n", length, msgLen);
        packetFetchReset(fetch);
        return PACKET_FETCH_FAIL;
    }
    // The limit bounds the allocation made from a number in the reply. Later chunks must repeat
    // the first one's total, because the buffer was sized by it.
    if (totalSize > PACKET_DATA_FETCH_MAX || (fetch->buffer != nullptr && totalSize != fetch->totalSize)) {
        LDU_TRACE(ZO_PRINTER_ERROR, "totalSize %u refused\n", totalSize);
        packetFetchReset(fetch);
        return PACKET_FETCH_FAIL;
    }
    if (msgLen > totalSize) {
        LDU_TRACE(ZO_PRINTER_ERROR, "msgLen %u is even larger than totalSize %u \n", msgLen, totalSize);
        packetFetchReset(fetch);
        return PACKET_FETCH_FAIL;
    }
    // Offset 0 starts a capture, so a second chunk with offset 0 is refused instead of leaking or
    // overwriting the buffer. For this first chunk, msgLen <= totalSize, checked above, is what
    // keeps the copy in bounds.
    if (byteOffset == 0) {
        if (fetch->buffer != nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "packetDataPtr should be NULL\n");
            packetFetchReset(fetch);
            return PACKET_FETCH_FAIL;
        }
        fetch->buffer = static_cast<uint8_t *>(bvMalloc(static_cast<size_t>(totalSize) + 4));
        if (fetch->buffer == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Validate failed for expression (%s), at file %s, line %u\n",
                      "*packetDataPtr != NULL", __FILE__, __LINE__);
            return PACKET_FETCH_FAIL;
        }
        fetch->totalSize = totalSize;
        fetch->received = 0;
    } else {
        // Added in 64 bits, since a 32-bit sum could wrap: offset 0xFFFFFFF0 plus 0x20 would come
        // out as 0x10 and pass.
        if (static_cast<uint64_t>(byteOffset) + msgLen > totalSize) {
            LDU_TRACE(ZO_PRINTER_ERROR, "byteOffset+msglen = %llu > totalSize = %u\n",
                      static_cast<unsigned long long>(byteOffset) + msgLen, totalSize);
            packetFetchReset(fetch);
            return PACKET_FETCH_FAIL;
        }
        if (fetch->buffer == nullptr) {
            LDU_TRACE(ZO_PRINTER_ERROR, "packetDataPtr should not be NULL\n");
            return PACKET_FETCH_FAIL;
        }
        // Chunks must follow one another without a gap or an overlap. This is what lets received,
        // a plain sum of lengths, stand for a complete capture.
        if (byteOffset != fetch->received) {
            LDU_TRACE(ZO_PRINTER_ERROR, "offset_prev %u is not equal to byteOffset %u \n", fetch->received,
                      byteOffset);
            packetFetchReset(fetch);
            return PACKET_FETCH_FAIL;
        }
    }
    if (msgLen < totalSize && byteOffset == 0) {
        LDU_TRACE(ZO_PRINTER_INFO, "ADAD multi chunks of message log\n");
    }
    // A total of 3000 sent in chunks of 1000 arrives at offsets 0, 1000 and 2000. received becomes
    // 1000 and 2000, which ask for more, then 3000, which ends the fetch.
    memcpy(fetch->buffer + 4 + byteOffset, data, msgLen);
    fetch->received += msgLen;
    memcpy(fetch->buffer, &fetch->received, 4);
    return fetch->received == totalSize ? PACKET_FETCH_DONE : PACKET_FETCH_MORE;
}

namespace
{

SyncCmd *deviceBrokerCmd; // the fetch in progress; packetDataMutex

// On true the caller must release out; on false there is nothing for it to release.
bool buildFetchMessage(uint32_t domainId, uint32_t deviceId, uint32_t w0, uint32_t w1, PlugBuff *out)
{
    static const char *kFailed = "sendBVPMsgToDeviceBroker failed!\n";
    bvBvpDictInit(); // once per process; the device daemon may not have run
    BvpOid oid{1, 0, 43};
    BvpApiType *api = get_bvp_api_type(&oid);
    if (api == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to allocate BVP Oid\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "%s", kFailed);
        return false;
    }
    // Seven big-endian words make up the byte array argument; the last two name the capture and
    // are sent just as the record stores them.
    uint8_t words[28];
    put32(words, 1);
    put32(words + 4, 0);
    put32(words + 8, 8);
    put32(words + 12, 0);
    put32(words + 16, 8);
    // The device's own id of the capture: the two stored words.
    put32(words + 20, w0);
    put32(words + 24, w1);
    BvpArgList *list = created_arg_list();
    // The device id goes before the domain id, the reverse of this function's parameters. The
    // arguments carry no names, so the order counts.
    const bool ok = list != nullptr && set_int_arg_to_list(list, static_cast<int32_t>(deviceId)) &&
                    set_int_arg_to_list(list, static_cast<int32_t>(domainId)) &&
                    set_byte_array_arg_to_list(list, words, sizeof words);
    if (!ok) {
        destroy_arg_list(list);
        destroy_bvp_api_type(api);
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to create arg list\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "%s", kFailed);
        return false;
    }
    // From this call on, list and api are no longer released here, not even when the request can't
    // be built.
    BvBvpRequest *req = bvpRequestBuild(BVP_PDU_GET, list, false, &oid, 0, api);
    if (req == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to construct BVP request\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "%s", kFailed);
        return false;
    }
    BvBvpMessage *message = convertRequest(req);
    bvBvpRequestDestruct(req);
    if (message == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to convert request to message\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "%s", kFailed);
        return false;
    }
    zeroPlugBuff(out);
    // The message's bytes must be in out before the message is destroyed below.
    const bool built = netPlugAllocBuff(out, 128, message->usedLength + 256) &&
                       netPlugAppendBuff(out, message->buffer, message->usedLength);
    bvBvpMessageDestruct(message);
    if (!built) {
        netPlugReleaseBuff(out);
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to allocate plug buff\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "%s", kFailed);
        return false;
    }
    LDU_TRACE(ZO_PRINTER_INFO, "sendBVPMsgToDeviceBroker:#### dump buffer before send out message#### \n");
    hexdump(out->dataStart, plugBuffDataLength(out));
    return true;
}

// The command is dropped at the end of every fetch: a reply still on its
// way can never land in a later fetch.
void dropDeviceBrokerCmd(uint8_t cause = 41)
{
    // The caller holds packetDataMutex. Clearing the pointer makes a second drop do nothing.
    if (deviceBrokerCmd != nullptr) {
        syncCmdAbort(deviceBrokerCmd, cause);
        deviceBrokerCmd = nullptr;
    }
}

} // namespace

// A running fetch keeps the mutex until its end, so this waits for it and then usually finds no
// command left to drop. Without a mutex it still drops the command.
void packetDataExit(void)
{
    ZoMutex *mutex = zoLogDbUtilsPacketDataMutex();
    if (mutex != nullptr) {
        zoMutexLock(mutex);
    }
    dropDeviceBrokerCmd();
    if (mutex != nullptr) {
        zoMutexUnlock(mutex);
    }
}

// Returns 0 with a buffer when the capture came: *length bytes start at *buffer + 4, and the
// caller releases *buffer with bvFree. Returns 0 with a NULL buffer when the device had none, and
// -1 when the fetch failed. Callers must tell the last two apart, because just the former means
// the capture is gone.
int fetchPacketDataFromDevice(uint32_t domainId, uint32_t deviceId, uint32_t w0, uint32_t w1, uint32_t *length,
                              uint8_t **buffer)
{
    *length = 0;
    *buffer = nullptr;
    ZoMutex *mutex = zoLogDbUtilsPacketDataMutex();
    if (mutex == nullptr || zoMutexLock(mutex) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "lock packetDataMutex failed!\n");
        return -1;
    }
    // Taken after the lock, so the time spent waiting for the mutex isn't counted as holding it.
    const auto lockedAt = std::chrono::steady_clock::now();
    LDU_TRACE(ZO_PRINTER_DEBUG, "sendBVPMsgToDeviceBroker: Entry for device(%u,%u)\n", domainId, deviceId);
    PlugBuff out;
    if (!buildFetchMessage(domainId, deviceId, w0, w1, &out)) {
        unlockTimed(mutex, lockedAt);
        return -1;
    }
    // Each fetch has a command of its own: the replies carry nothing of the
    // request (correlId is the device's), so a reply the device sends past
    // the capture's end could not be told from the next fetch's own.
    Csp *csp = logMgrCsp();
    deviceBrokerCmd = csp != nullptr ? syncCmdStart(csp, "loopback-dd", 0, "DeviceBroker", &out) : nullptr;
    const bool sent = deviceBrokerCmd != nullptr;
    // Released whether or not the command was started, so the failure path below has just the
    // mutex to give back.
    netPlugReleaseBuff(&out);
    if (!sent) {
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker: Failed to notify DEVICE_BROKER_SERVICE\n");
        LDU_TRACE(ZO_PRINTER_ERROR, "sendBVPMsgToDeviceBroker failed!\n");
        unlockTimed(mutex, lockedAt);
        return -1;
    }
    syncCmdSetTimeout(deviceBrokerCmd, packetDataFetchTimeoutMs);
    PacketFetch fetch{};
    int result = -1;
    for (;;) {
        PlugBuff in;
        zeroPlugBuff(&in);
        const uint32_t r = syncCmdRead(deviceBrokerCmd, &in);
        if (r == 0) {
            // The chunk is copied into fetch, so the reply buffer can be released before the next
            // read.
            const PacketFetchStep step = packetFetchTake(&fetch, in.dataStart, plugBuffDataLength(&in));
            netPlugReleaseBuff(&in);
            if (step == PACKET_FETCH_MORE) {
                continue;
            }
            if (step == PACKET_FETCH_DONE) {
                result = 0;
            }
            break;
        }
        netPlugReleaseBuff(&in);
        if (r == 1) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Timed out while trying to send response\n");
        } else if (r == 2) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Sync command disconnect: response incomplete\n");
        } else if (r == 5) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Sync command NoData: response incomplete\n");
        } else if (r == 3 || r == 4) {
            LDU_TRACE(ZO_PRINTER_ERROR, "Sync command syncCmdQueued: response incomplete\n");
        } else {
            continue;
        }
        break;
    }
    // Dropped while the mutex is still held, before another fetch can set deviceBrokerCmd.
    dropDeviceBrokerCmd(result == 0 ? SYNC_CAUSE_NORMAL : 41);
    if (result == 0) {
        *buffer = fetch.buffer;
        *length = fetch.buffer != nullptr ? fetch.totalSize : 0;
    } else {
        // A timeout or disconnect in the middle of a capture leaves a partial buffer, which is
        // released here.
        packetFetchReset(&fetch);
    }
    unlockTimed(mutex, lockedAt);
    return result;
}

// ---- the command ----

namespace
{

// What storePacketFields writes into a record. offset is written every time, len just when setLen
// is set, so a caller that sets one of them has to give a proper value for offset too.
struct PacketFields {
    uint32_t len;      // packetDataLen as stored
    uint64_t offset;   // packetOffSet
    bool setLen;
};

// The packet data of a reference holds the length at byte 0, the two counts at 4 and 6, the
// device's two words at 8 and 12, and the 64-bit offset at 16. memcpy is used because these bytes
// need not be aligned for their types.
int storePacketFields(BvLogDbDay *, BvLogDbLog *log, void *user)
{
    const auto *f = static_cast<const PacketFields *>(user);
    uint8_t *bytes = log->log.packetData->bytes;
    if (f->setLen) {
        memcpy(bytes, &f->len, 4);
    }
    memcpy(bytes + 16, &f->offset, 8);
    return 0;
}

// Reports the failure on r itself, so the caller just returns. what is the name used in the
// message, which can differ from the key.
bool parseField(LogMgrRequest *r, const char *key, const char *what, uint32_t *value)
{
    const char *text = zoSetGetName(r->request, key);
    if (text == nullptr) {
        logMgrFail(r, "could not get '%s' from request", key);
        return false;
    }
    if (!logMgrParseU32(text, value)) {
        logMgrFail(r, "could not convert '%s' to %s", text, what);
        return false;
    }
    return true;
}

// The response: the two counts, and data when an encoded set was made.
void respond(LogMgrRequest *r, uint16_t numPackets, uint16_t triggerPacket, ZoSet *data)
{
    // Takes over data in every case: it ends up inside the response or is destroyed. r->response
    // is replaced once the new set is complete, so an error on the way leaves the earlier one in
    // place.
    ZoSet *response = zoSetConstruct(nullptr, 0);
    char num[16];
    char trigger[16];
    snprintf(num, sizeof num, "%u", numPackets);
    snprintf(trigger, sizeof trigger, "%u", triggerPacket);
    if (response == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetConstruct failed");
        zoSetDestruct(data);
        return;
    }
    if (zoSetInsert(response, "numPackets", num) != 0 || zoSetInsert(response, "triggerPacket", trigger) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsert(%s, %s) failed\n", "numPackets", num);
        zoSetDestruct(response);
        zoSetDestruct(data);
        return;
    }
    if (data != nullptr && zoSetInsertSet(response, "data", data) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "zoSetInsertSet %s failed\n", "data");
        zoSetDestruct(response);
        zoSetDestruct(data);
        return;
    }
    zoSetDestruct(r->response);
    r->response = response;
}

void encodeAndRespond(LogMgrRequest *r, bool pcap, const uint8_t *capture, size_t length, uint16_t num,
                      uint16_t trigger)
{
    ZoSet *data = nullptr;
    if (pcap ? buildEncodedPcapDataSet(&data, length, capture, 1) != 0
             : buildEncodedDataSet(&data, length, capture, 1) != 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, pcap ? "buildEncodedPcapDataSet failed" : "buildEncodedDataSet failed");
        logMgrFail(r, "could not encode the packet data");
        return;
    }
    respond(r, num, trigger, data);
}

} // namespace

// Looks up the record, then follows what it says about the capture: bytes held inline, or a
// reference whose offset is 0 when the capture is gone, UINT64_MAX while it is still on the
// device, and otherwise its position in the day's file.
void logMgrGetPacketData(LogMgrRequest *r)
{
    if (r->request == nullptr) {
        logMgrFail(r, "request set is absent");
        return;
    }
    uint32_t day = 0;
    uint32_t record = 0;
    uint32_t domainId = 0;
    uint32_t deviceId = 0;
    // Evaluation stops at the first field that is missing or doesn't parse, so one failure is
    // reported.
    if (!parseField(r, "dayId", "dayId", &day) || !parseField(r, "recordNum", "recId", &record) ||
        !parseField(r, "domainId", "domainId", &domainId) || !parseField(r, "deviceId", "deviceId", &deviceId)) {
        return;
    }
    // The mere presence of "fromNbiMsg" asks for pcap, whatever its value. The request's device
    // ids must still parse then, but they are not compared with the record's, and a fetch uses the
    // record's own.
    const bool pcap = zoSetGet(r->request, "fromNbiMsg") != nullptr;
    ZoLogDb *db = zoLogDbUtilsDb();
    BvLogPacketData *packet = nullptr;
    uint16_t recordDevice = 0;
    uint32_t recordDomain = 0;
    // These references cover the use of packet, so its bytes must not be read after the release.
    // The inline path encodes first and then releases; the reference path copies its words out
    // beforehand, which also avoids holding them during a device fetch.
    BvLogDbSegRefs refs;
    bvLogDbSegRefsInit(&refs);
    if (db == nullptr ||
        bvLogDbGetPacketData(db, LOG_MANAGER_COMPANY, day, record, &packet, &recordDevice, &recordDomain, &refs) != 0) {
        bvLogDbSegRefsRelease(&refs);
        logMgrFail(r, "could not get the log %u/%u/%u", LOG_MANAGER_COMPANY, day, record);
        return;
    }
    if (packet == nullptr) {
        bvLogDbSegRefsRelease(&refs);
        logMgrFail(r, "no packet data of log %u/%u/%u", LOG_MANAGER_COMPANY, day, record);
        return;
    }
    // The device named must be the record's own: a capture of one device is
    // never fetched into, nor served from, another device's record.
    if (!pcap && (domainId != recordDomain || deviceId != recordDevice)) {
        bvLogDbSegRefsRelease(&refs);
        logMgrFail(r, "device %u/%u does not match the log %u/%u/%u", domainId, deviceId, LOG_MANAGER_COMPANY,
                   day, record);
        return;
    }
    const uint8_t *bytes = packet->bytes;
    uint32_t len = 0;
    uint16_t num = 0;
    uint16_t trigger = 0;
    memcpy(&len, bytes, 4);
    memcpy(&num, bytes + 4, 2);
    memcpy(&trigger, bytes + 6, 2);
    // Without the reference bit, len is the plain byte count and the capture follows the 8 bytes
    // of length and counts.
    if ((len & kReferenceBit) == 0) {
        encodeAndRespond(r, pcap, bytes + 8, len, num, trigger);
        bvLogDbSegRefsRelease(&refs);
        return;
    }
    const uint32_t captureLen = len & ~kReferenceBit;
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    uint64_t offset = 0;
    memcpy(&w0, bytes + 8, 4);
    memcpy(&w1, bytes + 12, 4);
    memcpy(&offset, bytes + 16, 8);
    bvLogDbSegRefsRelease(&refs);
    ZoLogDbCompany *company = zoLogDbGetCompany(db, LOG_MANAGER_COMPANY);
    // The failure comes with a response all the same, so the client still gets the two counts,
    // without data.
    if (offset == 0) {
        logMgrFail(r, "packet is no longer available");
        respond(r, num, trigger, nullptr);
        return;
    }
    if (offset == UINT64_MAX) {
        const uint32_t fetchDomain = pcap ? recordDomain : domainId;
        const uint32_t fetchDevice = pcap ? recordDevice : deviceId;
        uint32_t fetched = 0;
        uint8_t *buffer = nullptr;
        if (fetchPacketDataFromDevice(fetchDomain, fetchDevice, w0, w1, &fetched, &buffer) != 0) {
            logMgrFail(r, "packet query timeout");
            return;
        }
        // Starts with offset 0, the mark for a capture that is gone. If the device has none, this
        // is stored as it stands, and later requests are answered without asking the device again.
        PacketFields fields{len, 0, false};
        if (buffer == nullptr) {
            zoLogDbCompanyUpdateLogField(company, day, record, storePacketFields, &fields);
            logMgrFail(r, "packet is no longer available");
            respond(r, num, trigger, nullptr);
            return;
        }
        // If the record says 0x100005DC (1500) and the device sent 1400 bytes, the length becomes
        // 0x10000578. The reference bit has to stay set, or the next request would take the two
        // words and the offset for an inline capture.
        if (fetched != captureLen) {
            LDU_TRACE(ZO_PRINTER_NOTICE, "Changing Packet Data Size packetDataLen = %u , actual = %u\n", captureLen,
                      fetched);
            fields.len = (fetched & ~kReferenceBit) | kReferenceBit;
            fields.setLen = true;
        }
        // Stays at this value unless the whole capture reaches the file. After a failed open or a
        // short write the record still points to the device, and the next request fetches again.
        fields.offset = UINT64_MAX;
        const int fd = zoLogDbOpenPacketDataFile(day);
        if (fd < 0) {
            LDU_TRACE(ZO_PRINTER_ERROR, "fail to open packetData file!\n");
        } else {
            // The end of the file is where the capture will start: in a file of 5001 bytes it is
            // stored with offset 5001.
            const int64_t end = zoLogDbLSeekPacketDataFile(fd, 0, 0, SEEK_END);
            if (end > 0 && zoLogDbWritePacketDataFile(fd, buffer + 4, fetched) == static_cast<int64_t>(fetched)) {
                fields.offset = static_cast<uint64_t>(end);
            } else if (end == 0) {
                // Offset 0 means "no longer available": the file starts with
                // one byte of padding so no capture is ever stored there.
                const uint8_t pad = 0;
                if (zoLogDbWritePacketDataFile(fd, &pad, 1) == 1 &&
                    zoLogDbWritePacketDataFile(fd, buffer + 4, fetched) == static_cast<int64_t>(fetched)) {
                    fields.offset = 1;
                }
            }
            zoLogDbClosePacketDataFile(fd);
        }
        // The record is updated after the file was written, so a stored offset doesn't point to
        // bytes that are still missing. If neither value changed, the record is left alone.
        if (fields.setLen || fields.offset != UINT64_MAX) {
            zoLogDbCompanyUpdateLogField(company, day, record, storePacketFields, &fields);
        }
        // The client gets the capture even when it could not be kept in the file. The 4 bytes
        // skipped are the count that packetFetchTake puts in front.
        encodeAndRespond(r, pcap, buffer + 4, fetched, num, trigger);
        bvFree(buffer);
        return;
    }
    const int fd = zoLogDbOpenPacketDataFile(day);
    if (fd < 0) {
        LDU_TRACE(ZO_PRINTER_ERROR, "fail to open packetData file!\n");
        logMgrFail(r, "packetData file is missing");
        respond(r, num, trigger, nullptr);
        return;
    }
    // Asks for at least one byte, since an allocation of 0 may return NULL and would look like a
    // lack of memory.
    auto *capture = static_cast<uint8_t *>(bvMalloc(captureLen > 0 ? captureLen : 1));
    if (capture == nullptr) {
        LDU_TRACE(ZO_PRINTER_ERROR, "malloc packetData failed!\n");
        zoLogDbClosePacketDataFile(fd);
        logMgrFail(r, "could not read the packet data");
        return;
    }
    // The 64-bit offset is passed as its low and high halves. The seek must land exactly there and
    // the read must give the full stored length, which is why a changed length is stored together
    // with the offset after a fetch.
    const bool read = zoLogDbLSeekPacketDataFile(fd, static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32),
                                                 SEEK_SET) == static_cast<int64_t>(offset) &&
                      zoLogDbReadPacketDataFile(fd, capture, captureLen) == static_cast<int64_t>(captureLen);
    zoLogDbClosePacketDataFile(fd);
    if (!read) {
        LDU_TRACE(ZO_PRINTER_ERROR, "get packetData from file failed!\n");
        bvFree(capture);
        logMgrFail(r, "could not read the packet data");
        return;
    }
    encodeAndRespond(r, pcap, capture, captureLen, num, trigger);
    bvFree(capture);
}
