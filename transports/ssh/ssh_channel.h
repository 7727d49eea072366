// SSH channels of the client: session channels carrying the "netconf"
// subsystem, window flow control, zero-copy data in both directions, the
// connection driver that turns incoming messages into the owner's events,
// and the command entry point (open, close, keep-alive).
#pragma once

#include <cstddef>
#include <cstdint>

#include "transports/ssh/ssh_session.h"

struct SshApiChannelState {
    char *typeName;
    uint32_t typeLength;
    uint32_t localId;
    uint32_t sendWindow;
    uint32_t sendMaxPacket;
    uint32_t remoteId;
    uint32_t initialWindow;
    uint32_t recvWindow;
    uint32_t recvMaxPacket;
    int closedByDevice;
    int eof;
    int ignoreExtended;
    uint32_t credit;
    SshApiTransport *transport;
    int closeSent;
};

enum : uint32_t {
    SSHAPI_CHANNEL_OPENING = 1,
    SSHAPI_CHANNEL_SUBSYSTEM_REQUESTED = 2,
    SSHAPI_CHANNEL_OPEN = 3,
    // Our CLOSE went out; the record waits for the device's CLOSE so a late
    // message cannot land on a new channel of the same number.
    SSHAPI_CHANNEL_CLOSE_SENT = 4,
    // The device's CLOSE came while received data still waited: the record
    // keeps that data for its owner until sshApiReleaseChannel.
    SSHAPI_CHANNEL_CLOSED_BY_DEVICE = 5,
};

enum : uint32_t {
    SSHAPI_CHANNEL_KIND_SESSION = 1,
    SSHAPI_CHANNEL_KIND_NETCONF = 2,
};

// Events of the connection driver.
enum : int {
    SSHAPI_EVENT_DATA = 1,
    SSHAPI_EVENT_OPEN_RESULT = 3,
    SSHAPI_EVENT_CLOSED = 4,
    SSHAPI_EVENT_KEEPALIVE = 6,
};

enum : int {
    SSHAPI_CMD_OPEN = 3,
    SSHAPI_CMD_CLOSE = 4,
    SSHAPI_CMD_KEEPALIVE = 6,
};

constexpr uint32_t SSHAPI_WINDOW_DEFAULT = 65536;
constexpr uint32_t SSHAPI_PACKET_DEFAULT = SSHAPI_MAX_OFFERED_PACKET;
constexpr uint32_t SSHAPI_WINDOW_CREDIT_BATCH = 1024;
// (An outgoing buffer needs SSHAPI_CHANNEL_DATA_HEADER free bytes in front
// of its data.)
// Room kept behind received channel data for what layers above add there
// (a trailer); the rest of a received packet's buffer is given back.
constexpr int SSHAPI_CHANNEL_TAILROOM = 128;

struct SshApiChannel {
    SshApiChannelState *state;
    uint32_t channelState;
    uint32_t kind;
    char *subsystem;
    SshApiPacketList incoming;
    SshApiPacketList outgoing;
    uint32_t totalSent;
    uint32_t queuedBytes;
    SshApiSession *session;
    SshApiChannelLink link;
    // Buffers and envelopes of the received packets still queued.
    size_t heldBytes;
};

SshApiChannel *sshapi_channel_open(SshApiSession *session, const char *type, uint32_t typeLength,
                                   uint32_t window, uint32_t maxPacket, const uint8_t *extra,
                                   size_t extraLength, uint32_t channelNumber);
int sshapi_channel_request(SshApiChannel *channel, const char *type, uint32_t typeLength,
                           const char *data, uint32_t dataLength);
int sshApiSubsystemRequest(SshApiChannel *channel);
int sshapi_channel_close(SshApiChannel *channel);
int sshapi_channel_remove(SshApiSession *session, SshApiChannel *channel);
int sshapi_channel_free(SshApiChannel *channel);
void sshapi_channel_free_list(SshApiSession *session);
// Channels whose close we sent still answer here, so a late message is
// matched to them and not to a newer channel.
SshApiChannel *sshapi_channel_locate(SshApiSession *session, uint32_t channelNumber);
SshApiChannel *sshapi_channel_direct_tcpip_ex(SshApiSession *session, const char *host, int port,
                                              const char *sourceHost, int sourcePort);
int sshapi_channel_read(SshApiChannel *channel, int ignored, uint8_t *buffer, size_t capacity);
SshApiPacket *sshapi_channel_read_packet(SshApiChannel *channel);
// What a channel keeps of received data at most, in buffers and envelopes:
// its initial window and one packet of the largest size it offered (with
// the room in front of and behind its data).
size_t sshapiChannelHeldLimit(const SshApiChannel *channel);
int sshapi_channel_add_incoming_packet(SshApiSession *session, SshApiPacket *packet);
int sshapi_channel_data_write(SshApiChannel *channel);
int sshapi_channel_send_window_adjust(SshApiChannel *channel, uint32_t bytes);
SshApiChannel *sshapi_recv_channel_winadjust(SshApiSession *session, const uint8_t *payload,
                                             size_t length);

int sshapi_recv_channel_open(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_channel_request(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_channel_eof(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_channel_close(SshApiSession *session, const uint8_t *payload, size_t length);

// 0, or -1 on failure; a close (command 4) that could not be written
// returns -2, its channel's queued data dropped all the same.
int sshApiSendCmd(SshApiSession *session, uint32_t channelNumber, int command, const char *text,
                  size_t textLength);
int sshApiConnectionRev(SshApiSession *session, uint32_t *channelNumber, int *event, int *status);
int sshApiGetDataFromChannel(SshApiSession *session, uint32_t channelNumber, uint8_t **buffer,
                             int32_t *start, int32_t *end, int32_t *bufferSize);
int sshApiSendDataBackToChannel(SshApiSession *session, uint32_t channelNumber, uint8_t *buffer,
                                int32_t start, int32_t end, int32_t bufferSize);
int sshApiAdjustChannelWindow(SshApiSession *session, uint32_t channelNumber, uint32_t bytes);
int sshApiSendData(SshApiSession *session, uint32_t channelNumber, uint8_t *buffer,
                   int32_t dataOffset, int32_t dataLength, int32_t bufferSize);
int sshApiSendChannelData(SshApiSession *session);
// Bytes of caller buffers the channel still holds (their owner must keep
// them until this is 0), or -1 for an unknown channel.
int sshApiChannelQueuedBytes(SshApiSession *session, uint32_t channelNumber);
// Received data packets the channel holds for its owner, or -1 for an
// unknown channel.
int sshApiChannelDataWaiting(SshApiSession *session, uint32_t channelNumber);
// Frees a channel the device closed while its data waited (with what is
// left of that data), answering the device's close with ours; -1 when no
// such channel has that number, -2 when our close could not be written
// (the channel is freed all the same).
int sshApiReleaseChannel(SshApiSession *session, uint32_t channelNumber);
