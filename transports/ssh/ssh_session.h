// The SSH client session, its transport record and the packet layer:
// incremental non-blocking reading of one binary packet before and after new
// keys, packet writing through a per-session output queue, raw reads before
// the protocol starts, and the receive pump that every higher step calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>
#include <zlib.h>

#include "transports/ssh/ssh_methods.h"

// SSH message numbers used by the client.
enum SshApiMsg : uint8_t {
    SSH_MSG_DISCONNECT = 1,
    SSH_MSG_IGNORE = 2,
    SSH_MSG_UNIMPLEMENTED = 3,
    SSH_MSG_DEBUG = 4,
    SSH_MSG_SERVICE_REQUEST = 5,
    SSH_MSG_SERVICE_ACCEPT = 6,
    SSH_MSG_KEXINIT = 20,
    SSH_MSG_NEWKEYS = 21,
    SSH_MSG_KEXDH_INIT = 30,
    SSH_MSG_KEXDH_REPLY = 31,
    SSH_MSG_KEX_DH_GEX_GROUP = 31,
    SSH_MSG_KEX_DH_GEX_INIT = 32,
    SSH_MSG_KEX_DH_GEX_REPLY = 33,
    SSH_MSG_KEX_DH_GEX_REQUEST = 34,
    SSH_MSG_USERAUTH_REQUEST = 50,
    SSH_MSG_USERAUTH_FAILURE = 51,
    SSH_MSG_USERAUTH_SUCCESS = 52,
    SSH_MSG_USERAUTH_BANNER = 53,
    SSH_MSG_USERAUTH_PASSWD_CHANGEREQ = 60,
    SSH_MSG_GLOBAL_REQUEST = 80,
    SSH_MSG_REQUEST_SUCCESS = 81,
    SSH_MSG_REQUEST_FAILURE = 82,
    SSH_MSG_CHANNEL_OPEN = 90,
    SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
    SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
    SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
    SSH_MSG_CHANNEL_DATA = 94,
    SSH_MSG_CHANNEL_EXTENDED_DATA = 95,
    SSH_MSG_CHANNEL_EOF = 96,
    SSH_MSG_CHANNEL_CLOSE = 97,
    SSH_MSG_CHANNEL_REQUEST = 98,
    SSH_MSG_CHANNEL_SUCCESS = 99,
    SSH_MSG_CHANNEL_FAILURE = 100,
};

// Headroom in front of every received payload, for the layers above.
constexpr int SSHAPI_HEADROOM = 128;
// The largest payload of a message other than channel data, and the most
// channel data we send in one message.
constexpr uint32_t SSHAPI_MAX_PAYLOAD = 65536;
// The largest maximum packet our channels offer: a device may send that
// many data bytes in one data message, after the message's header.
constexpr uint32_t SSHAPI_MAX_OFFERED_PACKET = 65536;
// Header of SSH_MSG_CHANNEL_DATA up to its data (type, recipient, length).
constexpr int SSHAPI_CHANNEL_DATA_HEADER = 9;
// Header of SSH_MSG_CHANNEL_EXTENDED_DATA up to its data (one more word,
// the data type code).
constexpr int SSHAPI_CHANNEL_EXT_DATA_HEADER = 13;
constexpr uint32_t SSHAPI_ENVELOPE_POOL = 16;
// Bytes a session may hold unsent before sends fail: a peer that reads
// nothing must not make the process grow without bound.
constexpr size_t SSHAPI_OUTPUT_LIMIT = 4u * 1024 * 1024;
// Channel data stays in its owner's buffer while this much already waits
// for the kernel; it moves on once the queue drains.
constexpr size_t SSHAPI_OUTPUT_HIGH_WATER = 256u * 1024;

// Receive states of an envelope, and the states of outgoing channel data.
enum : uint8_t {
    SSHAPI_PKT_FRESH = 0,
    SSHAPI_PKT_BODY = 1,
    SSHAPI_PKT_COMPLETE = 2,
    SSHAPI_PKT_HEAD = 4,
    SSHAPI_PKT_QUEUED = 1,
    SSHAPI_PKT_PARTLY_SENT = 5,
    SSHAPI_PKT_DONE = 0,
};

struct SshApiPacket {
    uint8_t type;
    uint8_t state;
    uint8_t *buffer;
    uint8_t *data; // buffer + SSHAPI_HEADROOM
    int32_t bufferSize;
    int32_t payloadLength;
    int32_t paddingLength;
    uint32_t extDataType;
    int32_t dataLength;
    int32_t readOffset;
    int32_t received;
    SshApiPacket *next;
    // The first block (or the 5-byte header) while it is still partial.
    uint8_t head[32];
    int32_t headLength;
};

struct SshApiPacketList {
    uint32_t count;
    SshApiPacket *head;
    SshApiPacket *tail;
};

// Per-direction transport state (local = client to device).
struct SshApiDirection {
    char *banner;
    uint8_t *kexinit;
    size_t kexinitLength;
    const SshApiCipherMethod *cipher;
    EVP_CIPHER_CTX *cipherCtx;
    const SshApiMacMethod *mac;
    uint32_t seqno;
    SshApiMacState *macState;
    const SshApiCompMethod *comp;
    z_stream *compState;
};

enum : uint32_t {
    SSHAPI_STATE_EXCHANGING_KEYS = 1u << 0,
    SSHAPI_STATE_NEWKEYS = 1u << 1,
};

enum : int {
    SSHAPI_ERROR_ALLOC = -6,
    SSHAPI_ERROR_SOCKET_SEND = -7,
    SSHAPI_ERROR_FILE = -16,
    SSHAPI_ERROR_METHOD_NONE = -17,
};

// Methods agreed by the last KEXINIT; they take over at NEWKEYS.
struct SshApiPendingMethods {
    const SshApiCipherMethod *cipher;
    const SshApiMacMethod *mac;
    const SshApiCompMethod *comp;
};

struct SshApiTransport {
    uint32_t state;
    uint32_t flags;
    const SshApiHostKeyMethod *hostkey;
    EVP_PKEY *hostkeyKey;
    uint8_t hostkeySha1[20];
    uint8_t sessionId[20];
    uint32_t sessionIdLength;
    int socket;
    int socketState; // -1 once the connection is known to be dead
    const char *errorText;
    int errorCode;
    SshApiDirection local;
    SshApiDirection remote;
    SshApiPendingMethods pendingLocal;
    SshApiPendingMethods pendingRemote;
    // Bytes written but not yet taken by the kernel, flushed on write-ready.
    uint8_t *output;
    size_t outputStart;
    size_t outputEnd;
    size_t outputCap;
};

struct SshApiChannel;
struct SshApiChannelLink {
    SshApiChannelLink *next;
    SshApiChannelLink *prev;
};

struct SshApiKexMethod;
struct SshApiKexState;

typedef void (*SshApiDisconnectCb)(void *owner, uint32_t reason);
typedef void (*SshApiFlowCb)(void *owner, uint32_t channel, int on);
typedef void (*SshApiLogCb)(void *owner, const char *text, int level);
// Told with 1 when sent bytes wait for write-ready, 0 once they are out.
typedef void (*SshApiOutputCb)(void *owner, int pending);

struct SshApiSession {
    const SshApiKexMethod *kexMethod;
    SshApiKexState *kexState;
    void *owner;
    SshApiDisconnectCb disconnectCb;
    SshApiFlowCb flowCb;
    SshApiLogCb logCb;
    SshApiTransport *transport;
    SshApiPacket *recvPacket;
    SshApiPacketList pool;
    uint8_t *password;
    size_t passwordLength;
    uint8_t *newPassword;
    size_t newPasswordLength;
    char banner[64];
    int32_t bannerIndex;
    uint32_t keepAlivesSent;
    uint32_t channelCount;
    SshApiChannelLink channels; // sentinel of the circular list
    const SshApiHostKeyMethod *hostkeyMethods[2];
    int32_t errorIndex;
    // The host key blob the device check accepted; K_S must equal it.
    uint8_t *acceptedKey;
    size_t acceptedKeyLength;
    SshApiOutputCb outputCb;
    int outputPending;
    int inChannelWrite; // set while channel data is being written
};

extern const char *const sshapiErrorTexts[13];

SshApiSession *sshapi_session_create();
int sshapi_session_cleanup(SshApiSession *session);

SshApiPacket *sshapi_packet_get_envelope(SshApiSession *session);
void sshapi_packet_recycle_envelope(SshApiSession *session, SshApiPacket *packet);
int sshapi_packet_free_packet(SshApiSession *session, SshApiPacket *packet, int destroy);
int sshapi_packet_add_packet(SshApiPacketList *list, SshApiPacket *packet);
int sshapi_packet_add_packet_head(SshApiPacketList *list, SshApiPacket *packet);
SshApiPacket *sshapi_packet_get_next_packet(SshApiPacketList *list);
int sshapi_packet_free_list(SshApiPacketList *list);
void sshapi_packet_status_check();

// 0 with progress kept in the envelope (complete when its state is 2), -1
// on a read error, end of stream or MAC mismatch, or a positive index into
// sshapiErrorTexts (2 oversized or misaligned packet, 5 no memory).
int sshapi_packet_recv(SshApiSession *session, SshApiPacket *packet);
// Sends one packet; negative on failure. A send the kernel cannot take at
// once is queued and flushed by sshApiFlushOutput.
int sshapi_packet_write(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_packet_recv_data(SshApiSession *session, uint8_t *buffer, size_t capacity);
// Raw bytes through the output queue (identification line).
int sshapi_send_raw(SshApiSession *session, const uint8_t *bytes, size_t length);

// Writes queued output: 1 when nothing is left, 0 when bytes still wait for
// write-ready, -1 when the connection failed. When a queue that had to wait
// drains, channel data held back for it goes out and each such channel's
// owner gets the flow callback (on when all of it went).
int sshApiFlushOutput(SshApiSession *session);
int sshApiOutputPending(const SshApiSession *session);
// Bytes written but not yet taken by the kernel.
size_t sshapiOutputBytes(const SshApiSession *session);
int sshApiRegisterOutputCB(SshApiSession *session, SshApiOutputCb callback);

int sshApiDataProcess(SshApiSession *session);

// Takes the completed message out of the session; the caller frees it with
// sshapi_packet_free_packet.
SshApiPacket *sshapiTakePacket(SshApiSession *session);

// Diagnostics through the owner's log callback (levels 1 to 4).
void sshapiLog(SshApiSession *session, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void sshapiSetError(SshApiSession *session, int code, const char *text);
