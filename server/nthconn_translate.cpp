/*
 * Carries frames between a device link, plug->lower, and the session side above it, plug->upper,
 * rewriting headers on the way. bvNthConnPlugLowerPlugData takes what the device sends and
 * bvNthConnPlugTopPlugData what the session sends; both pick a handler by plug->kind. Headers are
 * built in place in the buffer's headroom, so room is checked before dataStart moves. Exchange-id
 * messages going down store the peer session numbers that headers going up are addressed with. A
 * send may destruct the plug before it returns, so plug->dying is read after sends, and
 * NETPLUG_SEND_DISCONNECTED is passed on to the caller.
 */
#include "server/nthconn_translate.h"

#include <cstring>

#include "foundation/base/memory_dump.h"

namespace {

// The cast is unchecked: both entry points must be registered with a BvNthConnPlug as their opaque
// pointer. Null passes through and is tested by them.
BvNthConnPlug *plugOf(void *opaque)
{
    return static_cast<BvNthConnPlug *>(opaque);
}

// Reads a big-endian word byte by byte, so p needs no alignment: 00 00 01 02 gives 258. The caller
// must have checked that four bytes are there.
uint32_t rd32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// For traces only: -1 stands for a side that is already gone, so a log line can be written without
// testing the pointer first.
int stateOf(const NetPlug *ep)
{
    return ep != nullptr ? static_cast<int>(ep->state) : -1;
}

bool debugOn()
{
    // Relaxed order is enough, since the level only decides whether to trace and no other data
    // depends on when a change to it is seen.
    return NthConnLinkSupport_level.load(std::memory_order_relaxed) >= ZO_PRINTER_DEBUG;
}

void hexDump(const char *caption, const PlugBuff *buf)
{
    if (debugOn()) {
        zoDebugHex(caption, buf->dataStart, plugBuffDataLength(buf));
    }
}

// Writes n bytes' worth of header in front of the data; false, with
// nothing written, when the headroom is smaller.
uint8_t *prefix(PlugBuff *buf, size_t n)
{
    // The check comes before dataStart moves, so on nullptr the buffer is as the caller left it
    // and can still be traced or dropped.
    if (!nthConnHasHeadroom(buf, n)) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                    static_cast<unsigned>(n));
        return nullptr;
    }
    buf->dataStart -= n;
    return buf->dataStart;
}

// Puts three big-endian words in front of the data: the opcode in the top byte of the first, then
// sender at offset 4 and receiver at offset 8. The handlers for traffic going down read the same
// offsets back with rd32. On false the buffer is unchanged.
bool cspDataHeader(PlugBuff *buf, uint32_t sender, uint32_t receiver)
{
    uint8_t *p = prefix(buf, NTHCONN_CSP_HEADER);
    if (p == nullptr) {
        return false;
    }
    p = nthConnPut32(p, static_cast<uint32_t>(NTHCONN_CSP_DATA) << 24);
    p = nthConnPut32(p, sender);
    nthConnPut32(p, receiver);
    return true;
}

// A send up whose answer was 4: the session side freed its pair, and the
// device side frees its own when the plug answers 4 in turn.
int sessionGone(BvNthConnPlug *plug)
{
    // The session side has freed itself, so the pointer is dropped before the teardown starts. The
    // lower side still exists and is told to forget this plug, and the returned 4 makes it free
    // its own pair.
    plug->upper = nullptr;
    nthConnForget(plug->lower);
    bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_SESSION_GONE);
    return NETPLUG_SEND_DISCONNECTED;
}

// Sends to the session side and drops plug->upper when the answer is 4, since that pair is freed
// by then. It does not end the plug: the caller must pass the result to afterSendUp, or compare
// plug->upper before and after as afterBuilder does. When the plug is dying its fields are left to
// the teardown already under way.
int sendUp(BvNthConnPlug *plug, PlugBuff *buf)
{
    const int r = netPlugSendData(plug->upper, buf);
    if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
        plug->upper = nullptr;
    }
    return r;
}

// 0 when the frame went up; else -1, with failureText traced.
int sendUpOrTrace(BvNthConnPlug *plug, PlugBuff *buf, const char *failureText)
{
    // The result only says whether the frame went up. A caller that must know whether the session
    // side went away looks at plug->upper, which sendUp clears in that case.
    if (plug->upper == nullptr || sendUp(plug, buf) != NETPLUG_SEND_OK) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "%s", failureText);
        return -1;
    }
    return 0;
}

// After a send up: a plug that died meanwhile answers 4.
int afterSendUp(BvNthConnPlug *plug, int r)
{
    // dying is tested first: a nested call has then torn the plug down already, and sessionGone
    // would do it a second time. Answers other than 4, an error included, go back to the device
    // side as they are.
    if (plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (r == NETPLUG_SEND_DISCONNECTED) {
        return sessionGone(plug);
    }
    return r;
}

// The device's ready frame (its init frame for kinds 1 and 2) completes
// the connect of a session side that waits for it; false when the plug
// died meanwhile.
bool readyConnectsUpper(BvNthConnPlug *plug, const char *text)
{
    // Only a session side in the outgoing state is connected, so a repeated ready frame skips this
    // step. A missing session side is no failure either: the result is still true and the caller
    // goes on with its init message.
    if (plug->upper != nullptr && plug->upper->state == NETPLUG_STATE_OUTGOING) {
        if (text != nullptr) {
            NTHCONN_LOG(ZO_PRINTER_DEBUG, "%s", text);
        }
        // A refused connect makes the upper side forget the plug but keeps the device link. The
        // dying test comes first because the connect itself may have ended the plug.
        if (netPlugConnect(plug->upper) != 1 && !plug->dying) {
            nthConnForget(plug->upper);
        }
    }
    return !plug->dying;
}

// Whether a frame from below is the one that brings the session side into
// data transfer.
bool isReadyFrame(const BvNthConnPlug *plug, uint8_t opcode)
{
    // SSH devices announce themselves with their own init opcode and the other kinds with the
    // configuration message. A new kind with another first frame needs a case here, or the entry
    // point drops that frame and the session side stays unconnected.
    return plug->kind == NTHCONN_KIND_SSH ? opcode == NTHCONN_SSH_INIT
                                          : opcode == NTHCONN_CFG_MSG_TAG;
}

// ---- up, kind 0 (BVP) ----

int lowerDataBvp(BvNthConnPlug *plug, PlugBuff *buf)
{
    // Handles one frame from a kind 0 device. The entry point has checked that at least four bytes
    // are present, so the opcode word can be read and overwritten without another test.
    const uint8_t opcode = buf->dataStart[0];
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugLowerPlugData entry for BVP, opcode = %d\n",
                opcode);
    switch (opcode) {
    case NTHCONN_CFG_MSG_TAG:
        buf->dataStart += 4;
        if (!readyConnectsUpper(plug, "NTHCONN: nthConn received BVP CFG_MSG_TAG\n")) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        // The set-up limit stops only once the session side is up: a link
        // whose session side refused the connect still ends by it.
        if (plug->upper != nullptr && plug->upper->state == NETPLUG_STATE_DATA) {
            nthConnReadyReceived(plug);
        }
        // The init message may have gone out before this frame, for instance on the first frame of
        // a link that was awaiting one. A repeated configuration message then ends here instead of
        // sending the init again.
        if (plug->state == BV_NTHCONN_STATE_INIT_SENT) {
            return NETPLUG_SEND_OK;
        }
        // The endian message goes out before the init message, and dying is read between them
        // because the first send can already end the plug.
        nthConnSendEndianMsg(plug);
        if (plug->dying) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (bvNthConnSendInitMsgToDevBrocker(plug) != 0) {
            if (plug->dying || plug->lower == nullptr) {
                return NETPLUG_SEND_DISCONNECTED;
            }
            // The link stays as a denied device's does, carrying heartbeats:
            // refusing the frame would stop its input for good.
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: BVP call to bvNthConnSendInitMsgtoDevBroker returned error\n");
            return NETPLUG_SEND_OK;
        }
        return plug->dying ? NETPLUG_SEND_DISCONNECTED : NETPLUG_SEND_OK;
    case NTHCONN_HEARTBEAT_TAG:
    case NTHCONN_HEARTBEAT_REPLY_TAG: {
        // With no session side there is nobody to pass a heartbeat to. It is dropped with an OK
        // answer, which keeps the device's input running.
        if (plug->upper == nullptr) {
            return NETPLUG_SEND_OK;
        }
        // The whole first word is replaced, not just the opcode byte: the heartbeat becomes 01 00
        // 00 00 and the reply 02 00 00 00 on the session side. No header is added, so no headroom
        // is needed.
        nthConnPut32(buf->dataStart, opcode == NTHCONN_HEARTBEAT_TAG ? 0x01000000u : 0x02000000u);
        return afterSendUp(plug, sendUp(plug, buf));
    }
    case NTHCONN_THREAT_FLOW_TAG:
    case NTHCONN_BVP_MSG_TAG:
    case NTHCONN_KXP_THREAT_FLOW_TAG: {
        if (plug->upper == nullptr) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: Cannot deliver incoming device BVP message\n");
            return NETPLUG_SEND_OK;
        }
        uint32_t channel = NTHCONN_CHANNEL_BROKER;
        // Room for what goes in front: the session header, and for opcode 3
        // the identity in place of the header word; opcode 4 loses its word.
        const size_t room = opcode == NTHCONN_THREAT_FLOW_TAG ? 12 + NTHCONN_CSP_HEADER
                            : opcode == NTHCONN_BVP_MSG_TAG   ? NTHCONN_CSP_HEADER - 4
                                                              : NTHCONN_CSP_HEADER;
        // Room for everything is tested once, before the first write, so a frame is either fully
        // rewritten or left alone. With the 12-byte session header this asks for 24 bytes for the
        // threat flow opcode, 8 for the BVP opcode and 12 for the remaining one.
        if (!nthConnHasHeadroom(buf, room)) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                        static_cast<unsigned>(room));
            return NETPLUG_SEND_ERROR;
        }
        if (opcode == NTHCONN_THREAT_FLOW_TAG) {
            // The header word gives way to the identity of the device.
            uint8_t *p = buf->dataStart - 12;
            // The identity takes 16 bytes but only 12 of headroom: its last word, the kind, lands
            // on the old opcode word. The device's payload behind that word stays where it is.
            buf->dataStart = p;
            p[0] = 2;
            p[1] = 0;
            p[2] = 0;
            p[3] = NTHCONN_THREAT_FLOW_TAG;
            p = nthConnPut32(p + 4, plug->domainId);
            p = nthConnPut32(p, plug->deviceId);
            nthConnPut32(p, plug->kind);
            hexDump("NTHCONN: BVP lowerPlugData EKOAGENT_TF_MSG_TAG", buf);
            channel = NTHCONN_CHANNEL_FLOW;
        } else if (opcode == NTHCONN_KXP_THREAT_FLOW_TAG) {
            // The opcode moves to byte 3 and byte 0 becomes the marker 2. topDataBvpKxp undoes
            // this for frames going down, so the two must change together.
            buf->dataStart[3] = NTHCONN_KXP_THREAT_FLOW_TAG;
            buf->dataStart[0] = 2;
            hexDump("NTHCONN: BVP lowerPlugData EKOAGENT_TF_MSG_TAG", buf);
        } else {
            // The opcode word is skipped, and the session header written next covers those four
            // bytes again. That is why this opcode needs only 8 bytes of headroom for a 12-byte
            // header.
            buf->dataStart += 4;
        }
        // The session on the other side is picked by local channel: peerSession2 belongs to the
        // flow channel and peerSession1 to the broker channel. Both are filled in by exchange-id
        // messages coming down.
        const uint32_t receiver =
            channel == NTHCONN_CHANNEL_FLOW ? plug->peerSession2 : plug->peerSession1;
        if (!cspDataHeader(buf, channel, receiver)) {
            return NETPLUG_SEND_ERROR;
        }
        const int r = sendUp(plug, buf);
        // Traced here because afterSendUp ends the plug on this answer. A plug already dying was
        // torn down by a nested call and gets no second message.
        if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        opcode == NTHCONN_BVP_MSG_TAG
                            ? "NTHCONN: Cannot deliver EKOAGENT_BVP_MSG_TAG message\n"
                            : "NTHCONN: Cannot deliver EKOAGENT_THREAT_FLOW_MSG_TAG message\n");
        }
        return afterSendUp(plug, r);
    }
    default:
        buf->dataStart += 4;
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: bogus bvNthConnPlug BVP state %d\n",
                    static_cast<int>(plug->state));
        return NETPLUG_SEND_OK;
    }
}

// ---- up, kind 1 (KXP) ----

int lowerDataKxp(BvNthConnPlug *plug, PlugBuff *buf)
{
    // Handles one frame from a kind 1 device. The first switch sets the channel and the headroom
    // needed, then the frame is rewritten and sent up from one place. Opcodes outside the switch
    // are dropped with an OK answer before the session side is looked at.
    const uint8_t opcode = buf->dataStart[0];
    NTHCONN_LOG(ZO_PRINTER_DEBUG,
                "NTHCONN: KXP lowerPlugData opcode = 0x%x\n state = %d tplg state = %d lplg state "
                "= %d\n",
                rd32(buf->dataStart), static_cast<int>(plug->state), stateOf(plug->upper),
                stateOf(plug->lower));
    if (opcode == NTHCONN_CFG_MSG_TAG) {
        NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sending KXP Init message to devBroker\n");
        if (!readyConnectsUpper(plug, nullptr)) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (bvNthConnSendInitMsgToDevBrocker(plug) != 0) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: KXP call to bvNthConnSendInitMsgtoDevBroker returned error\n");
            // Unlike kind 0, where the link stays up after a failed init message, this kind hands
            // the plug to nthConnFailInit and answers with an error.
            nthConnFailInit(plug);
            return NETPLUG_SEND_ERROR;
        }
        return plug->dying ? NETPLUG_SEND_DISCONNECTED : NETPLUG_SEND_OK;
    }
    uint32_t channel = NTHCONN_CHANNEL_BROKER;
    size_t room = NTHCONN_CSP_HEADER;
    switch (opcode) {
    case NTHCONN_HEARTBEAT_TAG:
    case NTHCONN_HEARTBEAT_REPLY_TAG:
        // Zero room also serves as the mark, tested again before the send, that this frame gets no
        // session header.
        room = 0;
        break;
    case NTHCONN_THREAT_FLOW_TAG:
        // 12 bytes for the identity on top of the 12-byte session header, 24 in all. The
        // identity's fourth word reuses the frame's own opcode word.
        room += 12;
        channel = NTHCONN_CHANNEL_FLOW;
        break;
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
        break;
    default:
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: Bogus bvNthConnPlug KXP state %d\n",
                    static_cast<int>(plug->state));
        return NETPLUG_SEND_OK;
    }
    if (plug->upper == nullptr) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: Cannot deliver incoming device KXP message\n");
        return NETPLUG_SEND_OK;
    }
    // The one headroom test for all opcodes. It has to stay ahead of the writes below, which move
    // dataStart back without testing.
    if (!nthConnHasHeadroom(buf, room)) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                    static_cast<unsigned>(room));
        return NETPLUG_SEND_ERROR;
    }
    if (opcode == NTHCONN_HEARTBEAT_TAG || opcode == NTHCONN_HEARTBEAT_REPLY_TAG) {
        nthConnPut32(buf->dataStart, opcode == NTHCONN_HEARTBEAT_TAG ? 0x01000000u : 0x02000000u);
    } else if (opcode == NTHCONN_THREAT_FLOW_TAG) {
        uint8_t *p = buf->dataStart - 12;
        buf->dataStart = p;
        p[0] = 2;
        p[1] = 0;
        p[2] = 0;
        p[3] = NTHCONN_THREAT_FLOW_TAG;
        p = nthConnPut32(p + 4, plug->domainId);
        p = nthConnPut32(p, plug->deviceId);
        nthConnPut32(p, plug->kind);
    } else {
        // Byte 3 takes the opcode before the marker 2 overwrites byte 0. An opcode 6 frame
        // starting 06 00 00 00 goes up as 02 00 00 06, and the same form coming down is turned
        // back into 06 00 00 00.
        buf->dataStart[3] = opcode;
        buf->dataStart[0] = 2;
    }
    if (room != 0) {
        // The result can be ignored: room already included these bytes, so the header fits.
        cspDataHeader(buf, channel,
                      channel == NTHCONN_CHANNEL_FLOW ? plug->peerSession2 : plug->peerSession1);
    }
    const int r = sendUp(plug, buf);
    if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: Cannot send out incoming  KXP message\n");
    }
    return afterSendUp(plug, r);
}

// ---- up, kind 2 (SSH) ----

NthConnChannel *channelOf(BvNthConnPlug *plug, uint32_t channel)
{
    // Null means that the plug has no channel table or that the number lies outside it. Channel
    // numbers come straight from frames of either side, so each caller tests the result before
    // using it.
    return plug->channels != nullptr && channel < BV_NTHCONN_SSH_CHANNELS
               ? &plug->channels[channel]
               : nullptr;
}

// A builder's send up that freed the session side's pair leaves the plug
// with nothing above it: it ends as for any send up answered with 4.
int afterBuilder(BvNthConnPlug *plug, bool hadUpper)
{
    // The builders report only 0 or -1, which does not tell a full buffer from a lost session
    // side. The change of plug->upper from set to null does. Other failures, such as missing
    // headroom, end in OK, so the device's input goes on.
    if (plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    if (hadUpper && plug->upper == nullptr) {
        return sessionGone(plug);
    }
    return NETPLUG_SEND_OK;
}

// A response from below goes to the log recorder for the log channel and
// to "DeviceBroker" for the others.
int respondUp(BvNthConnPlug *plug, uint32_t type, uint32_t channel, uint32_t value, PlugBuff *buf,
              const char *brokerFailure)
{
    // Taken before the send, since sendUp clears plug->upper on answer 4. Without it, a plug that
    // had no session side to begin with would look as if it had just lost one and would be torn
    // down.
    const bool hadUpper = plug->upper != nullptr;
    if (channel == NTHCONN_SSH_LOG_CHANNEL) {
        if (bvNthConnSendLogToLogRecorderService(plug, type, channel, value, buf) != 0) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: sshLowerPlug failed to send response to LogDevBroker\n");
        }
    } else if (bvNthConnSendResponeToDevBroker(plug, type, channel, value, buf) != 0) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "%s", brokerFailure);
    }
    return afterBuilder(plug, hadUpper);
}

// Handles one frame from a kind 2 device. Byte 0 is the type and byte 1 the channel, and the entry
// point guarantees three bytes. Cases that look further, at the status or the inner opcode, test
// the length themselves. A channel opens in steps: an open request from above sets state 1, the
// device's response sets state 2, and a later exchange-id message supplies the peer session that
// data needs.
int lowerDataSsh(BvNthConnPlug *plug, PlugBuff *buf)
{
    uint8_t *m = buf->dataStart;
    const size_t length = plugBuffDataLength(buf);
    const uint8_t type = m[0];
    const uint8_t channel = m[1];
    NTHCONN_LOG(ZO_PRINTER_DEBUG,
                "NTHCONN: sshLowerPlug opcode = 0x%x state = %d tplg state = %d lplg state = %d\n",
                type, static_cast<int>(plug->state), stateOf(plug->upper), stateOf(plug->lower));
    switch (type) {
    case NTHCONN_SSH_HEARTBEAT:
    case NTHCONN_SSH_HEARTBEAT_REPLY:
        NTHCONN_LOG(ZO_PRINTER_DEBUG, type == NTHCONN_SSH_HEARTBEAT
                                          ? "NTHCONN: sshLowerPlug Heartbeat request received\n"
                                          : "NTHCONN: sshLowerPlug Heartbeat response received\n");
        if (plug->upper == nullptr) {
            return NETPLUG_SEND_OK;
        }
        // Heartbeats of this kind pass through unchanged, whereas the other kinds have their first
        // word rewritten.
        return afterSendUp(plug, sendUp(plug, buf));
    case NTHCONN_SSH_INIT:
        NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sshLowerPlug received SSH Init message\n");
        if (!readyConnectsUpper(plug, nullptr)) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (bvNthConnSendInitMsgToDevBrocker(plug) != 0) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: lowerPlug SSH call to bvNthConnSendInitMsgtoDevBroker returned "
                        "error\n");
            nthConnFailInit(plug);
            return NETPLUG_SEND_ERROR;
        }
        return plug->dying ? NETPLUG_SEND_DISCONNECTED : NETPLUG_SEND_OK;
    case NTHCONN_SSH_DATA: {
        // Bytes up to m[3] are written below, one more than the entry point has checked for. A
        // short message is dropped with OK so that the device keeps being read.
        if (length < 4) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshLowerPlug short data message (%u bytes)\n",
                        static_cast<unsigned>(length));
            return NETPLUG_SEND_OK;
        }
        if (plug->upper == nullptr) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: sshLowerPlug Cannot deliver incoming device KXP message\n");
            return NETPLUG_SEND_OK;
        }
        if (channel == NTHCONN_SSH_LOG_CHANNEL) {
            // Log data skips the channel's peer session: the builder puts an identity in front and
            // addresses the frame to peerSession2.
            if (bvNthConnSendLogToLogRecorderService(plug, NTHCONN_SSH_DATA, channel, 1, buf) != 0) {
                NTHCONN_LOG(ZO_PRINTER_ERROR,
                            "NTHCONN: sshLowerPlug failed to send data to LogDevBroker\n");
            }
            return afterBuilder(plug, true);
        }
        // The inner frame's opcode sits at offset 4 and gets the same kind of rewrite as in the
        // KXP handler: 9 moves to its byte 3, at m[7], and a marker takes byte 0, here 3 instead
        // of 2. The length test covers m[7].
        if (channel == NTHCONN_SSH_FLOW_CHANNEL && length >= 8 && m[4] == 9) {
            NTHCONN_LOG(ZO_PRINTER_NOTICE,
                        "sshLowerPlug received FS_OPCODE_THREATFLOW opcode from hvi device\n");
            m[4] = 3;
            m[7] = 9;
        }
        const NthConnChannel *entry = channelOf(plug, channel);
        const uint32_t peer = entry != nullptr ? entry->peerSession : 0;
        // Zero means that no exchange-id message has named the session for this channel yet, or
        // that the channel is unknown. The data has no address then and is dropped, not held back.
        if (peer == 0) {
            NTHCONN_LOG(ZO_PRINTER_NOTICE,
                        "NTHCONN: sshLowerPlug mySessionId = %d cspSessionId is zero\n", channel);
            return NETPLUG_SEND_OK;
        }
        if (!nthConnHasHeadroom(buf, NTHCONN_CSP_HEADER)) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                        static_cast<unsigned>(NTHCONN_CSP_HEADER));
            return NETPLUG_SEND_ERROR;
        }
        // Written only after the headroom test, so a refused frame keeps its type byte. m still
        // points at the SSH frame when the session header is placed in front of it.
        m[0] = 3;
        m[3] = NTHCONN_SSH_DATA;
        cspDataHeader(buf, channel, peer);
        const int r = sendUp(plug, buf);
        // The steps of afterSendUp are spelled out here because a frame that went through also has
        // to touch plug->upper, which must be tested again after the send.
        if (plug->dying) {
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (r == NETPLUG_SEND_DISCONNECTED) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: sshLowerPlug cannot send out incoming  KXP message\n");
            return sessionGone(plug);
        }
        if (plug->upper != nullptr) {
            plug->upper->flow = 1;
        }
        return r;
    }
    case NTHCONN_SSH_OPEN_RESPONSE: {
        if (length < 4) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshLowerPlug short response (%u bytes)\n",
                        static_cast<unsigned>(length));
            return NETPLUG_SEND_OK;
        }
        const uint8_t status = m[2];
        NthConnChannel *entry = channelOf(plug, channel);
        if (status == 1) {
            NTHCONN_LOG(ZO_PRINTER_NOTICE,
                        "NTHCONN: lowerPlug SSH device [%d %d] successfully opened channel %d\n",
                        static_cast<int>(plug->domainId), static_cast<int>(plug->deviceId),
                        channel);
            if (entry != nullptr) {
                // State 2 is what topDataSsh demands before it lets data down to the device. The
                // peer session is reset because the initiate sent by respondUp starts a new one,
                // whose number arrives with the exchange-id message. The log channel keeps the
                // number it has.
                entry->state = 2;
                entry->localSession = channel;
                if (channel != NTHCONN_SSH_LOG_CHANNEL) {
                    entry->peerSession = 0;
                }
            }
        } else {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: lowerPlug SSH device [%d %d] failed to open channle %d\n",
                        static_cast<int>(plug->domainId), static_cast<int>(plug->deviceId),
                        channel);
            if (entry != nullptr) {
                *entry = NthConnChannel{};
            }
        }
        // Clearing the entry of a refused channel beforehand does no harm to the answer: for a
        // status other than 1 the broker builder uses peerSession1 and not the entry.
        return respondUp(plug, NTHCONN_SSH_OPEN_RESPONSE, channel, status, buf,
                         "NTHCONN: sshLowerPlug failed to send response to deviceBroker\n");
    }
    case NTHCONN_SSH_CLOSE_CHANNEL:
        NTHCONN_LOG(ZO_PRINTER_NOTICE,
                    "NTHCONN: sshLowerPlugreceived SSH_CLOSE_CHANNEL_MSG for channel = %d\n",
                    channel);
        // The channel entry must still hold its sessions at this point, since the builder
        // addresses the close message with them.
        return respondUp(plug, NTHCONN_SSH_CLOSE_CHANNEL, channel, 1, buf,
                         "NTHCONN: sshLowerPlug failed to send channel close to deviceBroker\n");
    default:
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshLowerPlug received invalid SSH opcode %d\n",
                    type);
        return NETPLUG_SEND_OK;
    }
}

// ---- down ----

// A send down whose answer was 4: the device side freed its pair; the plug
// answers 4 up in turn.
int deviceGone(BvNthConnPlug *plug, int before, bool ssh)
{
    // The plug was already torn down inside the send, so only the answer is left to give.
    if (plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    NTHCONN_LOG(ZO_PRINTER_WARN,
                ssh ? "NTHCONN: sshTopPlug Device disconnect while sending %s message state = %d\n"
                    : "NTHCONN: Device disconnect while sending %s message state = %d\n",
                nthConnProtocolName(plug->kind), before);
    // The device side has freed itself, so the pointer is dropped and not told anything. The upper
    // side still exists and must forget the plug before the teardown.
    plug->lower = nullptr;
    nthConnForget(plug->upper);
    bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_DEVICE_GONE);
    return NETPLUG_SEND_DISCONNECTED;
}

// plug->lower must not be null: callers turn to noDevice first in that case. On
// NETPLUG_SEND_DISCONNECTED the plug has been destructed, and the caller may do nothing more with
// it than return.
int sendDown(BvNthConnPlug *plug, PlugBuff *buf, bool ssh)
{
    // Read before the send, because the lower side may be freed by the time deviceGone traces its
    // state.
    const int before = stateOf(plug->lower);
    const int r = netPlugSendData(plug->lower, buf);
    if (r == NETPLUG_SEND_DISCONNECTED || plug->dying) {
        return deviceGone(plug, before, ssh);
    }
    return r;
}

// Session traffic with the device side gone ends the plug.
int noDevice(BvNthConnPlug *plug)
{
    // Only the upper side is left to tell, as plug->lower is already null here. The answer 4 then
    // makes the session side free its own pair.
    nthConnForget(plug->upper);
    bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_NO_DEVICE);
    return NETPLUG_SEND_DISCONNECTED;
}

// The text of a diagnostic: from offset 8 up to its NUL or the data end.
void logDiagnostic(const char *format, const char *protocol, const PlugBuff *buf)
{
    const size_t length = plugBuffDataLength(buf);
    const char *text = length > 8 ? reinterpret_cast<const char *>(buf->dataStart + 8) : "";
    // The search for the NUL is bounded by the data end, since a message need not carry one. Up to
    // 255 characters are copied: 300 are cut to 255, and a message of 8 bytes or fewer gives an
    // empty text. The format must take two strings, the protocol name first.
    const size_t n = length > 8 ? strnlen(text, length - 8) : 0;
    char copy[256];
    const size_t take = n < sizeof(copy) - 1 ? n : sizeof(copy) - 1;
    memcpy(copy, text, take);
    copy[take] = '\0';
    NTHCONN_LOG(ZO_PRINTER_ERROR, format, protocol, copy);
}

// Handles one session message for kinds 0 and 1. Cases that leave the switch with break have made
// the buffer ready for the device and share the send at the end. The others are finished here and
// return.
int topDataBvpKxp(BvNthConnPlug *plug, PlugBuff *buf)
{
    const char *protocol = nthConnProtocolName(plug->kind);
    uint8_t *m = buf->dataStart;
    const size_t length = plugBuffDataLength(buf);
    const uint8_t opcode = m[0];
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: bvNthConnPlugTopPlugData entry for %s, CSP opcode = %d\n",
                protocol, opcode);
    const bool needsIds = opcode == NTHCONN_CSP_EXCHANGE_ID || opcode == NTHCONN_CSP_FLOW ||
                          opcode == NTHCONN_CSP_DATA || opcode == NTHCONN_CSP_DISCONNECT;
    // These opcodes use the full 12-byte header, with sender and receiver at offsets 4 and 8. The
    // test also keeps the payload length worked out below from wrapping around zero.
    if (needsIds && length < NTHCONN_CSP_HEADER) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: short %s CSP msg %d (%u bytes)\n", protocol, opcode,
                    static_cast<unsigned>(length));
        return NETPLUG_SEND_ERROR;
    }
    switch (opcode) {
    case NTHCONN_CSP_HEARTBEAT:
    case NTHCONN_CSP_HEARTBEAT_REPLY:
        if (plug->lower == nullptr) {
            return noDevice(plug);
        }
        // The device side numbers heartbeats differently from the session side: a request goes
        // down as 02 00 00 00 and a reply as 05 00 00 00.
        nthConnPut32(m, opcode == NTHCONN_CSP_HEARTBEAT ? 0x02000000u : 0x05000000u);
        break;
    case NTHCONN_CSP_INITIATE:
        NTHCONN_LOG(ZO_PRINTER_ERROR,
                    "NTHCONN: %s CSP/Nthconn Outgoing Sessison initiation not supported to devices\n",
                    protocol);
        return NETPLUG_SEND_OK;
    case NTHCONN_CSP_EXCHANGE_ID: {
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: %s cspInitiateResponse received by nthConnUpperPlug\n",
                    protocol);
        const uint32_t sender = rd32(m + 4);
        const uint32_t receiver = rd32(m + 8);
        // The receiver names our own channel and the sender is the peer's session for it, which is
        // stored as the address for later frames going up. Other receivers are ignored.
        if (receiver == NTHCONN_CHANNEL_BROKER) {
            plug->peerSession1 = sender;
        } else if (receiver == NTHCONN_CHANNEL_FLOW) {
            plug->peerSession2 = sender;
        }
        return NETPLUG_SEND_OK;
    }
    case NTHCONN_CSP_FLOW:
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: %s cspFlowMsg received by nthConnUpperPlug\n",
                    protocol);
        // Byte 3 is 1 to let the device side's input flow and 2 to stop it. Other values are
        // traced and change nothing.
        if (m[3] == 1 || m[3] == 2) {
            if (plug->lower != nullptr) {
                netPlugSetFlow(plug->lower, m[3] == 1 ? 1 : 0);
            }
        } else {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "NTHCONN: nthConnCspFlowMsg, invalid flow msg type %d on %s connection\n",
                        m[3], protocol);
        }
        return plug->dying ? NETPLUG_SEND_DISCONNECTED : NETPLUG_SEND_OK;
    case NTHCONN_CSP_DATA: {
        if (plug->lower == nullptr) {
            return noDevice(plug);
        }
        uint8_t *payload = m + NTHCONN_CSP_HEADER;
        const size_t payloadLength = length - NTHCONN_CSP_HEADER;
        // A first payload byte of 2 marks a frame already in device form with its opcode at byte
        // 3. An empty payload does not count as one.
        const bool kxp = payloadLength > 0 && payload[0] == 2;
        // Kind 1 takes only marked frames. Anything else is dropped with OK, so the session
        // carries on.
        if (plug->kind == NTHCONN_KIND_TLS && !kxp) {
            return NETPLUG_SEND_OK;
        }
        if (kxp) {
            if (payloadLength < 4) {
                NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: short %s KXP frame (%u bytes)\n", protocol,
                            static_cast<unsigned>(payloadLength));
                return NETPLUG_SEND_ERROR;
            }
            // Turns back the rewrite done on the way up: 02 00 00 06 becomes 06 00 00 00. Byte 3
            // has to be read before it is cleared. Moving dataStart to the payload then strips the
            // session header.
            payload[0] = payload[3];
            payload[3] = 0;
            buf->dataStart = payload;
            if (plug->kind == NTHCONN_KIND_SSP) {
                hexDump("NTHCONN: Send msg to Parvexi", buf);
            }
        } else {
            // The device reads its opcode word, four bytes it ignores, then
            // the CSP data header; those four are written as zeros.
            uint8_t *p = prefix(buf, 8);
            if (p == nullptr) {
                return NETPLUG_SEND_ERROR;
            }
            p = nthConnPut32(p, static_cast<uint32_t>(NTHCONN_BVP_MSG_TAG) << 24);
            nthConnPut32(p, 0);
        }
        break;
    }
    case NTHCONN_CSP_DISCONNECT:
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: %s cspDisconnectMsg received by nthConnUpperPlug\n",
                    protocol);
        nthConnForget(plug->upper);
        bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_CSP_DISCONNECT);
        return NETPLUG_SEND_DISCONNECTED;
    case NTHCONN_CSP_DIAGNOSTIC:
        logDiagnostic("NTHCONN: Nthconn received %s CSP disgnostic msg %s\n", protocol, buf);
        return NETPLUG_SEND_OK;
    default:
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: nthconn unrecognised outgoing %s CSP msg %d\n",
                    protocol, opcode);
        return NETPLUG_SEND_OK;
    }
    const int r = sendDown(plug, buf, false);
    // On 4 the plug is already torn down and deviceGone has traced what happened, so only other
    // results are logged.
    if (r != NETPLUG_SEND_DISCONNECTED) {
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: netPlugSendData %s return value is %d\n", protocol,
                    r);
    }
    return r;
}

// Handles one session message for kind 2. Unlike the handler for the other kinds it keeps a peer
// session for each channel, and the receiver word selects the entry. Data messages have a second,
// inner header whose type and channel decide what happens to the channel's state.
int topDataSsh(BvNthConnPlug *plug, PlugBuff *buf)
{
    const char *protocol = nthConnProtocolName(plug->kind);
    uint8_t *m = buf->dataStart;
    const size_t length = plugBuffDataLength(buf);
    const uint8_t opcode = m[0];
    const bool needsIds = opcode == NTHCONN_CSP_EXCHANGE_ID || opcode == NTHCONN_CSP_FLOW ||
                          opcode == NTHCONN_CSP_DATA || opcode == NTHCONN_CSP_DISCONNECT;
    if (needsIds && length < NTHCONN_CSP_HEADER) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: short %s CSP msg %d (%u bytes)\n", protocol, opcode,
                    static_cast<unsigned>(length));
        return NETPLUG_SEND_ERROR;
    }
    // For opcodes without ids both words read as zero, and entry may then point at channel 0. The
    // cases for those opcodes must not use receiver or entry.
    const uint32_t sender = needsIds ? rd32(m + 4) : 0;
    const uint32_t receiver = needsIds ? rd32(m + 8) : 0;
    NthConnChannel *entry = channelOf(plug, receiver);
    switch (opcode) {
    case NTHCONN_CSP_HEARTBEAT:
    case NTHCONN_CSP_HEARTBEAT_REPLY: {
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    opcode == NTHCONN_CSP_HEARTBEAT ? "NTHCONN: sshTopPlug send nthconn %s heartbeat\n"
                                                    : "NTHCONN: sshTopPlug send %s heartbeat response\n",
                    protocol);
        if (plug->lower == nullptr) {
            return noDevice(plug);
        }
        return sendDown(plug, buf, true);
    }
    case NTHCONN_CSP_EXCHANGE_ID:
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    "NTHCONN: sshTopPlug %s cspInitiateResponse received by nthConnUpperPlug\n",
                    protocol);
        if (entry != nullptr) {
            // Each channel remembers its own peer session. The broker and flow channels are copied
            // to the plug as well, because the response and log builders address their messages
            // from there.
            entry->peerSession = sender;
            if (receiver == NTHCONN_CHANNEL_BROKER) {
                plug->peerSession1 = sender;
            } else if (receiver == NTHCONN_CHANNEL_FLOW) {
                plug->peerSession2 = sender;
            }
        }
        NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sshTopPlug %s Exchange SessionId == %d mySessionId = %d\n",
                    protocol, static_cast<int>(sender), static_cast<int>(receiver));
        return NETPLUG_SEND_OK;
    case NTHCONN_CSP_FLOW:
        NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sshTopPlug %s cspFlowMsg received by nthConnUpperPlug\n",
                    protocol);
        if (entry != nullptr && plug->lower != nullptr) {
            // Packs the channel and the on/off bit into one value, with the top bit set: receiver
            // 2 gives 0x80000005 when byte 3 is 1 and 0x80000004 otherwise. The range check behind
            // entry keeps the receiver small enough to be doubled.
            const uint32_t value = receiver * 2 | 0x80000000u | (m[3] == 1 ? 1u : 0u);
            netPlugSetFlow(plug->lower, value);
            // Tested again because the flow call may have taken the device side away.
            if (plug->lower != nullptr) {
                plug->lower->flow = 1;
            }
        }
        return plug->dying ? NETPLUG_SEND_DISCONNECTED : NETPLUG_SEND_OK;
    case NTHCONN_CSP_DATA: {
        if (plug->lower == nullptr) {
            return noDevice(plug);
        }
        // Type, channel and one more byte must follow the 12-byte header, so anything under 15
        // bytes is refused before dataStart moves.
        if (length < NTHCONN_CSP_HEADER + 3) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshTopPlug short SSH message (%u bytes)\n",
                        static_cast<unsigned>(length - NTHCONN_CSP_HEADER));
            return NETPLUG_SEND_ERROR;
        }
        buf->dataStart += NTHCONN_CSP_HEADER;
        // Type and channel are copied out because they are needed again after the send down, when
        // a close is answered.
        const uint8_t type = buf->dataStart[0];
        const uint8_t channel = buf->dataStart[1];
        NthConnChannel *ch = channelOf(plug, channel);
        if (type == NTHCONN_SSH_DATA) {
            NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: sshTopPLug received SSH_DATA_MSG for channel = %d\n",
                        channel);
            // Data goes down only once the device has confirmed the channel, which sets state 2.
            // Earlier data is dropped with OK, as an error would concern the whole session and not
            // just this channel.
            if (ch == nullptr || ch->state != 2) {
                NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshTopPlug Channel %d not opened for data\n",
                            channel);
                return NETPLUG_SEND_OK;
            }
        } else if (type == NTHCONN_SSH_OPEN_CHANNEL) {
            NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sshTopPlug received SSH open channel = %d\n",
                        channel);
            if (ch != nullptr) {
                // Marks the open as requested. The device's response moves the entry to state 2 or
                // clears it.
                ch->state = 1;
            }
        } else if (type == NTHCONN_SSH_CLOSE_CHANNEL) {
            NTHCONN_LOG(ZO_PRINTER_NOTICE,
                        "NTHCONN: sshTopPlugreceived SSH_CLOSE_CHANNEL_MSG for channel = %d\n",
                        channel);
        }
        const int r = sendDown(plug, buf, true);
        if (r == NETPLUG_SEND_DISCONNECTED) {
            return r;
        }
        if (type == NTHCONN_SSH_CLOSE_CHANNEL) {
            NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: seding close channel respose\n");
            PlugBuff reply{};
            // The close is answered from here once it has gone down, without waiting for the
            // device. A separate buffer is used because the original was handed to the send. It
            // belongs to this block and is released whether or not the reply went up; if it cannot
            // be allocated, no reply is sent.
            if (netPlugAllocBuff(&reply, 128, 512)) {
                NTHCONN_LOG(ZO_PRINTER_DEBUG, "Close session local %d remote %d\n",
                            ch != nullptr ? static_cast<int>(ch->localSession) : 0,
                            ch != nullptr ? static_cast<int>(ch->peerSession) : 0);
                if (bvNthConnSendResponeToDevBroker(plug, NTHCONN_SSH_CLOSE_CHANNEL, channel, 1,
                                                    &reply) != 0) {
                    NTHCONN_LOG(ZO_PRINTER_ERROR,
                                "NTHCONN: sshTopPlug failed to send response to deviceBroker\n");
                }
                netPlugReleaseBuff(&reply);
            }
            // The reply goes up through plug->upper, so the plug may have died during it even
            // though the send down went well.
            if (plug->dying) {
                return NETPLUG_SEND_DISCONNECTED;
            }
        }
        if (plug->lower != nullptr) {
            plug->lower->flow = 1;
        }
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: sshTopPlug netPlugSendData %s return value is %d\n",
                    protocol, r);
        return r;
    }
    case NTHCONN_CSP_DISCONNECT:
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    "NTHCONN: sshTopPlug %s cspDisconnectMsg received by nthConnUpperPlug channel "
                    "[%d]\n",
                    protocol, static_cast<int>(receiver));
        // A disconnect for the broker channel ends the whole plug. For another channel it only
        // resets that entry, so its data is dropped until the channel is opened again.
        if (receiver == NTHCONN_CHANNEL_BROKER) {
            nthConnForget(plug->upper);
            bvNthConnPlugDestruct(plug, NTHCONN_CAUSE_CSP_DISCONNECT);
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (entry != nullptr) {
            *entry = NthConnChannel{};
        }
        return NETPLUG_SEND_OK;
    case NTHCONN_CSP_DIAGNOSTIC:
        logDiagnostic("NTHCONN: sshTopPlug received %s CSP disgnostic msg %s\n", protocol, buf);
        return NETPLUG_SEND_OK;
    case NTHCONN_CSP_PROBE:
        NTHCONN_LOG(ZO_PRINTER_NOTICE, "NTHCONN: sshTopPlug %s cspProbeMsg received by nthConnUpperPlug\n",
                    protocol);
        return NETPLUG_SEND_OK;
    default:
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: sshTopPlug  unrecognised outgoing %s CSP msg %d\n",
                    protocol, opcode);
        return NETPLUG_SEND_OK;
    }
}

} // namespace

// Entry point for frames from the device. It deals with the first frame, then tries the short path
// for the most frequent case, filters out what cannot be handled yet and passes the rest to the
// handler for the kind. Its answer steers the device side: 0 keeps input running and 4 makes it
// free its pair.
int bvNthConnPlugLowerPlugData(void *opaque, PlugBuff *buf)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr || plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    // Code below reads plug->dying after sends that may have destructed the plug, so this guard
    // covers the rest of the call.
    NthConnCall call(plug);
    if (plug->awaitingFirstFrame) {
        // The link below has checked this frame: the peer holds the keys.
        plug->awaitingFirstFrame = 0;
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: first frame from the device, send init msg to DevBroker\n");
        // The flag is cleared before this send, so the init message is not tried again by a nested
        // call or a later frame. On success the frame itself is still handled below.
        if (bvNthConnSendInitMsgToDevBrocker(plug) != 0) {
            nthConnFailInit(plug);
            return NETPLUG_SEND_DISCONNECTED;
        }
        if (plug->dying) {
            return NETPLUG_SEND_DISCONNECTED;
        }
    }
    const size_t length = buf->dataStart != nullptr ? plugBuffDataLength(buf) : 0;
    if (plug->kind == NTHCONN_KIND_SSP && length >= 4 && buf->dataStart[0] == NTHCONN_BVP_MSG_TAG &&
        plug->upper != nullptr && plug->upper->state == NETPLUG_STATE_DATA &&
        nthConnHasHeadroom(buf, NTHCONN_CSP_HEADER - 4)) {
        // The common case first: a device-protocol message for the broker's
        // session; the CSP data header takes the place of the opcode word.
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    "NTHCONN: bvNthConnPlugLowerPlugData entry for BVP, opcode = %d\n",
                    NTHCONN_BVP_MSG_TAG);
        // Header and opcode word overlap: with the word at offset 100, dataStart moves to 92, the
        // header fills 92 to 103 and the payload stays at 104. lowerDataBvp reaches the same bytes
        // by stepping over the word first, so the two paths must be kept alike. Without enough
        // headroom the general path is taken, which reports it.
        uint8_t *p = buf->dataStart - (NTHCONN_CSP_HEADER - 4);
        buf->dataStart = p;
        p = nthConnPut32(p, static_cast<uint32_t>(NTHCONN_CSP_DATA) << 24);
        p = nthConnPut32(p, NTHCONN_CHANNEL_BROKER);
        nthConnPut32(p, plug->peerSession1);
        const int r = sendUp(plug, buf);
        if (r == NETPLUG_SEND_OK) {
            return r;
        }
        if (r == NETPLUG_SEND_DISCONNECTED && !plug->dying) {
            NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: Cannot deliver EKOAGENT_BVP_MSG_TAG message\n");
        }
        return afterSendUp(plug, r);
    }
    // A frame that no device frame reads as is dropped and reading goes
    // on: any answer but 0 would stop the device side's input, and nothing
    // above would ever turn it on again.
    const size_t least = plug->kind == NTHCONN_KIND_SSH ? 3 : 4;
    // Handlers for kinds 0 and 1 read and overwrite a whole opcode word, hence four bytes. The SSH
    // handler starts with type and channel and accepts a three-byte frame, checking for more where
    // it needs it.
    if (buf->dataStart == nullptr || length < least) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: short %s frame from the device (%u bytes)\n",
                    nthConnProtocolName(plug->kind), static_cast<unsigned>(length));
        return NETPLUG_SEND_OK;
    }
    // Before the session side is in data transfer it takes nothing: a frame
    // sent up then would be refused and stop the device side's input for
    // good. Only the frame that brings it there is read.
    if (plug->upper != nullptr && plug->upper->state != NETPLUG_STATE_DATA &&
        !isReadyFrame(plug, buf->dataStart[0])) {
        NTHCONN_LOG(ZO_PRINTER_WARN,
                    "NTHCONN: %s frame with opcode %d before the session is in data transfer, "
                    "dropped\n",
                    nthConnProtocolName(plug->kind), buf->dataStart[0]);
        return NETPLUG_SEND_OK;
    }
    // A plug without a session side also gets this far, since the test above applies only when
    // there is one. The handlers deal with a null plug->upper themselves.
    switch (plug->kind) {
    case NTHCONN_KIND_SSP:
        return lowerDataBvp(plug, buf);
    case NTHCONN_KIND_TLS:
        return lowerDataKxp(plug, buf);
    default:
        return lowerDataSsh(plug, buf);
    }
}

// Entry point for messages from the session side. Its most frequent case is sent at once, and the
// rest goes to one handler for SSH and another shared by kinds 0 and 1. The answer 4 tells the
// session side to free its pair.
int bvNthConnPlugTopPlugData(void *opaque, PlugBuff *buf)
{
    BvNthConnPlug *plug = plugOf(opaque);
    if (plug == nullptr || plug->dying) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    NthConnCall call(plug);
    const size_t length = buf->dataStart != nullptr ? plugBuffDataLength(buf) : 0;
    uint8_t *m = buf->dataStart;
    if (plug->kind == NTHCONN_KIND_SSP && length > NTHCONN_CSP_HEADER && m[0] == NTHCONN_CSP_DATA &&
        m[NTHCONN_CSP_HEADER] != 2 && plug->lower != nullptr && nthConnHasHeadroom(buf, 8)) {
        // The common case first: a device-protocol message to the device,
        // behind its opcode word and four zero bytes.
        NTHCONN_LOG(ZO_PRINTER_DEBUG,
                    "NTHCONN: bvNthConnPlugTopPlugData entry for %s, CSP opcode = %d\n", "BVP",
                    NTHCONN_CSP_DATA);
        // The session header stays in the frame and 8 bytes go before it, so a 112-byte message
        // leaves as 120 bytes. The general path in topDataBvpKxp builds the same frame and has to
        // match.
        uint8_t *p = m - 8;
        buf->dataStart = p;
        p = nthConnPut32(p, static_cast<uint32_t>(NTHCONN_BVP_MSG_TAG) << 24);
        nthConnPut32(p, 0);
        // Saved for the trace in deviceGone, since plug->lower may be gone after the send.
        const uint32_t before = plug->lower->state;
        const int r = netPlugSendData(plug->lower, buf);
        if (r != NETPLUG_SEND_DISCONNECTED && !plug->dying) {
            NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: netPlugSendData %s return value is %d\n", "BVP",
                        r);
            return r;
        }
        return deviceGone(plug, static_cast<int>(before), false);
    }
    // All handlers read the first word, and heartbeats overwrite it, so four bytes are the least
    // for any opcode. Null data counts as length 0 and is refused here too.
    if (length < 4) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: short %s CSP msg (%u bytes)\n",
                    nthConnProtocolName(plug->kind),
                    static_cast<unsigned>(buf->dataStart == nullptr ? 0 : plugBuffDataLength(buf)));
        return NETPLUG_SEND_ERROR;
    }
    return plug->kind == NTHCONN_KIND_SSH ? topDataSsh(plug, buf) : topDataBvpKxp(plug, buf);
}

// Builds a 12-byte identity and a session header in front of buf and sends it up. The header
// depends on the case: a close uses the channel's own sessions, a value of 1 starts a new session
// with an initiate message, and other values go as data on the broker session. Returns 0 once sent
// and -1 otherwise. The caller keeps the buffer and must check plug->upper and plug->dying
// afterwards.
int bvNthConnSendResponeToDevBroker(BvNthConnPlug *plug, uint32_t type, uint32_t channel,
                                    uint32_t value, PlugBuff *buf)
{
    const NthConnChannel *ch = channelOf(plug, channel);
    const bool replaceWord = type == NTHCONN_SSH_OPEN_RESPONSE;
    // An open response gives up its first word to the identity, so that word has to be there.
    if (replaceWord && plugBuffDataLength(buf) < 4) {
        return -1;
    }
    // The identity prefix, then the session header: an initiate is the
    // longest ("DeviceBroker" and its NUL, 10 more).
    const size_t header = type == NTHCONN_SSH_CLOSE_CHANNEL || value != 1 ? static_cast<size_t>(NTHCONN_CSP_HEADER) : 23u;
    // A successful open needs 12 + 23 - 4 = 31 bytes, a refused one 12 + 12 - 4 = 20, and a close
    // 24.
    const size_t need = 12 + header - (replaceWord ? 4 : 0);
    if (!nthConnHasHeadroom(buf, need)) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                    static_cast<unsigned>(need));
        return -1;
    }
    if (replaceWord) {
        // Done only after the headroom test, so a failure there leaves the buffer untouched. The
        // last identity word then covers the device's response word.
        buf->dataStart += 4;
    }
    uint8_t *p = buf->dataStart - 12;
    buf->dataStart = p;
    p[0] = 3;
    p[1] = static_cast<uint8_t>(channel);
    p[2] = static_cast<uint8_t>(value);
    p[3] = static_cast<uint8_t>(type);
    p = nthConnPut32(p + 4, plug->domainId);
    nthConnPut32(p, plug->deviceId);
    NTHCONN_LOG(ZO_PRINTER_DEBUG, "Send response for operation: %d on device [%d %d] channel %d\n",
                static_cast<int>(type), static_cast<int>(plug->domainId),
                static_cast<int>(plug->deviceId), static_cast<int>(channel));
    // Close is tested before value, because callers pass 1 for it too and it would otherwise start
    // a new session. A channel outside the table falls back to its own number and peer session 0.
    if (type == NTHCONN_SSH_CLOSE_CHANNEL) {
        cspDataHeader(buf, ch != nullptr ? ch->localSession : channel,
                      ch != nullptr ? ch->peerSession : 0);
    } else if (value == 1) {
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: Sending initate session for channel %d\n",
                    static_cast<int>(channel));
        if (packNthConnInitiateMsg(channel, "DeviceBroker", buf, 1) != 0) {
            NTHCONN_LOG(ZO_PRINTER_ERROR,
                        "bvNthConnSendResponeToDevBroker: call to packNthConnInitiateMsg failed\n");
            return -1;
        }
    } else {
        NTHCONN_LOG(ZO_PRINTER_DEBUG, "NTHCONN: Sending data message for local session 1\n");
        cspDataHeader(buf, NTHCONN_CHANNEL_BROKER, plug->peerSession1);
    }
    return sendUpOrTrace(plug, buf,
                         "bvNthConnSendResponeToDevBroker: Cannot deliver open channel response\n");
}

// Like the broker builder, but for the log channel: the identity is longer, the device's own first
// word stays in the frame, and the header is a data header from the flow channel to peerSession2
// whatever the value.
int bvNthConnSendLogToLogRecorderService(BvNthConnPlug *plug, uint32_t type, uint32_t channel,
                                         uint32_t value, PlugBuff *buf)
{
    // The identity is four words, or five for an open response, which adds the device family. With
    // the session header that asks for 28 or 32 bytes of headroom.
    const size_t identity = type == NTHCONN_SSH_OPEN_RESPONSE ? 20 : 16;
    if (!nthConnHasHeadroom(buf, identity + NTHCONN_CSP_HEADER)) {
        NTHCONN_LOG(ZO_PRINTER_ERROR, "NTHCONN: no headroom for a %u-byte header\n",
                    static_cast<unsigned>(identity + NTHCONN_CSP_HEADER));
        return -1;
    }
    uint8_t *p = buf->dataStart - identity;
    buf->dataStart = p;
    p[0] = 3;
    p[1] = static_cast<uint8_t>(channel);
    p[2] = static_cast<uint8_t>(value);
    p[3] = static_cast<uint8_t>(type);
    p = nthConnPut32(p + 4, plug->domainId);
    p = nthConnPut32(p, plug->deviceId);
    p = nthConnPut32(p, plug->kind);
    if (type == NTHCONN_SSH_OPEN_RESPONSE) {
        nthConnPut32(p, plug->deviceFamily);
    }
    cspDataHeader(buf, NTHCONN_CHANNEL_FLOW, plug->peerSession2);
    return sendUpOrTrace(plug, buf,
                         "bvNthConnSendLogToLogRecorderService: Cannot deliver ssh log data\n");
}
