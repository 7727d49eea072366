/*
 * Runs the TLS client end of a tunnel to a device over an already open TCP socket, and carries
 * length-framed records between that tunnel and the plug above. A plug is constructed, given its
 * configuration and its database record, then started by the accept phase; from there select
 * events, the timer and database completions move it through its states. After the handshake a
 * first connection swaps certificates under HMACs and closes, while a later one checks the
 * device's fingerprint, reads a banner and goes on to data. Calls that leave the plug run under
 * guarded(), since a teardown may be asked for inside them. Many functions here can free the plug,
 * so their results must be checked before it is touched again.
 */
#include "transports/tls/bv_tls_plug.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "foundation/base/memory.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "mechs/set/zo_set.h"
#include "net/crypto/bv_fips.h"
#include "net/crypto/bv_hex.h"
#include "net/net_pack.h"
#include "net/net_plug_service.h"
#include "transports/tls/tls_plug.h"
#include "transports/tls/tls_service.h"

#define TLS_LOG(level, ...) ZO_TRACE(plugsLinkSupport_level, level, __VA_ARGS__)

namespace {

// The size handed on is 4 for each operation and is not the size of what arg points to: for a
// config-set, configure() copies a whole BvTLSPlugConfig from arg. The caller must therefore pass
// the right struct for the operation.
int configureDevice(NetPlug *endpoint, uint32_t serviceId, uint32_t op, void *arg)
{
    const int r = netPlugConfigure(endpoint, serviceId, op, 4, arg);
    if (r != NETPLUG_CONFIG_DONE) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: netPlugConfigure() failed\n");
    }
    return r;
}

} // namespace

// Builds the TLS service first if need be, because the service id is what addresses the request to
// this kind of plug. configure() copies the struct, so the caller's own may go afterwards, but the
// copy is shallow: the pointers in it stay shared with the caller.
int bvTLSPlugConfigSet(NetPlug *endpoint, BvTLSPlugConfig *config)
{
    const uint32_t id = bvTLSPlugInitService();
    if (id == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    return configureDevice(endpoint, id, BV_TLS_PLUG_OP_CONFIG_SET, config);
}

// Unlike the other two wrappers this one reads the service without building it, and calls
// netPlugConfigure() directly, so a refusal is returned without a log line.
int bvTLSPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info)
{
    // Asked by the module above a transport that is known to be a device
    // TLS plug, so the service exists; an unbuilt one has no plugs to ask.
    const uint32_t id = bvTLSPlugService()->serviceId;
    if (id == 0) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    return netPlugConfigure(endpoint, id, BV_TLS_PLUG_OP_GET_DEVICE, 4, info);
}

// The answer is the address stored by the last config-set; the socket itself is not asked.
int bvTLSPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address)
{
    const uint32_t id = bvTLSPlugInitService();
    if (id == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    return configureDevice(endpoint, id, BV_TLS_PLUG_OP_REMOTE_ADDRESS, address);
}


// Handed to the timer by bvTLSPlugStartup(). It holds until the first sslConnect() call puts the
// connect timeout in its place.
BvEventTime bvTLSPlugStartupTimeout = 10000000;
// Set afresh by each sslConnect() call. No new duration is set after the handshake, so the
// certificate or banner exchange runs on what the last handshake step left on the timer.
BvEventTime bvTLSPlugConnectTimeout = 30000000;

namespace {

// Each tag is one byte followed by a four-byte length. Behind CERT_MSG_TAG and CERT_ACK_TAG the
// length counts the whole message, tag and length included; behind CERT_TAG and DEV_ID_TAG it
// counts the value alone.
constexpr uint8_t CERT_MSG_TAG = 1;
constexpr uint8_t CERT_ACK_TAG = 2;
constexpr uint8_t CERT_TAG = 3;
constexpr uint8_t DEV_ID_TAG = 4;
// The output size of SHA-1 in bytes. The HMAC is the last field of each message that carries one.
constexpr uint32_t HMAC_LEN = 20;
constexpr uint32_t TLSPLUGDB_DONE = 0;
constexpr size_t kFirstBufferSize = 1024;
// Counted in hex digits, two to a byte, so 36 digits fill the 18-byte buffer that the client
// certificate callback converts into.
constexpr uint32_t kFingerprintTextMax = 36;
constexpr long kCertFileMax = 65536;
constexpr char kSwitchText[] = "PROTO FRAME_SWITCH\r\n";
// The literal's closing NUL is not part of the protocol: the array has 21 bytes, the text 20.
constexpr size_t kSwitchLength = sizeof(kSwitchText) - 1;
constexpr char kBannerAck[] = "ACK FRAME_SWITCH\nENDIAN=LITTLE\r\n";
// Again without the NUL: 17 bytes up to the first line's newline and 15 for the second line make
// 32 bytes to send.
constexpr uint32_t kBannerAckLength = sizeof(kBannerAck) - 1;

// Results of the state handlers: done or waiting, failed (the caller tears
// down), or the plug is gone already.
constexpr int kOk = 0;
constexpr int kFailed = -1;
// After this result the plug's memory may be freed already, so the caller must neither read the
// plug nor tear it down again.
constexpr int kGone = -2;

// Null until bvTLSPlugSetBindHook() is called. connectComplete() takes a null hook as a refusal,
// so the hook must be set before a handshake finishes.
BvTLSPlugBindFunc bindHook = nullptr;

// Turns the opaque pointer of a callback back into a plug. A null pointer or a wrong magic gives
// null, and the callbacks then return without doing anything; destruct() zeroes the magic before
// its last call out of the plug.
BvTLSPlug *plugOf(void *opaque)
{
    auto *p = static_cast<BvTLSPlug *>(opaque);
    return p != nullptr && p->magic == BV_TLS_PLUG_MAGIC ? p : nullptr;
}

const TlsPlugTrace kTrace{&plugsLinkSupport_level, "TLSPLUG: "};
constexpr TlsPlugFraming kFraming{8, BV_TLS_HEADROOM, BV_TLS_HEADROOM + 256, BV_TLS_RECORD_MAX,
                                     BV_TLS_IO_STEP};
constexpr uint32_t kTrailer = BV_TLS_TRAILER;

void channelOp(BvTLSPlug *p, int op)
{
    tlsPlugChannelOp(p->config.channel, op);
}

void describeError(int code, int result)
{
    tlsPlugDescribeError(kTrace, code, result);
}

// A null outMsg is also a signal: in the send-certificate state it means the acknowledgement is
// out and the certificate message is not built yet. The pointer must therefore be cleared together
// with the memory.
void freeOutMsg(BvTLSPlug *p)
{
    if (p->outMsg != nullptr) {
        bvFree(p->outMsg);
        p->outMsg = nullptr;
    }
    p->outMsgLength = 0;
}

// The message is wiped over certMsgLength before it is freed, so that field must still hold the
// allocated length here. With no message this only resets the length, so calling it twice does no
// harm.
void freeCertMsg(BvTLSPlug *p)
{
    if (p->certMsg != nullptr) {
        OPENSSL_cleanse(p->certMsg, p->certMsgLength);
        bvFree(p->certMsg);
        p->certMsg = nullptr;
    }
    p->certMsgLength = 0;
}

// ---- teardown ----

// The plug no longer exists after this unless a call out of the plug is
// under way (re-entry); that call's code finishes the job when it returns.
void destruct(BvTLSPlug *p, uint8_t cause)
{
    // Comes before the test for a put-off teardown, so the plug above is dropped at once even when
    // the rest has to wait.
    tlsPlugDropUpper(p, cause);
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Destroying TLSPlug, cause=%u\n", cause);
    // True while a call out of the plug is still on the stack: freeing the plug now would pull it
    // from under that call. guarded() runs this function again when the call has returned.
    if (tlsPlugPutOffTeardown(kTrace, p, cause)) {
        return;
    }
    // False once forgetTcp() has run. The channel must then be left alone, because it went down
    // with the TCP plug.
    const bool tcpHeld = p->config.tcpEndpoint != nullptr;
    if (tcpHeld) {
        channelOp(p, BV_SELECT_READ_OFF);
        channelOp(p, BV_SELECT_WRITE_OFF);
    }
    // A forgotten TCP plug may have closed the socket already (and the
    // number may be reused): nothing more is written to it.
    tlsPlugFreeSession(p, tcpHeld);
    // The socket and channel are the TCP plug's: never closed here.
    p->config.socket = -1;
    p->config.channel = nullptr;
    tlsPlugReleaseBuffers(p);
    freeCertMsg(p);
    freeOutMsg(p);
    // The plug owns the record since bvTLSPlugSetDatabase(). Its pointer is cleared before the
    // pending endpoint is disconnected, and that endpoint's pointer before the call, so anything
    // that comes back in from there finds neither.
    if (TlsPlugDbRecord *db = p->db) {
        p->db = nullptr;
        if (NetPlug *pending = db->pendingEndpoint) {
            db->pendingEndpoint = nullptr;
            netPlugDisconnect(pending, cause);
        }
        if (db->request != nullptr) {
            zoSetDestruct(db->request);
            db->request = nullptr;
        }
        // The password keyed the HMACs of the certificate exchange; it is wiped before the memory
        // goes back to the allocator.
        OPENSSL_cleanse(db->oneTimePassword, sizeof(db->oneTimePassword));
        bvFree(db);
    }
    tlsPlugDestructTimer(p);
    if (p->fingerprint != nullptr) {
        OPENSSL_free(p->fingerprint);
        p->fingerprint = nullptr;
    }
    // OpenSSL keeps its error queue per thread, not per session. Entries left behind here could be
    // taken for errors of another session on the same thread.
    ERR_clear_error();
    // Cleared before the TCP plug is disconnected: should that call lead back into one of the
    // callbacks, plugOf() gives null and the teardown does not run twice.
    p->magic = 0;
    p->state = BV_TLS_PLUG_UNDEFINED_STATE;
    if (NetPlug *tcp = p->config.tcpEndpoint) {
        p->config.tcpEndpoint = nullptr;
        netPlugDisconnect(tcp, NETPLUG_CAUSE_NORMAL);
    }
    bvFree(p);
}

// Before the stack above is bound the connection manager's record is
// released, which takes the TCP plug (socket and channel) down with it.
void releaseRecord(BvTLSPlug *p)
{
    // The pointer is taken and cleared before the call, so a teardown entered from inside
    // release() cannot release the record a second time. Without a record or a release function
    // nothing happens.
    void *record = p->config.connectionRecord;
    p->config.connectionRecord = nullptr;
    if (record != nullptr && p->config.release != nullptr) {
        p->config.release(record);
    }
}

// Makes destruct() treat the TCP plug as gone: it then switches no events on the channel and does
// not disconnect the TCP plug. To be called before destruct() whenever the record's release or a
// refused bind has dealt with the TCP side.
void forgetTcp(BvTLSPlug *p)
{
    p->config.tcpEndpoint = nullptr;
    p->config.channel = nullptr;
    p->config.socket = -1;
}

// The way out for failures while the connection record is still the plug's. The order matters: the
// release takes socket and channel down, they are then forgotten, and destruct() touches neither.
void failBeforeBind(BvTLSPlug *p, uint8_t cause)
{
    releaseRecord(p);
    forgetTcp(p);
    destruct(p, cause);
}

// Runs a call out of the plug with the re-entry guard. False when a
// teardown was asked for meanwhile and has now been carried out; the plug
// is then gone.
template <typename Call>
bool guarded(BvTLSPlug *p, Call call, int fixedCause = -1)
{
    // A fixedCause of -1 keeps the cause the put-off teardown was asked with; zero or more
    // replaces it. After false the caller may use its own locals but not the plug.
    return tlsPlugGuarded(p, call, [p, fixedCause] {
        destruct(p, fixedCause >= 0 ? static_cast<uint8_t>(fixedCause) : p->delayedCause);
    });
}

// ---- SSL primitives ----

// One SSL_read or SSL_write of ioSize bytes at ioPtr: 0 with the count in
// ioSize, 1 waiting, -1 error.
int sslIo(BvTLSPlug *p, bool write)
{
    TLS_LOG(ZO_PRINTER_DEBUG, write ? "TLSPLUG: ---- bvTLSPlugSSLWrite started ----\n"
                                    : "TLSPLUG: ---- bvTLSPlugSSLRead started ----\n");
    // SSL_get_error() looks at the thread's error queue as well as at the result. A stale entry
    // would make a plain wait look like a fatal protocol error.
    ERR_clear_error();
    const int r = write ? SSL_write(p->ssl, p->ioPtr, p->ioSize)
                        : SSL_read(p->ssl, p->ioPtr, p->ioSize);
    if (r > 0) {
        p->ioSize = r;
        TLS_LOG(ZO_PRINTER_DEBUG, write ? "TLSPLUG: ---- bvTLSPlugSSLWrite succeded ----\n"
                                        : "TLSPLUG: ---- bvTLSPlugSSLRead succeded ----\n");
        return 0;
    }
    // Must follow the SSL call directly, with no other OpenSSL call in between. The code is handed
    // to the wait helper whole because in TLS a read can wait for the socket to become writable
    // and a write can wait for input.
    const int code = SSL_get_error(p->ssl, r);
    if (write ? tlsPlugWriteWait(p, p->config.channel, code)
              : tlsPlugReadWait(p, p->config.channel, code)) {
        return 1;
    }
    describeError(code, r);
    if (write) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: \tUnknown error code '%d'\n", code);
    }
    tlsPlugNoteFatal(p, code);
    return -1;
}

} // namespace

// The arguments travel in the plug: the caller sets ioPtr and ioSize first, and on 0 finds in
// ioSize the count that was moved, which may be less than it asked for. On 1 or -1 ioSize keeps
// the requested size.
int bvTLSPlugSSLRead(BvTLSPlug *p)
{
    return sslIo(p, false);
}

int bvTLSPlugSSLWrite(BvTLSPlug *p)
{
    return sslIo(p, true);
}

namespace {

// Moves `length` bytes of `msg` (ioHeld counts those done already):
// messages may come split over TLS records and go out in parts. 0
// complete, 1 waiting, -1 error.
int transfer(BvTLSPlug *p, uint8_t *msg, uint32_t length, bool write)
{
    // ioHeld lives in the plug, so a message survives any number of waits: of 25 bytes, 10 may
    // come now and ioHeld stays 10, and the next event asks for the other 15 at msg + 10. The
    // caller must pass the same buffer and length each time and set ioHeld to 0 before the next
    // message.
    while (p->ioHeld < length) {
        p->ioPtr = msg + p->ioHeld;
        p->ioSize = static_cast<int>(length - p->ioHeld);
        const int r = write ? bvTLSPlugSSLWrite(p) : bvTLSPlugSSLRead(p);
        // On a wait ioHeld is left as it was, so the next call repeats the same bytes. OpenSSL
        // demands this of a write that could not finish.
        if (r != 0) {
            return r;
        }
        p->ioHeld += static_cast<uint32_t>(p->ioSize);
    }
    return 0;
}

int gather(BvTLSPlug *p, uint8_t *dst, uint32_t need)
{
    return transfer(p, dst, need, false);
}

int writeOut(BvTLSPlug *p, uint8_t *src, uint32_t length)
{
    return transfer(p, src, length, true);
}

// The one-time password's length, within its field; 0 when it is empty.
size_t otpLength(const TlsPlugDbRecord *db)
{
    // Bounded by the field, so a password that fills it completely needs no closing NUL.
    return strnlen(db->oneTimePassword, sizeof(db->oneTimePassword));
}

// HMAC-SHA1 keyed with the record's one-time password. An empty password
// proves nothing about the peer: it never keys an HMAC.
bool hmacSha1(const TlsPlugDbRecord *db, const uint8_t *data, size_t length, uint8_t out[HMAC_LEN],
              unsigned *outLength)
{
    *outLength = 0;
    const size_t keyLength = otpLength(db);
    if (keyLength == 0) {
        return false;
    }
    // SHA-1 writes 20 bytes to out. The callers test the returned length too, and outLength was
    // set to 0 above so that a failure leaves a defined value for their log lines.
    return HMAC(EVP_sha1(), db->oneTimePassword, static_cast<int>(keyLength), data, length, out,
                outLength) != nullptr;
}

// ---- identity ----

int computeFingerprint(BvTLSPlug *p, X509 *cert)
{
    // With a null output i2d_X509() writes nothing and only returns the length needed; the second
    // call below does the encoding.
    const int derLength = i2d_X509(cert, nullptr);
    if (derLength <= 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error with length in generating DER form of cert\n");
        return -1;
    }
    auto *der = static_cast<uint8_t *>(OPENSSL_malloc(static_cast<size_t>(derLength)));
    auto *digest = static_cast<uint8_t *>(OPENSSL_malloc(EVP_MAX_MD_SIZE));
    // OPENSSL_free() takes a null pointer, so both can be freed no matter which allocation failed.
    if (der == nullptr || digest == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: OPENSSL_malloc() failed\n");
        OPENSSL_free(der);
        OPENSSL_free(digest);
        return -1;
    }
    // i2d_X509() moves the pointer it is given past the bytes it wrote. It gets a copy, because
    // der must still point at the start for the digest and for the free.
    uint8_t *cursor = der;
    i2d_X509(cert, &cursor);
    // The mode decides the length as well as the algorithm: SHA-1 gives 20 bytes, MD5 gives 16. A
    // fingerprint stored in one mode therefore does not match one computed in the other.
    const bool fips = enableFips.load() != 0;
    const EVP_MD *md = fips ? EVP_get_digestbyname("sha1") : EVP_md5();
    unsigned digestLength = 0;
    int r = 0;
    if (md == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: EVP_get_digestbyname('sha1') failed\n");
        r = -1;
    } else if (EVP_Digest(der, static_cast<size_t>(derLength), digest, &digestLength, md,
                          nullptr) != 1) {
        TLS_LOG(ZO_PRINTER_ERROR, fips ? "TLSPLUG: Error Calculating SHA1 for DER form of CERT\n"
                                       : "TLSPLUG: Error Calculating MD5 for DER form of CERT\n");
        r = -1;
    }
    OPENSSL_free(der);
    if (r != 0) {
        OPENSSL_free(digest);
        return -1;
    }
    // The earlier fingerprint is replaced once the new one is complete, so a failure above leaves
    // it in place. The plug owns the digest from here, and since it came from OPENSSL_malloc()
    // destruct() must give it to OPENSSL_free().
    OPENSSL_free(p->fingerprint);
    p->fingerprint = digest;
    p->fingerprintLength = digestLength;
    return 0;
}

// The device's identity, from the certificate whose key signed the
// handshake: its common name (at most 20 characters) as upper-case hex, and
// the fingerprint of its DER form.
int takeIdentity(BvTLSPlug *p, X509 *leaf)
{
    const X509_NAME *subject = X509_get_subject_name(leaf);
    // Starting at -1 makes the search begin with the first entry, so of several common names the
    // first one counts.
    const int index = subject != nullptr ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1)
                                         : -1;
    const ASN1_STRING *cn =
        index >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)) : nullptr;
    if (cn == nullptr || ASN1_STRING_length(cn) <= 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to retrieve GUID from the certificate.\n");
        return -1;
    }
    uint32_t length = static_cast<uint32_t>(ASN1_STRING_length(cn));
    // A common name of 30 bytes is cut to its first 20, which become 40 hex digits. A two-byte
    // name AB would become 4142.
    if (length > 20) {
        length = 20;
    }
    char hex[TLS_PLUG_DEV_ID_MAX + 1];
    if (bvBuf2HexStr(ASN1_STRING_get0_data(cn), length, hex, sizeof(hex)) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed in bvBuf2HexStr\n");
        return -1;
    }
    if (computeFingerprint(p, leaf) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLComputeFP() failed\n");
        return -1;
    }
    // Written last, when nothing can fail any more. A non-empty devId is the sign to the verify
    // callback that the identity has been taken, so it must not be set for a certificate whose
    // fingerprint is missing.
    memcpy(p->db->devId, hex, sizeof(hex));
    return 0;
}

// Finds the plug from inside an OpenSSL callback, through the pointer that sslConnect() stored in
// the session. A service id of 0 means the service is not built, and its exIndex would then mean
// nothing.
BvTLSPlug *plugOfSsl(SSL *ssl)
{
    BvTlsService *service = bvTLSPlugService();
    return ssl != nullptr && service->serviceId != 0
               ? plugOf(SSL_get_ex_data(ssl, service->exIndex))
               : nullptr;
}

// ---- handshake ----

int sslConnect(BvTLSPlug *p);

// The tunnel is up: the exchange of the connection type comes next, and
// the stack above is bound now.
int connectComplete(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: ---- bvTLSPlugSSLConnect succeded ----\n");
    // In both kinds of connection the device speaks first, with its certificate message or with
    // its banner, which is why reading is switched on and writing off below.
    if (p->config.connectionType == TLS_PLUG_CONN_FIRST) {
        p->state = BV_TLS_PLUG_RECEIVE_CERT_STATE;
    } else if (p->config.connectionType == TLS_PLUG_CONN_LATER) {
        p->state = BV_TLS_PLUG_RECEIVE_BANNER_STATE;
    } else {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Unexpected state of TLS plug\n");
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Destroying TLS plug after connect complete failed.\n");
        releaseRecord(p);
        forgetTcp(p);
        destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
        return kGone;
    }
    // The first message of the exchange is counted from zero; transfer() would otherwise skip
    // bytes.
    p->ioHeld = 0;
    channelOp(p, BV_SELECT_READ_ON);
    channelOp(p, BV_SELECT_WRITE_OFF);
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: TLS session with the device uses %s %s\n",
            SSL_get_version(p->ssl), SSL_get_cipher_name(p->ssl));
    void *record = p->config.connectionRecord;
    // The end of the plug pair that gets bound to the record. If there is none, bound stays -1 and
    // the connection is given up.
    NetPlug *far = p->upper != nullptr ? p->upper->peer : nullptr;
    int bound = -1;
    // The hook runs code of the stack above, which may disconnect this plug. Such a teardown waits
    // until the hook returns and is then carried out with the peer-closed cause, whatever cause it
    // was asked with.
    const bool alive = guarded(
        p, [&] { bound = bindHook != nullptr && far != nullptr ? bindHook(record, far) : -1; },
        NETPLUG_CAUSE_PEER_CLOSED);
    // Bound or refused, the record is no longer the plug's to release.
    if (!alive) {
        return kGone;
    }
    p->config.connectionRecord = nullptr;
    // The value -1 alone means refused. The record's pointer has been cleared by now, so this path
    // forgets the TCP plug and does not go through failBeforeBind().
    if (bound == -1) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Destroying TLS plug after connect complete failed.\n");
        forgetTcp(p);
        destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
        return kGone;
    }
    p->bound = 1;
    return kOk;
}

bool lookupDone(BvTLSPlug *p);

// Whether a finished handshake may go on to the stack above: the lookup
// has completed and, for a later connection, the device's certificate has
// matched the stored fingerprint. A device that never asked for the
// server's certificate was never checked.
bool deviceCheckPassed(BvTLSPlug *p)
{
    if (p->lookupCompleted &&
        (p->config.connectionType != TLS_PLUG_CONN_LATER || p->deviceChecked)) {
        return true;
    }
    TLS_LOG(ZO_PRINTER_ERROR,
            p->lookupCompleted ? "TLSPLUG: Handshake done before the device certificate was "
                                 "checked.\n"
                               : "TLSPLUG: Handshake done before the device lookup completed.\n");
    TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Authentication error. Fingerprint mismatch.\n");
    return false;
}

// 0 done, 1 waiting, -1 failed and torn down, -2 done and then torn down.
int sslConnect(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: ---- bvTLSPlugSSLConnect started ----\n");
    // The session is made once, in the start state; later calls skip this block and carry the same
    // handshake on from where it stopped.
    if (p->state == BV_TLS_PLUG_HANDSHAKE_START_STATE) {
        BvTlsService *service = bvTLSPlugService();
        p->ssl = service->ctx != nullptr ? SSL_new(service->ctx) : nullptr;
        // OpenSSL does not close a descriptor given by SSL_set_fd() when the session is freed, so
        // the socket stays the TCP plug's.
        if (p->ssl == nullptr || SSL_set_fd(p->ssl, p->config.socket) != 1) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: SSL_new() failed\n");
            failBeforeBind(p, NETPLUG_CAUSE_PEER_CLOSED);
            return -1;
        }
        // This end plays the TLS client although the connection was accepted. The device so shows
        // its certificate first, and the client certificate callback can hold back ours until the
        // device has been looked up.
        SSL_set_connect_state(p->ssl);
        // A write that has to wait may be repeated from a buffer at another address, as when the
        // rest of a record was copied. Without this mode OpenSSL rejects such a retry, even with
        // the same bytes.
        SSL_set_mode(p->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The verify and client certificate callbacks get nothing but the session, and plugOfSsl()
        // reads this pointer back. It must be set before SSL_connect() can call them.
        SSL_set_ex_data(p->ssl, service->exIndex, p);
        p->state = BV_TLS_PLUG_HANDSHAKE_STATE;
    }
    // Restarted on each call, so the timeout measures the time since the last handshake step and
    // not the whole handshake.
    if (p->timer != nullptr) {
        bvEventTimerStop(p->timer);
        bvEventTimerSetDuration(p->timer, bvTLSPlugConnectTimeout);
        bvEventTimerActivate(p->timer);
    }
    ERR_clear_error();
    const int r = SSL_connect(p->ssl);
    if (r == 1) {
        if (!deviceCheckPassed(p)) {
            failBeforeBind(p, NETPLUG_CAUSE_PEER_CLOSED);
            return -1;
        }
        // With -2 the handshake itself succeeded but the plug is gone, so handshakeEvent() reports
        // the plug lost without logging a handshake failure.
        return connectComplete(p) == kGone ? -2 : 0;
    }
    const int code = SSL_get_error(p->ssl, r);
    switch (code) {
    // The event handlers switch off the event that brought them here before they call this
    // function, so each wait has to switch on the one it needs or the handshake would stall.
    case SSL_ERROR_WANT_WRITE:
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: \tSSL_ERROR_WANT_WRITE\n");
        channelOp(p, BV_SELECT_WRITE_ON);
        return 1;
    case SSL_ERROR_WANT_READ:
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: \tSSL_ERROR_WANT_READ\n");
        channelOp(p, BV_SELECT_READ_ON);
        return 1;
    case SSL_ERROR_WANT_X509_LOOKUP:
        if (p->authFailed) {
            break;
        }
        if (p->state == BV_TLS_PLUG_HANDSHAKE_STATE) {
            TLS_LOG(ZO_PRINTER_ERROR,
                    "TLSPLUG: ---- bvTLSPlugSSLConnect suspended waiting db response ----\n");
            // Set before the request, so that a further event finds the wait state and neither
            // asks the database twice nor fails the handshake. The handshake got here because the
            // client certificate callback returned -1.
            p->state = BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE;
            p->db->completion = bvTLSPlugDataReturnCB;
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Retrieve certificate by ID %s\n", p->db->devId);
            int got = 2;
            if (!guarded(p, [&] {
                    got = p->serverGetData != nullptr ? p->serverGetData(p->db) : 2;
                })) {
                return -1;
            }
            // Both 0 and 1 mean the request was accepted. The starting value 2 stands for a
            // refusal, and so does a missing serverGetData function.
            if (got == 0 || got == 1) {
                // The answer came during the request itself. The completion callback could only
                // note that, because the plug was inside a call out, so the result is handled
                // here. lookupDone() may run this function again, one level deeper, and 1 then
                // tells no more than that the plug still lives.
                if (p->lookupReturned) {
                    return lookupDone(p) ? 1 : -1;
                }
                return 1;
            }
            TLS_LOG(ZO_PRINTER_ERROR, "serverGetData() failed\n");
            break;
        }
        // A socket event came while the lookup was still open. There is nothing to do until
        // bvTLSPlugDataReturnCB() runs.
        if (p->state == BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE) {
            return 1;
        }
        if (p->state == BV_TLS_PLUG_HANDSHAKE_START_STATE) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: SSL not initialized. Fatal error. \n");
        } else if (p->state == BV_TLS_PLUG_OWN_CERT_STATE) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlug: Failed to install own certificate.\n");
        } else {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Unknow state of TLS plug.\n");
        }
        break;
    default:
        describeError(code, r);
        // After SSL_ERROR_SSL or SSL_ERROR_SYSCALL OpenSSL permits no further I/O on the session,
        // SSL_shutdown() included. The flag has to be set before the teardown below frees the
        // session.
        if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN) {
            p->sslFatal = 1;
        }
        break;
    }
    failBeforeBind(p, NETPLUG_CAUSE_PEER_CLOSED);
    return -1;
}

// ---- first connection: certificate exchange ----

int handleReceiveCertOne(BvTLSPlug *p);
int handleReceiveCertTwo(BvTLSPlug *p);
int handleSendCertificateMsg(BvTLSPlug *p);
int handleReceiveHmac(BvTLSPlug *p);

int handleReceiveCert(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveCertState() is called\n");
    // Tag and length go to the small buffer because the size of the real one is not known before
    // they are read. If fewer than five bytes have come, the next readable event goes on from
    // ioHeld.
    const int r = gather(p, p->small, 5);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to read initial TAG and message size.\n");
        return kFailed;
    }
    if (p->small[0] != CERT_MSG_TAG) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: First byte of the message != CERT_MSG_TAG\n");
        return kFailed;
    }
    uint32_t length = 0;
    netUnpackInt(p->small + 1, &length);
    // Nothing is allocated for a length no certificate message can have.
    if (length < BV_TLS_CERT_MSG_MIN || length > BV_TLS_CERT_MSG_MAX) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Certificate message length (%u) out of range\n",
                length);
        return kFailed;
    }
    p->certMsg = static_cast<uint8_t *>(bvCalloc(1, length));
    if (p->certMsg == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvCalloc(msgLen=%u) failed\n", length);
        return kFailed;
    }
    p->certMsgLength = length;
    // The five bytes already read are put in front, and ioHeld is left at 5 on purpose: for a
    // message of 500 bytes the next gather() continues at certMsg + 5 and asks for 495.
    memcpy(p->certMsg, p->small, 5);
    p->state = BV_TLS_PLUG_RECEIVE_CERT_ONE_STATE;
    // Called at once and not at the next event: the rest of the message may sit decrypted inside
    // OpenSSL already, and such bytes make no socket readable.
    return handleReceiveCertOne(p);
}

int certOneFailed(BvTLSPlug *p)
{
    freeCertMsg(p);
    return kFailed;
}

// Collects the rest of the device's message and checks its HMAC before anything from it enters the
// database record. Then it prepares the acknowledgement and asks for the record to be saved. On
// failure the message is wiped at once and the caller tears the plug down.
int handleReceiveCertOne(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveCertOneState() is called\n");
    const int r = gather(p, p->certMsg, p->certMsgLength);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLRead(bytes=%d) failed:\n",
                static_cast<int>(p->certMsgLength - 5));
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: \tmessage length specified in certificate message might not be correct\n");
        return certOneFailed(p);
    }
    // The parts are pointers into certMsg, not copies, so they may be used only until
    // freeCertMsg() below.
    BvTLSCertMsgParts parts{};
    const char *why = nullptr;
    if (bvTLSPlugParseCertMsg(p->certMsg, p->certMsgLength, &parts, &why) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "%s\n", why);
        return certOneFailed(p);
    }
    TlsPlugDbRecord *db = p->db;
    if (otpLength(db) == 0) {
        // Anyone could compute an HMAC under an empty key: the device check fails.
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: The device's one-time password is empty\n");
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Calculated HMAC of the certificate message doesn't "
                                  "match the HMAC received in the message\n");
        return certOneFailed(p);
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    if (!hmacSha1(db, p->certMsg, parts.signedLength, mac, &macLength) || macLength != HMAC_LEN) {
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: Length (%u) of calculated HMAC of the certificate message doesn't "
                "match the length (%u) of the HMAC received in the message\n",
                macLength, HMAC_LEN);
        return certOneFailed(p);
    }
    // CRYPTO_memcmp() takes the same time wherever the first difference lies, so the time taken
    // does not tell how much of a guessed HMAC was right.
    if (CRYPTO_memcmp(mac, parts.hmac, HMAC_LEN) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Calculated HMAC of the certificate message doesn't "
                                  "match the HMAC received in the message\n");
        return certOneFailed(p);
    }
    uint8_t ackMac[EVP_MAX_MD_SIZE];
    unsigned ackMacLength = 0;
    // The acknowledgement proves knowledge of the password over the device ID exactly as the
    // message carried it. The ID taken from the certificate's common name, in db->devId, is a
    // separate value and is used later for our own message.
    if (!hmacSha1(db, parts.devId, parts.devIdLength, ackMac, &ackMacLength) ||
        ackMacLength != HMAC_LEN) {
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: Length (%u) of calculated HMAC(DeviceId, OTP) is not as expected (%u)\n",
                ackMacLength, HMAC_LEN);
        return certOneFailed(p);
    }
    // Tested before the copy below, which also puts a NUL behind the last character: an ID of the
    // full length fills TLS_PLUG_DEV_ID_MAX + 1 bytes.
    if (parts.devIdLength > TLS_PLUG_DEV_ID_MAX) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Dev ID appears to be malformed.\n");
        return certOneFailed(p);
    }
    memcpy(db->devIdText, parts.devId, parts.devIdLength);
    db->devIdText[parts.devIdLength] = '\0';
    db->certificateReceived = 1;
    // The fingerprint was computed during the handshake. Its hex form goes into the record, and a
    // later connection is compared with that.
    if (p->fingerprint == nullptr ||
        bvBuf2HexStr(p->fingerprint, p->fingerprintLength, db->fingerprint,
                     sizeof(db->fingerprint)) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed in bvBuf2HexStr\n");
        return certOneFailed(p);
    }
    db->completion = bvTLSPlugDataSaveCB;
    // The copy below is followed by a NUL that deviceCertificateLength does not count, so a
    // certificate of the maximum size takes one byte more than its length.
    if (parts.certLength > TLS_PLUG_DEVICE_CERT_MAX) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Cannot hold the whole certificate. Insufficient space.\n");
        return certOneFailed(p);
    }
    memcpy(db->deviceCertificate, parts.cert, parts.certLength);
    db->deviceCertificate[parts.certLength] = 0;
    db->deviceCertificateLength = parts.certLength;
    // The acknowledgement is ready before the save is asked for: a save
    // that completes at once finds the plug writing it.
    p->outMsg = static_cast<uint8_t *>(bvMalloc(BV_TLS_HMAC_MSG_LEN));
    if (p->outMsg == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to allocate memory for ACK.\n");
        return certOneFailed(p);
    }
    p->outMsg[0] = CERT_ACK_TAG;
    netPackInt(p->outMsg + 1, BV_TLS_HMAC_MSG_LEN);
    memcpy(p->outMsg + 5, ackMac, HMAC_LEN);
    p->outMsgLength = BV_TLS_HMAC_MSG_LEN;
    // Counting starts anew for the acknowledgement; ioHeld still holds the length of the message
    // just read.
    p->ioHeld = 0;
    freeCertMsg(p);
    // Message, length and state are complete before serverSaveData() is called, since the save may
    // finish, or events may arrive, inside that call.
    p->state = BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE;
    int saved = 2;
    if (!guarded(p, [&] { saved = p->serverSaveData != nullptr ? p->serverSaveData(db) : 2; })) {
        return kGone;
    }
    // As with the lookup, 0 and 1 mean accepted and 2 or more means refused. The plug still exists
    // here, so the caller does the teardown.
    if (saved >= 2) {
        TLS_LOG(ZO_PRINTER_ERROR, "serverSaveData() failed\n");
        return kFailed;
    }
    // Something that ran during the save may have moved the plug on. The acknowledgement must then
    // not be started a second time.
    if (p->state != BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE) {
        return kOk;
    }
    return handleReceiveCertTwo(p);
}

int sendCertificateMsg(BvTLSPlug *p);

// Despite its name this state writes: it sends the acknowledgement in outMsg, over several write
// events if need be, and then lets the certificate message follow.
int handleReceiveCertTwo(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveCertTwoState() is called\n");
    const int r = writeOut(p, p->outMsg, p->outMsgLength);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLWrite(bytes=%d) failed\n",
                static_cast<int>(p->outMsgLength));
        return kFailed;
    }
    freeOutMsg(p);
    p->ioHeld = 0;
    p->state = BV_TLS_PLUG_SEND_CERT_STATE;
    channelOp(p, BV_SELECT_WRITE_OFF);
    // The certificate message needs both the acknowledgement sent and the save completed. If the
    // save came first, it left saveDone and the message goes out here; if not, outMsg stays null
    // and bvTLSPlugDataSaveCB() sends it.
    if (p->saveDone) {
        return sendCertificateMsg(p) == 0 ? kOk : kGone;
    }
    return kOk;
}

// Builds the server's certificate message and starts writing it; -1 when
// the plug has been torn down.
int sendCertificateMsg(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugSendCertificateMsg() is called\n");
    // The certificate is read from its file for each first connection; a missing path becomes an
    // empty name, which is then treated like any file name.
    BvTlsService *service = bvTLSPlugService();
    const char *path = service->certPath != nullptr ? service->certPath : "";
    FILE *f = fopen(path, "rb");
    bool ok = f != nullptr;
    if (!ok) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error opening CERT file '%s'\n", path);
    }
    uint8_t *cert = nullptr;
    long certLength = 0;
    if (ok) {
        // The size is found by seeking to the end and must lie between 1 and 65536 bytes. An empty
        // or larger file, a failed seek and a short read all end in the same failure.
        ok = fseek(f, 0, SEEK_END) == 0 && (certLength = ftell(f)) > 0 &&
             certLength <= kCertFileMax && fseek(f, 0, SEEK_SET) == 0;
        cert = ok ? static_cast<uint8_t *>(bvMalloc(static_cast<size_t>(certLength))) : nullptr;
        ok = cert != nullptr &&
             fread(cert, 1, static_cast<size_t>(certLength), f) == static_cast<size_t>(certLength);
        fclose(f);
        if (!ok) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error Reading file\n");
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Error reading CERT file for HMAC\n");
        }
    }
    const uint32_t devIdLength = static_cast<uint32_t>(strlen(p->db->devId));
    // Three headers of 5 bytes and the HMAC add 35 bytes to the two values: a certificate of 1000
    // bytes and an ID of 40 digits give 1075. The sum is formed even when the file could not be
    // read, but is used only when ok is still true.
    const uint32_t length = 5 + 5 + static_cast<uint32_t>(certLength) + 5 + devIdLength + HMAC_LEN;
    uint8_t *msg = nullptr;
    if (ok) {
        msg = static_cast<uint8_t *>(bvMalloc(length));
        if (msg == nullptr) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed to allocate memory for the certificate.\n");
            ok = false;
        }
    }
    if (ok) {
        uint8_t *c = msg;
        *c++ = CERT_MSG_TAG;
        c = netPackInt(c, length);
        *c++ = CERT_TAG;
        c = netPackInt(c, static_cast<uint32_t>(certLength));
        memcpy(c, cert, static_cast<size_t>(certLength));
        c += certLength;
        *c++ = DEV_ID_TAG;
        c = netPackInt(c, devIdLength);
        memcpy(c, p->db->devId, devIdLength);
        c += devIdLength;
        unsigned macLength = 0;
        uint8_t mac[EVP_MAX_MD_SIZE];
        // The HMAC covers everything in front of it, outer tag and length included. This is the
        // same span that bvTLSPlugParseCertMsg() reports as signedLength for the device's message.
        if (!hmacSha1(p->db, msg, length - HMAC_LEN, mac, &macLength) || macLength != HMAC_LEN) {
            TLS_LOG(ZO_PRINTER_ERROR,
                    "TLSPLUG: Length (%u) of calculated HMAC is not as expected (%u)\n", macLength,
                    HMAC_LEN);
            ok = false;
        } else {
            memcpy(c, mac, HMAC_LEN);
        }
    }
    if (cert != nullptr) {
        bvFree(cert);
    }
    // The teardown is done here and not left to the caller, because one caller is the save's
    // completion callback, which has no state handler above it to do so.
    if (!ok) {
        if (msg != nullptr) {
            bvFree(msg);
        }
        TLS_LOG(ZO_PRINTER_ERROR, "Failed to send certificate.\n");
        destruct(p, NETPLUG_CAUSE_UNRESOLVED);
        return -1;
    }
    freeOutMsg(p);
    p->outMsg = msg;
    p->outMsgLength = length;
    p->ioHeld = 0;
    p->state = BV_TLS_PLUG_SEND_CERT_STATE;
    const int r = handleSendCertificateMsg(p);
    // The handler leaves a failed plug alive, and this call did not come through
    // runExchangeState(), so the plug is torn down here. For kGone that has happened already.
    if (r == kFailed) {
        TLS_LOG(ZO_PRINTER_ERROR, "Failed to send certificate.\n");
        destruct(p, NETPLUG_CAUSE_UNRESOLVED);
        return -1;
    }
    return r == kGone ? -1 : 0;
}

int handleSendCertificateMsg(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleSendCertificateMsgState() is called\n");
    if (p->outMsg == nullptr) {
        // The save is still under way; the message follows it.
        channelOp(p, BV_SELECT_WRITE_OFF);
        return kOk;
    }
    // Started by sendCertificateMsg() and repeated from write events until the whole message is
    // out; ioHeld keeps the place in between.
    const int r = writeOut(p, p->outMsg, p->outMsgLength);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLWrite(bytes=%d) failed\n",
                static_cast<int>(p->outMsgLength));
        return kFailed;
    }
    freeOutMsg(p);
    p->ioHeld = 0;
    p->state = BV_TLS_PLUG_RECEIVE_HMAC_STATE;
    channelOp(p, BV_SELECT_WRITE_OFF);
    // The device answers next with an HMAC. The read is tried at once as well, since bytes that
    // OpenSSL has already decrypted raise no readable event.
    channelOp(p, BV_SELECT_READ_ON);
    return handleReceiveHmac(p);
}

int handleReceiveHmac(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveHmacState() is called\n");
    // The answer fits the small buffer, so nothing is allocated; a partial answer waits there,
    // counted by ioHeld.
    const int r = gather(p, p->small, BV_TLS_HMAC_MSG_LEN);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLRead (expected=%d) failed\n",
                static_cast<int>(BV_TLS_HMAC_MSG_LEN));
        return kFailed;
    }
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned macLength = 0;
    // Computed over the hex ID from the certificate's common name, the same string that was sent
    // in our certificate message. A match shows that the device holds the same one-time password.
    if (!hmacSha1(p->db, reinterpret_cast<const uint8_t *>(p->db->devId), strlen(p->db->devId), mac,
                  &macLength) ||
        macLength != HMAC_LEN) {
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: Length (%u) of calculated HMAC(DeviceId, OTP) is not as expected (%u)\n",
                macLength, HMAC_LEN);
        return kFailed;
    }
    // The HMAC starts behind the five bytes of tag and length.
    if (CRYPTO_memcmp(mac, p->small + 5, HMAC_LEN) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Calculated HMAC(DeviceId, OTP) doesn't match the HMAC "
                                  "received in the message\n");
        return kFailed;
    }
    p->ioHeld = 0;
    p->state = BV_TLS_PLUG_RECEIVE_RESET_STATE;
    return kOk;
}

// The device closes now and comes back as a later connection.
int handleReceiveReset(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveResetState() is called\n");
    // Whatever the read brings, the plug ends here. Data in place of the close adds a log line and
    // no more, and the result is kGone on each path.
    uint8_t scratch[1024];
    p->ioPtr = scratch;
    p->ioSize = sizeof(scratch);
    if (bvTLSPlugSSLRead(p) == 0 && p->ioSize > 0) {
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: bvTLSPlugSSLRead(bytes=%u) should return 0 since waiting for connection "
                "reset.  Disconnecting anyway\n",
                static_cast<unsigned>(p->ioSize));
    }
    if (p->timer != nullptr) {
        bvEventTimerStop(p->timer);
    }
    destruct(p, NETPLUG_CAUSE_PEER_CLOSED);
    return kGone;
}

// ---- later connection: protocol banner ----

int handleReceiveBannerOne(BvTLSPlug *p);

// The parts are not NUL-terminated and point into the receive buffer, so they are copied. At most
// 19 characters are kept, plus the NUL: a platform of 25 characters loses its last 6.
void storeProtocolInfo(BvTLSPlug *p, const BvTLSBannerParts &parts)
{
    const uint32_t pl = parts.platformLength < 19 ? parts.platformLength : 19;
    const uint32_t vl = parts.versionLength < 19 ? parts.versionLength : 19;
    memcpy(p->platform, parts.platform, pl);
    p->platform[pl] = '\0';
    memcpy(p->version, parts.version, vl);
    p->version[vl] = '\0';
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: bvTLSStoreProtocolInfo: RRRR platform = %s version = %s\n",
            p->platform, p->version);
}

int handleReceiveBanner(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: bvTLSPlugHandleReceiveBannerState() is called\n");
    // One byte at a time from what TLS has decrypted: nothing after the
    // banner's last line is taken, the framed records behind it stay.
    while (p->ioHeld < BV_TLS_BANNER_MAX && !bvTLSPlugBannerComplete(p->small, p->ioHeld)) {
        // ioHeld counts the banner bytes so far and outlasts a wait, so a banner may arrive spread
        // over several events.
        p->ioPtr = p->small + p->ioHeld;
        p->ioSize = 1;
        const int r = bvTLSPlugSSLRead(p);
        if (r == 1) {
            return kOk;
        }
        if (r != 0) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLRead banner failed:\n");
            return kFailed;
        }
        p->ioHeld++;
    }
    const uint32_t length = p->ioHeld;
    // The loop can end with BV_TLS_BANNER_MAX bytes held, so the small buffer needs room for one
    // more than that. The NUL serves the log line below; the parser works by length.
    p->small[length] = '\0';
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: bvTLSPlugSSLRead: read %d bytes from device, banner = %s\n",
            static_cast<int>(length), reinterpret_cast<char *>(p->small));
    BvTLSBannerParts parts{};
    const char *why = nullptr;
    // Reached also when the limit was hit before the banner was complete. The parser then decides,
    // and a missing part ends the connection.
    if (bvTLSPlugParseBanner(p->small, length, &parts, &why) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "%s\n", why);
        return kFailed;
    }
    storeProtocolInfo(p, parts);
    // The length is tested first, so the comparison reads no further than what was received. A
    // line PROTO X with its two line-end bytes is 9 long: it counts as a complete banner but fails
    // here against 20.
    if (parts.switchLength < kSwitchLength ||
        memcmp(parts.switchText, kSwitchText, kSwitchLength) != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Received banner for unsupported protocol ('%.*s')\n",
                static_cast<int>(parts.switchLength), parts.switchText);
        return kFailed;
    }
    TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Session protocol banner ('%.*s') supported\n",
            static_cast<int>(parts.switchLength), parts.switchText);
    TLS_LOG(ZO_PRINTER_DEBUG,
            "TLSPLUG: bvTLSPlugHandleReceiveBannerState:  endianess = LITTLE ...\n");
    // As with the save, the answer, its length and the next state are in place before the database
    // is called, because that call may let other events in.
    p->outMsg = static_cast<uint8_t *>(bvMalloc(kBannerAckLength));
    if (p->outMsg == nullptr) {
        return kFailed;
    }
    memcpy(p->outMsg, kBannerAck, kBannerAckLength);
    p->outMsgLength = kBannerAckLength;
    p->ioHeld = 0;
    p->state = BV_TLS_PLUG_RECEIVE_BANNER_ONE_STATE;
    p->db->completion = bvTLSPlugDataCleanupCB;
    int r = 2;
    if (!guarded(p, [&] {
            r = p->serverCleanupData != nullptr ? p->serverCleanupData(p->db) : 2;
        })) {
        return kGone;
    }
    // A refused cleanup request is logged and the session goes on. A request that was accepted but
    // completes with an error ends the plug, in bvTLSPlugDataCleanupCB().
    if (r >= 2) {
        TLS_LOG(ZO_PRINTER_ERROR, "serverCleanupData() failed\n");
    }
    return handleReceiveBannerOne(p);
}

bool readData(BvTLSPlug *p);

int handleReceiveBannerOne(BvTLSPlug *p)
{
    const int r = writeOut(p, p->outMsg, p->outMsgLength);
    if (r == 1) {
        return kOk;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugSSLWrite(bytes=%d) failed\n",
                static_cast<int>(p->outMsgLength));
        return kFailed;
    }
    TLS_LOG(ZO_PRINTER_DEBUG,
            "TLSPLUG: bvTLSPlugSSLWrite succeeded sending endianess banner to device ...\n");
    freeOutMsg(p);
    p->ioHeld = 0;
    // Changed before the start message goes up: the plug above may answer from inside that call,
    // and bvTLSPlugTopPlugSendData() is given this state to go by.
    p->state = BV_TLS_PLUG_DATA_TRANSFER_STATE;
    channelOp(p, BV_SELECT_WRITE_OFF);
    // The exchange is over, so its time limit must not strike an established session. A timer
    // event that still arrives is ignored in this state.
    if (p->timer != nullptr) {
        bvEventTimerStop(p->timer);
    }
    PlugBuff start{};
    int sent = NETPLUG_SEND_ERROR;
    if (netPlugAllocBuff(&start, BV_TLS_HEADROOM, kFirstBufferSize)) {
        // This four-byte message comes from the plug itself and not from the device. It goes up
        // before reading is switched on, so the plug above gets it ahead of any device record.
        start.dataEnd = netPackInt(start.dataEnd, 0x01000000);
        if (!guarded(
                p,
                [&] {
                    sent = p->upper != nullptr ? netPlugSendData(p->upper, &start)
                                               : NETPLUG_SEND_DISCONNECTED;
                },
                NETPLUG_CAUSE_PEER_CLOSED)) {
            netPlugReleaseBuff(&start);
            return kGone;
        }
    }
    netPlugReleaseBuff(&start);
    if (sent != NETPLUG_SEND_OK) {
        // The plug above is gone already. Its pointer is cleared so that the teardown, which the
        // caller runs on kFailed, does not call it again.
        if (sent == NETPLUG_SEND_DISCONNECTED) {
            p->upper = nullptr;
        }
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugHandleReceiveBannerOneState failed to send "
                                  "init message to nthconn...\n");
        return kFailed;
    }
    channelOp(p, BV_SELECT_READ_ON);
    // Records behind the banner in the same TLS record announce themselves
    // by no readable event.
    if (SSL_pending(p->ssl) > 0) {
        readData(p);
        return kGone;  // the reader may have ended the plug; nothing follows
    }
    return kOk;
}

// ---- data transfer ----

bool inputReset(BvTLSPlug *p)
{
    return tlsPlugRestockInput(&p->input, BV_TLS_HEADROOM, BV_TLS_INPUT_SIZE);
}

// More means that reading goes on, Stop that it ends for now with the plug alive, and Gone that
// the plug has been torn down and must not be touched.
enum class Step { More, Stop, Gone };

// A complete record waits in the input for the flow of the plug above.
bool recordHeld(const BvTLSPlug *p)
{
    // recordLength is the payload size, or 0 while no header has been taken. The 8 are the
    // four-byte length in front and the four-byte trailer behind, so a record of 100 is complete
    // with 108 bytes held.
    return p->recordLength != 0 &&
           plugBuffDataLength(&p->input) >= static_cast<size_t>(p->recordLength) + 8;
}

// Hands up the complete record the input holds (length and trailer
// included); one the plug above cannot take yet stays there, framed, for
// its flow-on.
Step deliver(BvTLSPlug *p)
{
    // Asked before the record is touched, so a record that has to wait stays framed and
    // recordHeld() goes on finding it.
    if (tlsPlugUpperHoldsInput(p)) {
        channelOp(p, BV_SELECT_READ_OFF);
        return Step::Stop;
    }
    // The frame is stripped in place by moving the two pointers. Their old values are kept so that
    // a refused record can be put back as it was: 108 bytes become 100 on the way up and 108 again
    // afterwards.
    uint8_t *const recordStart = p->input.dataStart;
    uint8_t *const recordEnd = p->input.dataEnd;
    p->input.dataStart += 4;
    p->input.dataEnd -= 4;
    int r = NETPLUG_SEND_DISCONNECTED;
    if (!guarded(
            p,
            [&] {
                r = p->upper != nullptr ? netPlugSendData(p->upper, &p->input)
                                        : NETPLUG_SEND_DISCONNECTED;
            },
            NETPLUG_CAUSE_PEER_CLOSED)) {
        return Step::Gone;
    }
    // Clearing the pointer first keeps destruct() from calling a plug that has just said it is
    // disconnected.
    if (r == NETPLUG_SEND_DISCONNECTED) {
        p->upper = nullptr;
        destruct(p, NETPLUG_CAUSE_NORMAL);
        return Step::Gone;
    }
    if (r == NETPLUG_SEND_NONE && p->input.storage != PLUG_BUFF_UNDEFINED) {
        // Refused, and still the plug's: it goes up again at the flow-on.
        // Nothing is lost, so nothing is reported lost.
        channelOp(p, BV_SELECT_READ_OFF);
        p->input.dataStart = recordStart;
        p->input.dataEnd = recordEnd;
        return Step::Stop;
    }
    // From here the record counts as dealt with, and the next bytes read are taken as a new
    // header.
    p->recordLength = 0;
    if (r == NETPLUG_SEND_ERROR) {
        // Not taken, and the receiver's flow is off: reading waits for its
        // flow-on. A receiver that kept the buffer took it over.
        channelOp(p, BV_SELECT_READ_OFF);
    } else if (!tlsPlugInputHeldBack(kTrace, p->config.channel, r)) {
        tlsPlugCountRecord(p->recordsReceived);
    }
    // The receiver may have taken the buffer over, so the input is made ready before another byte
    // is read into it. Without a buffer the plug cannot go on.
    if (!inputReset(p)) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Buffer expansion error\n");
        destruct(p, NETPLUG_CAUSE_NO_BUFFER);
        return Step::Gone;
    }
    // Reading goes on only after a plain OK. For the other results the plug above has to switch
    // its flow on again, which leads to setFlow() and from there to resumeInput().
    return r == NETPLUG_SEND_OK ? Step::More : Step::Stop;
}

// The device asked for a new handshake and the plug's hello is out, not yet
// answered: until the device reads it, it may go on sending records. Only a
// read takes those (a write that meets one ends the session), so a write
// waits for the answer, and the reader takes the readable events meanwhile.
bool awaitingDeviceHello(const BvTLSPlug *p)
{
    return p->ssl != nullptr && SSL_get_state(p->ssl) == TLS_ST_CW_CLNT_HELLO;
}

// After a read: a write that waited for the device's answer goes on at the
// next write-ready event once the answer is in.
void resumeWaitingWrite(BvTLSPlug *p)
{
    if (p->writeWantsRead && !awaitingDeviceHello(p)) {
        p->writeWantsRead = 0;
        channelOp(p, BV_SELECT_WRITE_ON);
    }
}

// Input that waits for the flow of the plug above: a record held for it,
// and decrypted ones, announce themselves by no readable event. Not from
// inside a call out of the plug (the input buffer may be on its way up).
void resumeInput(BvTLSPlug *p)
{
    // The order of the tests counts. readData() comes last because it acts, and when it returns
    // false the plug is gone, so resumeWaitingWrite() must not run.
    if (!p->reentry && p->state == BV_TLS_PLUG_DATA_TRANSFER_STATE && p->ssl != nullptr &&
        !tlsPlugUpperHoldsInput(p) && (recordHeld(p) || SSL_pending(p->ssl) > 0) &&
        readData(p)) {
        resumeWaitingWrite(p);
    }
}

// Parses what the input holds; More when reading may go on.
Step processHeld(BvTLSPlug *p)
{
    // A nonzero result is the cause to tear down with. Otherwise recordLength is set once the four
    // bytes of the header are held.
    if (const int cause = tlsPlugTakeHeader(kTrace, p, kFraming, p->config.socket, nullptr,
                                            p->config.address)) {
        destruct(p, static_cast<uint8_t>(cause));
        return Step::Gone;
    }
    // This also covers a header that is not complete: with 3 bytes held recordLength is still 0,
    // and 3 is less than 8, so reading goes on.
    if (plugBuffDataLength(&p->input) < static_cast<size_t>(p->recordLength) + 8) {
        return Step::More;
    }
    return deliver(p);
}

// False when the plug is gone.
bool readData(BvTLSPlug *p)
{
    // A record left from an earlier refusal goes up before anything new is read, which keeps the
    // records in order.
    if (recordHeld(p)) {
        const Step s = deliver(p);
        if (s != Step::More) {
            return s != Step::Gone;
        }
    }
    for (;;) {
        if (p->input.storage == PLUG_BUFF_UNDEFINED && !inputReset(p)) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Buffer expansion error\n");
            destruct(p, NETPLUG_CAUSE_NO_BUFFER);
            return false;
        }
        const size_t held = plugBuffDataLength(&p->input);
        // Asks for no more than the current header or record needs, so the input holds at most one
        // record. With nothing held that is 4 bytes; with the header of a 100-byte record held it
        // is 100 + 8 - 4 = 104, the payload and its trailer.
        size_t want = p->recordLength == 0 ? 4 - held : p->recordLength + 8 - held;
        if (want > BV_TLS_IO_STEP) {
            want = BV_TLS_IO_STEP;
        }
        p->ioPtr = p->input.dataEnd;
        p->ioSize = static_cast<int>(want);
        const int r = bvTLSPlugSSLRead(p);
        // Waiting is the normal way out of this loop: the partial record stays in the input and
        // the next readable event continues it.
        if (r == 1) {
            return true;
        }
        if (r != 0) {
            destruct(p, NETPLUG_CAUSE_READ_ERROR);
            return false;
        }
        if (static_cast<size_t>(p->ioSize) != want) {
            TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: SSL_read rdresult = %d, readlength = %d\n",
                    p->ioSize, static_cast<int>(want));
        }
        p->input.dataEnd += p->ioSize;
        const Step s = processHeld(p);
        if (s != Step::More) {
            return s != Step::Gone;
        }
    }
}

// The bytes written, 0 when it must wait, -1 on error.
int writeStep(BvTLSPlug *p, PlugBuff *buf)
{
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: tlsPlugWriteStep\n");
    // An invalid buffer is reported as nothing written and not as an error, so it does not tear
    // the session down.
    if (!netPlugValidBuff(buf) || buf->storage == PLUG_BUFF_UNDEFINED) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Attempting to write invalid buffer\n");
        return 0;
    }
    if (awaitingDeviceHello(p)) {
        // No write-ready events meanwhile, unless a read waits on one (our
        // hello not yet out, say).
        if (!p->readWantsWrite) {
            channelOp(p, BV_SELECT_WRITE_OFF);
        }
        // No SSL call was made. The wait is recorded as if SSL_write() had asked for input, so
        // that a later readable event brings the write back.
        tlsPlugWriteWait(p, p->config.channel, SSL_ERROR_WANT_READ);
        p->writePending = 1;
        return 0;
    }
    const size_t pending = plugBuffDataLength(buf);
    p->bytesPending = static_cast<uint32_t>(pending);
    p->ioPtr = buf->dataStart;
    // One call writes at most BV_TLS_IO_STEP bytes. A longer record is finished by later
    // write-ready events, which keeps one plug from holding the thread for long.
    p->ioSize = static_cast<int>(pending < BV_TLS_IO_STEP ? pending : BV_TLS_IO_STEP);
    const int r = bvTLSPlugSSLWrite(p);
    if (r == 1) {
        p->writePending = 1;
        return 0;
    }
    if (r != 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: ERROR: tlsPlugWriteStep, tlsPlug:%08x ssl %d.\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)), r);
        return -1;
    }
    // Moves the buffer past what was written. The result is 0 when the record is out, positive
    // when some is left, and negative when more was counted than the buffer held.
    const int left = tlsPlugWriteAdvance(p, p->config.channel, buf, p->ioSize);
    if (left < 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: ERROR: tlsPlugWriteStep, Output overrun\n");
        return -1;
    }
    if (left == 0) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: TLS stepped write: entire message sent\n");
    } else {
        TLS_LOG(ZO_PRINTER_DEBUG,
                "TLSPLUG: TLS stepped write: partial message sent, %d bytes sent, %d remaining\n",
                p->ioSize, static_cast<int>(p->bytesPending));
    }
    return p->ioSize;
}

// ---- plug-pair callbacks ----

} // namespace

// Takes one message from the plug above, frames it, writes a first step at once and keeps what is
// left for the write-ready events. The result tells the sender whether the message is gone, queued
// or refused.
int bvTLSPlugTopPlugSendData(void *opaque, PlugBuff *buf)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: in bvTLSPlugTopPlugSendData\n");
    const auto teardown = [p](uint8_t cause) { destruct(p, cause); };
    // A result of zero or more from the gate is the final answer for the sender; a negative one
    // lets the message through.
    if (const int r = tlsPlugSendGate(kTrace, p, BV_TLS_PLUG_DATA_TRANSFER_STATE, teardown);
        r >= 0) {
        return r;
    }
    const size_t length = plugBuffDataLength(buf);
    // Refused before framing, so the sender's buffer is still unchanged.
    if (length > BV_TLS_RECORD_MAX) {
        return NETPLUG_SEND_ERROR;
    }
    PlugBuff copy{};
    PlugBuff *work = tlsPlugFrameRecord(buf, &copy, BV_TLS_HEADROOM, &kTrailer);
    if (work == nullptr) {
        return NETPLUG_SEND_ERROR;
    }
    const int n = writeStep(p, work);
    // The copy belongs to this call and has to be released before the teardown. The plug is not
    // used afterwards except through tlsPlugSendFailed().
    if (n < 0) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Disconnect while writing\n");
        netPlugReleaseBuff(&copy);
        return tlsPlugSendFailed(p, teardown);
    }
    const int r = tlsPlugKeepRest(p, buf, &copy, work);
    if (r == NETPLUG_SEND_QUEUED) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: written %d != pktlength %d\n", n,
                static_cast<int>(length + 8));
    }
    return r;
}

namespace {

// Called when the plug above can take data again; the second argument is not used. With neither
// channel, socket nor session there is nothing to resume.
int setFlow(void *opaque, uint32_t)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    if (p->config.channel == nullptr && p->config.socket < 0 && p->ssl == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: No channel, zombie circuit\n");
        return 0;
    }
    // Must come before resumeInput(): if the plug above fills up again during that call, deliver()
    // switches reading off, and this line would undo that. resumeInput() may also free the plug,
    // so nothing after it uses the plug.
    channelOp(p, BV_SELECT_READ_ON);
    resumeInput(p);
    return 0;
}

void onDisconnect(void *opaque, uint8_t cause)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return;
    }
    // The plug above is the caller here; with its pointer cleared the teardown does not disconnect
    // it in turn.
    p->upper = nullptr;
    destruct(p, cause);
}

// Answers requests that come through the plug pair. The caller's arg must point to the type that
// belongs to the operation, since nothing but the operation number says how it is cast.
int configure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *arg)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return NETPLUG_CONFIG_REFUSED;
    }
    // A result of zero or more settles the request; only a negative one leads on to the operations
    // below.
    if (int r = tlsPlugConfigureCommon(p, bvTLSPlugService()->serviceId, serviceId, op, size,
                                       arg);
        r >= 0) {
        return r;
    }
    switch (op) {
    case BV_TLS_PLUG_OP_CONFIG_SET:
        // The state does not change here, so a second config-set before the plug is started simply
        // replaces the first. Once a handshake or data transfer has begun it is refused, because
        // socket and channel are in use.
        if (p->state != BV_TLS_PLUG_UNCONFIGURED_STATE) {
            return NETPLUG_CONFIG_REFUSED;
        }
        memcpy(&p->config, arg, sizeof(BvTLSPlugConfig));
        return NETPLUG_CONFIG_DONE;
    case BV_TLS_PLUG_OP_GET_DEVICE: {
        auto *info = static_cast<DeviceAuthInfo *>(arg);
        // There is no record before bvTLSPlugSetDatabase(), and info is then left unwritten.
        if (p->db == nullptr) {
            return NETPLUG_CONFIG_REFUSED;
        }
        info->domainId = p->db->domainId;
        info->deviceId = p->db->deviceId;
        info->reason = p->db->status;
        info->isFirstConn = p->db->firstConnection;
        return NETPLUG_CONFIG_DONE;
    }
    case BV_TLS_PLUG_OP_REMOTE_ADDRESS:
        *static_cast<uint32_t *>(arg) = p->config.address;
        return NETPLUG_CONFIG_DONE;
    default:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Unrecognined operation '%u'\n", op);
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
}

void onTimer(void *opaque, uint32_t)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return;
    }
    switch (p->state) {
    case BV_TLS_PLUG_UNDEFINED_STATE:
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: timeout undefined state\n");
        return;
    case BV_TLS_PLUG_UNCONFIGURED_STATE:
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: timeout unconfigured state\n");
        return;
    case BV_TLS_PLUG_CONFIGURED_STATE:
    case BV_TLS_PLUG_DATA_TRANSFER_STATE:
        return;
    // In these states the stack above is not bound and the plug still holds the connection record,
    // so the record has to be released as well.
    case BV_TLS_PLUG_HANDSHAKE_START_STATE:
    case BV_TLS_PLUG_HANDSHAKE_STATE:
    case BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE:
    case BV_TLS_PLUG_OWN_CERT_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout handshake%d state \n", p->state);
        failBeforeBind(p, NETPLUG_CAUSE_CONNECT_REFUSED);
        return;
    // From here on the record is no longer the plug's, so these cases leave the switch for a plain
    // destruct(), which disconnects the TCP plug itself.
    case BV_TLS_PLUG_RECEIVE_CERT_STATE:
    case BV_TLS_PLUG_RECEIVE_CERT_ONE_STATE:
    case BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout receive cert state\n");
        break;
    case BV_TLS_PLUG_SEND_CERT_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout send cert state\n");
        break;
    case BV_TLS_PLUG_RECEIVE_HMAC_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout receive HMAC state\n");
        break;
    case BV_TLS_PLUG_RECEIVE_RESET_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout reset state\n");
        break;
    default:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: timeout receive banner state\n");
        break;
    }
    destruct(p, NETPLUG_CAUSE_CONNECT_REFUSED);
}

const char *failText(uint32_t state, bool write)
{
    switch (state) {
    case BV_TLS_PLUG_RECEIVE_CERT_STATE:
        return "TLSPLUG: bvTLSPlugHandleReceiveCertState() failed";
    case BV_TLS_PLUG_RECEIVE_CERT_ONE_STATE:
        return write ? "TLSPLUG: bvTLSPlugHandleReceiveCertOneState() failed"
                     : "TLSPLUG: bvTLSPlugHandleReceiveCertState() failed";
    case BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE:
        return "TLSPLUG: bvTLSPlugHandleReceiveCertTwoState() failed";
    case BV_TLS_PLUG_SEND_CERT_STATE:
        return "TLSPLUG: bvTLSPlugHandleSendCertificateMsgState() failed";
    case BV_TLS_PLUG_RECEIVE_HMAC_STATE:
        return "TLSPLUG: bvTLSPlugHandleReceiveHmacState() failed";
    case BV_TLS_PLUG_RECEIVE_RESET_STATE:
        return "TLSPLUG: bvTLSPlugHandleReceiveResetState() failed";
    case BV_TLS_PLUG_RECEIVE_BANNER_STATE:
        return "TLSPLUG: bvTLSPlugHandleReceiveBannerState() failed";
    default:
        return "TLSPLUG: bvTLSPlugHandleReceiveBannerOneState() failed";
    }
}

// Runs the handler of states 7 to 14 for an event.
void runExchangeState(BvTLSPlug *p, bool write)
{
    // Kept in a local because the handler may change the state or free the plug, and the log line
    // below names the state the event arrived in.
    const uint32_t state = p->state;
    int r = kOk;
    switch (state) {
    case BV_TLS_PLUG_RECEIVE_CERT_STATE:
        r = handleReceiveCert(p);
        break;
    case BV_TLS_PLUG_RECEIVE_CERT_ONE_STATE:
        r = handleReceiveCertOne(p);
        break;
    case BV_TLS_PLUG_RECEIVE_CERT_TWO_STATE:
        r = handleReceiveCertTwo(p);
        break;
    case BV_TLS_PLUG_SEND_CERT_STATE:
        r = handleSendCertificateMsg(p);
        break;
    case BV_TLS_PLUG_RECEIVE_HMAC_STATE:
        r = handleReceiveHmac(p);
        break;
    case BV_TLS_PLUG_RECEIVE_RESET_STATE:
        r = handleReceiveReset(p);
        break;
    case BV_TLS_PLUG_RECEIVE_BANNER_STATE:
        r = handleReceiveBanner(p);
        break;
    default:
        r = handleReceiveBannerOne(p);
        break;
    }
    // Only kFailed leaves a plug to tear down. After kGone it is freed already, so no field of it
    // may be read here.
    if (r == kFailed) {
        TLS_LOG(ZO_PRINTER_ERROR, "%s\n", failText(state, write));
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
    }
}

// False when the plug is gone.
bool handshakeEvent(BvTLSPlug *p)
{
    const int r = sslConnect(p);
    if (r == -1) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugHandleHandshakeState() failed\n");
    }
    return r >= 0;
}

// The lookup's result; false when the plug is gone.
bool lookupDone(BvTLSPlug *p)
{
    // Cleared first so that an answer noted during a request is acted on once.
    p->lookupReturned = 0;
    TlsPlugDbRecord *record = p->db;
    if (record->status != TLSPLUGDB_DONE) {
        TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: Database request returned '%u' !=  TLSPLUGDB_DONE\n",
                record->status);
        failBeforeBind(p, NETPLUG_CAUSE_UNRESOLVED);
        return false;
    }
    // Set before the handshake goes on, because the client certificate callback and
    // deviceCheckPassed() both refuse to proceed without it.
    p->lookupCompleted = 1;
    switch (p->config.connectionType) {
    case TLS_PLUG_CONN_FIRST:
        TLS_LOG(ZO_PRINTER_WARN, "XXXXXX Device ID recieved, Successful\n");
        p->state = BV_TLS_PLUG_HANDSHAKE_START_STATE;
        // On a first connection the lookup comes before the handshake and used the ID that was in
        // the record. It is emptied because the verify callback takes the identity from the
        // certificate only while devId is empty.
        memset(record->devId, 0, sizeof(record->devId));
        return handshakeEvent(p);
    case TLS_PLUG_CONN_LATER:
        if (record->certificatePresent) {
            // On a later connection the handshake stands suspended. Calling SSL_connect() again
            // makes OpenSSL repeat the client certificate callback, which now finds the stored
            // fingerprint to compare with.
            return handshakeEvent(p);
        }
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Device record found, but certificate is missing.\n");
        failBeforeBind(p, NETPLUG_CAUSE_CONNECT_REFUSED);
        return false;
    default:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Unexpected state of TLS plug\n");
        failBeforeBind(p, NETPLUG_CAUSE_UNRESOLVED);
        return false;
    }
}

} // namespace

// ---- public entry points ----

void bvTLSPlugSetBindHook(BvTLSPlugBindFunc bind)
{
    bindHook = bind;
}

// Takes the far end, the one bvTLSPlugConstruct() returned; the plug hangs on that end's peer. The
// result is null if the pair has been taken apart or the opaque pointer is not one of these plugs.
BvTLSPlug *bvTLSPlugOf(NetPlug *endpoint)
{
    if (endpoint == nullptr || endpoint->peer == nullptr) {
        return nullptr;
    }
    return plugOf(endpoint->peer->opaque);
}

// Returns the far end of a new plug pair and not the plug itself; the other functions find the
// plug through it. The first parameter is not used. The new plug does nothing until it has been
// configured, given its record and started.
NetPlug *bvTLSPlugConstruct(void *, NetPlug **slot)
{
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Started bvTLSPlugConstruct()\n");
    const uint32_t id = bvTLSPlugInitService();
    if (id == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
        return nullptr;
    }
    auto *p = static_cast<BvTLSPlug *>(bvCalloc(1, sizeof(BvTLSPlug)));
    if (p == nullptr) {
        return nullptr;
    }
    p->magic = BV_TLS_PLUG_MAGIC;
    p->state = BV_TLS_PLUG_UNCONFIGURED_STATE;
    // The zeroed memory would otherwise say descriptor 0, which is a valid one.
    p->config.socket = -1;
    NetPlug *far = tlsPlugAttach(
        kTrace, p, p, slot, id, BV_TLS_HEADROOM, BV_TLS_INPUT_SIZE,
        {bvTLSPlugTopPlugSendData, setFlow, onDisconnect, bvTLSPlugTopPlugConnect, configure});
    if (far != nullptr) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Ended bvTLSPlugConstruct()\n");
    }
    return far;
}

// On 0 the plug owns the record: destruct() wipes its password and frees it with bvFree(), so it
// must come from the matching allocator. On -1 it stays the caller's. A plug takes one record and
// refuses a second. The owner pointer set here is how the database completions find their plug.
int bvTLSPlugSetDatabase(NetPlug *endpoint, TlsPlugDbRecord *record,
                         const TlsPlugDbFunctions *functions)
{
    BvTLSPlug *p = bvTLSPlugOf(endpoint);
    if (p == nullptr || record == nullptr || functions == nullptr || p->db != nullptr) {
        return -1;
    }
    p->db = record;
    record->owner = p;
    p->serverGetData = functions->serverGetData;
    p->serverSaveData = functions->serverSaveData;
    p->serverCleanupData = functions->serverCleanupData;
    return 0;
}

int bvTLSPlugAdoptSession(NetPlug *far, SSL *ssl)
{
    BvTLSPlug *p = bvTLSPlugOf(far);
    if (p == nullptr) {
        return 0;
    }
    return tlsPlugAdoptSession(p, far, ssl, BV_TLS_PLUG_UNCONFIGURED_STATE,
                               BV_TLS_PLUG_DATA_TRANSFER_STATE);
}

// Starts the timer with this plug as the argument of onTimer(). The configuration must be set
// before, as scheduler, port and timer group come from it. A nonzero result is a failure and
// leaves the teardown to the caller.
int bvTLSPlugStartup(BvTLSPlug *p)
{
    return tlsPlugStartTimer(kTrace, p, p->config.sched, p->config.port, p->config.timerGroup,
                             bvTLSPlugStartupTimeout, onTimer, p);
}

// Drives the plug through the connect phases. For accept, 0 means the work is under way, not that
// the tunnel is up. After 2 or 4 from the accept phase the plug has been torn down, and the caller
// must not use it.
int bvTLSPlugTopPlugConnect(void *opaque, int phase)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 4;
    }
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT: {
        // The channel was the TCP plug's until now. Its events are switched off before context and
        // handlers are exchanged, so no event meets one side's handler with the other side's
        // context.
        if (p->config.channel != nullptr) {
            channelOp(p, BV_SELECT_READ_OFF);
            channelOp(p, BV_SELECT_WRITE_OFF);
            bvSelectOverwriteUserContext(p->config.channel, p);
            bvSelectOverwriteInputHandlerFunc(p->config.channel, bvTLSPlugSelectReadReady);
            bvSelectOverwriteWriteReadyHandlerFunc(p->config.channel, bvTLSPlugSelectWriteReady);
            bvSelectOverwriteSelectErrorHandlerFunc(p->config.channel, bvTLSPlugSelectError);
        }
        if (p->db == nullptr || bvTLSPlugStartup(p) != 0) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlugStartup() failed\n");
            failBeforeBind(p, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 2;
        }
        // A first connection asks the database before any TLS is spoken, and lookupDone() starts
        // the handshake. A later connection does it the other way round: its handshake begins at
        // once and stops for the lookup when the device's certificate has given the ID.
        if (p->config.connectionType == TLS_PLUG_CONN_FIRST) {
            p->db->completion = bvTLSPlugDataReturnCB;
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Retrieve certificate by ID %s\n", p->db->devId);
            int got = 2;
            if (!guarded(p, [&] {
                    got = p->serverGetData != nullptr ? p->serverGetData(p->db) : 2;
                })) {
                return 4;
            }
            if (got == 0 || got == 1) {
                if (p->lookupReturned) {
                    return lookupDone(p) ? 0 : 4;
                }
                return 0;
            }
            TLS_LOG(ZO_PRINTER_ERROR, "serverGetData() failed\n");
        } else if (p->config.connectionType == TLS_PLUG_CONN_LATER) {
            p->state = BV_TLS_PLUG_HANDSHAKE_START_STATE;
            const int r = sslConnect(p);
            if (r == -1) {
                TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlug: Failed to establish SSL tunnel.\n");
                return 4;
            }
            return 0;
        } else {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Unknown connection type = %d\n",
                    static_cast<int>(p->config.connectionType));
        }
        // Reached when the lookup was refused and when the connection type is neither of the two
        // known ones.
        failBeforeBind(p, NETPLUG_CAUSE_CONNECT_REFUSED);
        return 4;
    }
    case NETPLUG_CONNECT_INCOMING:
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: tlsPlug connect phase error: incoming calls are not supported\n");
        return 4;
    case NETPLUG_CONNECT_OUTGOING: {
        int ok = 0;
        if (!guarded(p, [&] { ok = p->upper != nullptr ? netPlugConnect(p->upper) : 0; })) {
            return 4;
        }
        // The plug above did not accept the connection, so its pointer is dropped before the
        // teardown and it is not called again.
        if (!ok) {
            p->upper = nullptr;
            destruct(p, NETPLUG_CAUSE_CONNECT_REFUSED);
            return 4;
        }
        return 0;
    }
    case NETPLUG_CONNECT_COMPLETE:
        return 0;
    default:
        return 4;
    }
}

int bvTLSPlugSSLVerifyCertCallback(int preverifyOk, X509_STORE_CTX *store)
{
    TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: --- In bvTLSPlugSSLVerifyCertCallback ---\n");
    X509 *cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Peer's certificate not available.\n");
        return 0;
    }
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (!preverifyOk) {
        // The device is authenticated by its fingerprint or the certificate
        // exchange; the library's chain verdict is only reported.
        const int err = X509_STORE_CTX_get_error(store);
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: certificate chain at depth %d: %s\n", depth,
                X509_verify_cert_error_string(err));
    }
    auto *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    BvTLSPlug *p = plugOfSsl(ssl);
    if (p == nullptr || p->db == nullptr) {
        return 0;
    }
    // Only the leaf's key signed the handshake; a certificate above it
    // proves nothing about who is at the other end.
    if (depth != 0) {
        return 1;
    }
    // OpenSSL may call this more than once for the same certificate, for example once for each
    // chain problem. The identity taken the first time is kept.
    if (p->db->devId[0] != '\0') {
        return 1;
    }
    return takeIdentity(p, cert) == 0 ? 1 : 0;
}

// OpenSSL calls this when the device asks for our certificate. 1 hands over certificate and key, 0
// goes on without one, and a negative value suspends the handshake, so that SSL_connect() fails
// with SSL_ERROR_WANT_X509_LOOKUP. The handshake is stopped this way both to wait for the lookup
// and, with authFailed set, to end it.
int bvTLSPlugClientCertCallback(SSL *ssl, X509 **cert, EVP_PKEY **key)
{
    BvTLSPlug *p = plugOfSsl(ssl);
    BvTlsService *service = bvTLSPlugService();
    if (p == nullptr || p->db == nullptr) {
        return 0;
    }
    // The identity is taken here if the verify callback has not done so. The session keeps
    // ownership of the certificate that SSL_get0_peer_certificate() returns, so it is not freed.
    if (p->fingerprint == nullptr) {
        X509 *leaf = SSL_get0_peer_certificate(ssl);
        if (leaf == nullptr || takeIdentity(p, leaf) != 0) {
            p->authFailed = 1;
            return -1;
        }
    }
    if (p->config.connectionType == TLS_PLUG_CONN_LATER) {
        TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Check if the cert is available in NTH conn.\n");
        if (p->authFailed) {
            return -1;
        }
        // Only a completed lookup's answer is compared with.
        if (!p->lookupCompleted || !p->db->certificatePresent) {
            TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: Cert still not available, suspend SSL handshake.\n");
            return -1;
        }
        // The text length is tested before the conversion: 36 digits make exactly the 18 bytes
        // this buffer holds.
        uint8_t stored[kFingerprintTextMax / 2];
        uint32_t storedLength = 0;
        const size_t textLength = strnlen(p->db->fingerprint, sizeof(p->db->fingerprint));
        if (textLength > kFingerprintTextMax ||
            bvHexStr2Buf(p->db->fingerprint, stored, sizeof(stored), &storedLength) != 0) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Failed in converting of stored fingerprint.\n");
            p->authFailed = 1;
            return -1;
        }
        // The lengths are compared first; with unequal ones CRYPTO_memcmp() could read past the
        // shorter value.
        if (storedLength != p->fingerprintLength ||
            CRYPTO_memcmp(stored, p->fingerprint, storedLength) != 0) {
            TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Authentication error. Fingerprint mismatch.\n");
            p->authFailed = 1;
            return -1;
        }
        TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: Cert available and verified, continue SSL handshake.\n");
        // deviceCheckPassed() asks for this flag when the handshake is done. Without it, a device
        // that never requests our certificate would skip this callback and with it the comparison.
        p->deviceChecked = 1;
    }
    // OpenSSL takes over one reference to each object it is handed. Each handshake therefore adds
    // its own, or the service's certificate and key would be freed with the first session.
    if (service->cert == nullptr || service->key == nullptr || X509_up_ref(service->cert) != 1) {
        return 0;
    }
    if (EVP_PKEY_up_ref(service->key) != 1) {
        // Gives back the reference just taken, since the certificate is not handed over after all.
        X509_free(service->cert);
        return 0;
    }
    *cert = service->cert;
    *key = service->key;
    // Marks our certificate as handed over. Should the handshake stop for a certificate again in
    // this state, sslConnect() treats that as a failure and does not start another lookup.
    p->state = BV_TLS_PLUG_OWN_CERT_STATE;
    return 1;
}

void bvTLSPlugDataReturnCB(TlsPlugDbRecord *record)
{
    BvTLSPlug *p = record != nullptr ? plugOf(record->owner) : nullptr;
    if (p == nullptr) {
        return;
    }
    TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: In bvTLSPlugDataReturnCB()\n");
    if (p->reentry) {
        // Completed inside the request call: the caller goes on from here.
        p->lookupReturned = 1;
        return;
    }
    // The result is not needed: the plug may be gone now, and nothing after this line uses it.
    lookupDone(p);
}

void bvTLSPlugDataSaveCB(TlsPlugDbRecord *record)
{
    BvTLSPlug *p = record != nullptr ? plugOf(record->owner) : nullptr;
    if (p == nullptr) {
        return;
    }
    TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: In bvTLSPlugDataSaveCB()\n");
    // If the save failed while still inside the request call, the teardown is put off and
    // guarded() carries it out when the call returns.
    if (record->status != TLSPLUGDB_DONE) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Database request returned '%u' !=  TLSPLUGDB_DONE\n",
                record->status);
        destruct(p, NETPLUG_CAUSE_UNRESOLVED);
        return;
    }
    p->saveDone = 1;
    // The acknowledgement goes out first; its writer sends the message.
    if (p->state == BV_TLS_PLUG_SEND_CERT_STATE && p->outMsg == nullptr && !p->reentry) {
        // This is the case where the acknowledgement was out before the save finished. In the
        // other order saveDone alone is enough, and handleReceiveCertTwo() sends the message.
        sendCertificateMsg(p);
    }
}

void bvTLSPlugDataCleanupCB(TlsPlugDbRecord *record)
{
    BvTLSPlug *p = record != nullptr ? plugOf(record->owner) : nullptr;
    if (p == nullptr) {
        return;
    }
    TLS_LOG(ZO_PRINTER_INFO, "TLSPLUG: In bvTLSPlugDataCleanupCB()\n");
    // The status is all that counts here. On success nothing follows, since the banner
    // acknowledgement does not wait for the cleanup.
    if (record->status != TLSPLUGDB_DONE) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Database request returned '%u' !=  TLSPLUGDB_DONE\n",
                record->status);
        destruct(p, NETPLUG_CAUSE_UNRESOLVED);
    }
}

void myTestFunction2(BvTLSPlug *p)
{
    TLS_LOG(ZO_PRINTER_NOTICE, "TLSPLUG: myTestFunction2: SSSS  platform = %s version = %s\n",
            p->platform, p->version);
}

// Handles a readable socket according to the state. It can end in the plug's teardown on nearly
// any path, so it returns 0 without looking at the plug again.
int bvTLSPlugSelectReadReady(void *opaque, int fd)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    // In TLS a write may have to wait for input. The event then belongs to that write and is
    // passed to the write handler, unless the device's answer to our hello is still missing.
    if (tlsPlugTakeWriteWantsRead(kTrace, p)) {
        if (p->state != BV_TLS_PLUG_DATA_TRANSFER_STATE || !awaitingDeviceHello(p)) {
            return bvTLSPlugSelectWriteReady(opaque, fd);
        }
        // The write still waits for the device's answer; what comes before
        // it is the reader's.
        p->writeWantsRead = 1;
        if (readData(p)) {
            resumeWaitingWrite(p);
        }
        return 0;
    }
    switch (p->state) {
    case BV_TLS_PLUG_UNDEFINED_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Received Data while in undefined state\n");
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return 0;
    case BV_TLS_PLUG_UNCONFIGURED_STATE:
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Received Data while not fully configured\n");
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return 0;
    case BV_TLS_PLUG_CONFIGURED_STATE:
    case BV_TLS_PLUG_HANDSHAKE_START_STATE:
        TLS_LOG(ZO_PRINTER_ERROR,
                "TLSPLUG: Received Data when not expected (CONFIGURED state)\n");
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return 0;
    case BV_TLS_PLUG_HANDSHAKE_STATE:
    case BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE:
    case BV_TLS_PLUG_OWN_CERT_STATE:
        // Reading stays off until the handshake step has run. sslConnect() switches on the event
        // it needs next, so a socket that stays readable during the database wait does not raise
        // event after event.
        channelOp(p, BV_SELECT_READ_OFF);
        handshakeEvent(p);
        return 0;
    case BV_TLS_PLUG_DATA_TRANSFER_STATE:
        readData(p);
        return 0;
    // The device has nothing to send before it has our certificate message, so input in this state
    // ends the plug.
    case BV_TLS_PLUG_SEND_CERT_STATE:
        break;
    default:
        if (p->state < BV_TLS_PLUG_DATA_TRANSFER_STATE) {
            runExchangeState(p, false);
            return 0;
        }
        break;
    }
    TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Bogus bvTLSPlug state %d\n", p->state);
    destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
    return 0;
}

// The counterpart for a writable socket: it finishes handshake steps, exchange messages and queued
// records.
int bvTLSPlugSelectWriteReady(void *opaque, int fd)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    TLS_LOG(ZO_PRINTER_DEBUG, "TLSPLUG: +++++++++++ Calling bvTLSPlugSelectWriteReady +++++++++++ \n");
    if (tlsPlugTakeReadWantsWrite(kTrace, p)) {
        // A read was waiting for the socket to become writable. Write events go off unless output
        // of the plug's own is waiting too, as a writable socket would otherwise keep raising
        // them.
        if (p->pending.storage == PLUG_BUFF_UNDEFINED && p->outMsg == nullptr) {
            channelOp(p, BV_SELECT_WRITE_OFF);
        }
        return bvTLSPlugSelectReadReady(opaque, fd);
    }
    switch (p->state) {
    case BV_TLS_PLUG_HANDSHAKE_STATE:
    case BV_TLS_PLUG_HANDSHAKE_DB_WAIT_STATE:
    case BV_TLS_PLUG_OWN_CERT_STATE:
        // Switched on again by sslConnect() if the handshake still waits to write.
        channelOp(p, BV_SELECT_WRITE_OFF);
        handshakeEvent(p);
        return 0;
    case BV_TLS_PLUG_DATA_TRANSFER_STATE:
        break;
    default:
        if (p->state >= BV_TLS_PLUG_RECEIVE_CERT_STATE && p->state < BV_TLS_PLUG_DATA_TRANSFER_STATE) {
            channelOp(p, BV_SELECT_WRITE_OFF);
            runExchangeState(p, true);
            return 0;
        }
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Bogus bvTLSPlug state %d\n", p->state);
        destruct(p, NETPLUG_CAUSE_SEQUENCE_ERROR);
        return 0;
    }
    static constexpr TlsPlugWriteReadyTexts texts{
        "TLSPLUG: bvTLSPlugSelectWriteReady: tlsPlugWriteStep error  \n",
        "TLSPLUG: bvTLSPlugSelectWriteReady: output.pktsize = 0 \n", ZO_PRINTER_NOTICE,
        "TLSPLUG: bvTLSPlugSelectWriteReady: plugState = netPlugOutgoingState\n",
        "TLSPLUG: bvTLSPlugSelectWriteReady: delayedDisconnect ture\n"};
    if (tlsPlugWriteReadyData(
            kTrace, p, p->config.channel, texts,
            [p](PlugBuff *buf) { return writeStep(p, buf); },
            [p](uint8_t cause) { destruct(p, cause); })) {
        // Reached only if the plug survived the writes. Records that are held, or decrypted
        // already, would get no event of their own, so they are looked at here.
        resumeInput(p);
    }
    return 0;
}

int bvTLSPlugSelectError(void *opaque, int, int)
{
    BvTLSPlug *p = plugOf(opaque);
    if (p == nullptr) {
        return 0;
    }
    TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: bvTLSPlug select error, disconnecting\n");
    destruct(p, NETPLUG_CAUSE_IO_ERROR);
    return 0;
}

int bvTLSPlugNthConnGetDevice(NetPlug *lower, DeviceAuthInfo *info, uint32_t *family)
{
    if (family != nullptr) {
        *family = 0;
    }
    return bvTLSPlugConfigureGetDevice(lower, info) == NETPLUG_CONFIG_DONE ? 0 : -1;
}

int bvTLSPlugNthConnGetRemoteAddress(NetPlug *lower, uint32_t *address)
{
    return bvTLSPlugConfigGetRemoteAddress(lower, address) == NETPLUG_CONFIG_DONE ? 0 : -1;
}

// ---- message parsers ----

int bvTLSPlugParseCertMsg(const uint8_t *msg, uint32_t length, BvTLSCertMsgParts *parts,
                          const char **why)
{
    *parts = BvTLSCertMsgParts{};
    // The message is a tag and the total length (bytes 0 to 4), CERT_TAG and the certificate
    // length (5 to 9), the certificate from byte 10, then DEV_ID_TAG, the ID length, the ID, and
    // the 20-byte HMAC at the end. The length is tested before the first byte of msg is read.
    uint32_t declared = 0;
    if (length < BV_TLS_CERT_MSG_MIN || length > BV_TLS_CERT_MSG_MAX || msg[0] != CERT_MSG_TAG ||
        netUnpackInt(msg + 1, &declared) == nullptr || declared != length) {
        *why = "TLSPLUG: Certificate message length is out of range";
        return -1;
    }
    if (msg[5] != CERT_TAG) {
        *why = "TLSPLUG: Message length is not followed by CERT_TAG";
        return -1;
    }
    uint32_t certLength = 0;
    // The limit for this value is formed by subtracting from the total, which is known to be at
    // least the minimum, so it cannot wrap; adding to a huge received length could. A message of
    // 1051 bytes leaves room for 1016.
    netUnpackInt(msg + 6, &certLength);
    // Fixed fields: 5 + 5 + 5 + 20 = 35 bytes besides the two values.
    if (certLength > length - BV_TLS_CERT_MSG_MIN) {
        *why = "TLSPLUG: Certificate length runs past the end of the message";
        return -1;
    }
    // With a total of 1051 and a certificate of 1000 bytes the tag is at 1010 and the ID starts at
    // 1015. An ID of 16 ends at 1031, where the HMAC begins.
    const uint32_t devIdTag = 10 + certLength;
    if (msg[devIdTag] != DEV_ID_TAG) {
        *why = "TLSPLUG: Certificate is not followed by DEV_ID_TAG";
        return -1;
    }
    uint32_t devIdLength = 0;
    netUnpackInt(msg + devIdTag + 1, &devIdLength);
    // Equality is required, so no bytes are left unaccounted for between the ID and the HMAC: 1051
    // - 35 - 1000 must give just the 16 declared.
    if (devIdLength != length - BV_TLS_CERT_MSG_MIN - certLength) {
        *why = "TLSPLUG: Dev ID length does not match the message length";
        return -1;
    }
    // Filled in only after all checks have passed; on failure the parts stay zeroed. They point
    // into msg and are valid as long as it is.
    parts->cert = msg + 10;
    parts->certLength = certLength;
    parts->devId = msg + devIdTag + 5;
    parts->devIdLength = devIdLength;
    parts->signedLength = length - HMAC_LEN;
    parts->hmac = msg + parts->signedLength;
    return 0;
}

namespace {

// Offsets of the banner's parts; false when a part is not there (yet).
struct BannerCut {
    // Each end is one past the part's last byte. The switch text has no end of its own, since it
    // runs to the end of the banner.
    uint32_t platform, platformEnd, version, versionEnd, switchStart;
};

// Splits a banner into platform, up to the first space, version, up to the next newline, and the
// rest. LINUX 2.1, a newline and the switch line give platform 0 to 5, version 6 to 9 and
// switchStart 10. The result is 0, or 1 to 3 for the first part that is missing.
int cutBanner(const uint8_t *b, uint32_t n, BannerCut *c)
{
    uint32_t i = 0;
    while (i < n && b[i] == ' ') {
        i++;
    }
    c->platform = i;
    while (i < n && b[i] != ' ') {
        i++;
    }
    // Running out of bytes counts as missing even if some of the platform is there, because
    // without the closing space it may go on. The version is treated alike.
    if (i >= n || i == c->platform) {
        return 1;  // platform missing
    }
    c->platformEnd = i++;
    while (i < n && b[i] == '\n') {
        i++;
    }
    c->version = i;
    while (i < n && b[i] != '\n') {
        i++;
    }
    if (i >= n || i == c->version) {
        return 2;  // version missing
    }
    c->versionEnd = i++;
    c->switchStart = i;
    if (i >= n) {
        return 3;  // switch missing
    }
    return 0;
}

} // namespace

// Asked before each further byte, with all bytes so far. The switch line is complete at 20 bytes,
// or earlier if it ends in a carriage return and a newline. In the example LINUX 2.1 it starts at
// 10, so the banner is complete at 30 bytes.
bool bvTLSPlugBannerComplete(const uint8_t *banner, uint32_t length)
{
    BannerCut c{};
    if (cutBanner(banner, length, &c) != 0) {
        return false;
    }
    const uint32_t switchLength = length - c.switchStart;
    if (switchLength >= kSwitchLength) {
        return true;
    }
    // Lets a shorter line for some other protocol end the reading, so that the handler can reject
    // it at once and does not wait for bytes that may not come.
    return switchLength >= 2 && banner[length - 2] == '\r' && banner[length - 1] == '\n';
}

int bvTLSPlugParseBanner(const uint8_t *banner, uint32_t length, BvTLSBannerParts *parts,
                         const char **why)
{
    *parts = BvTLSBannerParts{};
    BannerCut c{};
    switch (cutBanner(banner, length, &c)) {
    case 1:
        *why = "Platform information is missing from the banner";
        return -1;
    case 2:
        *why = "Version information is missing from the banner";
        return -1;
    case 3:
        *why = "Switch information is missing from the banner";
        return -1;
    default:
        break;
    }
    // The parts point into the caller's banner and carry no NUL. The switch text is passed on as
    // received; comparing it with the supported protocol is left to handleReceiveBanner().
    const char *text = reinterpret_cast<const char *>(banner);
    parts->platform = text + c.platform;
    parts->platformLength = c.platformEnd - c.platform;
    parts->version = text + c.version;
    parts->versionLength = c.versionEnd - c.version;
    parts->switchText = text + c.switchStart;
    parts->switchLength = length - c.switchStart;
    return 0;
}
