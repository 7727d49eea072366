// The SSH client's entry layer as the SSH device plug sees it: session
// creation and callbacks, the connection-info header and identification
// lines, the service request and the primitives of the device check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transports/ssh/ssh_session.h"

SshApiSession *sshApiInit(void *owner);
int sshApiClean(SshApiSession *session);
// Gives the session its connected socket (kept non-blocking by the calls).
int sshApiConfig(SshApiSession *session, int socket);
int sshApiRegisterDisconnectCB(SshApiSession *session, SshApiDisconnectCb callback);
int sshApiRegisterSetFlowCB(SshApiSession *session, SshApiFlowCb callback);
int sshApiRegisterSetLogCB(SshApiSession *session, SshApiLogCb callback);

// Phases after a complete connection-info header.
enum : int {
    SSHAPI_CONNINFO_NOTHING_FOLLOWS = 0,
    SSHAPI_CONNINFO_PARTIAL_BANNER = 1,
    SSHAPI_CONNINFO_WHOLE_BANNER = 2,
};
// 0 more bytes needed, 1 complete (*length = the header's length), -1 error.
int sshApiDevConnInfo(SshApiSession *session, uint8_t *buffer, size_t *length, size_t capacity,
                      int *phase);
int sshApiBannerSend(SshApiSession *session);
int sshApiBannerReceive(SshApiSession *session);
int sshapi_banner_receive(SshApiSession *session);
int sshApiServiceReq(SshApiSession *session, const char *name);
int sshApiOtpVerification(SshApiSession *session, const char *key, const char *text,
                          const char *expected);
// 0 when both texts name the same method and the same key (a trailing
// comment is ignored), non-zero otherwise.
int sshApiHostKeyVerification(SshApiSession *session, const char *stored, const char *announced);
int sshApiHostKeyInit(SshApiSession *session, const char *text);
// The key text ("method base64 [comment]") the device must present in the
// key exchange; 0, or -1 when the text holds no decodable key.
int sshApiSetAcceptedHostKey(SshApiSession *session, const char *text);
void sshapi_string_dump(const char *label, int length, const uint8_t *bytes);

// The device's identification line as stored (no CR LF), or null.
const char *sshApiRemoteBanner(const SshApiSession *session);

int sshapi_recv_reexchange_key(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_debug(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_ignore(SshApiSession *session, const uint8_t *payload, size_t length);
int sshapi_recv_disconnect(SshApiSession *session, const uint8_t *payload, size_t length);
