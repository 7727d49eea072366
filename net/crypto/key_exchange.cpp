/*
 * Runs both ends of an RSA key exchange between a client and a server and finishes with session
 * keys set in the plug. A first connection takes two round trips: S0 swaps public keys, each
 * covered by an HMAC-SHA1 keyed with the one-time password, and S1 swaps encrypted and signed
 * random blocks; a known peer starts at S1. The server looks the client up in its key store first,
 * and with a store that is not the default one it holds the message until the store calls back.
 * Keys travel between the steps in plug->record, and plug->state follows the step reached. A send
 * or store call can lead to the plug being torn down, so plug->dying is tested after many of them.
 */
#include "net/crypto/key_exchange.h"

#include <array>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"
#include "net/crypto/bv_random.h"
#include "net/crypto/bv_rsa.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"

namespace {

// A buffer the RSA functions returned; wiped and freed with its scope.
struct RsaBytes {
    uint8_t *p = nullptr;
    // Length of p in bytes, and so also the number of bytes wiped before the free.
    uint32_t n = 0;
    // Has to be spelled out, because declaring the deleted copy constructor suppresses the
    // implicit default one.
    RsaBytes() = default;
    // Copying is ruled out since two owners of the same p would free it twice.
    RsaBytes(const RsaBytes &) = delete;
    RsaBytes &operator=(const RsaBytes &) = delete;
    ~RsaBytes()
    {
        if (p != nullptr) {
            // The wipe has to come before bvFree, and it is explicit_bzero because a compiler may
            // drop a plain memset on memory that is not read again.
            explicit_bzero(p, n);
            bvFree(p);
        }
    }
};

// Key material on the stack, wiped with its scope.
template <size_t N>
struct Secret {
    std::array<uint8_t, N> b{};
    // Runs on every way out of the scope, so the early returns in the S1 functions need no wipe of
    // their own.
    ~Secret() { explicit_bzero(b.data(), N); }
};

// Narrows the cause to the one byte the peer is told and gives back -1, so that a caller can set
// the cause and leave in a single return statement.
int fail(uint8_t *cause, int value)
{
    *cause = static_cast<uint8_t>(value);
    return -1;
}

// Reads a 16-bit message field through a local so it can be used inside an expression. It checks
// no length: the caller must already know that two bytes are there.
uint16_t getU16(const uint8_t *p)
{
    uint16_t v = 0;
    netUnpackShort(p, &v);
    return v;
}

uint32_t getU32(const uint8_t *p)
{
    uint32_t v = 0;
    netUnpackInt(p, &v);
    return v;
}

// A message's type; 0 for a message too short to hold one.
uint16_t messageType(const PlugBuff *buf)
{
    // The length is tested first so that the type is not read from a buffer with fewer than two
    // bytes.
    return plugBuffDataLength(buf) >= 2 ? getU16(buf->dataStart) : 0;
}

bool wordAligned(const PlugBuff *buf)
{
    // True when the address is a multiple of 4: data at 0x1004 passes, data at 0x1006 does not.
    return reinterpret_cast<uintptr_t>(buf->dataStart) % 4 == 0;
}

// A request the server expects: its type first, then its size, each with
// the cause the peer is told. 0, or -1 with the cause set.
int checkRequest(const PlugBuff *buf, uint16_t want, const char *wantName, uint32_t size,
                 uint8_t typeCause, uint8_t sizeCause, uint8_t *cause)
{
    // The type is judged before the size, so a message that is both wrong and short is reported
    // with typeCause. A one-byte message counts as type 0 here.
    const uint16_t type = messageType(buf);
    if (type != want) {
        BV_TRACE(ZO_PRINTER_ERROR, "expected msgType = %s(%u), received %u\n", wantName,
                 static_cast<unsigned>(want), static_cast<unsigned>(type));
        return fail(cause, typeCause);
    }
    const uint32_t n = static_cast<uint32_t>(plugBuffDataLength(buf));
    // The size is a minimum: a longer message passes, and the bytes after the expected size are
    // not looked at by the S0 and S1 code.
    if (n < size) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer length '%u' is too small! Expected '%u' bytes\n",
                 n, size);
        return fail(cause, sizeCause);
    }
    return 0;
}

// Sends one key-exchange message in a new buffer with room for the headers
// below; the send result.
int sendMessage(BvCryptoMTMPlug *plug, const uint8_t *msg, uint32_t size)
{
    // The buffer holds the headroom plus exactly the message, which is appended behind the
    // headroom.
    PlugBuff b{};
    if (!netPlugAllocBuff(&b, BV_CRYPTO_MTM_HEADROOM, BV_CRYPTO_MTM_HEADROOM + size)) {
        return NETPLUG_SEND_ERROR;
    }
    netPlugAppendBuff(&b, msg, size);
    // The raw send result is kept across the release and returned, because callers treat a
    // disconnected lower plug differently from other failures.
    const int r = netPlugSendData(plug->lower, &b);
    netPlugReleaseBuff(&b);
    return r;
}

// A memory form of our new public key for a key field; nullptr with the
// failing call's trace on failure.
const char *ownPublicKeyMem(const BvRsaPrivateKey *priv, RsaBytes &mem)
{
    // The returned string is a literal and needs no freeing. The public key object is only a step
    // on the way to the bytes in mem, which the caller's RsaBytes frees even when this fails.
    BvRsaPublicKey *pub = bvRsaPublicKeyConstruct(priv);
    if (pub == nullptr) {
        return "bvRsaPublicKeyConstruct() failed\n";
    }
    const int r = bvRsaPublicKeyGetToMem(pub, &mem.p, &mem.n);
    // Destroyed before the result is examined, so that success and failure both release it.
    bvRsaPublicKeyDestruct(pub);
    // Callers copy mem.n bytes into a key field of a fixed-size message; a longer key would run
    // past that field.
    if (r != 0 || mem.n > EX_FIELD_SIZE) {
        return "bvRsaPublicKeyGetToMem() failed\n";
    }
    return nullptr;
}

// The peer's public key from a key field: length field, then the key.
BvRsaPublicKey *peerPublicKey(const uint8_t *lengthField)
{
    const uint16_t length = getU16(lengthField);
    // The length comes from the peer. Without this limit the parser could be told to read beyond
    // the key field, up to 65535 bytes.
    if (length > EX_FIELD_SIZE) {
        return nullptr;
    }
    // The key starts right behind the two-byte length. The caller owns the result and has to treat
    // nullptr as a bad key, whether it was too long or could not be parsed.
    return bvRsaPublicKeyConstructFromMem(lengthField + 2, length);
}

// Takes ownership of key and destroys the one held before; nullptr just drops the old key. Do not
// pass the key that is already stored, since it would be destroyed and then kept.
void setTheirPublicKey(BvCryptoMTMPlug *plug, BvRsaPublicKey *key)
{
    bvRsaPublicKeyDestruct(plug->record.theirPublicKey);
    plug->record.theirPublicKey = key;
}

// Same ownership rule as setTheirPublicKey: the record owns the new key from here on, so callers
// must not destroy it on a later failure.
void setOurPrivateKey(BvCryptoMTMPlug *plug, BvRsaPrivateKey *key)
{
    bvRsaPrivateKeyDestruct(plug->record.ourPrivateKey);
    plug->record.ourPrivateKey = key;
}

// ORs all bytes together, so one set bit anywhere survives: 0, 0, 4 gives 4 and the answer false.
// There is no early exit, so the loop length does not show where a nonzero byte lies. An empty
// range counts as all zero.
bool allZero(const uint8_t *p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) {
        acc |= p[i];
    }
    return acc == 0;
}

// The two failures are kept apart because the server's S1 step reports a different cause for each;
// the client treats both alike.
enum class Draw { Ok, NoGenerator, NoBytes };

// 48 random bytes from a generator made for the purpose.
Draw drawRandom(uint8_t *out)
{
    BvRandor *randor = bvRandorConstruct();
    if (randor == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRandorConstruct() failed\n");
        return Draw::NoGenerator;
    }
    const int r = bvRandorGetNumBytes(randor, out, BV_CRYPTO_MTM_RANDOM_SIZE);
    // The generator is released before its result is examined, so that neither outcome leaks it.
    bvRandorDestruct(randor);
    if (r != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRandorGetNumBytes() failed\n");
        return Draw::NoBytes;
    }
    return Draw::Ok;
}

// Lays out the plaintext both sides encrypt in S1: the key length in bytes 0 to 3, then the random
// bytes from offset 4. With 48 random bytes that makes 52 in total. setSessionKeys reads the
// random part back at the same offset, so the two must change together.
void packKeyBlock(uint8_t *block, uint32_t keyLength, const uint8_t *random)
{
    netPackInt(block, keyLength);
    memcpy(block + 4, random, BV_CRYPTO_MTM_RANDOM_SIZE);
}

// Decrypts a peer's key block with our private key. 0, or the failing trace.
const char *openKeyBlock(const BvRsaPrivateKey *priv, const uint8_t *ct, uint32_t ctLength,
                         Secret<EX_KEY_BLOCK_SIZE> &block)
{
    // Holds the decrypted bytes only until they are copied; its destructor wipes them on each
    // return.
    RsaBytes plain;
    // The null test stands first so that a record without a private key fails here instead of
    // reaching the RSA call.
    if (priv == nullptr || bvRsaDecryptText2(priv, ct, ctLength, &plain.p, &plain.n) != 0) {
        return "bvRsaDecryptText2() failed\n";
    }
    // An exact match is required: a shorter plaintext would be read past its end by the copy, and
    // a longer one is not a key block.
    if (plain.n != EX_KEY_BLOCK_SIZE) {
        return "Decrypted key block has the wrong size\n";
    }
    memcpy(block.b.data(), plain.p, EX_KEY_BLOCK_SIZE);
    return nullptr;
}

// The session keys come from our random bytes and the peer's, mixed. 0, or
// the failing trace.
const char *setSessionKeys(BvCryptoMTMPlug *plug, const uint8_t *ownRandom,
                           const Secret<EX_KEY_BLOCK_SIZE> &peerBlock)
{
    Secret<BV_CRYPTO_MTM_RANDOM_SIZE> material;
    for (uint32_t i = 0; i < BV_CRYPTO_MTM_RANDOM_SIZE; i++) {
        // XOR gives both ends the same material although each starts from its own half: 0x5A ^
        // 0x0F and 0x0F ^ 0x5A are both 0x55. The 4 skips the key length at the head of the peer's
        // block.
        material.b[i] = ownRandom[i] ^ peerBlock.b[4 + i];
    }
    const char *failure = nullptr;
    // nullptr means success to the callers, so this relies on the call naming a failure whenever
    // it returns nonzero.
    return bvCryptoMTMPlugSetSessionKeys(plug, material.b.data(), &failure) != 0 ? failure : nullptr;
}

} // namespace

int bvCryptoMTMPlugValidKeyLength(uint32_t keyLength)
{
    // 0 is accepted beside the three sizes; it is also the value the server falls back to when no
    // length is set or the store gives an invalid one. The test works on the full 32 bits, before
    // callers narrow the value: 65664 is refused here, but cut to 16 bits it would look like 128.
    return (keyLength == 0 || keyLength == 128 || keyLength == 192 || keyLength == 256) ? 1 : 0;
}

// Compares in a time that does not depend on where the bytes differ, so a peer cannot find a valid
// MAC byte by byte from response times. Differences gather in diff, and volatile keeps the
// compiler from turning the loop into one with an early exit. A length of 0 compares equal.
int bvCryptoMTMPlugMacEqual(const uint8_t *a, const uint8_t *b, uint32_t length)
{
    volatile uint8_t diff = 0;
    for (uint32_t i = 0; i < length; i++) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0 ? 1 : 0;
}

// ---- server ----

int bvCryptoMTMPlugServerRecvFirst(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    const uint32_t n = static_cast<uint32_t>(plugBuffDataLength(buf));
    // Protects the copy of the client id below, which happens before the message type has been
    // looked at. The full size for the type is checked later, in checkRequest.
    if (n < EX_FIRST_MSG_MIN) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer length '%u' is too small! Expected '%u' bytes\n",
                 n, static_cast<unsigned>(EX_FIRST_MSG_MIN));
        return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
    }
    if (!wordAligned(buf)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer is not word aligned!\n");
        return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
    }
    // The record and the held message have room for one lookup: a peer that
    // does not wait for the answer is out of step.
    if (plug->heldMsg.storage != PLUG_BUFF_UNDEFINED) {
        BV_TRACE(ZO_PRINTER_ERROR, "Key exchange message while the key store lookup is pending\n");
        return fail(cause, NETPLUG_CAUSE_SEQUENCE_ERROR);
    }
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    // The id is read at the same offset for both kinds of request, so EX_ASYM_ID and EX_SYM_ID
    // have to name the same place. The store uses the record to find this client.
    memcpy(record->clientId, buf->dataStart + EX_ASYM_ID, BV_CRYPTO_MTM_CLIENT_ID_SIZE);

    // The default store answers before it returns, so the message can be handled straight from the
    // caller's buffer. Other stores take the route below, through heldMsg and the callback.
    if (plug->serverGet == bvCryptoMTMPlugDbServerGetDefault) {
        record->completion = nullptr;
        if (plug->serverGet(record) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "serverGetData() failed\n");
            return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
        }
        int r;
        // The stored record picks the step here, not the message: a request of the other kind is
        // then refused by the type check in S0 or S1.
        if (record->isFirstConn) {
            plug->state = BV_EX_ASYM_KEY_STATE;
            r = bvCryptoMTMPlugServerRecv_S0(plug, buf, cause);
            if (r < 0 && !plug->dying) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugServerRecv_S0() failed\n");
            }
        } else {
            plug->state = BV_EX_SYM_KEY_STATE;
            r = bvCryptoMTMPlugServerRecv_S1(plug, buf, cause);
            if (r < 0 && !plug->dying) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugServerRecv_S1() failed\n");
            }
        }
        return r;
    }

    // The callback may run inside serverGet, so the record's back pointer, the completion and the
    // held message must all be in place before that call.
    record->plug = plug;
    record->completion = bvCryptoMTMPlugDataGetCB;
    if (!netPlugTransferBuff(buf, &plug->heldMsg)) {
        BV_TRACE(ZO_PRINTER_ERROR, "netPlugTransferBuff() failed\n");
        return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
    }
    const int r = plug->serverGet(record);
    // A callback that ran inside serverGet may have torn the plug down. The -1 then carries no new
    // cause.
    if (plug->dying) {
        return -1;
    }
    // Both answers are success here. The outcome of the exchange itself is dealt with in
    // bvCryptoMTMPlugDataGetCB, which also does its own teardown on failure.
    if (r == MTMPLUGDB_DONE || r == MTMPLUGDB_PENDING) {
        return NETPLUG_SEND_OK;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "severGetData() failed\n");
    return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
}

namespace {

bool storeIsSynchronous(const BvCryptoMTMPlug *plug)
{
    // Only the default save function counts as synchronous. A replacement has to report through
    // record->completion even if it finishes at once.
    return plug->serverSave == bvCryptoMTMPlugDbServerSaveDefault;
}

// Hands the record's keys to the key store. A synchronous store: 0 once
// saved. Otherwise 1: the answer comes to bvCryptoMTMPlugDataSaveCB, perhaps
// within the call. -1 with *cause set.
int saveKeys(BvCryptoMTMPlug *plug, BvCryptoMTMPlugDbRecord *record, uint8_t *cause)
{
    int r = 0;
    if (storeIsSynchronous(plug)) {
        // Cleared so that no callback is left in the record for a store that reports by its return
        // value.
        record->completion = nullptr;
        if (plug->serverSave(record) == 0) {
            return 0;
        }
    } else {
        record->plug = plug;
        // Set before the save, since the store may call back before serverSave returns.
        record->completion = bvCryptoMTMPlugDataSaveCB;
        r = plug->serverSave(record);
        // The callback may have ended the plug inside the save. *cause is left untouched on this
        // path, so plug->dying tells it from an ordinary failure.
        if (plug->dying) {
            return -1;
        }
        // DONE gives 1 as well, not 0: the callback carries on from here, and the caller must not
        // send the reply a second time.
        if (r == MTMPLUGDB_DONE || r == MTMPLUGDB_PENDING) {
            return 1;
        }
    }
    BV_TRACE(ZO_PRINTER_ERROR, "serverSaveData() failed\n");
    return fail(cause, NETPLUG_CAUSE_KEY_LOOKUP);
}

} // namespace

namespace {
// Declared ahead because bvCryptoMTMPlugDataSaveCB uses both before their definitions.
void keysSaved(BvCryptoMTMPlug *plug);
void handHeldFrameUp(BvCryptoMTMPlug *plug);
} // namespace

// Continues bvCryptoMTMPlugServerRecvFirst once the store has answered. It settles the key length,
// chooses S0 or S1, and runs that step on the held message. No caller is waiting for a result, so
// failures are reported upwards and end in a teardown here.
void bvCryptoMTMPlugDataGetCB(BvCryptoMTMPlugDbRecord *record)
{
    BvCryptoMTMPlug *plug = record->plug;
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return;
    }
    // The lookup is over; clearing this keeps the record from pointing at a callback that has
    // already run.
    record->completion = nullptr;
    if (record->status != MTMPLUGDB_DONE) {
        BV_TRACE(ZO_PRINTER_WARN, "Database request returned %u !=  MTMPLUGDB_DONE\n", record->status);
        bvCryptoMTMPlugNotifyUpper(plug);
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_KEY_LOOKUP);
        return;
    }
    // UNSET means the store has no opinion, and the length already in the plug stays.
    if (record->keyLength != BV_CRYPTO_MTM_KEYLEN_UNSET) {
        if (bvCryptoMTMPlugValidKeyLength(record->keyLength)) {
            plug->keyLength = static_cast<uint16_t>(record->keyLength);
            BV_TRACE(ZO_PRINTER_DEBUG, "DB configures key length to %d\n",
                     static_cast<int>(plug->keyLength));
        } else {
            BV_TRACE(ZO_PRINTER_WARN, "Database returns invalid key length %d, using default %d\n",
                     static_cast<int>(record->keyLength), 0);
            // With 0 as the local value, whatever valid length the client proposes in S1 is taken.
            plug->keyLength = 0;
        }
    }
    // Only this mismatch is repaired. A reconnect message from a client the store lists as new
    // goes to S0, where the type check refuses it. Reading the type is possible without a length
    // test because the message passed the minimum size before it was held.
    if (getU16(plug->heldMsg.dataStart) == EX_ASYM_KEY_MSG && record->isFirstConn == 0) {
        BV_TRACE(ZO_PRINTER_WARN,
                 "Device is attempting a first connection but DB thinks reconnect, repairing\n");
        // The request is now judged by S0 like any first connection, including its refusal of an
        // all-zero one-time password.
        record->isFirstConn = 1;
        // The store's keys stay until the peer has shown that it holds the
        // new ones: a recorded message replayed must not replace them.
        plug->saveOnFirstFrame = plug->deviceLink;
    }
    uint8_t cause = NETPLUG_CAUSE_UNRESOLVED;
    if (record->isFirstConn) {
        plug->state = BV_EX_ASYM_KEY_STATE;
        if (bvCryptoMTMPlugServerRecv_S0(plug, &plug->heldMsg, &cause) < 0) {
            if (plug->dying) {
                return;
            }
            BV_TRACE(ZO_PRINTER_INFO, "bvCryptoMTMPlugServerRecv_S0() failed\n");
            bvCryptoMTMPlugNotifyUpper(plug);
            // The plug is closed with this fixed cause whatever S0 put in cause; a failed S1
            // passes its own cause on.
            bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_SEQUENCE_ERROR);
            return;
        }
    } else {
        plug->state = BV_EX_SYM_KEY_STATE;
        if (bvCryptoMTMPlugServerRecv_S1(plug, &plug->heldMsg, &cause) < 0) {
            if (plug->dying) {
                return;
            }
            BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugServerRecv_S1() failed\n");
            bvCryptoMTMPlugNotifyUpper(plug);
            bvCryptoMTMPlugTeardown(plug, cause);
            return;
        }
    }
    // Released only now because S0 and S1 read the message in place through pointers into it.
    if (!plug->dying && !netPlugReleaseBuff(&plug->heldMsg)) {
        BV_TRACE(ZO_PRINTER_ERROR, "netPlugReleaseBuff() failed\n");
    }
}

// Answers a first-connection request. It checks the client's HMAC, stores the client's public key,
// makes a fresh key pair, and replies with the public half under an HMAC of its own. The keys go
// to the store before the reply is sent, except when saveOnFirstFrame puts the save off. A client
// that fails the check still gets a reply, one carrying the refusal.
int bvCryptoMTMPlugServerRecv_S0(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "Server Responding to Key Exchange Request\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    // Assumed failed until a later step changes it, so that an early return leaves a failure in
    // the record.
    record->status = MTMPLUGDB_KEY_EXCHANGE_FAILED;
    if (checkRequest(buf, EX_ASYM_KEY_MSG, "EX_ASYM_KEY_MSG", EX_ASYM_KEY_MSG_SIZE,
                     NETPLUG_CAUSE_ENCODING_ERROR, NETPLUG_CAUSE_TOO_LARGE, cause) != 0) {
        return -1;
    }
    const uint8_t *msg = buf->dataStart;

    std::array<uint8_t, EX_ASYM_ACK_SIZE> reply{};
    // The array starts zeroed, so in a refusal the key and MAC fields go out as zeros.
    netPackShort(reply.data(), EX_ASYM_KEY_ACK_MSG);
    uint8_t mac[SHA1_DIGEST_SIZE];
    // Covers everything from the key length up to the MAC field, with the unused tail of the key
    // field, exactly as bvCryptoMTMPlugClientSend_S0 computes it. The range must stay the same on
    // both sides.
    if (bvHmacSha1Hash(record->otpKey, BV_CRYPTO_MTM_OTP_KEY_SIZE, msg + EX_ASYM_KEY_LEN,
                       EX_ASYM_MAC - EX_ASYM_KEY_LEN, mac) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHmacSha1Hash() failed\n");
        record->status = MTMPLUGDB_OTP_MISMATCH;
        return fail(cause, NETPLUG_CAUSE_BAD_KEYS);
    }
    // A key of zeros is no secret: a store that gave no one-time password
    // for this device (stored keys, repaired to a first connection) must
    // not let anyone replace its keys. Only the failure is traced; the
    // expected value would let the reader of the log pass as the device.
    const bool noPassword = allZero(record->otpKey, BV_CRYPTO_MTM_OTP_KEY_SIZE);
    const bool authenticated =
        bvCryptoMTMPlugMacEqual(mac, msg + EX_ASYM_MAC, SHA1_DIGEST_SIZE) && !noPassword;
    // This is the value a valid request would carry, so it does not stay on the stack.
    explicit_bzero(mac, sizeof(mac));
    if (!authenticated) {
        BV_TRACE(ZO_PRINTER_ERROR, "Validation of key exchange request failed!\n");
        record->status = MTMPLUGDB_OTP_MISMATCH;
        // Not a failure return: control goes on to the send below, so the client learns why it is
        // turned away. The state stays at the asymmetric step and no key is replaced.
        netPackShort(reply.data() + EX_ASYM_ACK_RESULT, EX_RESULT_NOT_AUTHENTICATED);
    } else {
        BV_TRACE(ZO_PRINTER_INFO, "exAsymKeyMsg authenticated...\n");
        // The key is parsed only after the HMAC has matched, which keeps unauthenticated bytes
        // away from the RSA parser.
        BvRsaPublicKey *clientKey = peerPublicKey(msg + EX_ASYM_KEY_LEN);
        if (clientKey == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPublicKeyConstructFromMem() failed\n");
            return fail(cause, NETPLUG_CAUSE_BAD_KEYS);
        }
        setTheirPublicKey(plug, clientKey);
        BvRsaPrivateKey *serverKey = bvRsaPrivateKeyConstruct(BV_CRYPTO_MTM_RSA_BITS, 0);
        if (serverKey == nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPrivateKeyConstruct() failed\n");
            return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        }
        // Kept in the record because S1 decrypts and signs with it. The record owns it now, so the
        // failure returns below do not destroy it.
        setOurPrivateKey(plug, serverKey);
        RsaBytes mem;
        if (const char *failure = ownPublicKeyMem(serverKey, mem)) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
            return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
        }
        netPackShort(reply.data() + EX_ASYM_ACK_RESULT, EVERYTHING_OK);
        // The cast and the copy rest on ownPublicKeyMem having limited mem.n to EX_FIELD_SIZE.
        netPackShort(reply.data() + EX_ASYM_ACK_KEY_LEN, static_cast<uint16_t>(mem.n));
        memcpy(reply.data() + EX_ASYM_ACK_KEY, mem.p, mem.n);
        // Shows the client that the server knows the one-time password too; the client recomputes
        // it over the same range before it accepts the key.
        if (bvHmacSha1Hash(record->otpKey, BV_CRYPTO_MTM_OTP_KEY_SIZE,
                           reply.data() + EX_ASYM_ACK_KEY_LEN, EX_ASYM_ACK_MAC - EX_ASYM_ACK_KEY_LEN,
                           reply.data() + EX_ASYM_ACK_MAC) != 0) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvHmacSha1Hash() failed\n");
            return fail(cause, NETPLUG_CAUSE_BAD_KEYS);
        }

        // Set when a device the store already knew asked for a first connection. DONE keeps the
        // code after the send from reporting a failure upwards.
        if (plug->saveOnFirstFrame) {
            // Saved with the first data frame (bvCryptoMTMPlugServerFirstFrame).
            record->status = MTMPLUGDB_DONE;
            plug->state = BV_EX_SYM_KEY_STATE;
        } else {
            // The copy is made before saveKeys because the callback that sends it may run within
            // that call.
            if (!storeIsSynchronous(plug)) {
                // Sent when the store has answered.
                memcpy(plug->pendingReply + BV_CRYPTO_MTM_HEADROOM, reply.data(), reply.size());
            }
            const int saved = saveKeys(plug, record, cause);
            // A positive result means bvCryptoMTMPlugDataSaveCB sends the reply, so this function
            // must not. Only 0, a finished synchronous save, falls through to the send.
            if (saved != 0) {
                return saved < 0 ? -1 : NETPLUG_SEND_OK;
            }
            // Moved on before the send, so that a client answering from within it finds the state
            // its S1 message needs.
            plug->state = BV_EX_SYM_KEY_STATE;
        }
    }

    const int r = sendMessage(plug, reply.data(), EX_ASYM_ACK_SIZE);
    if (plug->dying) {
        return -1;
    }
    // Queued counts as sent.
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        BV_TRACE(ZO_PRINTER_INFO, "returning from bvCryptoMTMPlugServerRecv_S0()\n");
        // A refusal has gone out: the status is still the mismatch set above, and the layer above
        // is told now.
        if (record->status != MTMPLUGDB_DONE) {
            bvCryptoMTMPlugNotifyUpper(plug);
        }
        // Telling the layer above may itself end the plug, so dying is read again.
        return plug->dying ? -1 : r;
    }
    BV_TRACE(ZO_PRINTER_ERROR, "netPlugSendData() failed\n");
    if (r == NETPLUG_SEND_DISCONNECTED) {
        // The lower plug is gone; the pointer is cleared so that it is not used again.
        plug->lower = nullptr;
    }
    return fail(cause, NETPLUG_CAUSE_PEER_CLOSED);
}

// Receives the store's answer to a save, which can come at two moments that plug->state tells
// apart. In the data state the save was the one put off to the first frame, and the held frame
// goes up. Otherwise it belongs to S0, and the reply kept in pendingReply is sent now.
void bvCryptoMTMPlugDataSaveCB(BvCryptoMTMPlugDbRecord *record)
{
    BvCryptoMTMPlug *plug = record->plug;
    BvCryptoMTMPlugCall call(plug);
    if (plug->dying) {
        return;
    }
    record->completion = nullptr;
    BV_TRACE(ZO_PRINTER_INFO, "In bvCryptoMTMPlugDataSaveCB()\n");
    if (plug->state == BV_CRYPTO_MTM_STATE_DATA) {
        // The keys of a device that has shown it holds them, saved with its
        // first data frame, which now goes up.
        if (record->status == MTMPLUGDB_DONE) {
            // The flags are cleared before the frame goes up, so a further frame reaching
            // bvCryptoMTMPlugServerFirstFrame during that call does not start a second save.
            keysSaved(plug);
            handHeldFrameUp(plug);
            return;
        }
        BV_TRACE(ZO_PRINTER_ERROR, "Database request returned '%u' !=  MTMPLUGDB_DONE\n",
                 record->status);
        bvCryptoMTMPlugNotifyUpper(plug);
        if (!plug->dying) {
            bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_UNRESOLVED);
        }
        return;
    }
    if (record->status == MTMPLUGDB_DONE) {
        PlugBuff b{};
        // Points a buffer at the plug's own memory instead of allocating one. The headroom matches
        // the offset at which S0 copied the reply.
        netPlugBindBuff(&b, PLUG_BUFF_BORROWED, plug->pendingReply, BV_CRYPTO_MTM_HEADROOM,
                        sizeof(plug->pendingReply));
        // Ends the data after the reply, which need not fill the rest of pendingReply.
        b.dataEnd = b.dataStart + BV_CRYPTO_MTM_ASYM_ACK_SIZE;
        // The peer may answer at once; it then finds the state it answers.
        plug->state = BV_EX_SYM_KEY_STATE;
        const int r = netPlugSendData(plug->lower, &b);
        if (plug->dying) {
            return;
        }
        if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
            BV_TRACE(ZO_PRINTER_INFO, "---------- Setting next state -----------\n");
            return;
        }
        if (r == NETPLUG_SEND_DISCONNECTED) {
            BV_TRACE(ZO_PRINTER_ERROR, "lower plug disconnected\n");
            plug->lower = nullptr;
        } else {
            BV_TRACE(ZO_PRINTER_ERROR, "netPlugSendData() failed\n");
        }
    } else {
        BV_TRACE(ZO_PRINTER_ERROR, "Database request returned '%u' !=  MTMPLUGDB_DONE\n",
                 record->status);
    }
    // Reached both when the save failed and when the reply could not be sent; either way the
    // client cannot go on to S1.
    bvCryptoMTMPlugNotifyUpper(plug);
    bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_UNRESOLVED);
}

// Answers a connection request from a client whose keys are known. It verifies and opens the
// client's random block, settles the key length, sends back a block of its own, encrypted and
// signed, and enters the data state. Both sides then derive the same session keys from the two
// random parts.
int bvCryptoMTMPlugServerRecv_S1(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "Server MTM Responding to Connection Request\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    record->status = MTMPLUGDB_KEY_EXCHANGE_FAILED;
    if (checkRequest(buf, EX_SYM_KEY_MSG, "EX_SYM_KEY_MSG", EX_SYM_KEY_MSG_SIZE,
                     NETPLUG_CAUSE_SEQUENCE_ERROR, NETPLUG_CAUSE_ENCODING_ERROR, cause) != 0) {
        return -1;
    }
    const uint8_t *msg = buf->dataStart;
    const uint16_t ctLength = getU16(msg + EX_SYM_CT_LEN);
    const uint16_t sigLength = getU16(msg + EX_SYM_SIG_LEN);
    // The two lengths come from the peer and are limited to their fields before anything is read
    // with them. The signature covers the ciphertext, so the private key is not used on a block
    // the client did not sign.
    if (ctLength > EX_FIELD_SIZE || sigLength > EX_FIELD_SIZE || record->theirPublicKey == nullptr ||
        bvRsaVerifyText(record->theirPublicKey, msg + EX_SYM_SIG, sigLength, msg + EX_SYM_CT,
                        ctLength) != 1) {
        BV_TRACE(ZO_PRINTER_ERROR, "Could not verify connect message!\n");
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }
    Secret<EX_KEY_BLOCK_SIZE> clientBlock;
    if (const char *failure =
            openKeyBlock(record->ourPrivateKey, msg + EX_SYM_CT, ctLength, clientBlock)) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }
    const uint32_t proposed = getU32(clientBlock.b.data());
    // Tested while still 32 bits wide, before the value is narrowed into plug->keyLength.
    if (!bvCryptoMTMPlugValidKeyLength(proposed)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Disallowed MTM encryption Key Length %d\n",
                 static_cast<int>(proposed));
        BV_TRACE(ZO_PRINTER_ERROR, "MTM crypto Proposed key length is not valid %d disconnecting\n",
                 static_cast<int>(proposed));
        return fail(cause, NETPLUG_CAUSE_BAD_KEYS);
    }
    // The marker for an unset length must not take part in the comparison below as if it were a
    // size.
    if (plug->keyLength == BV_CRYPTO_MTM_KEYLEN_UNSET) {
        plug->keyLength = 0;
    }
    // The larger of the two lengths wins: 128 here and 256 proposed gives 256, while 256 here and
    // 0 proposed stays at 256. The client applies the same rule to the value it gets back.
    if (plug->keyLength < proposed) {
        BV_TRACE(ZO_PRINTER_DEBUG, "Local MTMCrypto key length negotiated from %d upto %d\n",
                 static_cast<int>(plug->keyLength), static_cast<int>(proposed));
        plug->keyLength = static_cast<uint16_t>(proposed);
    } else {
        BV_TRACE(ZO_PRINTER_DEBUG, "Remote MTMCrypto key length negotiated from %d upto %d\n",
                 static_cast<int>(proposed), static_cast<int>(plug->keyLength));
    }

    Secret<BV_CRYPTO_MTM_RANDOM_SIZE> serverRandom;
    switch (drawRandom(serverRandom.b.data())) {
    case Draw::Ok:
        break;
    case Draw::NoGenerator:
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    case Draw::NoBytes:
        return fail(cause, NETPLUG_CAUSE_ENCODING_ERROR);
    }
    Secret<EX_KEY_BLOCK_SIZE> serverBlock;
    // Carries the settled length, not the proposed one, which is how the client learns the
    // outcome.
    packKeyBlock(serverBlock.b.data(), plug->keyLength, serverRandom.b.data());
    RsaBytes ct;
    // The size limit protects the copy into the ack's fixed ciphertext field; the signature below
    // has the same limit for the same reason.
    if (bvRsaEncryptText2(record->theirPublicKey, serverBlock.b.data(), EX_KEY_BLOCK_SIZE, &ct.p,
                          &ct.n) != 0 ||
        ct.n > EX_FIELD_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA encryption failed\n");
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }
    // Encrypting the block was the last use of the client's key in this exchange.
    if (!plug->saveOnFirstFrame) {
        setTheirPublicKey(plug, nullptr);  // else kept for the save
    }
    RsaBytes sig;
    if (record->ourPrivateKey == nullptr ||
        bvRsaSignText(record->ourPrivateKey, ct.p, ct.n, &sig.p, &sig.n) != 0 ||
        sig.n > EX_FIELD_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaSignText() failed\n");
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }

    // Done before the ack is built, so that a failure here does not leave the client with an
    // answer saying all went well.
    if (const char *failure = setSessionKeys(plug, serverRandom.b.data(), clientBlock)) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }

    // Sent at full size whatever the real lengths are; the unused ends of both fields stay zero,
    // and the length fields tell the client how much counts.
    std::array<uint8_t, EX_SYM_ACK_SIZE> ack{};
    netPackShort(ack.data(), EX_SYM_KEY_ACK_MSG);
    netPackShort(ack.data() + EX_SYM_ACK_SUBTYPE, EVERYTHING_OK);
    netPackShort(ack.data() + EX_SYM_ACK_CT_LEN, static_cast<uint16_t>(ct.n));
    memcpy(ack.data() + EX_SYM_ACK_CT, ct.p, ct.n);
    netPackShort(ack.data() + EX_SYM_ACK_SIG_LEN, static_cast<uint16_t>(sig.n));
    memcpy(ack.data() + EX_SYM_ACK_SIG, sig.p, sig.n);
    const int r = sendMessage(plug, ack.data(), EX_SYM_ACK_SIZE);
    if (plug->dying) {
        return -1;
    }
    if (r != NETPLUG_SEND_OK && r != NETPLUG_SEND_QUEUED) {
        if (r == NETPLUG_SEND_DISCONNECTED) {
            plug->lower = nullptr;
        }
        BV_TRACE(ZO_PRINTER_WARN, "MTMCrypto failed to send data.  Cannot send exSymKeyAckMsg\n");
        return fail(cause, NETPLUG_CAUSE_INCOMPLETE_WRITE);
    }
    // The layer above may send at once (the device intake's byte-order
    // message): those frames are kept from here on.
    plug->firstFrameAwaited = plug->deviceLink;
    // A false result has two meanings: the plug was torn down during the call, or it could not
    // enter the data state. Only the second sets a cause.
    if (!bvCryptoMTMPlugEnterData(plug)) {
        if (plug->dying) {
            return -1;
        }
        BV_TRACE(ZO_PRINTER_ERROR, "mtmCrypto plug failed top plug connect, memory leak here\n");
        return fail(cause, NETPLUG_CAUSE_AUX_FAILURE);
    }
    // A signed message proves no more than that the device once sent it:
    // a recorded one, replayed, gets this far. New keys wait for a frame
    // that shows the peer holds them.
    plug->firstFramePending = plug->saveOnFirstFrame;
    BV_TRACE(ZO_PRINTER_INFO, "returning from bvCryptoMTMPlugServerRecv_S1()\n");
    return r;
}

namespace {

// The keys are stored: the public key of the device is no longer needed.
void keysSaved(BvCryptoMTMPlug *plug)
{
    // Both flags go together: left set, saveOnFirstFrame would make the next call of
    // bvCryptoMTMPlugServerFirstFrame save again.
    plug->saveOnFirstFrame = 0;
    plug->firstFramePending = 0;
    setTheirPublicKey(plug, nullptr);
}

// The first frame, held while the keys were saved, goes up; reading
// resumes unless the layer above asked to wait.
void handHeldFrameUp(BvCryptoMTMPlug *plug)
{
    const int r = netPlugSendData(plug->upper, &plug->heldMsg);
    // heldMsg lives inside the plug, so after a teardown it is not touched here, not even to
    // release it.
    if (plug->dying) {
        return;
    }
    netPlugReleaseBuff(&plug->heldMsg);
    if (r == NETPLUG_SEND_DISCONNECTED) {
        BV_TRACE(ZO_PRINTER_ERROR, "sendPlugSendData() failed\n");
        // Cleared before the teardown, so that the teardown does not find the layer that has just
        // disconnected.
        plug->upper = nullptr;
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_PEER_CLOSED);
        return;
    }
    plug->record.status = MTMPLUGDB_DONE;
    // Any result but OK leaves the flow as it is. The lower plug may have been lost in the
    // meantime, hence the null test.
    if (r == NETPLUG_SEND_OK && plug->lower != nullptr) {
        netPlugSetFlow(plug->lower, 1);
    }
}

} // namespace

int bvCryptoMTMPlugServerFirstFrame(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    // Called with a data frame that shows the peer holds the new keys. It returns 1 when the
    // caller should go on with buf itself, NETPLUG_SEND_OK when the frame has already gone up,
    // NETPLUG_SEND_QUEUED while it waits for the store, and -1 on failure.
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    if (plug->saveOnFirstFrame) {
        // Stays a failure unless the store reports success, which bvCryptoMTMPlugDataSaveCB reads
        // from this same field.
        record->status = MTMPLUGDB_KEY_EXCHANGE_FAILED;
        // An asynchronous store: the frame waits for its answer.
        if (!storeIsSynchronous(plug) && !netPlugTransferBuff(buf, &plug->heldMsg)) {
            BV_TRACE(ZO_PRINTER_ERROR, "netPlugTransferBuff() failed\n");
            return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
        }
        const int saved = saveKeys(plug, record, cause);
        if (saved < 0) {
            return -1;
        }
        if (saved > 0) {
            // The answer may have come within the call.
            return plug->heldMsg.storage == PLUG_BUFF_UNDEFINED ? NETPLUG_SEND_OK : NETPLUG_SEND_QUEUED;
        }
        // The synchronous store has finished, so the clean-up that the callback would do is done
        // here, and buf never left the caller.
        keysSaved(plug);
    }
    return 1;
}

// ---- client ----

int bvCryptoMTMPlugClientStart(BvCryptoMTMPlug *plug)
{
    // Loads the client's keys and sends the first message. The result is 0 once it is sent or
    // queued and 4 otherwise; by then the plug has been torn down, so the caller must not do it
    // again.
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    // Tells the store which key length the plug is set to before the lookup.
    record->keyLength = plug->keyLength;
    // The client's store is used synchronously: its return value is the whole answer.
    record->completion = nullptr;
    if (plug->clientGet(record) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "MTM Crypt clientGetData() failed\n");
        bvCryptoMTMPlugTeardown(plug, NETPLUG_CAUSE_AUX_FAILURE);
        return 4;
    }
    if (plug->dying) {
        return 4;
    }
    uint8_t cause = NETPLUG_CAUSE_UNRESOLVED;
    // Without stored keys the exchange starts at S0; with them that round trip is skipped and S1
    // is sent at once.
    if (record->isFirstConn) {
        if (bvCryptoMTMPlugClientSend_S0(plug, &cause) < 0) {
            if (!plug->dying) {
                BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientSend_S0() failed and disconnected\n");
                bvCryptoMTMPlugTeardown(plug, cause);
            }
            return 4;
        }
    } else if (bvCryptoMTMPlugClientSend_S1(plug, &cause) < 0) {
        if (!plug->dying) {
            BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientSend_S1() failed\n");
            bvCryptoMTMPlugTeardown(plug, cause);
        }
        return 4;
    }
    return 0;
}

// Opens a first connection: makes a new key pair, keeps the private key in the record for S1, and
// sends the public key under an HMAC keyed with the one-time password.
int bvCryptoMTMPlugClientSend_S0(BvCryptoMTMPlug *plug, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "Client Initializing Key Exchange\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    record->status = MTMPLUGDB_KEY_EXCHANGE_FAILED;
    BvRsaPrivateKey *clientKey = bvRsaPrivateKeyConstruct(BV_CRYPTO_MTM_RSA_BITS, 0);
    if (clientKey == nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaPrivateKeyConstruct() failed\n");
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }
    setOurPrivateKey(plug, clientKey);
    RsaBytes mem;
    if (const char *failure = ownPublicKeyMem(clientKey, mem)) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }
    // Zeroed because the HMAC runs over the whole key field, so the bytes behind a shorter key
    // must have a known value.
    std::array<uint8_t, EX_ASYM_KEY_MSG_SIZE> msg{};
    netPackShort(msg.data(), EX_ASYM_KEY_MSG);
    memcpy(msg.data() + EX_ASYM_ID, record->clientId, BV_CRYPTO_MTM_CLIENT_ID_SIZE);
    // ownPublicKeyMem has limited mem.n to EX_FIELD_SIZE, which the copy on the next line depends
    // on.
    netPackShort(msg.data() + EX_ASYM_KEY_LEN, static_cast<uint16_t>(mem.n));
    memcpy(msg.data() + EX_ASYM_KEY, mem.p, mem.n);
    if (bvHmacSha1Hash(record->otpKey, BV_CRYPTO_MTM_OTP_KEY_SIZE, msg.data() + EX_ASYM_KEY_LEN,
                       EX_ASYM_MAC - EX_ASYM_KEY_LEN, msg.data() + EX_ASYM_MAC) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvHmacSha1Hash() failed\n");
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }
    // The answer may come back within the send.
    plug->state = BV_EX_ASYM_KEY_STATE;
    const int r = sendMessage(plug, msg.data(), EX_ASYM_KEY_MSG_SIZE);
    if (plug->dying) {
        return -1;
    }
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        BV_TRACE(ZO_PRINTER_INFO, "returning from bvCryptoMTMPlugClientSend_S0()\n");
        return r;
    }
    BV_TRACE(ZO_PRINTER_WARN, "netPlugSendData() failed, disconnecting\n");
    if (r == NETPLUG_SEND_DISCONNECTED) {
        plug->lower = nullptr;
        return fail(cause, NETPLUG_CAUSE_PEER_CLOSED);
    }
    return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
}

// Takes the server's public key from its reply, saves the keys, and goes straight on to S1. The
// tests form one chain in which each depends on those before it, and they share a single exit:
// serverKey is set only if all of them passed.
int bvCryptoMTMPlugClientAck_S0(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "Client recv Key Exchange Ack\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    const uint8_t *msg = buf->dataStart;
    const uint32_t n = static_cast<uint32_t>(plugBuffDataLength(buf));
    const char *failure = nullptr;
    uint8_t mac[SHA1_DIGEST_SIZE];
    BvRsaPublicKey *serverKey = nullptr;
    // Must stay first, because the later tests read fields at fixed offsets up to the end of the
    // ack.
    if (n < EX_ASYM_ACK_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer length '%u' is too small! Expected '%u' bytes\n",
                 n, static_cast<unsigned>(EX_ASYM_ACK_SIZE));
    } else if (!wordAligned(buf)) {
        failure = "Received buffer is not word aligned!\n";
    } else if (getU16(msg) != EX_ASYM_KEY_ACK_MSG) {
        BV_TRACE(ZO_PRINTER_ERROR, "expected msgType = EX_ASYM_KEY_ACK_MSG(%u), received %u\n",
                 static_cast<unsigned>(EX_ASYM_KEY_ACK_MSG), static_cast<unsigned>(getU16(msg)));
    } else if (getU16(msg + EX_ASYM_ACK_RESULT) != EVERYTHING_OK) {
        failure = "Other end point was not able to authenticate us!\n";
    } else if (bvHmacSha1Hash(record->otpKey, BV_CRYPTO_MTM_OTP_KEY_SIZE, msg + EX_ASYM_ACK_KEY_LEN,
                              EX_ASYM_ACK_MAC - EX_ASYM_ACK_KEY_LEN, mac) != 0) {
        failure = "bvHmacSha1Hash() failed\n";
    } else if (!bvCryptoMTMPlugMacEqual(mac, msg + EX_ASYM_ACK_MAC, SHA1_DIGEST_SIZE)) {
        failure = "Validation of key exchange response failed!\n";
    } else {
        BV_TRACE(ZO_PRINTER_INFO, "exAsymKeyAckMsg authenticated...\n");
        serverKey = peerPublicKey(msg + EX_ASYM_ACK_KEY_LEN);
        if (serverKey == nullptr) {
            failure = "bvRsaPublicKeyConstructFromMem() failed\n";
        }
    }
    // Placed after the chain so that one wipe serves each branch.
    explicit_bzero(mac, sizeof(mac));
    if (serverKey == nullptr) {
        // Branches whose message needs numbers have traced already and leave failure null.
        if (failure != nullptr) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        }
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientAck_S0() failed\n");
        return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
    }
    setTheirPublicKey(plug, serverKey);
    record->completion = nullptr;
    // The new keys are saved before S1 is sent, so the client does not go on to connect with keys
    // it could not store.
    if (plug->clientSave(record) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "clientSaveData() failed\n");
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientAck_S0() failed\n");
        return fail(cause, NETPLUG_CAUSE_UNRESOLVED);
    }
    if (plug->dying) {
        return -1;
    }
    // The second round trip starts from inside the handling of the first reply; its result becomes
    // the result of this function.
    plug->state = BV_EX_SYM_KEY_STATE;
    BV_TRACE(ZO_PRINTER_INFO, "returning NETPLUG_SEND_OK\n");
    const int r = bvCryptoMTMPlugClientSend_S1(plug, cause);
    if (r < 0 && !plug->dying) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientSend_S1() failed\n");
    }
    return r;
}

// Sends the client's random block, encrypted for the server and signed with the client's key,
// along with the key length it proposes. Used both after S0 and as the opening message of a
// reconnect.
int bvCryptoMTMPlugClientSend_S1(BvCryptoMTMPlug *plug, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "MTM Client Initializing Connection\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    record->status = MTMPLUGDB_KEY_EXCHANGE_FAILED;
    // Drawn into the plug, not into a local, because bvCryptoMTMPlugClientAck_S1 needs these bytes
    // again to form the session keys.
    if (drawRandom(plug->ownRandom) != Draw::Ok) {
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }
    BV_TRACE(ZO_PRINTER_INFO, "MTMSend_S1 keyLen:%d\n", static_cast<int>(plug->keyLength));
    Secret<EX_KEY_BLOCK_SIZE> block;
    packKeyBlock(block.b.data(), plug->keyLength, plug->ownRandom);
    RsaBytes ct;
    // A record without the server's key fails here, before the RSA call.
    if (record->theirPublicKey == nullptr ||
        bvRsaEncryptText2(record->theirPublicKey, block.b.data(), EX_KEY_BLOCK_SIZE, &ct.p, &ct.n) !=
            0 ||
        ct.n > EX_FIELD_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "RSA encryption failed\n");
        return fail(cause, NETPLUG_CAUSE_DECRYPT_FAILED);
    }
    RsaBytes sig;
    if (record->ourPrivateKey == nullptr ||
        bvRsaSignText(record->ourPrivateKey, ct.p, ct.n, &sig.p, &sig.n) != 0 ||
        sig.n > EX_FIELD_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvRsaSignText() failed\n");
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }
    std::array<uint8_t, EX_SYM_KEY_MSG_SIZE> msg{};
    netPackShort(msg.data(), EX_SYM_KEY_MSG);
    memcpy(msg.data() + EX_SYM_ID, record->clientId, BV_CRYPTO_MTM_CLIENT_ID_SIZE);
    netPackShort(msg.data() + EX_SYM_CT_LEN, static_cast<uint16_t>(ct.n));
    memcpy(msg.data() + EX_SYM_CT, ct.p, ct.n);
    netPackShort(msg.data() + EX_SYM_SIG_LEN, static_cast<uint16_t>(sig.n));
    memcpy(msg.data() + EX_SYM_SIG, sig.p, sig.n);
    // Set before the send, as the server's ack may arrive while it is still running.
    plug->state = BV_EX_SYM_KEY_STATE;
    const int r = sendMessage(plug, msg.data(), EX_SYM_KEY_MSG_SIZE);
    if (plug->dying) {
        return -1;
    }
    if (r == NETPLUG_SEND_OK || r == NETPLUG_SEND_QUEUED) {
        BV_TRACE(ZO_PRINTER_INFO, "returning from bvCryptoMTMPlugClientSend_S1()\n");
        return r;
    }
    BV_TRACE(ZO_PRINTER_WARN, "netPlugSendData() failed\n");
    if (r == NETPLUG_SEND_DISCONNECTED) {
        // Cleared only for a disconnect; other send failures leave the lower plug in place for the
        // teardown.
        plug->lower = nullptr;
    }
    return fail(cause, NETPLUG_CAUSE_PEER_CLOSED);
}

// Finishes the exchange on the client: checks the server's ack, opens its random block, adopts the
// settled key length, sets the session keys and enters the data state. The checks collect their
// outcome in failCause and share one failure exit.
int bvCryptoMTMPlugClientAck_S1(BvCryptoMTMPlug *plug, PlugBuff *buf, uint8_t *cause)
{
    BV_TRACE(ZO_PRINTER_INFO, "Client Acking Server's Connection Response\n");
    BvCryptoMTMPlugDbRecord *record = &plug->record;
    const uint8_t *msg = buf->dataStart;
    const uint32_t n = static_cast<uint32_t>(plugBuffDataLength(buf));
    // Negative means no failure so far; the causes fit in a byte and so cannot be mistaken for it.
    int failCause = -1;
    if (n < EX_SYM_ACK_SIZE) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer length '%u' is too small!\n Expected '%u' bytes\n",
                 n, static_cast<unsigned>(EX_SYM_ACK_SIZE));
        failCause = NETPLUG_CAUSE_TOO_LARGE;
    } else if (!wordAligned(buf)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Received buffer is not word aligned!\n");
        failCause = NETPLUG_CAUSE_UNRESOLVED;
    } else if (getU16(msg) != EX_SYM_KEY_ACK_MSG) {
        BV_TRACE(ZO_PRINTER_ERROR, "expected msgType = EX_SYM_KEY_ACK_MSG(%u), received %u\n",
                 static_cast<unsigned>(EX_SYM_KEY_ACK_MSG), static_cast<unsigned>(getU16(msg)));
        failCause = NETPLUG_CAUSE_ENCODING_ERROR;
    } else if (getU16(msg + EX_SYM_ACK_SUBTYPE) != EVERYTHING_OK) {
        BV_TRACE(ZO_PRINTER_ERROR, "Other end poing was not able to authenticate us!\n");
        failCause = NETPLUG_CAUSE_ENCODING_ERROR;
    }
    // The length fields are read only if the message passed the size check above; otherwise they
    // may lie outside the buffer.
    const uint16_t ctLength = failCause < 0 ? getU16(msg + EX_SYM_ACK_CT_LEN) : 0;
    const uint16_t sigLength = failCause < 0 ? getU16(msg + EX_SYM_ACK_SIG_LEN) : 0;
    // As on the server, the lengths are limited and the signature verified before the private key
    // is used.
    if (failCause < 0 &&
        (ctLength > EX_FIELD_SIZE || sigLength > EX_FIELD_SIZE || record->theirPublicKey == nullptr ||
         bvRsaVerifyText(record->theirPublicKey, msg + EX_SYM_ACK_SIG, sigLength,
                         msg + EX_SYM_ACK_CT, ctLength) != 1)) {
        BV_TRACE(ZO_PRINTER_ERROR, "Could not verify connect response message!\n");
        failCause = NETPLUG_CAUSE_BAD_KEYS;
    }
    Secret<EX_KEY_BLOCK_SIZE> serverBlock;
    if (failCause < 0) {
        if (const char *failure =
                openKeyBlock(record->ourPrivateKey, msg + EX_SYM_ACK_CT, ctLength, serverBlock)) {
            BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
            failCause = NETPLUG_CAUSE_DECRYPT_FAILED;
        }
    }
    if (failCause >= 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientAck_S1() failed\n");
        return fail(cause, failCause);
    }
    // No later step of this exchange signs or decrypts with the private key, so it does not stay
    // in memory for the life of the connection.
    setOurPrivateKey(plug, nullptr);

    const uint32_t negotiated = getU32(serverBlock.b.data());
    // Only a larger answer changes the length: with 128 here, 256 is adopted, 512 is ignored as
    // invalid, and 0 does not even enter this branch.
    if (plug->keyLength < negotiated) {
        BV_TRACE(ZO_PRINTER_DEBUG, "MTMCrypto key length negotiated from %d upto %d\n",
                 static_cast<int>(plug->keyLength), static_cast<int>(negotiated));
        if (bvCryptoMTMPlugValidKeyLength(negotiated)) {
            plug->keyLength = static_cast<uint16_t>(negotiated);
        } else {
            BV_TRACE(ZO_PRINTER_ERROR, "Invalid Negotiated key length ignored, using %d\n",
                     static_cast<int>(plug->keyLength));
        }
    }
    const char *failure = setSessionKeys(plug, plug->ownRandom, serverBlock);
    // Wiped after the mixing whether or not it worked. The failure text is examined afterwards, so
    // an error return does not skip the wipe.
    explicit_bzero(plug->ownRandom, sizeof(plug->ownRandom));
    if (failure != nullptr) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientAck_S1() failed\n");
        return fail(cause, NETPLUG_CAUSE_CONSTRUCT_FAILED);
    }
    if (!bvCryptoMTMPlugEnterData(plug)) {
        // The plug was already torn down during the call, so no cause is set and nothing more is
        // traced.
        if (plug->dying) {
            return -1;
        }
        BV_TRACE(ZO_PRINTER_ERROR, "mtmCryptoPlug failed to signal connect to top plug\n");
        BV_TRACE(ZO_PRINTER_ERROR, "bvCryptoMTMPlugClientAck_S1() failed\n");
        return fail(cause, NETPLUG_CAUSE_CONNECT_ERROR);
    }
    BV_TRACE(ZO_PRINTER_INFO, "MTM Key exchange complete.\n");
    return NETPLUG_SEND_OK;
}
