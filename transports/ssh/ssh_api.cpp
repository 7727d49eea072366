/*
 * Takes an SSH client session through its setup up to the exchange of identification lines, and
 * supplies the checks of a device's key and one-time password. The session gets its socket first;
 * a connection-info header may then be read, and the bytes behind it can already hold the device's
 * line or its beginning. A beginning is parked in the session's banner buffer, where the later
 * banner reads go on, and a finished line ends up as the transport's remote banner. The key checks
 * split a text into its method and base64 words; the accepted key is kept decoded in the session.
 */
#include "transports/ssh/ssh_api.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/base/base64.h"
#include "foundation/base/memory.h"
#include "transports/ssh/ssh_wire.h"

namespace {

const char clientLine[] = "SSH-2.0-libssh2_0.14";
// Shortest header accepted: the search for the closing blank line starts with its last byte at
// index 56.
constexpr size_t headerMinimum = 57;

// Stores the device's line without its LF and without one CR before it:
// servers end the line with CR LF and hash it without either.
int storeRemoteBanner(SshApiSession *session, const char *line, size_t length)
{
    if (length != 0 && line[length - 1] == '\r') {
        length--;
    }
    auto *copy = static_cast<char *>(bvMalloc(length + 1));
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, line, length);
    copy[length] = '\0';
    // A zero byte inside ends the line.
    bvFree(session->transport->remote.banner);
    session->transport->remote.banner = copy;
    return 0;
}

// The pointers lead into the split text and are not zero-terminated: use them with their lengths,
// and only while that text lives.
struct KeyWords {
    const char *method;
    size_t methodLength;
    const char *blob;
    size_t blobLength;
};

// Splits on spaces and tabs: "ssh-rsa AAAA me" gives a method of 7 characters and a blob of 4, and
// the comment is left alone. The blob also stops at a line end. An empty text gives two zero
// lengths, which the callers test for instead of null pointers.
KeyWords splitKey(const char *text)
{
    KeyWords k{};
    const char *p = text;
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    k.method = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') {
        p++;
    }
    k.methodLength = static_cast<size_t>(p - k.method);
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    k.blob = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
        p++;
    }
    k.blobLength = static_cast<size_t>(p - k.blob);
    return k;
}

} // namespace

SshApiSession *sshApiInit(void *owner)
{
    SshApiSession *session = sshapi_session_create();
    if (session != nullptr) {
        session->owner = owner;
    }
    return session;
}

int sshApiClean(SshApiSession *session)
{
    sshapi_session_cleanup(session);
    return 0;
}

int sshApiConfig(SshApiSession *session, int socket)
{
    if (session == nullptr || session->transport == nullptr) {
        return -1;
    }
    session->transport->socket = socket;
    return 0;
}

// Unlike sshApiConfig, the three register functions return 1 for success and 0 for a null session.
// A null callback keeps the one already set, so a callback cannot be removed this way.
int sshApiRegisterDisconnectCB(SshApiSession *session, SshApiDisconnectCb callback)
{
    if (session == nullptr) {
        return 0;
    }
    if (callback != nullptr) {
        session->disconnectCb = callback;
    }
    return 1;
}

int sshApiRegisterSetFlowCB(SshApiSession *session, SshApiFlowCb callback)
{
    if (session == nullptr) {
        return 0;
    }
    if (callback != nullptr) {
        session->flowCb = callback;
    }
    return 1;
}

int sshApiRegisterSetLogCB(SshApiSession *session, SshApiLogCb callback)
{
    if (session == nullptr) {
        return 0;
    }
    if (callback != nullptr) {
        session->logCb = callback;
    }
    return 1;
}

// Called again as bytes arrive: buffer and *length carry what was gathered by earlier calls. A
// read may run past the header, so the result also sorts what lies behind it, and *phase tells the
// caller whether the device's line still has to be read.
int sshApiDevConnInfo(SshApiSession *session, uint8_t *buffer, size_t *length, size_t capacity,
                      int *phase)
{
    if (*length >= capacity) {
        sshapiLog(session, 1, "Connection info does not fit in %zu bytes", capacity);
        return -1;
    }
    const int n = sshapi_packet_recv_data(session, buffer + *length, capacity - *length);
    if (n < 0) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    *length += static_cast<size_t>(n);
    const size_t have = *length;
    if (have < headerMinimum) {
        return 0;
    }
    size_t end = 0;
    // The search looks for CR LF CR LF. With 80 bytes read and the blank line ending at index 59,
    // the header is 60 bytes long and 20 bytes follow it. Starting at index 56 also keeps i - 3
    // inside the buffer.
    for (size_t i = headerMinimum - 1; i < have; i++) {
        if (buffer[i - 3] == '\r' && buffer[i - 2] == '\n' && buffer[i - 1] == '\r' &&
            buffer[i] == '\n') {
            end = i;
            break;
        }
    }
    if (end == 0) {
        return 0;
    }
    if (end == have - 1) {
        *phase = SSHAPI_CONNINFO_NOTHING_FOLLOWS;
        return 1;
    }
    *length = end + 1;
    const char *rest = reinterpret_cast<const char *>(buffer + end + 1);
    const size_t restLength = have - end - 1;
    // A line feed as the last byte means the device's line came whole. It is dropped here, and
    // storeRemoteBanner drops a CR before it.
    if (buffer[have - 1] == '\n') {
        if (storeRemoteBanner(session, rest, restLength - 1) != 0) {
            return -1;
        }
        *phase = SSHAPI_CONNINFO_WHOLE_BANNER;
        return 1;
    }
    if (restLength > sizeof(session->banner) - 1) {
        sshapiLog(session, 1, "Cann't handle device banner, too long");
        return -1;
    }
    // The beginning of the line moves to the session, and bannerIndex makes sshapi_banner_receive
    // append to it. These bytes have left the socket and could not be read again.
    memcpy(session->banner, rest, restLength);
    session->bannerIndex = static_cast<int32_t>(restLength);
    *phase = SSHAPI_CONNINFO_PARTIAL_BANNER;
    return 1;
}

// The line may have up to 297 characters, as CR LF and the terminating zero need 3 of the 300
// bytes. A longer one is refused rather than sent cut. Failure is 1 here, not -1.
int sshApiBannerSend(SshApiSession *session)
{
    SshApiTransport *t = session->transport;
    const char *line = t->local.banner != nullptr ? t->local.banner : clientLine;
    char text[300];
    const int n = snprintf(text, sizeof(text), "%s\r\n", line);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        return 1;
    }
    return sshapi_send_raw(session, reinterpret_cast<const uint8_t *>(text),
                           static_cast<size_t>(n)) == 0
               ? 0
               : 1;
}

// Reads one byte at a time so that nothing behind the line feed is taken from the socket: what
// follows is already the device's first packet. Returns 1 once the line feed is stored, 0 when no
// byte is ready, and -1 on a closed or failed socket or when the buffer fills up without a line
// feed. Progress is kept in bannerIndex, so a later call goes on where this one stopped.
int sshapi_banner_receive(SshApiSession *session)
{
    SshApiTransport *t = session->transport;
    while (session->bannerIndex < static_cast<int32_t>(sizeof(session->banner))) {
        char c = 0;
        const ssize_t n = recv(t->socket, &c, 1, MSG_DONTWAIT);
        if (n == 0) {
            sshapiLog(session, 1, "Recv returns 0, peer disconnected");
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return 0;
            }
            sshapiLog(session, 1, "Failed to receive banner");
            return -1;
        }
        session->banner[session->bannerIndex++] = c;
        if (c == '\n') {
            return 1;
        }
    }
    return -1;
}

int sshApiBannerReceive(SshApiSession *session)
{
    if (session->transport->remote.banner != nullptr) {
        sshapiLog(session, 1,
                  "banner has already been received.  Can't handle any more data in this state");
        return -1;
    }
    const int rc = sshapi_banner_receive(session);
    if (rc < 0) {
        sshapiLog(session, 1, "Failed to receive banner.");
        return -1;
    }
    if (rc == 0) {
        if (session->bannerIndex >= static_cast<int32_t>(sizeof(session->banner))) {
            sshapiLog(session, 1, "Device banner size is longer than 64");
            return -1;
        }
        return 0;
    }
    // The line feed is not counted, and a zero byte cuts the line where it stands.
    size_t length = static_cast<size_t>(session->bannerIndex) - 1;
    const void *zero = memchr(session->banner, '\0', length);
    if (zero != nullptr) {
        length = static_cast<size_t>(static_cast<const char *>(zero) - session->banner);
    }
    return storeRemoteBanner(session, session->banner, length) == 0 ? 1 : -1;
}

int sshApiServiceReq(SshApiSession *session, const char *name)
{
    SshBuf msg;
    sshBufPutU8(&msg, SSH_MSG_SERVICE_REQUEST);
    sshBufPutCString(&msg, name);
    const int rc = msg.failed ? -1 : sshapi_packet_write(session, msg.data, msg.len);
    sshBufFree(&msg);
    if (rc < 0) {
        sshapiLog(session, 1, "Unable to send service request");
        return -1;
    }
    return 0;
}

// Computes HMAC-SHA1 over the text with the one-time password as key and compares it with the
// expected hex digits. The 20 digest bytes make 40 lower-case digits, so upper-case digits do not
// match; characters after the fortieth are not looked at. Returns 0 on a match, otherwise -1.
int sshApiOtpVerification(SshApiSession *session, const char *key, const char *text,
                          const char *expected)
{
    if (key == nullptr || text == nullptr || expected == nullptr || strlen(expected) < 40) {
        return -1;
    }
    // An empty one-time password would let anyone compute the HMAC.
    if (key[0] == '\0') {
        if (session != nullptr) {
            sshapiLog(session, 1, "Empty one-time password, HMAC not accepted");
        }
        return -1;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (HMAC(EVP_sha1(), key, static_cast<int>(strlen(key)),
             reinterpret_cast<const uint8_t *>(text), strlen(text), digest,
             &digestLength) == nullptr ||
        digestLength != 20) {
        return -1;
    }
    char hex[41];
    // Each step writes two digits and a zero that the next step overwrites; the last zero lands at
    // index 40, hence the 41 bytes.
    for (unsigned i = 0; i < 20; i++) {
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    // The comparison takes the same time wherever the first difference lies.
    const int rc = CRYPTO_memcmp(hex, expected, 40) == 0 ? 0 : -1;
    OPENSSL_cleanse(digest, sizeof(digest));
    return rc;
}

int sshApiHostKeyVerification(SshApiSession *, const char *stored, const char *announced)
{
    if (stored == nullptr || announced == nullptr) {
        return 1;
    }
    const KeyWords a = splitKey(stored);
    const KeyWords b = splitKey(announced);
    // The lengths are compared before the bytes, so neither memcmp reads past the shorter word. An
    // empty method or blob never matches, not even another empty one.
    if (a.methodLength == 0 || a.blobLength == 0 || a.methodLength != b.methodLength ||
        a.blobLength != b.blobLength || memcmp(a.method, b.method, a.methodLength) != 0 ||
        memcmp(a.blob, b.blob, a.blobLength) != 0) {
        return 1;
    }
    return 0;
}

// Narrows the session's host key methods to the one the text names, with a null closing the list.
// An unknown name leaves the list empty and returns -1.
int sshApiHostKeyInit(SshApiSession *session, const char *text)
{
    const KeyWords k = splitKey(text != nullptr ? text : "");
    const SshApiHostKeyMethod *method = sshapiHostKeyMethodByName(k.method, k.methodLength);
    session->hostkeyMethods[0] = method;
    session->hostkeyMethods[1] = nullptr;
    if (method == nullptr) {
        return -1;
    }
    if (k.blobLength != 0) {
        sshApiSetAcceptedHostKey(session, text);
    }
    return 0;
}

int sshApiSetAcceptedHostKey(SshApiSession *session, const char *text)
{
    const KeyWords k = splitKey(text != nullptr ? text : "");
    if (k.blobLength == 0) {
        return -1;
    }
    // Four base64 characters carry three bytes, and 3 more cover an incomplete last group: 68
    // characters, as in an Ed25519 key, give 51 bytes and a capacity of 54.
    const size_t capacity = k.blobLength / 4 * 3 + 3;
    auto *blob = static_cast<uint8_t *>(bvMalloc(capacity));
    size_t blobLength = 0;
    if (blob == nullptr ||
        zoBase64Decode(k.blob, k.blobLength, blob, capacity, &blobLength) != ZO_BASE64_NO_ERRORS) {
        bvFree(blob);
        return -1;
    }
    // The blob names its own method: it must be the one the text names.
    SshReader r = sshReader(blob, blobLength);
    const uint8_t *name = nullptr;
    uint32_t nameLength = 0;
    if (!sshReadString(&r, &name, &nameLength) || nameLength != k.methodLength ||
        memcmp(name, k.method, nameLength) != 0) {
        bvFree(blob);
        return -1;
    }
    // The old key is released only now that the new one has passed its checks, so a bad text
    // leaves the earlier key in force. The session owns the blob from here on.
    bvFree(session->acceptedKey);
    session->acceptedKey = blob;
    session->acceptedKeyLength = blobLength;
    return 0;
}

const char *sshApiRemoteBanner(const SshApiSession *session)
{
    return session->transport->remote.banner;
}

void sshapi_string_dump(const char *label, int length, const uint8_t *bytes)
{
    printf("%s len %d\n", label, length);
    for (int i = 0; i < length; i++) {
        printf("%02x ", bytes[i]);
        if (i % 16 == 15) {
            printf("\n");
        }
    }
    printf("\n");
}

int sshapi_recv_reexchange_key(SshApiSession *session, const uint8_t *, size_t)
{
    // The client never re-keys; a device that asks is only noted.
    sshapiLog(session, 2, "device asked for a new key exchange; not supported");
    return 0;
}

// The reader starts at 1 to skip the message number. The text has no terminating zero, so its
// length bounds the output. The device's always-display flag chooses the log level.
int sshapi_recv_debug(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    bool always = false;
    const uint8_t *message = nullptr;
    uint32_t messageLength = 0;
    if (sshReadBool(&r, &always) && sshReadString(&r, &message, &messageLength)) {
        sshapiLog(session, always ? 2 : 4, "device debug: %.*s",
                  static_cast<int>(messageLength), reinterpret_cast<const char *>(message));
    }
    return 0;
}

int sshapi_recv_ignore(SshApiSession *, const uint8_t *, size_t)
{
    return 0;
}

// The callback runs before the socket state is marked and the session is used again afterwards, so
// the callback must not free the session.
int sshapi_recv_disconnect(SshApiSession *session, const uint8_t *payload, size_t length)
{
    SshReader r = sshReader(payload, length, 1);
    uint32_t reason = 0;
    sshReadU32(&r, &reason);
    if (session->disconnectCb != nullptr) {
        session->disconnectCb(session->owner, reason);
    }
    session->transport->socketState = -1;
    return 0;
}
