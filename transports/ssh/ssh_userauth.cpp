/*
 * Builds the client's SSH user authentication requests, sends them and turns the server's replies
 * into a login phase. A login calls sshApiUserAuthPwd or one of the sshapi_userauth functions to
 * send a request, then calls sshApiUserAuthRev until the caller's phase changes. Requests share
 * requestHead for the leading fields, and most finish in sendRequest, which also frees the buffer.
 * The key-based methods read a public key file, then sign the request together with the session
 * id. Passwords that were sent are kept in the session, because a later password change must quote
 * the old one.
 */
#include "transports/ssh/ssh_userauth.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "foundation/base/base64.h"
#include "foundation/base/memory.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_wire.h"

namespace {

// Writes the fields that open an authentication request: message number, user, service, method
// name. Method-specific fields must follow in protocol order. The puts here and in the callers go
// unchecked one by one; a failure is picked up from msg->failed before the packet is sent.
void requestHead(SshBuf *msg, const char *user, size_t userLength, const char *method)
{
    sshBufPutU8(msg, SSH_MSG_USERAUTH_REQUEST);
    sshBufPutString(msg, user, userLength);
    sshBufPutCString(msg, "ssh-connection");
    sshBufPutCString(msg, method);
}

// Replaces a stored secret with a private, zero-terminated copy. The old value is wiped before its
// memory is released, so secret must not point into *slot. If allocation fails, the slot ends up
// null with length 0, which later reads as no stored password.
void remember(uint8_t **slot, size_t *slotLength, const char *secret, size_t length)
{
    if (*slot != nullptr) {
        OPENSSL_cleanse(*slot, *slotLength);
        bvFree(*slot);
    }
    *slot = static_cast<uint8_t *>(bvMalloc(length + 1));
    *slotLength = *slot != nullptr ? length : 0;
    if (*slot != nullptr) {
        memcpy(*slot, secret, length);
        (*slot)[length] = 0;
    }
}

// Finds the host key method whose name equals the counted name, or null. Comparing lengths first
// keeps memcmp within both names and rules out prefix matches: a 7-byte "ssh-rsa" does not match a
// longer name that starts the same way.
const SshApiHostKeyMethod *privateKeyMethod(SshApiSession *session, const char *name,
                                            size_t length)
{
    for (const SshApiHostKeyMethod *const *m = sshapi_hostkey_methods(session); *m != nullptr;
         m++) {
        if (strlen((*m)->name) == length && memcmp((*m)->name, name, length) == 0) {
            return *m;
        }
    }
    return nullptr;
}

// Signs string(session id) || data with the private key file; the signature
// blob is appended to msg as a string. 0 or -1 (transport error set).
int appendSignature(SshApiSession *session, SshBuf *msg, const char *method, size_t methodLength,
                    const char *privateKeyFile, const char *passPhrase, const uint8_t *data,
                    size_t length)
{
    const SshApiHostKeyMethod *hostkey = privateKeyMethod(session, method, methodLength);
    if (hostkey == nullptr) {
        sshapiSetError(session, SSHAPI_ERROR_METHOD_NONE, "No handler for specified private key");
        return -1;
    }
    EVP_PKEY *key = sshapiHostKeyReadPrivate(hostkey, privateKeyFile, passPhrase);
    if (key == nullptr) {
        sshapiSetError(session, SSHAPI_ERROR_FILE, "Unable to initialize private key from file");
        return -1;
    }
    SshBuf signedData;
    const SshApiTransport *t = session->transport;
    // The session id goes in as a length-prefixed string but the request as raw bytes, the layout
    // the server rebuilds to verify. Binding the signature to the session id keeps it from being
    // valid in another connection.
    sshBufPutString(&signedData, t->sessionId, t->sessionIdLength);
    sshBufPut(&signedData, data, length);
    uint8_t *sig = nullptr;
    size_t sigLength = 0;
    const int rc = signedData.failed ? -1
                                     : sshapiHostKeySign(hostkey, key, signedData.data,
                                                         signedData.len, &sig, &sigLength);
    // The key and the signing input are released before the result is examined, so both outcomes
    // share this cleanup.
    EVP_PKEY_free(key);
    sshBufFree(&signedData);
    if (rc != 0) {
        sshapiSetError(session, SSHAPI_ERROR_FILE, "Unable to initialize private key from file");
        return -1;
    }
    // A failed append still returns 0 here; it stays recorded in msg->failed, which sendRequest
    // tests before writing.
    sshBufPutString(msg, sig, sigLength);
    bvFree(sig);
    return 0;
}

// Sends a finished request and releases msg on every path, so callers must not use its contents
// afterwards. With asError false, as for the two password requests, a failure is only logged and
// the session error stays unset; the return value is -1 either way.
int sendRequest(SshApiSession *session, SshBuf *msg, const char *allocText, const char *sendText,
                bool asError)
{
    int rc = 0;
    if (msg->failed) {
        if (asError) {
            sshapiSetError(session, SSHAPI_ERROR_ALLOC, allocText);
        } else {
            sshapiLog(session, 1, "%s", allocText);
        }
        rc = -1;
    } else if (sshapi_packet_write(session, msg->data, msg->len) < 0) {
        if (asError) {
            sshapiSetError(session, SSHAPI_ERROR_SOCKET_SEND, sendText);
        } else {
            sshapiLog(session, 1, "%s", sendText);
        }
        rc = -1;
    }
    sshBufFree(msg, true);
    return rc;
}

} // namespace

// Sends a password or password-change request, chosen by kind; another kind sends nothing and
// returns -1. A result of 0 means the request was written, not that the server accepted it.
int sshApiUserAuthPwd(SshApiSession *session, const char *user, size_t userLength,
                      const char *password, size_t passwordLength, int kind)
{
    if (kind == SSHAPI_AUTH_PASSWORD) {
        const int rc = sshapi_userauth_password(session, user, userLength, password,
                                                passwordLength);
        if (rc == 0) {
            // Stored once the request is out, since the server may answer with a demand for a new
            // password and the change request then needs this one.
            remember(&session->password, &session->passwordLength, password, passwordLength);
        }
        return rc;
    }
    if (kind == SSHAPI_AUTH_PASSWORD_CHANGE) {
        // The old password comes from the earlier password request on this session. If none was
        // stored, an empty string is sent in its place.
        const char *old = reinterpret_cast<const char *>(session->password);
        const int rc = sshapi_userauth_password_change(session, user, userLength, password,
                                                       passwordLength, old != nullptr ? old : "",
                                                       session->passwordLength);
        if (rc == 0) {
            remember(&session->newPassword, &session->newPasswordLength, password,
                     passwordLength);
        }
        return rc;
    }
    return -1;
}

// Handles at most one incoming packet and moves *phase forward. Returns 1 for an expected message,
// 0 when nothing usable arrived, and a negative value on failure. Since 1 is also returned for a
// banner or a message that does not fit the phase, callers must look at *phase to learn the
// outcome.
int sshApiUserAuthRev(SshApiSession *session, int *phase)
{
    const int rc = sshApiDataProcess(session);
    if (rc <= 0) {
        return rc;
    }
    SshApiPacket *packet = sshapiTakePacket(session);
    // The type is copied out because the packet is freed before the switch; the rest of its
    // payload is not used.
    const uint8_t type = packet->type;
    sshapi_packet_free_packet(session, packet, 0);
    switch (type) {
    case SSH_MSG_SERVICE_ACCEPT:
        // The phase guards let a message count only in its own stage: a success arriving while
        // still waiting for the service leaves the phase as it was.
        if (*phase == SSHAPI_AUTH_WAIT_SERVICE) {
            *phase = SSHAPI_AUTH_WAIT_ANSWER;
        }
        return 1;
    case SSH_MSG_USERAUTH_SUCCESS:
    case SSH_MSG_USERAUTH_PASSWD_CHANGEREQ:
        if (*phase == SSHAPI_AUTH_WAIT_ANSWER) {
            *phase = type == SSH_MSG_USERAUTH_SUCCESS ? SSHAPI_AUTH_DONE
                                                      : SSHAPI_AUTH_CHANGE_REQUESTED;
        }
        return 1;
    // A banner may precede the real answer, so it leaves the phase alone and the caller keeps
    // waiting.
    case SSH_MSG_USERAUTH_BANNER:
        return 1;
    // Failure ends the login from any phase, unlike the guarded cases above.
    case SSH_MSG_USERAUTH_FAILURE:
        *phase = SSHAPI_AUTH_FAILED;
        sshapiLog(session, 1, "userauth failure");
        return -1;
    default:
        sshapiLog(session, 3, "sshapi got unexpected sshmsg %d", type);
        return 0;
    }
}

int sshapi_userauth_none(SshApiSession *session, const char *user, size_t userLength)
{
    SshBuf msg;
    requestHead(&msg, user, userLength, "none");
    return sendRequest(session, &msg, "Unable to allocate memory for userauth_none",
                       "Unable to send userauth-none request", true);
}

int sshapi_userauth_password(SshApiSession *session, const char *user, size_t userLength,
                             const char *password, size_t passwordLength)
{
    SshBuf msg;
    requestHead(&msg, user, userLength, "password");
    // A zero flag marks a plain login; the change request sets this byte nonzero and adds a second
    // password after it.
    sshBufPutU8(&msg, 0);
    sshBufPutString(&msg, password, passwordLength);
    return sendRequest(session, &msg, "Unable to allocate memory for userauth-password request",
                       "Unable to send userauth-password request", false);
}

int sshapi_userauth_password_change(SshApiSession *session, const char *user, size_t userLength,
                                    const char *newPassword, size_t newLength,
                                    const char *oldPassword, size_t oldLength)
{
    SshBuf msg;
    requestHead(&msg, user, userLength, "password");
    sshBufPutU8(&msg, 0xFF);
    // The protocol expects the old password first, then the new one; swapping them would make the
    // server check the wrong value.
    sshBufPutString(&msg, oldPassword, oldLength);
    sshBufPutString(&msg, newPassword, newLength);
    return sendRequest(session, &msg,
                       "Unable to allocate memory for userauth-password-change request",
                       "Unable to send userauth-password-change request", false);
}

int sshapiReadPublicKeyFile(SshApiSession *session, const char *path, char **method,
                            size_t *methodLength, uint8_t **blob, size_t *blobLength)
{
    // On -1 the output pointers may be unset or already freed, so callers must neither use nor
    // free them.
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        sshapiLog(session, 1, "Unable to open public key file");
        return -1;
    }
    char line[16384];
    size_t length = 0;
    int c = 0;
    // The length test comes first, leaving room for the terminator: at most 16383 characters are
    // kept, and a longer line is cut there.
    while (length < sizeof(line) - 1 && (c = fgetc(file)) != EOF && c != '\r' && c != '\n') {
        line[length++] = static_cast<char>(c);
    }
    // The error flag has to be read before fclose, as the stream is gone afterwards; EOF alone
    // does not tell a read error from a short file.
    const bool readError = ferror(file) != 0;
    fclose(file);
    line[length] = '\0';
    if (readError) {
        sshapiLog(session, 1, "Unable to read public key from file");
        return -1;
    }
    if (length < 2) {
        sshapiLog(session, 1, "Invalid data in public key file");
        return -1;
    }
    // Trimming makes "ssh-rsa " end as "ssh-rsa", which has no blank left and is rejected below
    // instead of yielding an empty key.
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) {
        line[--length] = '\0';
    }
    if (length == 0) {
        sshapiLog(session, 1, "Missing public key data");
        return -1;
    }
    const char *blank = strchr(line, ' ');
    if (blank == nullptr) {
        sshapiLog(session, 1, "Invalid public key data");
        return -1;
    }
    const char *key = blank + 1;
    // A second blank starts the optional comment, which is left out of the key; without one the
    // key runs to the end of the line.
    const char *keyEnd = strchr(key, ' ');
    const size_t keyLength = keyEnd != nullptr ? static_cast<size_t>(keyEnd - key) : strlen(key);
    // Four base64 characters give three bytes, and the extra 3 cover an incomplete last group. For
    // "ssh-rsa AAAAB3Nz note" the key has 8 characters, so capacity is 8 / 4 * 3 + 3 = 9 for 6
    // decoded bytes.
    const size_t capacity = keyLength / 4 * 3 + 3;
    *method = static_cast<char *>(bvMalloc(static_cast<size_t>(blank - line) + 1));
    *blob = static_cast<uint8_t *>(bvMalloc(capacity));
    // Either allocation may have succeeded alone, so both pointers are freed; this relies on
    // bvFree accepting null.
    if (*method == nullptr || *blob == nullptr) {
        bvFree(*method);
        bvFree(*blob);
        sshapiLog(session, 1, "Unable to allocate memory for public key data");
        return -1;
    }
    *methodLength = static_cast<size_t>(blank - line);
    memcpy(*method, line, *methodLength);
    (*method)[*methodLength] = '\0';
    if (zoBase64Decode(key, keyLength, *blob, capacity, blobLength) != ZO_BASE64_NO_ERRORS) {
        bvFree(*method);
        bvFree(*blob);
        sshapiLog(session, 1, "Invalid key data, not base64 encoded");
        return -1;
    }
    return 0;
}

// Sends a host-based request in one step: the public key, host name and local user are written
// first, then a signature over everything so far is appended as the last field.
int sshapi_userauth_hostbased_fromfile(SshApiSession *session, const char *user,
                                       size_t userLength, const char *publicKeyFile,
                                       const char *privateKeyFile, const char *passPhrase,
                                       const char *hostName, size_t hostNameLength,
                                       const char *localUser, size_t localUserLength)
{
    char *method = nullptr;
    size_t methodLength = 0;
    uint8_t *blob = nullptr;
    size_t blobLength = 0;
    if (sshapiReadPublicKeyFile(session, publicKeyFile, &method, &methodLength, &blob,
                                &blobLength) != 0) {
        return -1;
    }
    SshBuf msg;
    requestHead(&msg, user, userLength, "hostbased");
    sshBufPutString(&msg, method, methodLength);
    sshBufPutString(&msg, blob, blobLength);
    sshBufPutString(&msg, hostName, hostNameLength);
    sshBufPutString(&msg, localUser, localUserLength);
    bvFree(blob);
    int rc = -1;
    if (msg.failed) {
        sshapiSetError(session, SSHAPI_ERROR_ALLOC,
                       "Failed allocating additional space for userauth-hostbased packet");
    } else {
        SshBuf copy;
        // Snapshot of the unsigned request, so the bytes to be signed are held apart from the
        // buffer that receives the signature.
        sshBufPut(&copy, msg.data, msg.len);
        rc = copy.failed ? -1
                         : appendSignature(session, &msg, method, methodLength, privateKeyFile,
                                           passPhrase, copy.data, copy.len);
        sshBufFree(&copy);
        if (rc == 0) {
            rc = sendRequest(session, &msg,
                             "Failed allocating additional space for userauth-hostbased packet",
                             "Unable to send userauth-hostbased request", true);
        }
    }
    // After sendRequest the buffer is already released, so this matters for the paths that stopped
    // earlier and must be harmless the second time.
    sshBufFree(&msg);
    bvFree(method);
    return rc;
}

// Offers the public key without a signature and keeps the request for step 2. The context must be
// zeroed or filled by an earlier call, because its old pointers are freed on success; on failure
// it is left untouched.
int sshapi_userauth_publickey_fromfile_step1(SshApiSession *session, const char *user,
                                             size_t userLength, const char *publicKeyFile,
                                             const void *, SshApiPublicKeyContext *context)
{
    char *method = nullptr;
    size_t methodLength = 0;
    uint8_t *blob = nullptr;
    size_t blobLength = 0;
    if (sshapiReadPublicKeyFile(session, publicKeyFile, &method, &methodLength, &blob,
                                &blobLength) != 0) {
        return -1;
    }
    SshBuf msg;
    requestHead(&msg, user, userLength, "publickey");
    // Remembers where the signature flag sits so step 2 can change it in place. With user "bob"
    // and 4-byte string lengths the offset is 1 + 7 + 18 + 13 = 39.
    const size_t flagOffset = msg.len;
    sshBufPutU8(&msg, 0);
    sshBufPutString(&msg, method, methodLength);
    sshBufPutString(&msg, blob, blobLength);
    bvFree(blob);
    if (msg.failed || sshapi_packet_write(session, msg.data, msg.len) < 0) {
        sshapiSetError(session, SSHAPI_ERROR_SOCKET_SEND,
                       "Unable to send userauth-publickey request");
        sshBufFree(&msg);
        bvFree(method);
        return -1;
    }
    sshapiPublicKeyContextFree(context);
    // Ownership of the buffer and the method name passes to the context, which is why neither is
    // freed here.
    context->request = msg.data;
    context->requestLength = msg.len;
    context->method = method;
    context->methodLength = methodLength;
    context->signFlagOffset = flagOffset;
    return 0;
}

// Signs and sends the request prepared by step 1; without one it returns -1. The context keeps its
// memory afterwards, so the caller still has to release it with sshapiPublicKeyContextFree.
int sshapi_userauth_publickey_fromfile_step2(SshApiSession *session, const void *, const void *,
                                             const char *privateKeyFile, const char *passPhrase,
                                             SshApiPublicKeyContext *context)
{
    if (context->request == nullptr) {
        return -1;
    }
    // The flag must change before the copy and the signature are made, since the signed bytes have
    // to match the ones sent.
    context->request[context->signFlagOffset] = 0xFF;
    SshBuf msg;
    sshBufPut(&msg, context->request, context->requestLength);
    if (msg.failed ||
        appendSignature(session, &msg, context->method, context->methodLength, privateKeyFile,
                        passPhrase, context->request, context->requestLength) != 0) {
        sshBufFree(&msg);
        return -1;
    }
    return sendRequest(session, &msg, "Unable to send userauth-publickey request",
                       "Unable to send userauth-publickey request", true);
}

// Resetting the struct after freeing makes a repeated call harmless and lets step 2 detect that no
// request is pending.
void sshapiPublicKeyContextFree(SshApiPublicKeyContext *context)
{
    bvFree(context->request);
    bvFree(context->method);
    *context = SshApiPublicKeyContext{};
}
