/*
 * Frames, encrypts and checks SSH packets over a non-blocking socket and sorts the messages that
 * arrive. sshApiDataProcess drives input: it keeps one partly read envelope in
 * session->recvPacket, resumes it on later calls, deals with some messages itself and returns the
 * type of others, which the caller collects with sshapiTakePacket. Output is built in one queue in
 * the transport and flushed at once; what the socket refuses waits for the next sshApiFlushOutput.
 * One NEWKEYS bit in the transport state switches both directions from clear to encrypted packets.
 */
#include "transports/ssh/ssh_session.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "transports/ssh/ssh_channel.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_wire.h"

// Looked up by session->errorIndex, so the order of the entries matters and an index must stay
// within 0 to 12.
const char *const sshapiErrorTexts[13] = {
    "none",
    "common error",
    "invalid ssh packetsize",
    "socket recv returns zero in non-block mode",
    "socket rece returns errcode %d",
    "sshapi malloc failed",
    "ssh got disconnected by user",
    "userauth failure",
    "sshapi got unexpected sshmsg %d",
    "sshapi_packet_recv has a wrong status packet",
    "sshapi_packet_recv failed in MAC calculation",
    "sshapi couldn't locate channel object for channel msg",
    "sshapi failed at packet write",
};

namespace {

// The largest payload any message may have: an extended-data message of the
// largest packet our channels offer.
constexpr uint32_t mostPayload = SSHAPI_MAX_OFFERED_PACKET + SSHAPI_CHANNEL_EXT_DATA_HEADER;
// Until the type of a message shows, mostPayload is the only bound on its length. Were it below
// SSHAPI_MAX_PAYLOAD, a legal message of another type would be refused before payloadLimit could
// judge it.
static_assert(mostPayload >= SSHAPI_MAX_PAYLOAD);

// The largest payload a message of this type may have, once its type shows:
// a data message may carry the largest packet our channels offer after its
// header, anything else SSHAPI_MAX_PAYLOAD.
uint32_t payloadLimit(uint8_t type)
{
    switch (type) {
    case SSH_MSG_CHANNEL_DATA:
        return SSHAPI_MAX_OFFERED_PACKET + SSHAPI_CHANNEL_DATA_HEADER;
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
        return mostPayload;
    default:
        return SSHAPI_MAX_PAYLOAD;
    }
}

// The device asked for an answer to a request this client does not take.
// RFC 4254 wants one, and a device checking the link counts any answer (a
// refusal too) as the client being alive: one left out ends the link. None
// goes out while a key exchange runs, when only its own messages may.
int refuseRequest(SshApiSession *session, const uint8_t *answer, size_t length)
{
    // Reported as success, so the caller carries on with the session although nothing was sent.
    if ((session->transport->state & SSHAPI_STATE_EXCHANGING_KEYS) != 0) {
        return 0;
    }
    if (sshapi_packet_write(session, answer, length) < 0) {
        sshapiLog(session, 1, "Unable to answer request %d of device", answer[0]);
        return -1;
    }
    return 0;
}

// Releases what one direction owns and resets it to empty, so no dangling pointer stays behind.
// The flag tells sshapiCompFree which side the compression state belongs to, and only the remote
// side has its banner freed here.
void freeDirection(SshApiDirection *dir, bool local)
{
    bvFree(dir->kexinit);
    EVP_CIPHER_CTX_free(dir->cipherCtx);
    sshapiMacFree(dir->macState);
    sshapiCompFree(dir->compState, local);
    if (!local) {
        bvFree(dir->banner);
    }
    *dir = SshApiDirection{};
}

// -1 on end of stream or error (logged), 0 when it would block, else the
// bytes read.
ssize_t recvSome(SshApiSession *session, void *buffer, size_t length)
{
    // The length must be above zero: recv returns 0 for an empty request as well, and that would
    // be taken for the peer closing the connection. The readers therefore call this only while
    // bytes are still wanted.
    const ssize_t n = recv(session->transport->socket, buffer, length, MSG_DONTWAIT);
    if (n > 0) {
        return n;
    }
    if (n == 0) {
        sshapiLog(session, 1, "Recv return 0, peer-disconnect");
        return -1;
    }
    // An interrupted call counts as having read nothing. The packet keeps its state and the next
    // call asks for the same bytes again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    sshapiLog(session, 1, "Recv() returns errno %d", errno);
    return -1;
}

bool newKeys(const SshApiTransport *t)
{
    return (t->state & SSHAPI_STATE_NEWKEYS) != 0;
}

// Before the new keys are in use a payload is taken as plain, whatever comp holds.
bool inflating(const SshApiTransport *t)
{
    return newKeys(t) && t->remote.comp != nullptr && t->remote.comp->compresses;
}

// The payload a packet may announce before its type is known: the largest
// of any message, or, compressed, the most deflate may make of that (a
// literal costs at most 9 bits; block headers and the flush a few bytes).
uint32_t wireLimit(const SshApiTransport *t)
{
    // With a mostPayload of 32768, for example, a compressed packet might announce up to 32768 +
    // 4096 + 64 = 36928 bytes. The stricter limit for its type is applied in complete(), after
    // inflation.
    return inflating(t) ? mostPayload + mostPayload / 8 + 64 : mostPayload;
}

// Packet lengths the reader accepts: a payload within the limit (compared
// unsigned, so a padding length beyond the packet is refused too), at
// least one payload byte, and a whole number of blocks.
bool lengthsValid(uint32_t packetLength, uint8_t paddingLength, uint32_t blockSize,
                  uint32_t limit)
{
    // A packet length of 12 with 10 bytes of padding leaves a payload of 1, and 12 + 4 = 16 is a
    // whole number of 8-byte blocks. With 20 bytes of padding the subtraction wraps to 4294967287,
    // far above any limit. A packet length close to the 32-bit maximum fails the same way, before
    // its wrapped sum could matter.
    const uint32_t payload = packetLength - paddingLength - 1u;
    return packetLength >= 1 && payload >= 1 && payload <= limit &&
           (packetLength + 4u) % blockSize == 0;
}

// Once framing is lost the next packet can't be found in the stream, so the socket is marked dead.
// Later reads and writes then fail at their first check. The result 2 sets this apart from the -1
// of a read error, but sshApiDataProcess turns both into -1.
int refuse(SshApiSession *session, uint32_t packetLength, uint8_t paddingLength)
{
    sshapiLog(session, 1, "invalid packet length %u padding %u", packetLength, paddingLength);
    session->transport->socketState = -1;
    return 2;
}

// A zlib payload replaces the envelope's buffer by its inflated form.
int inflatePayload(SshApiSession *session, SshApiPacket *packet)
{
    SshApiDirection &remote = session->transport->remote;
    uint8_t *plain = nullptr;
    size_t plainLength = 0;
    // One byte beyond the largest payload shows a payload that is too large.
    if (!sshapiCompRun(remote.compState, false, packet->data,
                       static_cast<size_t>(packet->payloadLength), mostPayload + 1u, &plain,
                       &plainLength) ||
        plainLength == 0) {
        bvFree(plain);
        sshapiLog(session, 1, "packet_recv failed to decompress");
        return -1;
    }
    // The inflated bytes move to a buffer with the same headroom as a directly read packet, so
    // data keeps its fixed distance from buffer. The old buffer is released only once the new one
    // exists; on failure the packet still owns it.
    auto *buffer = static_cast<uint8_t *>(bvMalloc(plainLength + SSHAPI_HEADROOM));
    if (buffer == nullptr) {
        bvFree(plain);
        return 5;
    }
    memcpy(buffer + SSHAPI_HEADROOM, plain, plainLength);
    bvFree(plain);
    bvFree(packet->buffer);
    packet->buffer = buffer;
    packet->data = buffer + SSHAPI_HEADROOM;
    packet->bufferSize = static_cast<int32_t>(plainLength + SSHAPI_HEADROOM);
    packet->payloadLength = static_cast<int32_t>(plainLength);
    return 0;
}

// Last step of both readers: inflate if needed, check the length against the limit for the message
// type, then publish the type. The first payload byte is the type, and it can be read here because
// lengthsValid and inflatePayload both refuse empty payloads. The sequence number moves last,
// after recvCipher has used it for the MAC of this packet.
int complete(SshApiSession *session, SshApiPacket *packet)
{
    SshApiTransport *t = session->transport;
    if (inflating(t)) {
        const int rc = inflatePayload(session, packet);
        if (rc != 0) {
            return rc;
        }
    }
    const auto length = static_cast<uint32_t>(packet->payloadLength);
    if (length > payloadLimit(packet->data[0])) {
        sshapiLog(session, 1, "invalid payload length %u for message %u", length,
                  packet->data[0]);
        t->socketState = -1;
        return 2;
    }
    packet->type = packet->data[0];
    packet->state = SSHAPI_PKT_COMPLETE;
    t->remote.seqno++;
    return 0;
}

// Reads a packet sent before encryption, in as many calls as it takes. The first 5 bytes hold the
// packet length and the padding length; once they are in, a buffer is sized and the state moves to
// BODY. A result of 0 may mean an unfinished packet, so callers check packet->state.
int recvPlain(SshApiSession *session, SshApiPacket *packet)
{
    if (packet->state == SSHAPI_PKT_FRESH || packet->state == SSHAPI_PKT_HEAD) {
        const ssize_t n = recvSome(session, packet->head + packet->headLength,
                                   static_cast<size_t>(5 - packet->headLength));
        if (n < 0) {
            return -1;
        }
        packet->headLength += static_cast<int32_t>(n);
        if (packet->headLength < 5) {
            packet->state = SSHAPI_PKT_HEAD;
            return 0;
        }
        const uint32_t packetLength = sshLoadU32(packet->head);
        const uint8_t paddingLength = packet->head[4];
        if (!lengthsValid(packetLength, paddingLength, 8, wireLimit(session->transport))) {
            return refuse(session, packetLength, paddingLength);
        }
        // The packet length counts the padding-length byte, which was already read into head,
        // hence the minus one. A packet length of 12 with 10 bytes of padding leaves 1 + 10 = 11
        // bytes to receive after the headroom.
        const size_t size = static_cast<size_t>(packetLength) + SSHAPI_HEADROOM - 1;
        packet->buffer = static_cast<uint8_t *>(bvMalloc(size));
        if (packet->buffer == nullptr) {
            return 5;
        }
        packet->bufferSize = static_cast<int32_t>(size);
        packet->data = packet->buffer + SSHAPI_HEADROOM;
        packet->payloadLength = static_cast<int32_t>(packetLength - paddingLength - 1);
        packet->paddingLength = paddingLength;
        packet->received = 0;
        packet->state = SSHAPI_PKT_BODY;
    }
    // Padding is received behind the payload and then ignored. It must still be read, or the next
    // packet would start in the middle of it.
    const int32_t want = packet->payloadLength + packet->paddingLength;
    if (packet->received < want) {
        const ssize_t n = recvSome(session, packet->data + packet->received,
                                   static_cast<size_t>(want - packet->received));
        if (n < 0) {
            return -1;
        }
        packet->received += static_cast<int32_t>(n);
        if (packet->received < want) {
            return 0;
        }
    }
    return complete(session, packet);
}

// Reads an encrypted packet in resumable steps: one cipher block to learn the lengths, then the
// remaining ciphertext and the MAC, then decryption and verification. Nothing is decrypted beyond
// the first block until everything has arrived, so the cipher context advances exactly once over
// each block even if the packet comes in pieces.
int recvCipher(SshApiSession *session, SshApiPacket *packet)
{
    SshApiTransport *t = session->transport;
    const int32_t bs = t->remote.cipher->blockSize;
    const int32_t macLength = t->remote.mac->macLength;
    if (packet->state == SSHAPI_PKT_FRESH || packet->state == SSHAPI_PKT_HEAD) {
        const ssize_t n = recvSome(session, packet->head + packet->headLength,
                                   static_cast<size_t>(bs - packet->headLength));
        if (n < 0) {
            return -1;
        }
        packet->headLength += static_cast<int32_t>(n);
        if (packet->headLength < bs) {
            packet->state = SSHAPI_PKT_HEAD;
            return 0;
        }
        // Runs only once per packet, because the state leaves HEAD below. A second pass over the
        // same block would put the cipher context out of step with the sender.
        uint8_t block[32];
        if (!sshapiCipherRun(t->remote.cipherCtx, packet->head, block,
                             static_cast<size_t>(bs))) {
            return -1;
        }
        const uint32_t packetLength = sshLoadU32(block);
        const uint8_t paddingLength = block[4];
        // The second test makes sure that the first block lies wholly inside the packet, as the
        // copy of bs bytes below and the count of body bytes already received both rely on it.
        if (!lengthsValid(packetLength, paddingLength, static_cast<uint32_t>(bs), wireLimit(t)) ||
            packetLength + 4 < static_cast<uint32_t>(bs)) {
            OPENSSL_cleanse(block, sizeof(block));
            return refuse(session, packetLength, paddingLength);
        }
        // Plaintext and ciphertext share one buffer without overlapping:
        // [data, data + pl - 1) plain, then the ciphertext, then the MAC.
        const size_t body = packetLength - 1;
        // Worked example with 16-byte blocks, a 32-byte MAC, packet length 28 and padding 10: the
        // payload is 17 and body is 27. Plaintext takes offsets 0 to 26 from data, the ciphertext
        // area starts at 27 and the MAC at 2 * 27 = 54. The last byte is at 85, so 86 bytes are
        // needed after the headroom.
        const size_t size = static_cast<size_t>(macLength) + 2 * body + SSHAPI_HEADROOM;
        packet->buffer = static_cast<uint8_t *>(bvMalloc(size));
        if (packet->buffer == nullptr) {
            OPENSSL_cleanse(block, sizeof(block));
            return 5;
        }
        packet->bufferSize = static_cast<int32_t>(size);
        packet->data = packet->buffer + SSHAPI_HEADROOM;
        // The clear header sits just in front of the payload, so the MAC
        // runs over one contiguous range.
        memcpy(packet->data - 5, block, static_cast<size_t>(bs));
        OPENSSL_cleanse(block, sizeof(block));
        packet->payloadLength = static_cast<int32_t>(packetLength - paddingLength - 1);
        packet->paddingLength = paddingLength;
        // The first block already brought bs - 5 body bytes, 11 in the example, and they are in
        // place as plaintext. Counting them as received makes the next bytes land at the matching
        // offset of the ciphertext area, which leaves a gap of that size at its start.
        packet->received = bs - 5;
        packet->state = SSHAPI_PKT_BODY;
    }
    const int32_t body = packet->payloadLength + packet->paddingLength;
    // In the example this is 27 + 32 = 59, of which 11 are counted already, so 48 bytes are still
    // read: one 16-byte block and the MAC.
    const int32_t want = body + macLength;
    if (packet->received < want) {
        const ssize_t n = recvSome(session, packet->data + body + packet->received,
                                   static_cast<size_t>(want - packet->received));
        if (n < 0) {
            return -1;
        }
        packet->received += static_cast<int32_t>(n);
        if (packet->received < want) {
            return 0;
        }
    }
    // The rest of the body is decrypted from behind the gap to directly behind the plaintext of
    // the first block: in the example 16 bytes from offset 38 to offset 11. A packet of a single
    // block has no rest, and the cipher call is skipped.
    const int32_t first = bs - 5;
    if (body > first &&
        !sshapiCipherRun(t->remote.cipherCtx, packet->data + body + first, packet->data + first,
                         static_cast<size_t>(body - first))) {
        return -1;
    }
    // The MAC covers the sequence number, the clear 5-byte header and the plaintext with its
    // padding, so it can only be checked after decryption. CRYPTO_memcmp takes the same time
    // wherever the first difference is. Nothing of the payload is interpreted or inflated before
    // this check passes.
    uint8_t mac[64];
    if (!sshapiMacCompute(t->remote.macState, t->remote.seqno, packet->data - 5,
                          static_cast<size_t>(body) + 5, mac) ||
        CRYPTO_memcmp(mac, packet->data + 2 * body, static_cast<size_t>(macLength)) != 0) {
        sshapiLog(session, 1, "packet_recv failed at mac verification");
        return -1;
    }
    return complete(session, packet);
}

// Makes room for extra bytes at outputEnd without moving outputEnd itself; the caller writes the
// bytes and then advances it. The buffer may be shifted or reallocated, so pointers into it must
// be taken after this call. On false the queued bytes are still intact.
bool reserveOutput(SshApiTransport *t, size_t extra)
{
    if (t->outputStart == t->outputEnd) {
        t->outputStart = t->outputEnd = 0;
    }
    if (t->outputEnd + extra <= t->outputCap) {
        return true;
    }
    const size_t used = t->outputEnd - t->outputStart;
    // The limit counts only bytes not yet sent. It is reached only when the free tail is too
    // short, so it restrains growth and not each single write.
    if (used + extra > SSHAPI_OUTPUT_LIMIT) {
        return false;
    }
    // Sliding the unsent bytes to the front reclaims the space of those already sent and may make
    // growing unnecessary.
    if (t->outputStart != 0) {
        memmove(t->output, t->output + t->outputStart, used);
        t->outputStart = 0;
        t->outputEnd = used;
        if (used + extra <= t->outputCap) {
            return true;
        }
    }
    // Doubling keeps reallocations rare. With 10000 bytes queued in a 16384-byte buffer and 30000
    // more to come, 40000 are needed and the capacity goes over 32768 to 65536.
    size_t cap = t->outputCap != 0 ? t->outputCap : 16384;
    while (cap < used + extra) {
        cap *= 2;
    }
    auto *grown = static_cast<uint8_t *>(bvRealloc(t->output, cap));
    if (grown == nullptr) {
        return false;
    }
    t->output = grown;
    t->outputCap = cap;
    return true;
}

// Tells the owner only about changes, so repeated flushes on a blocked socket cause one callback.
// The field is set before the call, so a callback that re-enters the session sees the new value.
void setPending(SshApiSession *session, int pending)
{
    if (session->outputPending != pending) {
        session->outputPending = pending;
        if (session->outputCb != nullptr) {
            session->outputCb(session->owner, pending);
        }
    }
}

// Channel data held back while the output queue was full, by channel
// number: the owner's flow callback may close, free or open any channel, so
// the next one is found afresh after each call.
void resumeChannels(SshApiSession *session)
{
    // Each round picks the lowest waiting channel number above the last one handled: channels 3, 1
    // and 7 are served as 1, 3, 7, whatever their order in the list. The test is strict and starts
    // from 0, so local numbers have to begin at 1.
    uint32_t last = 0;
    for (;;) {
        SshApiChannel *channel = nullptr;
        for (SshApiChannelLink *l = session->channels.next; l != &session->channels; l = l->next) {
            // The list links the link members inside the channels, so the offset of that member is
            // subtracted to get the channel. The head in the session is a bare link with no
            // channel around it, which is why the loop stops there.
            SshApiChannel *c = reinterpret_cast<SshApiChannel *>(reinterpret_cast<char *>(l) -
                                                                 offsetof(SshApiChannel, link));
            const uint32_t number = c->state->localId;
            if (c->channelState == SSHAPI_CHANNEL_OPEN && c->outgoing.count != 0 && number > last &&
                (channel == nullptr || number < channel->state->localId)) {
                channel = c;
            }
        }
        if (channel == nullptr) {
            return;
        }
        // Noted before the write, so a channel that fails or still holds data isn't picked again
        // in this pass and the loop ends.
        last = channel->state->localId;
        if (sshapi_channel_data_write(channel) < 0) {
            sshapiLog(session, 1, "Failed to write to channel %d", channel->state->localId);
            continue;
        }
        if (session->flowCb != nullptr) {
            session->flowCb(session->owner, channel->state->localId,
                            channel->outgoing.count == 0 ? 1 : 0);
        }
    }
}

} // namespace

// Formats one line and gives it to the session's log callback or, without one, to the module
// printer. The callback receives every line with its original level; filtering by level applies
// only to the printer. A null session is allowed, and text beyond 511 characters is cut off.
void sshapiLog(SshApiSession *session, int level, const char *format, ...)
{
    const bool owned = session != nullptr && session->logCb != nullptr;
    static const ZoPrinterLevel map[] = {ZO_PRINTER_ERROR, ZO_PRINTER_ERROR, ZO_PRINTER_DEBUG,
                                         ZO_PRINTER_WARN, ZO_PRINTER_INFO};
    // Levels 1 to 4 map to error, debug, warning and info in that order, so a higher number
    // doesn't simply mean more detail. Anything outside that range is treated as an error.
    const ZoPrinterLevel mapped = map[level >= 1 && level <= 4 ? level : 0];
    // Per-packet lines cost nothing unless someone reads them.
    if (!owned && sshapiLinkSupport_level.load(std::memory_order_relaxed) < mapped) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (owned) {
        session->logCb(session->owner, text, level);
        return;
    }
    ZO_TRACE(sshapiLinkSupport_level, mapped, "%s\n", text);
}

// Only the pointer is kept, so the text must outlive the session, as a string literal does. It is
// logged through "%s" so that a percent sign in it isn't taken as a format.
void sshapiSetError(SshApiSession *session, int code, const char *text)
{
    session->transport->errorText = text;
    session->transport->errorCode = code;
    sshapiLog(session, 1, "%s", text);
}

// Everything not set here starts as zero: no keys, no callbacks, an empty output queue and an
// empty envelope pool. Returns null if either allocation fails, with nothing left allocated.
SshApiSession *sshapi_session_create()
{
    sshapiMethodsInit();
    auto *session = static_cast<SshApiSession *>(bvCalloc(1, sizeof(SshApiSession)));
    if (session == nullptr) {
        return nullptr;
    }
    session->transport = static_cast<SshApiTransport *>(bvCalloc(1, sizeof(SshApiTransport)));
    if (session->transport == nullptr) {
        bvFree(session);
        return nullptr;
    }
    session->transport->socket = -1;
    // An empty circular list is a head that points to itself. The loops over channels compare with
    // the head and would run into null without this.
    session->channels.next = &session->channels;
    session->channels.prev = &session->channels;
    return session;
}

// Tears down the session in order of dependence: channels and envelopes while the session and
// transport still exist, then the secrets, then the transport, then the session. Null is accepted.
// Callers must not use the session, its channels or a pointer into its packets afterwards.
int sshapi_session_cleanup(SshApiSession *session)
{
    if (session == nullptr) {
        return 0;
    }
    sshapiKexStateFree(session->kexState);
    session->kexState = nullptr;
    session->kexMethod = nullptr;
    session->owner = nullptr;
    if (session->recvPacket != nullptr) {
        sshapi_packet_free_packet(session, session->recvPacket, 1);
        session->recvPacket = nullptr;
    }
    sshapi_channel_free_list(session);
    // Drained after the packet in progress and the channels, so that envelopes returned to the
    // pool while those are released are freed too.
    while (SshApiPacket *p = sshapi_packet_get_next_packet(&session->pool)) {
        bvFree(p->buffer);
        bvFree(p);
    }
    if (session->password != nullptr) {
        OPENSSL_cleanse(session->password, session->passwordLength);
        bvFree(session->password);
    }
    if (session->newPassword != nullptr) {
        OPENSSL_cleanse(session->newPassword, session->newPasswordLength);
        bvFree(session->newPassword);
    }
    bvFree(session->acceptedKey);
    if (SshApiTransport *t = session->transport) {
        freeDirection(&t->local, true);
        freeDirection(&t->remote, false);
        EVP_PKEY_free(t->hostkeyKey);
        // The whole capacity is wiped, not just the unsent range, since bytes already sent or
        // shifted forward stay in the buffer. Packets sent before encryption lie there in the
        // clear.
        if (t->output != nullptr) {
            OPENSSL_cleanse(t->output, t->outputCap);
        }
        bvFree(t->output);
        OPENSSL_cleanse(t, sizeof(*t));
        bvFree(t);
    }
    OPENSSL_cleanse(session, sizeof(*session));
    bvFree(session);
    return 0;
}

// Both ways give an all-zero envelope, which the reader has to accept as the start of a packet. A
// pooled one is cleared here because recycling leaves its old lengths and state in place.
SshApiPacket *sshapi_packet_get_envelope(SshApiSession *session)
{
    SshApiPacket *packet = sshapi_packet_get_next_packet(&session->pool);
    if (packet != nullptr) {
        memset(packet, 0, sizeof(*packet));
        return packet;
    }
    return static_cast<SshApiPacket *>(bvCalloc(1, sizeof(SshApiPacket)));
}

// The payload buffer must be freed or handed over before the call, and packet->buffer set to null.
// A pooled envelope just forgets the pointer, while one beyond the pool limit frees it.
void sshapi_packet_recycle_envelope(SshApiSession *session, SshApiPacket *packet)
{
    if (session->pool.count >= SSHAPI_ENVELOPE_POOL) {
        bvFree(packet->buffer);
        bvFree(packet);
        return;
    }
    packet->buffer = nullptr;
    packet->data = nullptr;
    packet->next = nullptr;
    sshapi_packet_add_packet(&session->pool, packet);
}

// Frees the payload buffer, then either frees the envelope (destroy nonzero) or offers it to the
// pool. Clearing the buffer pointer in between keeps a full pool from freeing it a second time.
int sshapi_packet_free_packet(SshApiSession *session, SshApiPacket *packet, int destroy)
{
    if (packet == nullptr) {
        return 0;
    }
    bvFree(packet->buffer);
    packet->buffer = nullptr;
    if (destroy != 0) {
        bvFree(packet);
    } else {
        sshapi_packet_recycle_envelope(session, packet);
    }
    return 0;
}

// Appends at the tail, so packets leave in the order they came. The packet must not be in another
// list, because its next pointer is overwritten.
int sshapi_packet_add_packet(SshApiPacketList *list, SshApiPacket *packet)
{
    packet->next = nullptr;
    if (list->tail != nullptr) {
        list->tail->next = packet;
    } else {
        list->head = packet;
    }
    list->tail = packet;
    list->count++;
    return 0;
}

int sshapi_packet_add_packet_head(SshApiPacketList *list, SshApiPacket *packet)
{
    packet->next = list->head;
    list->head = packet;
    if (list->tail == nullptr) {
        list->tail = packet;
    }
    list->count++;
    return 0;
}

SshApiPacket *sshapi_packet_get_next_packet(SshApiPacketList *list)
{
    SshApiPacket *packet = list->head;
    if (packet == nullptr) {
        return nullptr;
    }
    list->head = packet->next;
    // The tail must be cleared with the last packet, or the next append would write through a
    // pointer to a packet that has left the list.
    if (list->head == nullptr) {
        list->tail = nullptr;
    }
    list->count--;
    packet->next = nullptr;
    return packet;
}

int sshapi_packet_free_list(SshApiPacketList *list)
{
    while (SshApiPacket *p = sshapi_packet_get_next_packet(list)) {
        bvFree(p);
    }
    return 0;
}

void sshapi_packet_status_check() {}

// Continues the given packet and returns 0 both when it is complete and when more bytes are
// needed; packet->state tells which. A packet already completed is refused, so one envelope can't
// be filled twice.
int sshapi_packet_recv(SshApiSession *session, SshApiPacket *packet)
{
    if (packet->state != SSHAPI_PKT_FRESH && packet->state != SSHAPI_PKT_HEAD &&
        packet->state != SSHAPI_PKT_BODY) {
        return -1;
    }
    if (session->transport->socketState == -1) {
        return -1;
    }
    // The choice is made afresh on each call, so the NEWKEYS bit may change only between packets.
    // Otherwise a packet begun by one reader would be continued by the other with different
    // lengths and layout.
    return newKeys(session->transport) ? recvCipher(session, packet) : recvPlain(session, packet);
}

// Builds one packet directly in the output queue: compress, pad, compute the MAC, encrypt in
// place, then flush. A result of 0 means the packet is queued and not that the socket has taken it
// all.
int sshapi_packet_write(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshApiTransport *t = session->transport;
    if (t->socketState == -1) {
        return -1;
    }
    const bool keys = newKeys(t);
    uint8_t *compressed = nullptr;
    if (keys && t->local.comp != nullptr && t->local.comp->compresses) {
        size_t compressedLength = 0;
        if (!sshapiCompRun(t->local.compState, true, payload, length, SSHAPI_MAX_PAYLOAD + 1024,
                           &compressed, &compressedLength)) {
            return -1;
        }
        payload = compressed;
        length = compressedLength;
    }
    const size_t bs = keys ? static_cast<size_t>(t->local.cipher->blockSize) : 8;
    const size_t macLength = keys ? static_cast<size_t>(t->local.mac->macLength) : 0;
    // Length field, padding length, payload and padding must fill whole blocks, with at least 4
    // bytes of padding. With 8-byte blocks and a payload of 1, 8 - 6 = 2 is too little and becomes
    // 10, giving a packet length of 12 and 16 bytes in all. A payload of 3 ends on a block
    // boundary and gets a full 8.
    size_t padding = bs - ((length + 5) % bs);
    if (padding <= 3) {
        padding += bs;
    }
    const size_t packetLength = length + padding + 1;
    const size_t total = 4 + packetLength + macLength;
    if (!reserveOutput(t, total)) {
        bvFree(compressed);
        sshapiSetError(session, SSHAPI_ERROR_ALLOC,
                       keys ? "Unable to allocate encryption buffer"
                            : "Unable to allocate non-encryption buffer");
        return -1;
    }
    // Taken only after reserveOutput, which may have moved the buffer.
    uint8_t *out = t->output + t->outputEnd;
    sshStoreU32(out, static_cast<uint32_t>(packetLength));
    out[4] = static_cast<uint8_t>(padding);
    memcpy(out + 5, payload, length);
    bvFree(compressed);
    RAND_bytes(out + 5 + length, static_cast<int>(padding));
    if (keys) {
        uint8_t mac[64];
        // The MAC needs the plaintext, and the cipher overwrites it in place, so this order can't
        // be swapped. The MAC itself is appended unencrypted.
        if (!sshapiMacCompute(t->local.macState, t->local.seqno, out, 4 + packetLength, mac) ||
            !sshapiCipherRun(t->local.cipherCtx, out, out, 4 + packetLength)) {
            return -1;
        }
        memcpy(out + 4 + packetLength, mac, macLength);
    }
    // Both counters move only when the packet is whole. After a failure above, its bytes lie
    // beyond outputEnd and are never sent.
    t->local.seqno++;
    t->outputEnd += total;
    return sshApiFlushOutput(session) < 0 ? -1 : 0;
}

// Queues bytes as they are, without header, padding, encryption or MAC, behind whatever is already
// waiting. The sequence number doesn't move, so this is only for data that isn't an SSH packet; a
// packet sent this way would put the peer's count one ahead of ours.
int sshapi_send_raw(SshApiSession *session, const uint8_t *bytes, size_t length)
{
    SshApiTransport *t = session->transport;
    if (t->socketState == -1 || !reserveOutput(t, length)) {
        return -1;
    }
    memcpy(t->output + t->outputEnd, bytes, length);
    t->outputEnd += length;
    return sshApiFlushOutput(session) < 0 ? -1 : 0;
}

// Sends queued bytes until the queue is empty or the socket would block. Returns 1 when everything
// went out, 0 when some is left and -1 on an error, which also marks the socket dead. After a 0 it
// has to be called again once the socket is writable.
int sshApiFlushOutput(SshApiSession *session)
{
    SshApiTransport *t = session->transport;
    while (t->outputStart < t->outputEnd) {
        // MSG_NOSIGNAL makes a closed connection show as an error here instead of raising SIGPIPE,
        // which would by default end the process.
        const ssize_t n = send(t->socket, t->output + t->outputStart,
                               t->outputEnd - t->outputStart, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            t->outputStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            setPending(session, 1);
            return 0;
        }
        sshapiLog(session, 1, "Send() returns errno %d", errno);
        t->socketState = -1;
        return -1;
    }
    t->outputStart = t->outputEnd = 0;
    // Remembered before setPending clears it. Channels are resumed only after a real wait, and not
    // from inside a channel write, because resuming writes packets and each of those comes back to
    // this function.
    const bool waited = session->outputPending != 0;
    setPending(session, 0);
    if (waited && session->inChannelWrite == 0) {
        resumeChannels(session);
    }
    return 1;
}

size_t sshapiOutputBytes(const SshApiSession *session)
{
    return session->transport->outputEnd - session->transport->outputStart;
}

int sshApiOutputPending(const SshApiSession *session)
{
    return session->transport->outputEnd > session->transport->outputStart ? 1 : 0;
}

// A null callback leaves the current one in place and still returns 1, so this call can't remove a
// callback. Only a null session gives 0.
int sshApiRegisterOutputCB(SshApiSession *session, SshApiOutputCb callback)
{
    if (session == nullptr) {
        return 0;
    }
    if (callback != nullptr) {
        session->outputCb = callback;
    }
    return 1;
}

// Reads raw bytes past the packet layer, so it must not be mixed with a packet that is partly
// read. Returns the number of bytes, -1 on end of stream or error, and 0 when nothing is there,
// when capacity is 0 or when the socket is already marked dead.
int sshapi_packet_recv_data(SshApiSession *session, uint8_t *buffer, size_t capacity)
{
    SshApiTransport *t = session->transport;
    if (t->socketState == -1 || capacity == 0) {
        return 0;
    }
    ssize_t n = recv(t->socket, buffer, 1, MSG_DONTWAIT);
    if (n == 0) {
        sshapiLog(session, 1, "Device disconnets ssh session");
        return -1;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return 0;
        }
        sshapiLog(session, 1, "Recv() returns errno %d", errno);
        return -1;
    }
    if (capacity == 1) {
        return 1;
    }
    // End of stream or an error after the first byte shows on the next read.
    n = recv(t->socket, buffer + 1, capacity - 1, MSG_DONTWAIT);
    // The first byte is added to the count: with 40 bytes waiting and a capacity of 256, the
    // second read gets 39 and the result is 40.
    return n > 0 ? static_cast<int>(n) + 1 : 1;
}

// Hands the packet over to the caller, who must release it, normally with
// sshapi_packet_free_packet. The next sshApiDataProcess then starts with a new envelope.
SshApiPacket *sshapiTakePacket(SshApiSession *session)
{
    SshApiPacket *packet = session->recvPacket;
    session->recvPacket = nullptr;
    return packet;
}

// Advances input by at most one packet. A positive result is a message type whose packet waits in
// recvPacket and must be taken before the next call, which would drop it. Zero means an unfinished
// packet or a message dealt with here, so it doesn't prove that the socket is empty. -1 means
// failure.
int sshApiDataProcess(SshApiSession *session)
{
    SshApiPacket *packet = session->recvPacket;
    if (packet == nullptr || (packet->state != SSHAPI_PKT_FRESH &&
                              packet->state != SSHAPI_PKT_BODY &&
                              packet->state != SSHAPI_PKT_HEAD)) {
        if (packet != nullptr) {
            // A completed message nobody took: drop it rather than leak it.
            sshapi_packet_status_check();
            sshapi_packet_free_packet(session, packet, 0);
        }
        packet = sshapi_packet_get_envelope(session);
        session->recvPacket = packet;
        if (packet == nullptr) {
            return -1;
        }
    }
    const int rc = sshapi_packet_recv(session, packet);
    if (rc != 0) {
        sshapiLog(session, 1, "sshapi_packet_recv return %d status %d type %d", rc, packet->state,
                  packet->type);
        if (rc < 0 && rc != -1) {
            sshapiLog(session, 1, "%s", sshapiErrorTexts[session->errorIndex]);
        }
        return -1;
    }
    if (packet->state != SSHAPI_PKT_COMPLETE) {
        return 0;
    }
    const uint8_t *payload = packet->data;
    const size_t length = static_cast<size_t>(packet->payloadLength);
    switch (packet->type) {
    case SSH_MSG_DISCONNECT: {
        uint32_t reason = 0;
        SshReader r = sshReader(payload, length, 1);
        sshReadU32(&r, &reason);
        // The reason was read before this point because payload points into the packet's buffer.
        // The callback comes last, and the session isn't touched after it returns.
        sshapi_packet_free_packet(session, sshapiTakePacket(session), 0);
        if (session->disconnectCb != nullptr) {
            session->disconnectCb(session->owner, reason);
        }
        return 0;
    }
    case SSH_MSG_CHANNEL_WINDOW_ADJUST: {
        SshApiChannel *channel = sshapi_recv_channel_winadjust(session, payload, length);
        sshapi_packet_free_packet(session, sshapiTakePacket(session), 0);
        // An adjustment for an unknown channel, or one not open, is ignored without ending the
        // session.
        if (channel == nullptr || channel->channelState != SSHAPI_CHANNEL_OPEN) {
            return 0;
        }
        int on = 1;
        // With nothing queued the owner is told 1 straight away. Otherwise the held data gets its
        // chance first, and the result of that write decides the flag.
        if (channel->outgoing.count != 0) {
            const int left = sshapi_channel_data_write(channel);
            if (left < 0) {
                sshapiLog(session, 1, "Failed to write to channel %d", channel->state->localId);
                return -1;
            }
            on = left == 0 ? 0 : 1;
        }
        if (session->flowCb != nullptr) {
            session->flowCb(session->owner, channel->state->localId, on);
        }
        return 0;
    }
    case SSH_MSG_GLOBAL_REQUEST: {
        // No global request is taken; a short one is dropped unanswered.
        SshReader r = sshReader(payload, length, 1);
        const uint8_t *name = nullptr;
        uint32_t nameLength = 0;
        bool wantReply = false;
        // The name is read only to get past it to the reply flag. A message that ends too early
        // makes the chain false.
        const bool answer =
            sshReadString(&r, &name, &nameLength) && sshReadBool(&r, &wantReply) && wantReply;
        sshapi_packet_free_packet(session, sshapiTakePacket(session), 0);
        if (!answer) {
            return 0;
        }
        // The answer has its own storage, since the request's buffer has just been released.
        const uint8_t failure = SSH_MSG_REQUEST_FAILURE;
        return refuseRequest(session, &failure, 1);
    }
    case SSH_MSG_CHANNEL_REQUEST: {
        SshReader r = sshReader(payload, length, 1);
        uint32_t recipient = 0;
        const uint8_t *name = nullptr;
        uint32_t nameLength = 0;
        bool wantReply = false;
        uint32_t status = 0;
        bool answer = false;
        uint8_t failure[5] = {SSH_MSG_CHANNEL_FAILURE};
        if (sshReadU32(&r, &recipient)) {
            SshApiChannel *channel = sshapi_channel_locate(session, recipient);
            if (channel == nullptr) {
                sshapiLog(session, 2,
                          "Couldn't find channel object for channel request from device");
            } else if (sshReadString(&r, &name, &nameLength) && sshReadBool(&r, &wantReply)) {
                // The length is compared first, so memcmp can't read beyond a shorter name and a
                // longer name with the same beginning doesn't match.
                const bool exitStatus = nameLength == 11 && memcmp(name, "exit-status", 11) == 0;
                // An exit-status request carries a 32-bit status after the reply flag. If it is
                // cut short, the request is neither logged nor answered; other requests need
                // nothing more.
                const bool whole = !exitStatus || sshReadU32(&r, &status);
                if (exitStatus && whole) {
                    // The literal is printed rather than name, because strings in a message have
                    // no terminating zero. The status is only logged.
                    sshapiLog(session, 2, "channel %d received a request %s with status %d",
                              channel->state->localId, "exit-status", status);
                }
                // Only a channel the device confirmed has its number to
                // answer to, and none goes out once our close has. One the
                // device closed is still its until our close answers it.
                answer = whole && wantReply &&
                         (channel->channelState == SSHAPI_CHANNEL_SUBSYSTEM_REQUESTED ||
                          channel->channelState == SSHAPI_CHANNEL_OPEN ||
                          channel->channelState == SSHAPI_CHANNEL_CLOSED_BY_DEVICE);
                // Bytes 1 to 4 carry the device's own number for the channel, not ours, since the
                // device looks up the answer by that.
                sshStoreU32(failure + 1, channel->state->remoteId);
            }
        }
        sshapi_packet_free_packet(session, sshapiTakePacket(session), 0);
        if (!answer) {
            return 0;
        }
        return refuseRequest(session, failure, sizeof(failure));
    }
    case SSH_MSG_SERVICE_ACCEPT:
    case SSH_MSG_KEXINIT:
    case SSH_MSG_NEWKEYS:
    case SSH_MSG_KEXDH_REPLY:
    case SSH_MSG_KEX_DH_GEX_REPLY:
    case SSH_MSG_USERAUTH_FAILURE:
    case SSH_MSG_USERAUTH_SUCCESS:
    case SSH_MSG_USERAUTH_BANNER:
    case SSH_MSG_USERAUTH_PASSWD_CHANGEREQ:
    case SSH_MSG_REQUEST_SUCCESS:
    case SSH_MSG_REQUEST_FAILURE:
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
    case SSH_MSG_CHANNEL_OPEN_FAILURE:
    case SSH_MSG_CHANNEL_DATA:
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
    case SSH_MSG_CHANNEL_CLOSE:
    case SSH_MSG_CHANNEL_SUCCESS:
    case SSH_MSG_CHANNEL_FAILURE:
        // The packet is deliberately left in recvPacket, so the caller can read its payload after
        // seeing the type.
        return packet->type;
    default:
        // IGNORE, DEBUG, CHANNEL_OPEN, CHANNEL_EOF and anything unknown.
        sshapi_packet_free_packet(session, sshapiTakePacket(session), 0);
        return 0;
    }
}
