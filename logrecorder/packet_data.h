// Packet data of log records: the capture a record carries or refers to,
// fetched from the device when only the device holds it, rendered as a
// pcap image and encoded in base64 pieces for the log manager's clients.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZoSet;

enum : uint32_t {
    PACKET_DATA_PIECE = 759,         // capture bytes per encoded leaf
    PACKET_DATA_FETCH_MAX = 0x0FFFFFFF, // the largest capture a record can state
    PCAP_HEADER_SIZE = 24,
    PCAP_RECORD_HEADER_SIZE = 16,
};

// Size of the pcap image of a capture, or 0 when it cannot be rendered.
size_t calculatePcapSize(const uint8_t *data, size_t length);
// 0 with a new image (bvFree) and its size, or -1 with no image.
int convertToPcapData(size_t length, const uint8_t *data, size_t *size, uint8_t **image);
// 0 with the encoded set (unnamed leaves of base64 text), or -1 with none.
int buildEncodedDataSet(ZoSet **set, size_t length, const uint8_t *data, int flag);
int buildEncodedPcapDataSet(ZoSet **set, size_t length, const uint8_t *data, int flag);
// Writes a pcap image to a new file /tmp/pcapfile_<local time>.pcap. 0 or -1.
int writePcapDataToFile(size_t size, const uint8_t *data);
void hexdump(const uint8_t *data, size_t length);
void testPcap(void);
void testPcap2(void);

// Reassembly of a capture from the device's replies.
struct PacketFetch {
    uint8_t *buffer;   // totalSize + 4 bytes, the capture at 4; NULL before the first piece
    uint32_t received; // bytes of the capture received so far
    uint32_t totalSize;
};
enum PacketFetchStep { PACKET_FETCH_MORE = 0, PACKET_FETCH_DONE = 1, PACKET_FETCH_FAIL = -1 };
// Takes one reply message. DONE leaves the capture in buffer (NULL when the
// device has none); FAIL frees it.
PacketFetchStep packetFetchTake(PacketFetch *fetch, const uint8_t *message, size_t length);
void packetFetchReset(PacketFetch *fetch);

// 0 with the capture in *buffer (at offset 4; bvFree) and its length, or 0
// with no buffer when the device has none; -1 on failure.
int fetchPacketDataFromDevice(uint32_t domainId, uint32_t deviceId, uint32_t idWord0, uint32_t idWord1,
                              uint32_t *length, uint8_t **buffer);
// Drops a command to the device broker still open (service exit).
void packetDataExit(void);
// The longest time a fetch held packetDataMutex so far, in microseconds.
uint64_t packetDataLongestHoldUs(void);
// The wait for each reply of the device broker, in milliseconds.
extern uint32_t packetDataFetchTimeoutMs;
