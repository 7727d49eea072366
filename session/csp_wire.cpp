// CSP messages: building control messages and heads, and the dispatcher of
// every message a transport receives.
#include <cstring>

#include "session/csp_internal.h"

namespace {

// Peer text for a log line: up to the message end, control bytes escaped,
// at most 255 characters, so a peer can neither overread nor forge lines.
void escapeText(const uint8_t *p, size_t length, char out[256])
{
    size_t o = 0;
    for (size_t i = 0; i < length && p[i] != 0; i++) {
        const uint8_t c = p[i];
        // The backslash is escaped too, so peer text that already spells \x0a comes out as \x5cx0a
        // and can't pass for a real escaped newline.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            if (o + 1 > 255) {
                break;
            }
            out[o++] = static_cast<char>(c);
        } else {
            // An escape goes in whole or not at all. At o = 251 it still fits and fills the text
            // to 255; at o = 252 the loop ends, and the last byte of out stays free for the NUL.
            if (o + 4 > 255) {
                break;
            }
            static const char hex[] = "0123456789abcdef";
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    out[o] = 0;
}

const char *locationName(const CspTransport *t)
{
    return t->location != nullptr ? t->location->name : "-unnamed-";
}

// Looks a session up by our id when the peer names one, otherwise by the peer's own id. *stale is
// set only when a nonzero receiver id matches nothing on this transport, which lets dispatch tell
// an outdated id from an unknown sender.
CspSession *findSession(CspTransport *t, uint32_t sender, uint32_t receiver, bool *stale)
{
    Csp *csp = t->csp;
    CspSession *s = nullptr;
    *stale = false;
    zoMutexLock(csp->mutex);
    if (receiver != 0) {
        CspSession *c = csp->sessionTable[receiver & CSP_SESSION_SLOT_MASK];
        // The slot index is only part of the id, so the whole id is compared: an earlier user of
        // the same slot must not match. The transport is compared as well, so one link can't
        // address a session of another.
        if (c != nullptr && c->ownId == receiver && c->transport == t) {
            s = c;
        } else {
            *stale = true;
        }
    } else {
        // A zero receiver means the peer has not used our id. Only this transport's list is
        // searched, so equal sender ids on two links stay apart.
        for (ZoChain *l = t->sessions.next; l != &t->sessions; l = l->next) {
            auto *c = static_cast<CspSession *>(l->payload);
            if (c->peerId == sender) {
                s = c;
                break;
            }
        }
    }
    zoMutexUnlock(csp->mutex);
    return s;
}

// Tells the peer which id to put in the receiver field from now on. The message is three words:
// opcode, our id, the peer's id.
void sendIdResponse(CspSession *s)
{
    if (s->transport == nullptr) {
        return;
    }
    Csp *csp = s->csp;
    const uint32_t words[3] = {cspWord(CSP_OP_INITIATE_RESPONSE), s->ownId, s->peerId};
    if (cspSendControl(s->transport, words, 3, nullptr, 0) >= 0) {
        csp->stats.octlmsgrate++;
    }
}

} // namespace

// Builds a control message in a stack buffer and sends it: count words, then the optional text
// with a NUL. Returns -1 before building anything when the transport is null, has no lower plug or
// may not send now; callers count a message only on a result of 0 or more.
int cspSendControl(CspTransport *t, const uint32_t *words, int count, const char *text,
                   size_t textLength)
{
    if (t == nullptr || t->lower == nullptr || !cspTransportOkToSend(t)) {
        return -1;
    }
    uint8_t memory[CSP_CONTROL_BUFFER];
    PlugBuff b{};
    netPlugBindBuff(&b, PLUG_BUFF_BORROWED, memory, CSP_CONTROL_HEADROOM, CSP_CONTROL_BUFFER);
    uint8_t *p = b.dataStart;
    for (int i = 0; i < count; i++) {
        p = cspPut32(p, words[i]);
    }
    if (text != nullptr) {
        // One byte is held back for the NUL, and longer text is cut rather than refused: with 40
        // bytes left, 39 characters go out. The words must leave at least that one byte, as the
        // subtraction is unsigned.
        const size_t room = static_cast<size_t>(b.limit - p) - 1;
        const size_t n = textLength < room ? textLength : room;
        memcpy(p, text, n);
        p += n;
        *p++ = 0;
    }
    b.dataEnd = p;
    return cspTransportSend(t, &b);
}

void cspSendDiagnostic(CspTransport *t, uint32_t id, const char *text)
{
    Csp *csp = t->csp;
    const uint32_t words[2] = {cspWord(CSP_OP_DIAGNOSTIC), id};
    if (cspSendControl(t, words, 2, text, strlen(text)) >= 0) {
        csp->stats.errormsgs++;
    }
}

// Writes the head into the headroom in front of the payload, so the payload isn't copied. Returns
// 0 with the buffer unchanged when the headroom is too small, 1 on success.
int cspPrependDataHead(PlugBuff *buf, uint32_t word, uint32_t ownId, uint32_t peerId)
{
    if (plugBuffHeadroom(buf) < CSP_DATA_HEAD) {
        CSP_LOG(ZO_PRINTER_ERROR, "CSP header would underflow provided buffer\n");
        return 0;
    }
    buf->dataStart -= CSP_DATA_HEAD;
    uint8_t *p = buf->dataStart;
    p = cspPut32(p, word);
    p = cspPut32(p, ownId);
    cspPut32(p, peerId);
    return 1;
}

int cspPrependInitiateHead(PlugBuff *buf, uint32_t ownId, const char *name, size_t nameLength)
{
    // The ten extra bytes are the opcode word (4), our id (4), the byte set to 1, and the NUL
    // after the name. For "echo" the head is 14 bytes.
    const size_t head = nameLength + 10;
    if (buf->dataStart == nullptr || plugBuffHeadroom(buf) < head) {
        CSP_LOG(ZO_PRINTER_ERROR, "CSP header would underflow provided buffer\n");
        return 0;
    }
    buf->dataStart -= head;
    uint8_t *p = buf->dataStart;
    // A relayed initiate's name may lie in this very buffer, under the new
    // head: it moves into place before the head's words are written.
    memmove(p + 9, name, nameLength);
    p[9 + nameLength] = 0;
    p = cspPut32(p, cspWord(CSP_OP_INITIATE));
    p = cspPut32(p, ownId);
    *p = 1;
    return 1;
}

namespace {
int dispatch(CspTransport *t, PlugBuff *buf);
int dispatchToSession(CspTransport *t, CspSession *s, PlugBuff *buf, uint32_t word,
                      uint32_t receiver);
} // namespace

// Entry point for received messages; opaque must be the transport, which the magic number
// confirms. The hold spans the whole dispatch because handlers send on this transport, and a send
// may end it.
int cspXportData(void *opaque, PlugBuff *buf)
{
    auto *t = static_cast<CspTransport *>(opaque);
    if (t == nullptr || t->magic != CSP_TRANSPORT_MAGIC) {
        CSP_LOG(ZO_PRINTER_ERROR, "Cannot receive data, no transport context\n");
        return NETPLUG_SEND_ERROR;
    }
    cspXportHold(t);
    const int r = dispatch(t, buf);
    cspXportRelease(t);
    return r;
}

namespace {

// Handles link-level messages itself and passes the rest to the session they name. Malformed or
// unmatched messages are dropped with NETPLUG_SEND_OK, so the lower side sees no error for them;
// only session input can return something else.
int dispatch(CspTransport *t, PlugBuff *buf)
{
    Csp *csp = t->csp;
    const size_t length = plugBuffDataLength(buf);
    const uint8_t *p = buf->dataStart;
    if (length < 4) {
        CSP_LOG(ZO_PRINTER_ERROR, "CSP message too short %d\n", static_cast<int>(length));
        return NETPLUG_SEND_OK;
    }
    const uint32_t word = cspGet32(p);
    // Reset before the opcode is checked, so any message with a complete first word counts as a
    // sign of life, even one that is then dropped.
    t->inputWatchdog = 0;
    // The top byte is the opcode and the low byte the flags; a disconnect carries its cause in
    // bits 8 to 15. So 0x07001100 is opcode 7, cause 17, flags 0.
    const uint32_t opcode = word >> 24;
    const uint8_t flags = static_cast<uint8_t>(word & 0xFF);
    if (opcode > CSP_OP_INITIATE_FLOW) {
        CSP_LOG(ZO_PRINTER_ERROR, "Unrecognized CSPmsg opcode %08x\n", opcode);
        return NETPLUG_SEND_OK;
    }
    switch (opcode) {
    case CSP_OP_NOP:
        CSP_TRACE("cspNOP msg\n");
        return NETPLUG_SEND_OK;
    case CSP_OP_HEARTBEAT:
        csp->stats.inheartbeatrate++;
        cspSendHeartbeat(t, CSP_OP_HEARTBEAT_REPLY);
        return NETPLUG_SEND_OK;
    case CSP_OP_HEARTBEAT_REPLY:
        return NETPLUG_SEND_OK;
    // Initiates leave here because they carry no receiver id and may be shorter than the 12 bytes
    // required below.
    case CSP_OP_INITIATE:
    case CSP_OP_INITIATE_FLOW:
        csp->stats.imsgrate++;
        cspHandleInitiate(t, buf, opcode == CSP_OP_INITIATE_FLOW);
        return NETPLUG_SEND_OK;
    case CSP_OP_DIAGNOSTIC: {
        csp->stats.errormsgs++;
        if (length < 8) {
            return NETPLUG_SEND_OK;
        }
        char text[256];
        escapeText(p + 8, length - 8, text);
        CSP_LOG(ZO_PRINTER_ERROR, "CSP diagnostic sessionId:%u '%s'\n", cspGet32(p + 4), text);
        return NETPLUG_SEND_OK;
    }
    case CSP_OP_DATA:
        csp->stats.imsgrate++;
        break;
    default:
        csp->stats.ictlmsgrate++;
        break;
    }

    const bool flowLike = opcode == CSP_OP_FLOW || opcode == CSP_OP_PROBE;
    if (length < 12) {
        if (flowLike) {
            CSP_LOG(ZO_PRINTER_ERROR, "SessionFlowPacket too short %d\n",
                    static_cast<int>(length - 4));
            cspSendDiagnostic(t, 0, "Session Flow packet too short\n");
        }
        return NETPLUG_SEND_OK;
    }
    const uint32_t sender = cspGet32(p + 4);
    const uint32_t receiver = cspGet32(p + 8);
    // Checked before the session lookup, so the peer gets a diagnostic even if its ids match no
    // session.
    if (flowLike && flags != 1 && flags != 2) {
        CSP_LOG(ZO_PRINTER_ERROR,
                opcode == CSP_OP_FLOW ? "Bogus value for flow flags %x\n"
                                      : "Bogus value for probe flags %x\n",
                flags);
        cspSendDiagnostic(t, receiver, "Session Flow packet too short\n");
        return NETPLUG_SEND_OK;
    }

    bool stale = false;
    CspSession *s = findSession(t, sender, receiver, &stale);
    if (s == nullptr) {
        if (stale) {
            CSP_TRACE("Stale session %d,%d\n", static_cast<int>(sender), static_cast<int>(receiver));
            return NETPLUG_SEND_OK;
        }
        switch (opcode) {
        case CSP_OP_INITIATE_RESPONSE:
            CSP_TRACE("Dropped exchange id msg,  no session %d\n", static_cast<int>(sender));
            break;
        case CSP_OP_DATA:
            CSP_TRACE("Dropped incoming data, no session %x,%x link:%s\n", sender, receiver,
                      locationName(t));
            break;
        case CSP_OP_FLOW:
            CSP_TRACE("Dropped incoming data, no session\n");
            break;
        case CSP_OP_PROBE:
            CSP_TRACE("Dropped incoming probe, no session\n");
            break;
        default:
            break;
        }
        return NETPLUG_SEND_OK;
    }

    // Only the peer's id is learned here. Nothing is sent or delivered, so the message ends
    // without a hold.
    if (opcode == CSP_OP_INITIATE_RESPONSE) {
        s->peerId = sender;
        return NETPLUG_SEND_OK;
    }
    // Data can arrive before the id response. Its sender field then supplies the missing peer id;
    // other opcodes don't do this.
    if (opcode == CSP_OP_DATA && s->peerId == 0) {
        s->peerId = sender;
    }
    cspSessionHold(s);
    const int r = dispatchToSession(t, s, buf, word, receiver);
    cspSessionRelease(s);
    return r;
}

// The session is held: a send below may end it, and its transport.
int dispatchToSession(CspTransport *t, CspSession *s, PlugBuff *buf, uint32_t word,
                      uint32_t receiver)
{
    const uint8_t *p = buf->dataStart;
    const size_t length = plugBuffDataLength(buf);
    const uint32_t opcode = word >> 24;
    const uint8_t flags = static_cast<uint8_t>(word & 0xFF);
    const uint32_t sender = cspGet32(p + 4);
    // Every message with a zero receiver gets our id again, not just the first one. A disconnect
    // is exempt, since the peer has no further use for the id.
    if (receiver == 0 && opcode != CSP_OP_DISCONNECT) {
        sendIdResponse(s);
        // If the response ended the session, the message is dropped instead of being delivered to
        // it.
        if (!cspSessionAlive(s)) {
            return NETPLUG_SEND_OK;
        }
    }
    switch (opcode) {
    case CSP_OP_DATA:
        buf->userWord = t->linkHandle;
        // The session sees only the payload. dispatch has already checked that the message holds
        // at least 12 bytes.
        buf->dataStart += CSP_DATA_HEAD;
        return cspSessionInput(s, buf);
    case CSP_OP_FLOW:
        cspReceiveFlow(s, flags);
        return NETPLUG_SEND_OK;
    case CSP_OP_PROBE:
        cspReceiveProbe(s, flags);
        return NETPLUG_SEND_OK;
    case CSP_OP_DISCONNECT: {
        // The reason text is optional: a bare 12-byte disconnect logs nothing. Text must end in a
        // NUL to be logged, but the session ends with its cause either way.
        if (length > 12) {
            if (p[length - 1] == 0) {
                char text[256];
                escapeText(p + 12, length - 12, text);
                CSP_LOG(ZO_PRINTER_WARN, "Disconnecting session [%d,%d] because: %s\n",
                        static_cast<int>(sender), static_cast<int>(receiver), text);
            } else {
                CSP_LOG(ZO_PRINTER_WARN, "Disconnecting session [%d,%d] , (bad diagnostic)\n",
                        static_cast<int>(sender), static_cast<int>(receiver));
            }
        }
        cspSessionReceiveDisconnect(s, static_cast<uint8_t>((word >> 8) & 0xFF));
        return NETPLUG_SEND_OK;
    }
    default:
        return NETPLUG_SEND_OK;
    }
}

} // namespace
