/*
 * Runs the channels of an SSH client session: opening and closing them, moving their data and
 * keeping both flow-control windows. Channels hang in a ring whose head lies in the session and
 * are found by their local number. sshApiConnectionRev takes one received message at a time, moves
 * the channel through its states and reports an event; data waits in the channel's incoming list
 * until the owner fetches it and gives window back. Outgoing data waits in a second list until the
 * device's window and the session's output level let it go. Incoming buffers belong to the
 * channel, outgoing ones stay the caller's.
 */
#include "transports/ssh/ssh_channel.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_wire.h"

namespace {

const char keepAliveName[] = "keepalive@openssh.com";

// Steps back from the embedded link to the channel around it. The ring's head lies in the session
// and not in a channel, so it must never be passed here; the loops stop before it.
SshApiChannel *fromLink(SshApiChannelLink *link)
{
    return reinterpret_cast<SshApiChannel *>(reinterpret_cast<char *>(link) -
                                             offsetof(SshApiChannel, link));
}

// Pass true for incoming lists, whose buffers go with their packets, and false for outgoing ones.
// Mixing them up would leak received data or free memory the caller still uses.
void freePacketList(SshApiSession *session, SshApiPacketList *list, bool buffers)
{
    while (SshApiPacket *p = sshapi_packet_get_next_packet(list)) {
        if (!buffers) {
            p->buffer = nullptr; // the caller's buffer stays the caller's
        }
        sshapi_packet_free_packet(session, p, 0);
    }
}

// What a queued packet keeps allocated: its buffer and its envelope.
size_t heldBy(const SshApiPacket *packet)
{
    // Counted by allocated size and not by data, so heldBytes shows what small packets really
    // cost. The buffer size must not change while a packet is queued, or taking it out would
    // subtract another amount than was added.
    return static_cast<size_t>(packet->bufferSize) + sizeof(SshApiPacket);
}

// Packets enter the incoming list through here so that heldBytes stays in step;
// sshapi_channel_read_packet is the counterpart that subtracts.
void queueIncoming(SshApiChannel *channel, SshApiPacket *packet, bool atHead)
{
    if (atHead) {
        sshapi_packet_add_packet_head(&channel->incoming, packet);
    } else {
        sshapi_packet_add_packet(&channel->incoming, packet);
    }
    channel->heldBytes += heldBy(packet);
}

// A received packet keeps only the headroom, the message header, the data
// it delivers and a little room behind it: the rest of the padding, MAC,
// ciphertext area, bytes behind the data string and an inflated tail are
// given back. Shrinking leaves the bytes where they are (a failed shrink
// keeps the packet as it was).
void trimPacket(SshApiPacket *packet)
{
    // The length kept is counted from the start of the buffer, so the data must already be
    // described by readOffset and dataLength. With a read offset of 9 and 100 data bytes, 109
    // bytes stay besides headroom and tailroom.
    const size_t keep = static_cast<size_t>(SSHAPI_HEADROOM) +
                        static_cast<size_t>(packet->readOffset) +
                        static_cast<size_t>(packet->dataLength) + SSHAPI_CHANNEL_TAILROOM;
    if (packet->buffer == nullptr || static_cast<size_t>(packet->bufferSize) <= keep) {
        return;
    }
    auto *buffer = static_cast<uint8_t *>(bvRealloc(packet->buffer, keep));
    if (buffer == nullptr) {
        return;
    }
    // The block may have moved, so data is derived anew from the buffer. payloadLength shrinks as
    // well, since the bytes behind the data are gone.
    packet->buffer = buffer;
    packet->data = buffer + SSHAPI_HEADROOM;
    packet->bufferSize = static_cast<int32_t>(keep);
    packet->payloadLength = packet->readOffset + packet->dataLength;
}

// Many small packets cost more in buffers and envelopes than the window
// they used: their data moves into one buffer, oldest first, so that what
// the channel holds stays within its window and one packet.
void compactIncoming(SshApiChannel *channel)
{
    SshApiPacketList &list = channel->incoming;
    if (list.count < 2) {
        return;
    }
    size_t total = 0;
    for (const SshApiPacket *p = list.head; p != nullptr; p = p->next) {
        total += static_cast<size_t>(p->dataLength);
    }
    // Laid out as one data message: the same room in front and behind.
    const size_t front = SSHAPI_HEADROOM + SSHAPI_CHANNEL_DATA_HEADER;
    const size_t size = front + total + SSHAPI_CHANNEL_TAILROOM;
    auto *buffer = static_cast<uint8_t *>(bvMalloc(size));
    if (buffer == nullptr) {
        sshapiLog(channel->session, 1, "Unable to allocate memory for channel data");
        // Without memory the packets stay queued as they are: more is held than wished, but no
        // data is lost.
        return;
    }
    memset(buffer, 0, front);
    size_t at = front;
    for (const SshApiPacket *p = list.head; p != nullptr; p = p->next) {
        if (p->dataLength > 0) {
            memcpy(buffer + at, p->data + p->readOffset, static_cast<size_t>(p->dataLength));
            at += static_cast<size_t>(p->dataLength);
        }
    }
    // The oldest envelope carries the lot; the others go.
    SshApiPacket *keep = sshapi_packet_get_next_packet(&list);
    freePacketList(channel->session, &list, true);
    bvFree(keep->buffer);
    keep->buffer = buffer;
    keep->data = buffer + SSHAPI_HEADROOM;
    keep->bufferSize = static_cast<int32_t>(size);
    keep->readOffset = SSHAPI_CHANNEL_DATA_HEADER;
    keep->dataLength = static_cast<int32_t>(total);
    keep->payloadLength = keep->readOffset + keep->dataLength;
    // The list is empty here and its packets were freed without being subtracted, so the count
    // starts from zero before the merged packet is added.
    channel->heldBytes = 0;
    queueIncoming(channel, keep, false);
}

// The 32-bit recipient channel of a channel message, or 0 when short.
uint32_t recipientOf(const SshApiPacket *packet)
{
    SshReader r = sshReader(packet->data, static_cast<size_t>(packet->payloadLength), 1);
    uint32_t number = 0;
    return sshReadU32(&r, &number) ? number : 0;
}

// Sends a message that consists of its type and the device's number for the channel: 1 + 4 bytes.
int sendSimple(SshApiChannel *channel, uint8_t type)
{
    uint8_t msg[5];
    msg[0] = type;
    sshStoreU32(msg + 1, channel->state->remoteId);
    return sshapi_packet_write(channel->session, msg, sizeof(msg));
}

// Ends a channel without telling the device. The pointer is dead afterwards.
void dropEnded(SshApiSession *session, SshApiChannel *channel)
{
    sshapi_channel_remove(session, channel);
    sshapi_channel_free(channel);
}

// The device closed the channel: it waits for our close before it lets the
// channel go (and sshd keeps asking on it for its client-alive checks
// until then). A channel the device never confirmed has no number of the
// device's to answer to. The channel leaves the list before our close is
// written: a write that drains the output lets held-back data of other
// channels go and calls their owner, who may close this number from there.
// The channel is freed; -1 when the close cannot be written.
int answerClose(SshApiSession *session, SshApiChannel *channel)
{
    sshapi_channel_remove(session, channel);
    int rc = 0;
    // closeSent guards against a second close: a channel that already sent its own is just freed.
    if (channel->channelState != SSHAPI_CHANNEL_OPENING && channel->state->closeSent == 0 &&
        sshapi_channel_close(channel) != 0) {
        sshapiLog(session, 1, "Unable to answer close of channel %d", channel->state->localId);
        rc = -1;
    }
    sshapi_channel_free(channel);
    return rc;
}

} // namespace

// Creates the channel record, puts it in the ring and sends the open request. The result is a
// channel in the opening state; the device's answer comes later through sshApiConnectionRev. A
// null result leaves nothing behind. The extra bytes are appended as they are, for types whose
// request has more fields.
SshApiChannel *sshapi_channel_open(SshApiSession *session, const char *type, uint32_t typeLength,
                                   uint32_t window, uint32_t maxPacket, const uint8_t *extra,
                                   size_t extraLength, uint32_t channelNumber)
{
    // 0 asks for a number: the lowest free one from 1 upwards, so with 1 and 2 in use it is 3. A
    // number given by the caller is not checked here; sshApiSendCmd does that before it calls.
    if (channelNumber == 0) {
        channelNumber = 1;
        while (sshapi_channel_locate(session, channelNumber) != nullptr) {
            channelNumber++;
        }
    }
    auto *channel = static_cast<SshApiChannel *>(bvCalloc(1, sizeof(SshApiChannel)));
    if (channel == nullptr) {
        sshapiLog(session, 1, "Unable to allocate memory for channel open");
        return nullptr;
    }
    channel->state = static_cast<SshApiChannelState *>(bvCalloc(1, sizeof(SshApiChannelState)));
    if (channel->state == nullptr) {
        bvFree(channel);
        sshapiLog(session, 1, "Unable to allocate memory for channel open");
        return nullptr;
    }
    channel->state->typeName = static_cast<char *>(bvMalloc(typeLength + 1));
    if (channel->state->typeName == nullptr) {
        bvFree(channel->state);
        bvFree(channel);
        sshapiLog(session, 1, "Unable to allocate memory for channel type name");
        return nullptr;
    }
    memcpy(channel->state->typeName, type, typeLength);
    channel->state->typeName[typeLength] = '\0';
    channel->state->typeLength = typeLength;
    channel->state->localId = channelNumber;
    channel->state->initialWindow = window;
    channel->state->recvWindow = window;
    channel->state->recvMaxPacket = maxPacket;
    channel->state->transport = session->transport;
    channel->session = session;
    channel->channelState = SSHAPI_CHANNEL_OPENING;
    // New channels go to the head of the list.
    channel->link.next = session->channels.next;
    channel->link.prev = &session->channels;
    session->channels.next->prev = &channel->link;
    session->channels.next = &channel->link;
    session->channelCount++;

    // Local number, window and largest packet tell the device how to address this channel and how
    // much it may send; recvWindow above starts at the same value.
    SshBuf msg;
    sshBufPutU8(&msg, SSH_MSG_CHANNEL_OPEN);
    sshBufPutString(&msg, type, typeLength);
    sshBufPutU32(&msg, channelNumber);
    sshBufPutU32(&msg, window);
    sshBufPutU32(&msg, maxPacket);
    sshBufPut(&msg, extra, extraLength);
    if (msg.failed) {
        sshapiLog(session, 1, "Unable to allocate memory for packet");
    } else if (sshapi_packet_write(session, msg.data, msg.len) < 0) {
        sshapiLog(session, 1, "Unable to send channel-open request");
    } else {
        sshBufFree(&msg);
        return channel;
    }
    sshBufFree(&msg);
    // The record is already in the ring, so a failed request has to unlink it before freeing it.
    dropEnded(session, channel);
    return nullptr;
}

int sshapi_channel_request(SshApiChannel *channel, const char *type, uint32_t typeLength,
                           const char *data, uint32_t dataLength)
{
    SshBuf msg;
    sshBufPutU8(&msg, SSH_MSG_CHANNEL_REQUEST);
    sshBufPutU32(&msg, channel->state->remoteId);
    sshBufPutString(&msg, type, typeLength);
    // Want-reply: SSH reads a non-zero byte as true. The reply is needed, since a netconf channel
    // opens only on the device's SUCCESS message.
    sshBufPutU8(&msg, 0xFF);
    if (data != nullptr) {
        sshBufPutString(&msg, data, dataLength);
    }
    if (msg.failed) {
        sshBufFree(&msg);
        sshapiLog(channel->session, 1, "Failed to allocate memory for channel-process request");
        return -1;
    }
    const int rc = sshapi_packet_write(channel->session, msg.data, msg.len);
    sshBufFree(&msg);
    if (rc < 0) {
        sshapiLog(channel->session, 1, "Unable to send channel request");
        return -1;
    }
    return 0;
}

int sshApiSubsystemRequest(SshApiChannel *channel)
{
    return sshapi_channel_request(channel, "subsystem", 9, "netconf", 7);
}

// Safe to call twice: a close that was sent is not repeated. The mark is set only after the write
// succeeded, so a failed close can be tried again. The record stays in the ring.
int sshapi_channel_close(SshApiChannel *channel)
{
    if (channel->state->closeSent != 0) {
        return 0;
    }
    if (sendSimple(channel, SSH_MSG_CHANNEL_CLOSE) < 0) {
        return -1;
    }
    channel->state->closeSent = 1;
    return 0;
}

// Unlinks without freeing. The null links mark a channel that is no longer in the ring, so a
// second call returns -1 and does not lower the count again.
int sshapi_channel_remove(SshApiSession *session, SshApiChannel *channel)
{
    if (session->channelCount == 0 || channel->link.next == nullptr) {
        return -1;
    }
    channel->link.prev->next = channel->link.next;
    channel->link.next->prev = channel->link.prev;
    channel->link.next = channel->link.prev = nullptr;
    session->channelCount--;
    return 0;
}

// The channel must be out of the ring first, or the ring would keep a dead link. Received data
// goes with it; the buffers of unsent data are left to their owner.
int sshapi_channel_free(SshApiChannel *channel)
{
    if (channel == nullptr) {
        return 0;
    }
    freePacketList(channel->session, &channel->incoming, true);
    channel->heldBytes = 0;
    freePacketList(channel->session, &channel->outgoing, false);
    if (channel->state != nullptr) {
        bvFree(channel->state->typeName);
        bvFree(channel->state);
    }
    bvFree(channel->subsystem);
    bvFree(channel);
    return 0;
}

// Takes the first channel until the head points to itself, so no link is followed after its
// channel was freed. No close messages are sent.
void sshapi_channel_free_list(SshApiSession *session)
{
    while (session->channels.next != &session->channels) {
        dropEnded(session, fromLink(session->channels.next));
    }
}

SshApiChannel *sshapi_channel_locate(SshApiSession *session, uint32_t channelNumber)
{
    for (SshApiChannelLink *l = session->channels.next; l != &session->channels; l = l->next) {
        SshApiChannel *channel = fromLink(l);
        if (channel->state->localId == channelNumber) {
            return channel;
        }
    }
    return nullptr;
}

// The four address fields of a direct-tcpip request are built first and passed on as the extra
// bytes of the open: host, port, source host, source port. The open picks the channel number
// itself.
SshApiChannel *sshapi_channel_direct_tcpip_ex(SshApiSession *session, const char *host, int port,
                                              const char *sourceHost, int sourcePort)
{
    SshBuf extra;
    sshBufPutCString(&extra, host);
    sshBufPutU32(&extra, static_cast<uint32_t>(port));
    sshBufPutCString(&extra, sourceHost);
    sshBufPutU32(&extra, static_cast<uint32_t>(sourcePort));
    if (extra.failed) {
        sshBufFree(&extra);
        sshapiLog(session, 1, "Unable to allocate memory for direct-tcpip connection");
        return nullptr;
    }
    SshApiChannel *channel =
        sshapi_channel_open(session, "direct-tcpip", 12, 65536, 16384, extra.data, extra.len, 0);
    sshBufFree(&extra);
    return channel;
}

// Copies queued data, oldest first, across packet borders. With packets of 60 and 100 bytes and
// room for 100, the first is used up, 40 bytes come from the second, and its other 60 go back to
// the head of the list. Returns the number of bytes copied, 0 when nothing waits.
int sshapi_channel_read(SshApiChannel *channel, int, uint8_t *buffer, size_t capacity)
{
    size_t copied = 0;
    while (copied < capacity) {
        SshApiPacket *packet = sshapi_channel_read_packet(channel);
        if (packet == nullptr) {
            break;
        }
        size_t n = static_cast<size_t>(packet->dataLength);
        if (n > capacity - copied) {
            n = capacity - copied;
        }
        memcpy(buffer + copied, packet->data + packet->readOffset, n);
        copied += n;
        packet->readOffset += static_cast<int32_t>(n);
        packet->dataLength -= static_cast<int32_t>(n);
        if (packet->dataLength > 0) {
            // Back at the head, so the remaining bytes stay in front of later packets.
            queueIncoming(channel, packet, true);
        } else {
            sshapi_packet_free_packet(channel->session, packet, 0);
        }
    }
    if (copied != 0) {
        // Only what the reader took is credited to the device; data still queued keeps its share
        // of the window.
        sshapi_channel_send_window_adjust(channel, static_cast<uint32_t>(copied));
    }
    return static_cast<int>(copied);
}

// Hands the oldest packet to the caller, who must free it, recycle it or queue it again. The
// window is not touched.
SshApiPacket *sshapi_channel_read_packet(SshApiChannel *channel)
{
    if (channel == nullptr) {
        return nullptr;
    }
    SshApiPacket *packet = sshapi_packet_get_next_packet(&channel->incoming);
    if (packet != nullptr) {
        const size_t held = heldBy(packet);
        // Stops at 0 rather than wrapping round to a huge count, which would set off compaction on
        // each later packet.
        channel->heldBytes = channel->heldBytes > held ? channel->heldBytes - held : 0;
    }
    return packet;
}

// The bound that sets off compactIncoming: a full window and one more packet, plus the overhead of
// a single merged buffer and its envelope. Data that arrives within the window therefore fits once
// it is merged.
size_t sshapiChannelHeldLimit(const SshApiChannel *channel)
{
    const SshApiChannelState *state = channel->state;
    return static_cast<size_t>(state->initialWindow) + state->recvMaxPacket + SSHAPI_HEADROOM +
           SSHAPI_CHANNEL_EXT_DATA_HEADER + SSHAPI_CHANNEL_TAILROOM + sizeof(SshApiPacket);
}

// Takes over the packet whatever the result: it is queued or freed, and the caller must not touch
// it again. -1 means that the message was unusable or named no channel. 0 does not promise queued
// data, since a packet that meets an exhausted window is dropped with 0 too.
int sshapi_channel_add_incoming_packet(SshApiSession *session, SshApiPacket *packet)
{
    const bool extended = packet->type == SSH_MSG_CHANNEL_EXTENDED_DATA;
    if (packet->type != SSH_MSG_CHANNEL_DATA && !extended) {
        sshapi_packet_free_packet(session, packet, 0);
        return -1;
    }
    SshReader r = sshReader(packet->data, static_cast<size_t>(packet->payloadLength), 1);
    uint32_t recipient = 0;
    uint32_t dataType = 0;
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (!sshReadU32(&r, &recipient) || (extended && !sshReadU32(&r, &dataType)) ||
        !sshReadString(&r, &bytes, &length)) {
        sshapiLog(session, 1, "Channel data message too short, dropped");
        sshapi_packet_free_packet(session, packet, 0);
        return -1;
    }
    SshApiChannel *channel = sshapi_channel_locate(session, recipient);
    if (channel == nullptr) {
        sshapiLog(session, 1, "Packet received for unknow chanel ignoring");
        sshapi_packet_free_packet(session, packet, 0);
        return -1;
    }
    packet->extDataType = dataType;
    SshApiChannelState *state = channel->state;
    if (extended && state->ignoreExtended != 0) {
        sshapi_packet_free_packet(session, packet, 0);
        sshapi_channel_send_window_adjust(channel, length);
        return 0;
    }
    // The window pays for everything after the message's header, bytes
    // behind the data string included; only the data string is delivered.
    const auto offset = static_cast<uint32_t>(bytes - packet->data);
    uint32_t charged = static_cast<uint32_t>(packet->payloadLength) - offset;
    if (charged > length) {
        sshapiLog(session, 1, "Channel data message carries %u bytes after its data, dropped",
                  charged - length);
    }
    if (charged > state->recvMaxPacket) {
        sshapiLog(session, 1, "Packet contains more data than we offered to receive, truncating");
        charged = state->recvMaxPacket;
    }
    if (state->recvWindow == 0) {
        sshapiLog(session, 1, "The current receive window is full, data ignored");
        sshapi_packet_free_packet(session, packet, 0);
        return 0;
    }
    // With 100 bytes of window left and 150 charged, the window drops to 0 and at most 100 bytes
    // are delivered.
    if (charged > state->recvWindow) {
        sshapiLog(session, 1, "Remote sent more data than current window allows, truncating");
        charged = state->recvWindow;
        state->recvWindow = 0;
    } else {
        state->recvWindow -= charged;
    }
    if (length > charged) {
        length = charged;
    }
    state->eof = 0;
    packet->dataLength = static_cast<int32_t>(length);
    packet->readOffset = static_cast<int32_t>(offset);
    // dataLength and readOffset must be set before the trim, which cuts by them, and the trim must
    // come before queueing, which counts the buffer's size.
    trimPacket(packet);
    queueIncoming(channel, packet, false);
    if (channel->heldBytes > sshapiChannelHeldLimit(channel)) {
        compactIncoming(channel);
    }
    return 0;
}

// Sends queued data as far as the device's window and the session's output level allow. Returns -1
// on failure, 0 when the window is used up or data was held back, and otherwise the window that is
// left, capped at INT_MAX. 0 is therefore no error: the data stays queued for
// sshApiSendChannelData or the next write.
int sshapi_channel_data_write(SshApiChannel *channel)
{
    SshApiSession *session = channel->session;
    SshApiChannelState *state = channel->state;
    if (state->closeSent != 0) {
        sshapiLog(session, 1, "We've already closed this channel");
        return -1;
    }
    if (state->eof != 0) {
        sshapiLog(session, 1, "EOF has already been sight, data might be ignored");
    }
    // Marks the session as being inside this loop. Both ways out below have to lower it again.
    session->inChannelWrite++;
    bool heldBack = false;
    while (state->sendWindow != 0) {
        // Stops before more is encrypted than the socket takes. It counts as held back only if
        // something is really waiting.
        if (sshapiOutputBytes(session) >= SSHAPI_OUTPUT_HIGH_WATER) {
            heldBack = channel->outgoing.count != 0;
            break;
        }
        SshApiPacket *packet = sshapi_packet_get_next_packet(&channel->outgoing);
        if (packet == nullptr) {
            break;
        }
        if (packet->state == SSHAPI_PKT_DONE || packet->dataLength <= 0) {
            // The buffer is the caller's, so it is detached before the envelope is reused.
            packet->buffer = nullptr;
            sshapi_packet_recycle_envelope(session, packet);
            continue;
        }
        uint32_t chunk = static_cast<uint32_t>(packet->dataLength);
        // Our own reader's limit bounds what we send as well.
        const uint32_t limit = SSHAPI_MAX_PAYLOAD - SSHAPI_CHANNEL_DATA_HEADER;
        // The chunk is the smallest of the data left, the device's packet limit, its window and
        // our own limit. With 40000 bytes queued, a packet limit of 16384 and a window of 50000,
        // the chunks are 16384, 16384 and 7232 if our own limit is no lower; 10000 bytes of window
        // remain.
        for (uint32_t bound : {state->sendMaxPacket, state->sendWindow, limit}) {
            if (chunk > bound) {
                chunk = bound;
            }
        }
        if (chunk == 0) {
            // A device that announced a maximum packet of 0 would get empty
            // data packets for ever: the data waits instead.
            sshapiLog(session, 1, "Channel %d: the device's maximum packet is 0, data waits",
                      state->localId);
            sshapi_packet_add_packet_head(&channel->outgoing, packet);
            heldBack = true;
            break;
        }
        sshapiLog(session, 2, "totalbytes %d windowsize %d pktsize %d sentbytes %d",
                  channel->queuedBytes, state->sendWindow, packet->dataLength, chunk);
        state->sendWindow -= chunk;
        // The header is written in place, right in front of the data, which is why sshApiSendData
        // asks for that room. From the second chunk on it overwrites the end of the chunk sent
        // before, so those bytes must have been consumed by then. For outgoing packets readOffset
        // counts from the start of the buffer; for incoming ones it counts from behind the
        // headroom.
        uint8_t *header = packet->buffer + packet->readOffset - SSHAPI_CHANNEL_DATA_HEADER;
        header[0] = SSH_MSG_CHANNEL_DATA;
        sshStoreU32(header + 1, state->remoteId);
        sshStoreU32(header + 5, chunk);
        if (sshapi_packet_write(session, header, chunk + SSHAPI_CHANNEL_DATA_HEADER) < 0) {
            // The unsent packet returns to the head of the list, so its buffer is still referenced
            // after the error.
            sshapi_packet_add_packet_head(&channel->outgoing, packet);
            session->inChannelWrite--;
            return -1;
        }
        channel->totalSent += chunk;
        sshapiLog(session, 2, "channel %d sent %d", state->localId, channel->totalSent);
        packet->dataLength -= static_cast<int32_t>(chunk);
        packet->readOffset += static_cast<int32_t>(chunk);
        channel->queuedBytes -= chunk;
        if (packet->dataLength > 0) {
            packet->state = SSHAPI_PKT_PARTLY_SENT;
            // The rest goes back to the head, or later packets would overtake it in the byte
            // stream.
            sshapi_packet_add_packet_head(&channel->outgoing, packet);
        } else {
            packet->buffer = nullptr;
            sshapi_packet_recycle_envelope(session, packet);
        }
    }
    session->inChannelWrite--;
    if (state->sendWindow == 0 || heldBack) {
        return 0;
    }
    return state->sendWindow > INT_MAX ? INT_MAX : static_cast<int>(state->sendWindow);
}

// Gives the device window back for data that was used. Small amounts are saved up in credit and
// sent as one adjustment once they reach the batch size, which spares a message per read.
int sshapi_channel_send_window_adjust(SshApiChannel *channel, uint32_t bytes)
{
    SshApiChannelState *state = channel->state;
    if (channel->channelState != SSHAPI_CHANNEL_OPEN) {
        // Nothing more comes on a closing channel: no window to give. One the
        // device has not confirmed yet has its whole window, and no number of
        // the device's to send an adjustment to (0 would name another
        // channel of the device's).
        return 0;
    }
    const uint32_t credit = state->credit + bytes;
    if (credit < SSHAPI_WINDOW_CREDIT_BATCH) {
        state->credit = credit;
        return 0;
    }
    state->credit = 0;
    uint8_t msg[9];
    msg[0] = SSH_MSG_CHANNEL_WINDOW_ADJUST;
    sshStoreU32(msg + 1, state->remoteId);
    sshStoreU32(msg + 5, credit);
    if (sshapi_packet_write(channel->session, msg, sizeof(msg)) < 0) {
        // The device did not get the adjustment, so the credit is kept for the next call.
        // recvWindow grows only after a successful write, as it must match what the device was
        // told.
        state->credit = credit;
    } else {
        state->recvWindow += credit;
    }
    return 0;
}

// Widens the window for sending but sends nothing itself; the channel is returned so that the
// caller can go on with its queued data. Null means a short message or an unknown channel.
SshApiChannel *sshapi_recv_channel_winadjust(SshApiSession *session, const uint8_t *payload,
                                             size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    uint32_t recipient = 0;
    uint32_t increment = 0;
    if (!sshReadU32(&r, &recipient) || !sshReadU32(&r, &increment)) {
        return nullptr;
    }
    SshApiChannel *channel = sshapi_channel_locate(session, recipient);
    if (channel == nullptr) {
        return nullptr;
    }
    SshApiChannelState *state = channel->state;
    // A window never exceeds 2^32 - 1 bytes.
    state->sendWindow = increment > UINT32_MAX - state->sendWindow ? UINT32_MAX
                                                                    : state->sendWindow + increment;
    sshapiLog(session, 2, "Channel %d adjust size to %d device sent +%d", state->localId,
              state->sendWindow, increment);
    return channel;
}

int sshapi_recv_channel_open(SshApiSession *, const uint8_t *, size_t)
{
    return 0;
}

int sshapi_recv_channel_request(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    uint32_t recipient = 0;
    const uint8_t *name = nullptr;
    uint32_t nameLength = 0;
    bool wantReply = false;
    uint32_t status = 0;
    // The want-reply flag is read just to get past it to the status. Other requests fall through
    // without effect.
    if (sshReadU32(&r, &recipient) && sshReadString(&r, &name, &nameLength) && nameLength == 11 &&
        memcmp(name, "exit-status", 11) == 0 && sshReadBool(&r, &wantReply) &&
        sshReadU32(&r, &status)) {
        if (SshApiChannel *channel = sshapi_channel_locate(session, recipient)) {
            sshapiLog(session, 2, "channel %d received a request %s with status %d",
                      channel->state->localId, "exit-status", status);
        }
    }
    return 0;
}

int sshapi_recv_channel_eof(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    uint32_t recipient = 0;
    if (sshReadU32(&r, &recipient)) {
        if (SshApiChannel *channel = sshapi_channel_locate(session, recipient)) {
            // The device's EOF covers its own direction only; sshapi_channel_data_write logs it
            // and still sends.
            channel->state->eof = 1;
        }
    }
    return 0;
}

int sshapi_recv_channel_close(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    uint32_t recipient = 0;
    if (!sshReadU32(&r, &recipient)) {
        return 0;
    }
    SshApiChannel *channel = sshapi_channel_locate(session, recipient);
    if (channel != nullptr) {
        // If our close is already out, both sides are done and the record goes. Otherwise it
        // stays, marked, and our own close is still due.
        channel->state->closedByDevice = 1;
        if (channel->state->closeSent != 0) {
            dropEnded(session, channel);
        }
    }
    return 0;
}

// Carries out the owner's commands on a channel number. Success is 0 and says just that the
// message was handed over; the result of an open or a keep-alive arrives as an event from
// sshApiConnectionRev. A close that could not be written returns -2, other failures -1.
int sshApiSendCmd(SshApiSession *session, uint32_t channelNumber, int command, const char *text,
                  size_t textLength)
{
    if (command == SSHAPI_CMD_OPEN) {
        if (sshapi_channel_locate(session, channelNumber) != nullptr) {
            sshapiLog(session, 1, "channel %d exits, open failed\n", channelNumber);
            return -1;
        }
        // The channel type goes out with its terminating zero byte; devices
        // expect it and OpenSSH accepts it.
        SshApiChannel *channel = sshapi_channel_open(session, "session", 8, SSHAPI_WINDOW_DEFAULT,
                                                     SSHAPI_PACKET_DEFAULT, nullptr, 0,
                                                     channelNumber);
        if (channel == nullptr) {
            sshapiLog(session, 1, "open channel %d failed\n", channelNumber);
            return -1;
        }
        // The kind decides how the confirmation is handled: a netconf channel must first get its
        // subsystem, others are open at once.
        const bool netconf = text != nullptr && textLength == 7 && memcmp(text, "netconf", 7) == 0;
        channel->kind = netconf ? SSHAPI_CHANNEL_KIND_NETCONF : SSHAPI_CHANNEL_KIND_SESSION;
        channel->subsystem = static_cast<char *>(bvMalloc(textLength + 1));
        if (channel->subsystem != nullptr) {
            if (textLength != 0) {
                memcpy(channel->subsystem, text, textLength);
            }
            channel->subsystem[textLength] = '\0';
        }
        return 0;
    }
    if (command == SSHAPI_CMD_CLOSE) {
        SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
        // A channel that is already closing is refused. One the device closed is let go through
        // sshApiReleaseChannel instead.
        if (channel == nullptr || channel->channelState == SSHAPI_CHANNEL_CLOSE_SENT ||
            channel->channelState == SSHAPI_CHANNEL_CLOSED_BY_DEVICE) {
            return -1;
        }
        // What the channel holds goes first: the owner frees the buffers of
        // its queued data once the channel is closed, whether or not the
        // close could be written, and none may stay queued for writing.
        freePacketList(session, &channel->incoming, true);
        channel->heldBytes = 0;
        freePacketList(session, &channel->outgoing, false);
        channel->queuedBytes = 0;
        if (sshapi_channel_close(channel) != 0) {
            // The state is left as it was, so the close can be tried again, though the queued data
            // is already gone.
            return -2;
        }
        // The record stays until the device's CLOSE so its number is not
        // reused while messages for it may still arrive.
        channel->channelState = SSHAPI_CHANNEL_CLOSE_SENT;
        return 0;
    }
    if (command == SSHAPI_CMD_KEEPALIVE) {
        // sshApiConnectionRev takes a global request's answer for a keep-alive's only when this
        // count is not 0.
        session->keepAlivesSent++;
        // The message is 1 byte of type, 4 of length, 21 of name and a want-reply flag of 1,
        // together 27. The reply is the point of it.
        uint8_t msg[27];
        msg[0] = SSH_MSG_GLOBAL_REQUEST;
        sshStoreU32(msg + 1, 21);
        memcpy(msg + 5, keepAliveName, 21);
        msg[26] = 1;
        if (sshapi_packet_write(session, msg, sizeof(msg)) < 0) {
            sshapiLog(session, 1, "Unable to send heartbeat");
            return -1;
        }
        return 0;
    }
    return -1;
}

// Handles at most one received message. A negative result ends the session's reading, 0 means
// there is nothing to tell the owner, and 1 means that *event and *status are filled in. Status 1
// stands for success and 2 for a refusal or an ended channel. The packet is freed on each path
// except the data path, which hands it to sshapi_channel_add_incoming_packet.
int sshApiConnectionRev(SshApiSession *session, uint32_t *channelNumber, int *event, int *status)
{
    *channelNumber = 0;
    *event = 0;
    *status = 0;
    const int rc = sshApiDataProcess(session);
    if (rc < 0) {
        sshapiLog(session, 1, "sshApiDataProcess return %d", rc);
        return rc;
    }
    if (rc == 0) {
        return 0;
    }
    SshApiPacket *packet = sshapiTakePacket(session);
    const uint8_t type = packet->type;
    // Messages below the channel range have no recipient field, so their bytes are not read as
    // one.
    const uint32_t number = type >= SSH_MSG_CHANNEL_OPEN ? recipientOf(packet) : 0;
    *channelNumber = number;
    // A refusal counts as well: a device that does not know the request answers with FAILURE, and
    // that too shows the connection is alive.
    if ((type == SSH_MSG_REQUEST_SUCCESS || type == SSH_MSG_REQUEST_FAILURE) &&
        session->keepAlivesSent != 0) {
        sshapi_packet_free_packet(session, packet, 0);
        *event = SSHAPI_EVENT_KEEPALIVE;
        *status = 1;
        return 1;
    }
    if (type < SSH_MSG_CHANNEL_OPEN) {
        sshapiLog(session, 3, "sshapi got unexpected sshmsg %d", type);
        sshapi_packet_free_packet(session, packet, 0);
        return 0;
    }
    SshApiChannel *channel = number != 0 ? sshapi_channel_locate(session, number) : nullptr;
    if (channel == nullptr) {
        // A late close for a channel already dropped is normal and not worth a log line.
        if (type != SSH_MSG_CHANNEL_CLOSE) {
            sshapiLog(session, 1, "Couldn't find channel object for channel %d, data message is "
                                  "dropped",
                      number);
        }
        sshapi_packet_free_packet(session, packet, 0);
        return 0;
    }
    // Taken before the switch, because the close branch may free the channel and still has to know
    // the state it was in.
    const uint32_t state = channel->channelState;
    switch (type) {
    case SSH_MSG_CHANNEL_DATA:
    case SSH_MSG_CHANNEL_EXTENDED_DATA:
        if (state != SSHAPI_CHANNEL_OPEN) {
            sshapiLog(session, 1, "Channel %d is in wrong state %d, data message is dropped",
                      number, state);
            sshapi_packet_free_packet(session, packet, 0);
            return 0;
        }
        if (sshapi_channel_add_incoming_packet(session, packet) != 0) {
            return 0;
        }
        *event = SSHAPI_EVENT_DATA;
        return 1;
    case SSH_MSG_CHANNEL_OPEN_CONFIRMATION: {
        // Starts at 5, behind the type and the recipient channel. The values are copied out before
        // the packet is freed.
        SshReader r = sshReader(packet->data, static_cast<size_t>(packet->payloadLength), 5);
        uint32_t sender = 0;
        uint32_t window = 0;
        uint32_t maxPacket = 0;
        const bool ok = sshReadU32(&r, &sender) && sshReadU32(&r, &window) &&
                        sshReadU32(&r, &maxPacket);
        sshapi_packet_free_packet(session, packet, 0);
        if (state != SSHAPI_CHANNEL_OPENING || !ok) {
            return 0;
        }
        SshApiChannelState *cs = channel->state;
        // From here on messages carry the device's own number for the channel; the local one
        // serves for lookups and the owner.
        cs->remoteId = sender;
        // A subsystem channel keeps the window the device announced: sshd
        // confirms with 0 and opens it by an adjustment once the subsystem
        // runs, and any window it did announce may be used at once.
        const bool plain = channel->kind != SSHAPI_CHANNEL_KIND_NETCONF;
        // A plain channel confirmed with window 0 and a maximum packet of 32768 starts with a
        // window of 32768; a netconf channel would start with 0 and wait for the adjustment.
        cs->sendWindow = plain && window == 0 && maxPacket != 0 ? maxPacket : window;
        cs->sendMaxPacket = maxPacket;
        sshapiLog(session, 2, "Channel %d received OPEN_CONFIRMATION local window_size %d, "
                              "packet_size %d",
                  number, cs->sendWindow, cs->sendMaxPacket);
        if (channel->kind != SSHAPI_CHANNEL_KIND_NETCONF) {
            channel->channelState = SSHAPI_CHANNEL_OPEN;
            *event = SSHAPI_EVENT_OPEN_RESULT;
            *status = 1;
            return 1;
        }
        // No event yet: the owner hears of the open only when the device has answered the
        // subsystem request.
        channel->channelState = SSHAPI_CHANNEL_SUBSYSTEM_REQUESTED;
        if (sshApiSubsystemRequest(channel) != 0) {
            dropEnded(session, channel);
            *event = SSHAPI_EVENT_OPEN_RESULT;
            *status = 2;
            return 1;
        }
        return 0;
    }
    case SSH_MSG_CHANNEL_OPEN_FAILURE:
    case SSH_MSG_CHANNEL_SUCCESS:
    case SSH_MSG_CHANNEL_FAILURE: {
        sshapi_packet_free_packet(session, packet, 0);
        // Each answer fits one state. A stray one, such as SUCCESS on an open channel, is dropped
        // without changing anything.
        const uint32_t expected =
            type == SSH_MSG_CHANNEL_OPEN_FAILURE ? SSHAPI_CHANNEL_OPENING
                                                 : SSHAPI_CHANNEL_SUBSYSTEM_REQUESTED;
        if (state != expected) {
            return 0;
        }
        *event = SSHAPI_EVENT_OPEN_RESULT;
        if (type == SSH_MSG_CHANNEL_SUCCESS) {
            channel->channelState = SSHAPI_CHANNEL_OPEN;
            *status = 1;
        } else if (type == SSH_MSG_CHANNEL_FAILURE) {
            // The device refused the subsystem but keeps the channel it
            // confirmed (sshd asks on it for its client-alive checks) until
            // our close; the number stays held until it answers.
            if (sshapi_channel_close(channel) != 0) {
                sshapiLog(session, 1, "Unable to close channel %d", number);
                dropEnded(session, channel);
                return -1;
            }
            channel->channelState = SSHAPI_CHANNEL_CLOSE_SENT;
            *status = 2;
        } else {
            // The device never created this channel, so there is nothing to close on its side.
            dropEnded(session, channel);
            *status = 2;
        }
        return 1;
    }
    case SSH_MSG_CHANNEL_CLOSE:
        sshapi_packet_free_packet(session, packet, 0);
        if (state == SSHAPI_CHANNEL_CLOSED_BY_DEVICE) {
            return 0; // told already
        }
        // The owner is told of the close in both branches, but only here does the record survive:
        // it can still fetch the data and must then call sshApiReleaseChannel.
        if (state == SSHAPI_CHANNEL_OPEN && channel->incoming.count != 0) {
            // Data received before the close is still the owner's to take:
            // the record stays with it, nothing more goes out on it. Our own
            // close follows once the owner releases it.
            channel->channelState = SSHAPI_CHANNEL_CLOSED_BY_DEVICE;
            channel->state->closedByDevice = 1;
            freePacketList(session, &channel->outgoing, false);
            channel->queuedBytes = 0;
        } else {
            if (answerClose(session, channel) != 0) {
                return -1;
            }
        }
        // Only the copied state may be used from here, as answerClose has freed the channel.
        if (state == SSHAPI_CHANNEL_CLOSE_SENT) {
            // The device's answer to our own close: the owner already knows.
            return 0;
        }
        if (state == SSHAPI_CHANNEL_OPENING || state == SSHAPI_CHANNEL_SUBSYSTEM_REQUESTED) {
            // The owner still waits for the open's result: it is a refusal.
            *event = SSHAPI_EVENT_OPEN_RESULT;
            *status = 2;
            return 1;
        }
        *event = SSHAPI_EVENT_CLOSED;
        *status = 2;
        return 1;
    default:
        sshapiLog(session, 3, "sshapi got unexpected sshmsg %d", type);
        sshapi_packet_free_packet(session, packet, 0);
        return 0;
    }
}

// Hands the oldest packet's buffer to the caller, who owns it from then on. *start and *end count
// from the start of the buffer, with *end one past the last byte, so the data is *end - *start
// bytes long. No window is given back: the owner does that through sshApiAdjustChannelWindow once
// the data is used. Returns 1 with data, 0 when none waits and -1 for an unknown channel.
int sshApiGetDataFromChannel(SshApiSession *session, uint32_t channelNumber, uint8_t **buffer,
                             int32_t *start, int32_t *end, int32_t *bufferSize)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    if (channel == nullptr) {
        return -1;
    }
    SshApiPacket *packet = sshapi_channel_read_packet(channel);
    if (packet == nullptr) {
        return 0;
    }
    *buffer = packet->buffer;
    *start = static_cast<int32_t>(packet->data - packet->buffer) + packet->readOffset;
    *end = *start + packet->dataLength;
    *bufferSize = packet->bufferSize;
    // Detached so that recycling the envelope leaves the caller's buffer alone.
    packet->buffer = nullptr;
    sshapi_packet_recycle_envelope(session, packet);
    return 1;
}

// Returns unread data to the front of the channel, the reverse of sshApiGetDataFromChannel. On 0
// the channel owns the buffer again and will free it; on -1 it is still the caller's. If the
// caller used 40 of 100 bytes, it passes a start raised by 40 and the remaining 60 are delivered
// next.
int sshApiSendDataBackToChannel(SshApiSession *session, uint32_t channelNumber, uint8_t *buffer,
                                int32_t start, int32_t end, int32_t bufferSize)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    if (channel == nullptr || start < SSHAPI_HEADROOM || end < start || end > bufferSize) {
        return -1;
    }
    SshApiPacket *packet = sshapi_packet_get_envelope(session);
    if (packet == nullptr) {
        return -1;
    }
    packet->buffer = buffer;
    packet->data = buffer + SSHAPI_HEADROOM;
    packet->bufferSize = bufferSize;
    // Incoming offsets count from behind the headroom, which is why a start inside it is refused
    // above.
    packet->readOffset = start - SSHAPI_HEADROOM;
    packet->dataLength = end - start;
    packet->payloadLength = packet->readOffset + packet->dataLength;
    packet->state = SSHAPI_PKT_COMPLETE;
    queueIncoming(channel, packet, true);
    return 0;
}

// For owners that fetch whole buffers: reports how many bytes were used, so that the device may
// send as many again.
int sshApiAdjustChannelWindow(SshApiSession *session, uint32_t channelNumber, uint32_t bytes)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    if (channel == nullptr) {
        return -1;
    }
    return sshapi_channel_send_window_adjust(channel, bytes);
}

// Queues the caller's buffer without copying it and sends what can go now. The room for the
// message header in front of the data is overwritten. The buffer must stay valid and untouched
// while it is queued, also after a failed write, which leaves the packet in the list; closing the
// channel takes it out. The result is that of sshapi_channel_data_write, so 0 means wait before
// sending more.
int sshApiSendData(SshApiSession *session, uint32_t channelNumber, uint8_t *buffer,
                   int32_t dataOffset, int32_t dataLength, int32_t bufferSize)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    if (channel == nullptr || channel->channelState != SSHAPI_CHANNEL_OPEN ||
        dataOffset < SSHAPI_CHANNEL_DATA_HEADER || dataLength < 0 ||
        dataOffset + dataLength > bufferSize) {
        return -1;
    }
    SshApiPacket *packet = sshapi_packet_get_envelope(session);
    if (packet == nullptr) {
        return -1;
    }
    packet->buffer = buffer;
    packet->data = buffer;
    packet->bufferSize = bufferSize;
    packet->readOffset = dataOffset;
    packet->dataLength = dataLength;
    packet->state = SSHAPI_PKT_QUEUED;
    sshapi_packet_add_packet(&channel->outgoing, packet);
    channel->queuedBytes += static_cast<uint32_t>(dataLength);
    const int rc = sshapi_channel_data_write(channel);
    if (rc < 0) {
        sshapiLog(session, 1, "Failed to write to channel %d", channelNumber);
        return -1;
    }
    // The list is first in, first out, so if bytes are left, the packet queued last must be among
    // them. The check only reports; it changes nothing.
    if (channel->queuedBytes != 0) {
        bool present = false;
        for (SshApiPacket *p = channel->outgoing.head; p != nullptr; p = p->next) {
            present = present || p->buffer == buffer;
        }
        if (!present) {
            sshapiLog(session, 1, "Packet lost with data.");
        }
    }
    return rc;
}

// Bytes not yet sent, or -1 for an unknown channel.
int sshApiChannelQueuedBytes(SshApiSession *session, uint32_t channelNumber)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    return channel != nullptr ? static_cast<int>(channel->queuedBytes) : -1;
}

// Counts packets, not bytes: compaction can lower the number while the data stays the same.
int sshApiChannelDataWaiting(SshApiSession *session, uint32_t channelNumber)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    return channel != nullptr ? static_cast<int>(channel->incoming.count) : -1;
}

// Last step for a channel the device closed while data was waiting: sends our close and frees the
// record with whatever was not fetched. Refused with -1 in other states. With -2 the close could
// not be written, but the channel is gone all the same, so the call must not be repeated.
int sshApiReleaseChannel(SshApiSession *session, uint32_t channelNumber)
{
    SshApiChannel *channel = sshapi_channel_locate(session, channelNumber);
    if (channel == nullptr || channel->channelState != SSHAPI_CHANNEL_CLOSED_BY_DEVICE) {
        return -1;
    }
    return answerClose(session, channel) != 0 ? -2 : 0;
}

// Resumes the open channels that have queued data. Returns 1 when none is left waiting, 0 when
// some channel still holds data because of its window or the output level, and -1 at the first
// failed write, which leaves the remaining channels for a later call.
int sshApiSendChannelData(SshApiSession *session)
{
    bool waiting = false;
    for (SshApiChannelLink *l = session->channels.next; l != &session->channels; l = l->next) {
        SshApiChannel *channel = fromLink(l);
        if (channel->channelState != SSHAPI_CHANNEL_OPEN || channel->outgoing.count == 0) {
            continue;
        }
        if (sshapi_channel_data_write(channel) < 0) {
            sshapiLog(session, 1, "Failed to write to channel %d", channel->state->localId);
            return -1;
        }
        waiting = waiting || channel->outgoing.count != 0;
    }
    return waiting ? 0 : 1;
}
