/*
 * Runs the client side of an SSH key exchange in non-blocking steps, from the two KEXINIT messages
 * to the switch to new keys. The send functions write one message per call and move the caller's
 * phase on, while the receive functions return 1 when their message was handled, 0 when nothing
 * has arrived and -1 on failure. Method agreement parks its choices as pending methods in the
 * transport, and the Diffie-Hellman numbers collect in the session's kexState. The server's reply
 * yields the shared secret and the exchange hash, and its signature is checked there. Only after
 * the server's NEWKEYS are keys derived and the pending methods installed.
 */
#include "transports/ssh/ssh_kex.h"

#include <cstring>
#include <initializer_list>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_wire.h"

// Both ends must hold the identical prime. One differing byte gives another K and so another
// exchange hash, and the signature check in sshapi_kex_recv_step1 fails.
const uint8_t sshapiGroup14Prime[256] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc9, 0x0f, 0xda, 0xa2,
    0x21, 0x68, 0xc2, 0x34, 0xc4, 0xc6, 0x62, 0x8b, 0x80, 0xdc, 0x1c, 0xd1,
    0x29, 0x02, 0x4e, 0x08, 0x8a, 0x67, 0xcc, 0x74, 0x02, 0x0b, 0xbe, 0xa6,
    0x3b, 0x13, 0x9b, 0x22, 0x51, 0x4a, 0x08, 0x79, 0x8e, 0x34, 0x04, 0xdd,
    0xef, 0x95, 0x19, 0xb3, 0xcd, 0x3a, 0x43, 0x1b, 0x30, 0x2b, 0x0a, 0x6d,
    0xf2, 0x5f, 0x14, 0x37, 0x4f, 0xe1, 0x35, 0x6d, 0x6d, 0x51, 0xc2, 0x45,
    0xe4, 0x85, 0xb5, 0x76, 0x62, 0x5e, 0x7e, 0xc6, 0xf4, 0x4c, 0x42, 0xe9,
    0xa6, 0x37, 0xed, 0x6b, 0x0b, 0xff, 0x5c, 0xb6, 0xf4, 0x06, 0xb7, 0xed,
    0xee, 0x38, 0x6b, 0xfb, 0x5a, 0x89, 0x9f, 0xa5, 0xae, 0x9f, 0x24, 0x11,
    0x7c, 0x4b, 0x1f, 0xe6, 0x49, 0x28, 0x66, 0x51, 0xec, 0xe4, 0x5b, 0x3d,
    0xc2, 0x00, 0x7c, 0xb8, 0xa1, 0x63, 0xbf, 0x05, 0x98, 0xda, 0x48, 0x36,
    0x1c, 0x55, 0xd3, 0x9a, 0x69, 0x16, 0x3f, 0xa8, 0xfd, 0x24, 0xcf, 0x5f,
    0x83, 0x65, 0x5d, 0x23, 0xdc, 0xa3, 0xad, 0x96, 0x1c, 0x62, 0xf3, 0x56,
    0x20, 0x85, 0x52, 0xbb, 0x9e, 0xd5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6d,
    0x67, 0x0c, 0x35, 0x4e, 0x4a, 0xbc, 0x98, 0x04, 0xf1, 0x74, 0x6c, 0x08,
    0xca, 0x18, 0x21, 0x7c, 0x32, 0x90, 0x5e, 0x46, 0x2e, 0x36, 0xce, 0x3b,
    0xe3, 0x9e, 0x77, 0x2c, 0x18, 0x0e, 0x86, 0x03, 0x9b, 0x27, 0x83, 0xa2,
    0xec, 0x07, 0xa2, 0x8f, 0xb5, 0xc5, 0x5d, 0xf0, 0x6f, 0x4c, 0x52, 0xc9,
    0xde, 0x2b, 0xcb, 0xf6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7c,
    0xea, 0x95, 0x6a, 0xe5, 0x15, 0xd2, 0x26, 0x18, 0x98, 0xfa, 0x05, 0x10,
    0x15, 0x72, 0x8e, 0x5a, 0x8a, 0xac, 0xaa, 0x68, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff,
};

const uint8_t sshapiGroup1Prime[128] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xc9, 0x0f, 0xda, 0xa2,
    0x21, 0x68, 0xc2, 0x34, 0xc4, 0xc6, 0x62, 0x8b, 0x80, 0xdc, 0x1c, 0xd1,
    0x29, 0x02, 0x4e, 0x08, 0x8a, 0x67, 0xcc, 0x74, 0x02, 0x0b, 0xbe, 0xa6,
    0x3b, 0x13, 0x9b, 0x22, 0x51, 0x4a, 0x08, 0x79, 0x8e, 0x34, 0x04, 0xdd,
    0xef, 0x95, 0x19, 0xb3, 0xcd, 0x3a, 0x43, 0x1b, 0x30, 0x2b, 0x0a, 0x6d,
    0xf2, 0x5f, 0x14, 0x37, 0x4f, 0xe1, 0x35, 0x6d, 0x6d, 0x51, 0xc2, 0x45,
    0xe4, 0x85, 0xb5, 0x76, 0x62, 0x5e, 0x7e, 0xc6, 0xf4, 0x4c, 0x42, 0xe9,
    0xa6, 0x37, 0xed, 0x6b, 0x0b, 0xff, 0x5c, 0xb6, 0xf4, 0x06, 0xb7, 0xed,
    0xee, 0x38, 0x6b, 0xfb, 0x5a, 0x89, 0x9f, 0xa5, 0xae, 0x9f, 0x24, 0x11,
    0x7c, 0x4b, 0x1f, 0xe6, 0x49, 0x28, 0x66, 0x51, 0xec, 0xe6, 0x53, 0x81,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

namespace {

// These three sizes go out in the group exchange request and are hashed again, in the same order,
// in sshapi_kex_recv_step1. The server hashes what it received, so both places have to use the
// same values.
constexpr uint32_t gexMin = 1024;
constexpr uint32_t gexPreferred = 1536;
constexpr uint32_t gexMax = 2048;
// Groups a device may choose; anything outside is refused.
constexpr int gexAcceptMinBits = 1024;
constexpr int gexAcceptMaxBits = 8192;
// Stands in for the local banner in the exchange hash when the transport has none stored. It must
// match the identification line really sent, without its line ending, or the two hashes differ.
const char clientBanner[] = "SSH-2.0-libssh2_0.14";

// Sends whatever the state's phase calls for: the public value e in phase 1 (fixed group) or 3
// (negotiated group), NEWKEYS in phase 4. Callers set phase, messageCode, p, g and groupOrder
// first. Phase 2 is refused, because no group is known yet.
int sendStep1(SshApiSession *session, SshApiKexState *state)
{
    // Each exchange gets a fresh private exponent x. The top bit is forced on, so x has exactly
    // groupOrder bits: for 256 it lies between 2^255 and 2^256 - 1.
    if (state->phase == 1 || state->phase == 3) {
        BN_clear_free(state->x);
        BN_free(state->e);
        state->x = BN_secure_new();
        state->e = BN_new();
        if (state->x == nullptr || state->e == nullptr ||
            BN_rand(state->x, state->groupOrder, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) != 1) {
            sshapiLog(session, 1, "kex_send_step1 failed to malloc");
            return -1;
        }
        // The flag has to be set before the exponentiation, because it makes OpenSSL choose the
        // constant-time routine, which keeps the running time from depending on the bits of x.
        BN_set_flags(state->x, BN_FLG_CONSTTIME);
        if (BN_mod_exp(state->e, state->g, state->x, state->p, state->ctx) != 1) {
            sshapiLog(session, 1, "kex_send_step1 failed to malloc");
            return -1;
        }
        SshBuf msg;
        sshBufPutU8(&msg, state->messageCode);
        sshBufPutMpint(&msg, state->e);
        if (msg.failed) {
            sshBufFree(&msg);
            sshapiLog(session, 1, "kex_send_step1 failed to malloc");
            return -1;
        }
        // The buffer passes from msg to the state and is not freed here. sshapi_kex_recv_step1
        // later hashes e straight from these bytes, skipping the type byte, so the hash covers
        // exactly what was sent.
        bvFree(state->eMessage);
        state->eMessage = msg.data;
        state->eMessageLength = msg.len;
        if (sshapi_packet_write(session, state->eMessage, state->eMessageLength) < 0) {
            sshapiLog(session, 1, "kex_send_step1 failed to send msg");
            return -1;
        }
        return 0;
    }
    // NEWKEYS has no body, so the type byte is the whole payload.
    if (state->phase == 4) {
        const uint8_t newkeys = SSH_MSG_NEWKEYS;
        if (sshapi_packet_write(session, &newkeys, 1) < 0) {
            sshapiLog(session, 1, "Unable to send NEWKEYS messag");
            return -1;
        }
        return 0;
    }
    sshapiLog(session, 1, "KEX in wrong phase");
    return -1;
}

// The zeroed allocation matters: sshapiKexStateFree and the step functions take a null pointer to
// mean that a value has not been produced yet.
SshApiKexState *newState()
{
    auto *state = static_cast<SshApiKexState *>(bvCalloc(1, sizeof(SshApiKexState)));
    if (state == nullptr) {
        return nullptr;
    }
    state->ctx = BN_CTX_secure_new();
    if (state->ctx == nullptr) {
        bvFree(state);
        return nullptr;
    }
    return state;
}

// Drives the exchange for a prime known in advance. The call with phase 0 builds the state and
// sends e, leaving phase 1; the call with phase 1, due after the server's reply, sends NEWKEYS and
// leaves phase 4. Any other phase is an error.
int fixedGroup(SshApiSession *session, SshApiKexState **statep, int *phase, const uint8_t *prime,
               int primeLength, int order)
{
    if (*phase == 0) {
        // A state left from an earlier or broken-off exchange is dropped first, so phase 0 can be
        // used to start over. If a later allocation fails, the partly filled state stays in
        // *statep and is freed by the next start or by its owner.
        sshapiKexStateFree(*statep);
        *statep = newState();
        SshApiKexState *state = *statep;
        if (state == nullptr) {
            return -1;
        }
        state->p = BN_bin2bn(prime, primeLength, nullptr);
        state->g = BN_new();
        if (state->p == nullptr || state->g == nullptr || BN_set_word(state->g, 2) != 1) {
            return -1;
        }
        state->messageCode = SSH_MSG_KEXDH_INIT;
        state->groupOrder = order;
        state->phase = 1;
    } else if (*phase == 1 && *statep != nullptr) {
        (*statep)->phase = 4;
        (*statep)->messageCode = SSH_MSG_NEWKEYS;
    } else {
        sshapiLog(session, 1, "KEX in wrong phase");
        return -1;
    }
    *phase = (*statep)->phase;
    // The caller's phase has already moved on when the message is written, and a failed write does
    // not move it back.
    return sendStep1(session, *statep);
}

int group14(SshApiSession *session, SshApiKexState **state, int *phase)
{
    // The first 256 is the prime's size in bytes, the second the exponent's size in bits.
    return fixedGroup(session, state, phase, sshapiGroup14Prime, 256, 256);
}

int group1(SshApiSession *session, SshApiKexState **state, int *phase)
{
    return fixedGroup(session, state, phase, sshapiGroup1Prime, 128, 128);
}

// Drives the exchange for a group the server picks, in three calls: phase 0 sends the size request
// and leaves 2, phase 2 sends e and leaves 3, phase 3 sends NEWKEYS and leaves 4. Between the
// first two calls the group message must have been received, since it supplies p and g.
int groupExchange(SshApiSession *session, SshApiKexState **statep, int *phase)
{
    if (*phase == 0) {
        sshapiKexStateFree(*statep);
        *statep = newState();
        if (*statep == nullptr) {
            return -1;
        }
        (*statep)->phase = 2;
        *phase = 2;
        // One type byte and three big-endian 32-bit numbers at offsets 1, 5 and 9 make 13 bytes.
        uint8_t request[13];
        request[0] = SSH_MSG_KEX_DH_GEX_REQUEST;
        sshStoreU32(request + 1, gexMin);
        sshStoreU32(request + 5, gexPreferred);
        sshStoreU32(request + 9, gexMax);
        if (sshapi_packet_write(session, request, sizeof(request)) < 0) {
            sshapiSetError(session, SSHAPI_ERROR_SOCKET_SEND,
                           "Unable to send Group Exchange Request");
            return -1;
        }
        return 0;
    }
    SshApiKexState *state = *statep;
    // A null p in phase 2 means that the server's group has not been stored yet, so there is
    // nothing to compute e with.
    if (state == nullptr || (*phase == 2 && state->p == nullptr)) {
        sshapiLog(session, 1, "KEX in wrong phase");
        return -1;
    }
    if (*phase == 2) {
        state->phase = 3;
        state->messageCode = SSH_MSG_KEX_DH_GEX_INIT;
    } else if (*phase == 3) {
        state->phase = 4;
        state->messageCode = SSH_MSG_NEWKEYS;
    } else {
        sshapiLog(session, 1, "KEX in wrong phase");
        return -1;
    }
    *phase = state->phase;
    return sendStep1(session, state);
}

// Takes the pump's next message when it is of the expected type; 0 when
// none has arrived, -1 for a failure or another message (freed).
int expect(SshApiSession *session, uint8_t type, SshApiPacket **packet)
{
    // The result doubles as the message type: a positive value says that a packet of that type is
    // waiting to be taken. On a return of 1 the caller owns the packet and must free it.
    const int rc = sshApiDataProcess(session);
    if (rc <= 0) {
        return rc;
    }
    *packet = sshapiTakePacket(session);
    if (rc != type) {
        sshapiLog(session, 1, "sshapi got unexpected sshmsg %d", rc);
        sshapi_packet_free_packet(session, *packet, 0);
        *packet = nullptr;
        return -1;
    }
    return 1;
}

void putList(SshBuf *buf, const char *names)
{
    sshBufPutString(buf, names, strlen(names));
}

// Fills out with length bytes of key material, as SSH defines it for SHA-1. The first 20 bytes are
// the hash of K, the exchange hash, the letter and the session id; each later block hashes K, the
// exchange hash and all output so far. For 32 bytes the loop runs twice, copying 20 and then 12
// bytes. The letter is what makes the six results differ.
bool derive(const SshApiKexState *state, const SshApiTransport *t, char letter, uint8_t *out,
            size_t length)
{
    uint8_t digest[SHA_DIGEST_LENGTH];
    size_t have = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr;
    while (ok && have < length) {
        ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
             EVP_DigestUpdate(ctx, state->kEncoded, state->kEncodedLength) == 1 &&
             EVP_DigestUpdate(ctx, state->h, sizeof(state->h)) == 1;
        if (have == 0) {
            ok = ok && EVP_DigestUpdate(ctx, &letter, 1) == 1 &&
                 EVP_DigestUpdate(ctx, t->sessionId, t->sessionIdLength) == 1;
        } else {
            // The output buffer is also the input here, so it must not be altered between rounds.
            ok = ok && EVP_DigestUpdate(ctx, out, have) == 1;
        }
        ok = ok && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
        const size_t n = length - have < sizeof(digest) ? length - have : sizeof(digest);
        memcpy(out + have, digest, n);
        have += n;
    }
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(digest, sizeof(digest));
    return ok;
}

} // namespace

// The order is the order of preference: sshapi_kex_agree_methods takes the first entry the server
// also lists. It must agree with the name list sent in sshapi_kexinit, because the server picks by
// the order it was sent.
const SshApiKexMethod sshapiKexMethods[3] = {
    {"diffie-hellman-group14-sha1", group14},
    {"diffie-hellman-group-exchange-sha1", groupExchange},
    {"diffie-hellman-group1-sha1", group1},
};

// Compares the length before the text, so a name that is only the beginning of an entry does not
// match. For "a,b" of length 3, entries start at 0 and 2; the next start would be 4, which ends
// the loop. The list needs no terminating zero.
bool sshapiNameListHas(const char *list, size_t listLength, const char *name)
{
    const size_t n = strlen(name);
    size_t start = 0;
    while (start <= listLength) {
        size_t end = start;
        while (end < listLength && list[end] != ',') {
            end++;
        }
        if (end - start == n && memcmp(list + start, name, n) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

const SshApiHostKeyMethod *const *sshapi_hostkey_methods(SshApiSession *session)
{
    return session->hostkeyMethods;
}

// Accepts a state at any stage, including null. The caller's own pointer is left as it was and
// must be reset or replaced.
void sshapiKexStateFree(SshApiKexState *state)
{
    if (state == nullptr) {
        return;
    }
    // p, g, e and f are public and are simply freed, while x and K are secret and have their
    // memory cleared first.
    BN_free(state->p);
    BN_free(state->g);
    BN_clear_free(state->x);
    BN_free(state->e);
    BN_free(state->f);
    BN_clear_free(state->k);
    BN_CTX_free(state->ctx);
    bvFree(state->group);
    bvFree(state->eMessage);
    if (state->kEncoded != nullptr) {
        OPENSSL_cleanse(state->kEncoded, state->kEncodedLength);
    }
    bvFree(state->kEncoded);
    // The state itself holds the exchange hash, which feeds the key derivation, so it is wiped
    // before being released.
    OPENSSL_cleanse(state, sizeof(*state));
    bvFree(state);
}

// Opens an exchange. For a repeated one the old method is dropped, so sshApiKexExchangeSend fails
// until a new agreement is reached, and the old host key is released. The session id is left
// alone, since it has to last for the whole connection.
int sshApiKexInitSend(SshApiSession *session, int reexchange)
{
    SshApiTransport *t = session->transport;
    t->state |= SSHAPI_STATE_EXCHANGING_KEYS;
    if (reexchange != 0) {
        session->kexMethod = nullptr;
        EVP_PKEY_free(t->hostkeyKey);
        t->hostkeyKey = nullptr;
    }
    return sshapi_kexinit(session) == 0 ? 0 : -1;
}

// Sends our method lists and keeps the exact payload, because the exchange hash covers it.
int sshapi_kexinit(SshApiSession *session)
{
    char ciphers[256];
    char macs[128];
    char comps[32];
    sshapiCipherNameList(ciphers, sizeof(ciphers));
    sshapiMacNameList(macs, sizeof(macs));
    sshapiCompNameList(comps, sizeof(comps));
    const char *hostkey = session->hostkeyMethods[0] != nullptr ? session->hostkeyMethods[0]->name
                                                                : "";
    SshBuf msg;
    sshBufPutU8(&msg, SSH_MSG_KEXINIT);
    uint8_t cookie[16];
    RAND_bytes(cookie, sizeof(cookie));
    sshBufPut(&msg, cookie, sizeof(cookie));
    putList(&msg, "diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1,"
                  "diffie-hellman-group1-sha1");
    putList(&msg, hostkey);
    // Ciphers, MACs and compression methods are each listed twice, first for client to server and
    // then for server to client. The same offer is made for both directions.
    putList(&msg, ciphers);
    putList(&msg, ciphers);
    putList(&msg, macs);
    putList(&msg, macs);
    putList(&msg, comps);
    putList(&msg, comps);
    putList(&msg, "");
    putList(&msg, "");
    // The zero byte says that no guessed key exchange packet follows, and the zero word is the
    // reserved field that ends the message.
    sshBufPutU8(&msg, 0);
    sshBufPutU32(&msg, 0);
    if (msg.failed || sshapi_packet_write(session, msg.data, msg.len) < 0) {
        sshBufFree(&msg);
        return -1;
    }
    // Reached only after a successful write, so a failed send leaves the previously stored payload
    // in place. The transport now owns the buffer.
    SshApiDirection &local = session->transport->local;
    bvFree(local.kexinit);
    local.kexinit = msg.data;
    local.kexinitLength = msg.len;
    return 0;
}

// Handles the server's KEXINIT: the payload is copied out of the packet, the methods are agreed
// on, and only then does the copy replace the stored one.
int sshApiKexInitRecv(SshApiSession *session)
{
    const int rc = sshApiDataProcess(session);
    if (rc <= 0) {
        return rc;
    }
    SshApiPacket *packet = sshapiTakePacket(session);
    if (rc != SSH_MSG_KEXINIT) {
        sshapiLog(session, 1, "didn't get SSH_MSG_KEXINIT");
        sshapi_packet_free_packet(session, packet, 0);
        return -1;
    }
    const size_t length = static_cast<size_t>(packet->payloadLength);
    // The extra byte keeps the size above zero and holds a terminator. It is not counted in the
    // stored length, so it never enters the exchange hash.
    auto *copy = static_cast<uint8_t *>(bvMalloc(length + 1));
    if (copy == nullptr) {
        sshapi_packet_free_packet(session, packet, 0);
        return -1;
    }
    memcpy(copy, packet->data, length);
    copy[length] = 0;
    sshapi_packet_free_packet(session, packet, 0);
    if (sshapi_kex_agree_methods(session, copy, length) != 0) {
        bvFree(copy);
        return -1;
    }
    SshApiDirection &remote = session->transport->remote;
    bvFree(remote.kexinit);
    remote.kexinit = copy;
    remote.kexinitLength = length;
    return 1;
}

// Picks one method of each kind from the server's lists. Nothing in the session or transport
// changes until all of them are settled, so a failed agreement leaves the earlier choices
// standing.
int sshapi_kex_agree_methods(SshApiSession *session, const uint8_t *payload, size_t length)
{
    static const char *const labels[10] = {"KEX",    "HOSTKEY", "CRYPT_CS", "CRYPT_SC",
                                           "MAC_CS", "MAC_SC",  "COMP_CS",  "COMP_SC",
                                           "LANG_CS", "LANG_SC"};
    const char *lists[10];
    size_t lengths[10];
    // Reading starts at 17, after the type byte and the 16-byte cookie. The lists then point into
    // the payload and are not terminated, so each needs its own length.
    SshReader r = sshReader(payload, length, 17);
    for (int i = 0; i < 10; i++) {
        const uint8_t *bytes = nullptr;
        uint32_t n = 0;
        if (!sshReadString(&r, &bytes, &n)) {
            sshapiLog(session, 1, "KEXINIT too short");
            return -1;
        }
        lists[i] = reinterpret_cast<const char *>(bytes);
        lengths[i] = n;
        sshapiLog(session, 2, "Recv %s: %.*s", labels[i], static_cast<int>(n), lists[i]);
    }
    const SshApiHostKeyMethod *hostkey = nullptr;
    for (const SshApiHostKeyMethod *const *m = session->hostkeyMethods; *m != nullptr; m++) {
        if (sshapiNameListHas(lists[1], lengths[1], (*m)->name)) {
            hostkey = *m;
            break;
        }
    }
    const SshApiKexMethod *kex = nullptr;
    // Our order decides, not the server's. The host key method is looked up first because without
    // one no key exchange method is accepted.
    for (const SshApiKexMethod &m : sshapiKexMethods) {
        if (hostkey != nullptr && sshapiNameListHas(lists[0], lengths[0], m.name)) {
            kex = &m;
            break;
        }
    }
    if (kex == nullptr || hostkey == nullptr) {
        sshapiLog(session, 1, "No agreeable key exchange or host key method");
        return -1;
    }
    const SshApiMethodTables &tables = sshapiMethodTables();
    const SshApiCipherMethod *ciphers[2] = {};
    const SshApiMacMethod *macs[2] = {};
    const SshApiCompMethod *comps[2] = {};
    // Direction 0 is client to server and reads lists 2, 4 and 6; direction 1 is server to client
    // and reads 3, 5 and 7. The directions may end up with different methods.
    for (int dir = 0; dir < 2; dir++) {
        for (size_t i = 0; i < tables.cipherCount && ciphers[dir] == nullptr; i++) {
            if (sshapiCipherAvailable(&tables.ciphers[i]) &&
                sshapiNameListHas(lists[2 + dir], lengths[2 + dir], tables.ciphers[i].name)) {
                ciphers[dir] = &tables.ciphers[i];
            }
        }
        for (size_t i = 0; i < tables.macCount && macs[dir] == nullptr; i++) {
            if (sshapiMacAvailable(&tables.macs[i]) &&
                sshapiNameListHas(lists[4 + dir], lengths[4 + dir], tables.macs[i].name)) {
                macs[dir] = &tables.macs[i];
            }
        }
        for (size_t i = 0; i < tables.compCount && comps[dir] == nullptr; i++) {
            if (sshapiNameListHas(lists[6 + dir], lengths[6 + dir], tables.comps[i].name)) {
                comps[dir] = &tables.comps[i];
            }
        }
        if (ciphers[dir] == nullptr || macs[dir] == nullptr || comps[dir] == nullptr) {
            sshapiLog(session, 1, "No agreeable cipher, MAC or compression method");
            return -1;
        }
    }
    session->kexMethod = kex;
    SshApiTransport *t = session->transport;
    t->hostkey = hostkey;
    // The choices are only pending here. Traffic keeps its current methods until
    // sshapi_kex_recv_step2 installs these together with their keys.
    t->pendingLocal = SshApiPendingMethods{ciphers[0], macs[0], comps[0]};
    t->pendingRemote = SshApiPendingMethods{ciphers[1], macs[1], comps[1]};
    sshapiLog(session, 2, "Agreed on KEX method: %s", kex->name);
    sshapiLog(session, 2, "Agreed on HOSTKEY method: %s", hostkey->name);
    sshapiLog(session, 2, "Agreed on CRYPT_CS method: %s", ciphers[0]->name);
    sshapiLog(session, 2, "Agreed on CRYPT_SC method: %s", ciphers[1]->name);
    sshapiLog(session, 2, "Agreed on MAC_CS method: %s", macs[0]->name);
    sshapiLog(session, 2, "Agreed on MAC_SC method: %s", macs[1]->name);
    sshapiLog(session, 2, "Agreed on COMP_CS method: %s", comps[0]->name);
    sshapiLog(session, 2, "Agreed on COMP_SC method: %s", comps[1]->name);
    return 0;
}

// Sends the next message of the agreed method. The caller starts with phase 0 and passes the same
// variable each time: it runs 0, 1, 4 for a fixed group and 0, 2, 3, 4 for a negotiated one.
int sshApiKexExchangeSend(SshApiSession *session, int *phase)
{
    if (session->kexMethod == nullptr ||
        session->kexMethod->exchange(session, &session->kexState, phase) != 0) {
        sshapiLog(session, 1, "Unrecoverable error exchanging keys");
        return -1;
    }
    return 0;
}

// The server's DH reply, plain or after a group exchange: same step, its own
// message number.
static int kexReplyRecv(SshApiSession *session, uint8_t messageType)
{
    SshApiPacket *packet = nullptr;
    const int rc = expect(session, messageType, &packet);
    if (rc <= 0) {
        return rc;
    }
    // The reply is parsed in place, so the packet is freed only after the step, on success and
    // failure alike.
    const int step = session->kexState != nullptr
                         ? sshapi_kex_recv_step1(session, session->kexState, packet->data,
                                                 static_cast<size_t>(packet->payloadLength))
                         : -1;
    sshapi_packet_free_packet(session, packet, 0);
    if (step != 0) {
        sshapiLog(session, 1, "Failed to pass kex step1");
        return -1;
    }
    return 1;
}

int sshApiKexDHInitRecv(SshApiSession *session)
{
    return kexReplyRecv(session, SSH_MSG_KEXDH_REPLY);
}

int sshApiKexGexRecv(SshApiSession *session)
{
    SshApiPacket *packet = nullptr;
    const int rc = expect(session, SSH_MSG_KEX_DH_GEX_GROUP, &packet);
    if (rc <= 0) {
        return rc;
    }
    const int step = sshapi_kex_method_diffie_hellman_group_exchange_sha1_key_exchange_recv(
        session, &session->kexState, packet->data, static_cast<size_t>(packet->payloadLength));
    sshapi_packet_free_packet(session, packet, 0);
    return step == 0 ? 1 : -1;
}

int sshApiKexGexInitRecv(SshApiSession *session)
{
    return kexReplyRecv(session, SSH_MSG_KEX_DH_GEX_REPLY);
}

int sshApiKexNewRecv(SshApiSession *session)
{
    SshApiPacket *packet = nullptr;
    const int rc = expect(session, SSH_MSG_NEWKEYS, &packet);
    if (rc <= 0) {
        return rc;
    }
    sshapi_packet_free_packet(session, packet, 0);
    // Without kEncoded no shared secret has been computed, so a NEWKEYS that comes before the DH
    // reply is refused.
    if (session->kexState == nullptr || session->kexState->kEncoded == nullptr ||
        sshapi_kex_recv_step2(session, session->kexState) != 0) {
        return -1;
    }
    return 1;
}

// Takes over the group the server chose. The state is touched only after every check and
// allocation has succeeded, and p and g then belong to it.
int sshapi_kex_method_diffie_hellman_group_exchange_sha1_key_exchange_recv(
    SshApiSession *session, SshApiKexState **statep, const uint8_t *payload, size_t length)
{
    SshApiKexState *state = *statep;
    if (state == nullptr || state->phase != 2) {
        sshapiLog(session, 1, "KEX in wrong phase");
        return -1;
    }
    SshReader r = sshReader(payload, length, 1);
    BIGNUM *p = nullptr;
    BIGNUM *g = nullptr;
    const uint8_t *raw = nullptr;
    uint32_t rawLength = 0;
    if (!sshReadMpint(&r, &p, &raw, &rawLength) || !sshReadMpint(&r, &g)) {
        BN_free(p);
        sshapiLog(session, 1, "Group exchange message too short");
        return -1;
    }
    const int bits = BN_num_bits(p);
    BIGNUM *pMinus1 = BN_dup(p);
    // p must be odd and of an accepted size, and g must lie from 2 to p - 2. The values 0, 1 and p
    // - 1 would confine the powers of g to at most two results, making the secret guessable.
    const bool ok = bits >= gexAcceptMinBits && bits <= gexAcceptMaxBits && BN_is_odd(p) &&
                    pMinus1 != nullptr && BN_sub_word(pMinus1, 1) == 1 && !BN_is_zero(g) &&
                    !BN_is_one(g) && BN_cmp(g, pMinus1) < 0;
    BN_free(pMinus1);
    if (!ok) {
        BN_free(p);
        BN_free(g);
        sshapiLog(session, 1, "Group exchange offered an unacceptable group of %d bits", bits);
        return -1;
    }
    // The position less the type byte is the length of both encoded numbers. For a 2048-bit p and
    // g = 2 that is 4 + 257 plus 4 + 1, or 266 bytes; p takes 257 because a zero byte precedes its
    // set top bit. The server's own bytes are kept for the hash.
    const size_t groupLength = r.pos - 1;
    auto *group = static_cast<uint8_t *>(bvMalloc(groupLength));
    if (group == nullptr) {
        BN_free(p);
        BN_free(g);
        return -1;
    }
    memcpy(group, payload + 1, groupLength);
    BN_free(state->p);
    BN_free(state->g);
    bvFree(state->group);
    state->p = p;
    state->g = g;
    state->group = group;
    state->groupLength = groupLength;
    // The exponent's bit length is the byte length of p's encoding.
    state->groupOrder = static_cast<int>(rawLength - 4);
    return 0;
}

// Processes the server's DH reply, which carries its host key, its public value f and a signature.
// It computes K and the exchange hash, checks the signature over that hash and, on the first
// exchange, fixes the session id. It needs x from sendStep1 and both stored KEXINIT payloads.
int sshapi_kex_recv_step1(SshApiSession *session, SshApiKexState *state, const uint8_t *payload,
                          size_t length)
{
    SshApiTransport *t = session->transport;
    if (state->x == nullptr || state->p == nullptr || t->hostkey == nullptr) {
        sshapiLog(session, 1, "KEX in wrong phase");
        return -1;
    }
    SshReader r = sshReader(payload, length, 1);
    const uint8_t *ks = nullptr;
    uint32_t ksLength = 0;
    if (!sshReadString(&r, &ks, &ksLength)) {
        sshapiLog(session, 1, "KEX reply too short");
        return -1;
    }
    // The digest is stored before the key is compared, so it describes the key the server
    // presented even if that key is then refused.
    SHA1(ks, ksLength, t->hostkeySha1);
    EVP_PKEY *key = sshapiHostKeyParse(t->hostkey, ks, ksLength);
    if (key == nullptr) {
        sshapiLog(session, 1, "Unable to initialize hostkey importer");
        return -1;
    }
    // The accepted key must be in the session before this step; without one the exchange fails.
    // The lengths are compared first so that the byte comparison stays inside both buffers.
    if (session->acceptedKey == nullptr || session->acceptedKeyLength != ksLength ||
        CRYPTO_memcmp(session->acceptedKey, ks, ksLength) != 0) {
        EVP_PKEY_free(key);
        sshapiLog(session, 1, "Device host key differs from the accepted one");
        return -1;
    }
    BIGNUM *f = nullptr;
    const uint8_t *fRaw = nullptr;
    uint32_t fRawLength = 0;
    const uint8_t *sig = nullptr;
    uint32_t sigLength = 0;
    if (!sshReadMpint(&r, &f, &fRaw, &fRawLength) || !sshReadString(&r, &sig, &sigLength)) {
        BN_free(f);
        EVP_PKEY_free(key);
        sshapiLog(session, 1, "KEX reply too short");
        return -1;
    }
    // f must lie strictly between 1 and p - 1, or K is predictable.
    BIGNUM *pMinus1 = BN_dup(state->p);
    const bool fOk = pMinus1 != nullptr && BN_sub_word(pMinus1, 1) == 1 && !BN_is_zero(f) &&
                     !BN_is_one(f) && BN_cmp(f, pMinus1) < 0;
    BN_free(pMinus1);
    BN_free(state->f);
    // The state takes f before the result of the check is acted on, so the error paths below do
    // not free it.
    state->f = f;
    if (!fOk) {
        EVP_PKEY_free(key);
        sshapiLog(session, 1, "Device sent an invalid DH value");
        return -1;
    }
    BN_clear_free(state->k);
    state->k = BN_secure_new();
    SshBuf kBuf;
    // K is f to the power x modulo p. The server gets the same number from e and its own exponent.
    if (state->k == nullptr || BN_mod_exp(state->k, f, state->x, state->p, state->ctx) != 1) {
        EVP_PKEY_free(key);
        return -1;
    }
    sshBufPutMpint(&kBuf, state->k);
    if (kBuf.failed) {
        EVP_PKEY_free(key);
        return -1;
    }
    if (state->kEncoded != nullptr) {
        OPENSSL_cleanse(state->kEncoded, state->kEncodedLength);
        bvFree(state->kEncoded);
    }
    state->kEncoded = kBuf.data;
    state->kEncodedLength = kBuf.len;

    if (t->local.kexinit == nullptr || t->remote.kexinit == nullptr) {
        EVP_PKEY_free(key);
        return -1;
    }
    const char *vc = t->local.banner != nullptr ? t->local.banner : clientBanner;
    const char *vs = t->remote.banner != nullptr ? t->remote.banner : "";
    // The order and encoding of these fields are fixed by the protocol, and any change gives a
    // hash the server did not sign. Banners, payloads and host key go in with a length in front;
    // e, f, K and the group already carry theirs and are added as they are.
    SshBuf h;
    sshBufPutCString(&h, vc);
    sshBufPutCString(&h, vs);
    sshBufPutString(&h, t->local.kexinit, t->local.kexinitLength);
    sshBufPutString(&h, t->remote.kexinit, t->remote.kexinitLength);
    sshBufPutString(&h, ks, ksLength);
    // Only a group exchange sets group, so its presence decides whether the requested sizes, p and
    // g belong in the hash.
    if (state->group != nullptr) {
        sshBufPutU32(&h, gexMin);
        sshBufPutU32(&h, gexPreferred);
        sshBufPutU32(&h, gexMax);
        sshBufPut(&h, state->group, state->groupLength);
    }
    sshBufPut(&h, state->eMessage + 1, state->eMessageLength - 1);
    sshBufPut(&h, fRaw, fRawLength);
    sshBufPut(&h, state->kEncoded, state->kEncodedLength);
    if (h.failed) {
        sshBufFree(&h, true);
        EVP_PKEY_free(key);
        return -1;
    }
    SHA1(h.data, h.len, state->h);
    sshBufFree(&h, true);
    // A valid signature over this hash shows that the server holds the private host key and saw
    // the same messages and DH values as we did.
    if (sshapiHostKeyVerify(t->hostkey, key, sig, sigLength, state->h, sizeof(state->h)) != 0) {
        EVP_PKEY_free(key);
        sshapiLog(session, 1, "Unable to verify hostkey signature");
        return -1;
    }
    EVP_PKEY_free(t->hostkeyKey);
    t->hostkeyKey = key;
    // The first exchange hash becomes the session id and stays so through later exchanges, while
    // derive combines it with each new hash.
    if (t->sessionIdLength == 0) {
        memcpy(t->sessionId, state->h, sizeof(state->h));
        t->sessionIdLength = sizeof(state->h);
    }
    return 0;
}

// Derives the keys and swaps both directions over to the pending methods. All new contexts are
// built before any old one is released, so a failure leaves the current ones working.
int sshapi_kex_recv_step2(SshApiSession *session, SshApiKexState *state)
{
    SshApiTransport *t = session->transport;
    const SshApiPendingMethods &pl = t->pendingLocal;
    const SshApiPendingMethods &pr = t->pendingRemote;
    if (pl.cipher == nullptr || pr.cipher == nullptr) {
        return -1;
    }
    // Each buffer holds 32 bytes, so no agreed method may need a longer IV or key. The letters A,
    // C and E belong to client to server, B, D and F to server to client.
    uint8_t ivA[32], ivB[32], keyC[32], keyD[32], macE[32], macF[32];
    bool ok = derive(state, t, 'A', ivA, static_cast<size_t>(pl.cipher->ivLength)) &&
              derive(state, t, 'B', ivB, static_cast<size_t>(pr.cipher->ivLength)) &&
              derive(state, t, 'C', keyC, static_cast<size_t>(pl.cipher->keyLength)) &&
              derive(state, t, 'D', keyD, static_cast<size_t>(pr.cipher->keyLength)) &&
              derive(state, t, 'E', macE, static_cast<size_t>(pl.mac->keyLength)) &&
              derive(state, t, 'F', macF, static_cast<size_t>(pr.mac->keyLength));
    EVP_CIPHER_CTX *enc = ok ? sshapiCipherInit(pl.cipher, keyC, ivA, true) : nullptr;
    EVP_CIPHER_CTX *dec = ok ? sshapiCipherInit(pr.cipher, keyD, ivB, false) : nullptr;
    SshApiMacState *macLocal = ok ? sshapiMacInit(pl.mac, macE) : nullptr;
    SshApiMacState *macRemote = ok ? sshapiMacInit(pr.mac, macF) : nullptr;
    z_stream *compLocal = pl.comp->compresses ? sshapiCompInit(true) : nullptr;
    z_stream *compRemote = pr.comp->compresses ? sshapiCompInit(false) : nullptr;
    // The contexts have been set up by now, so the raw keys are wiped here, ahead of the check,
    // whether or not the setup worked.
    for (uint8_t *secret : {ivA, ivB, keyC, keyD, macE, macF}) {
        OPENSSL_cleanse(secret, 32);
    }
    if (enc == nullptr || dec == nullptr || macLocal == nullptr || macRemote == nullptr ||
        (pl.comp->compresses && compLocal == nullptr) ||
        (pr.comp->compresses && compRemote == nullptr)) {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        sshapiMacFree(macLocal);
        sshapiMacFree(macRemote);
        sshapiCompFree(compLocal, true);
        sshapiCompFree(compRemote, false);
        sshapiLog(session, 1, "Unable to initialize new keys");
        return -1;
    }
    EVP_CIPHER_CTX_free(t->local.cipherCtx);
    EVP_CIPHER_CTX_free(t->remote.cipherCtx);
    sshapiMacFree(t->local.macState);
    sshapiMacFree(t->remote.macState);
    sshapiCompFree(t->local.compState, true);
    sshapiCompFree(t->remote.compState, false);
    t->local.cipher = pl.cipher;
    t->local.cipherCtx = enc;
    t->local.mac = pl.mac;
    t->local.macState = macLocal;
    t->local.comp = pl.comp;
    t->local.compState = compLocal;
    t->remote.cipher = pr.cipher;
    t->remote.cipherCtx = dec;
    t->remote.mac = pr.mac;
    t->remote.macState = macRemote;
    t->remote.comp = pr.comp;
    t->remote.compState = compRemote;
    // Marks that new keys are in force and ends the exchange that sshApiKexInitSend opened.
    t->state |= SSHAPI_STATE_NEWKEYS;
    t->state &= ~SSHAPI_STATE_EXCHANGING_KEYS;
    return 0;
}
