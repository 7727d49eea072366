// User authentication of the SSH client: the "password" method with the
// password-change answer, and "none", "hostbased" and "publickey" with keys
// read from files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transports/ssh/ssh_session.h"

// Progress of a login, owned by the caller.
enum : int {
    SSHAPI_AUTH_WAIT_SERVICE = 0,
    SSHAPI_AUTH_WAIT_ANSWER = 1,
    SSHAPI_AUTH_CHANGE_REQUESTED = 2,
    SSHAPI_AUTH_FAILED = 3,
    SSHAPI_AUTH_DONE = 4,
};

enum : int {
    SSHAPI_AUTH_PASSWORD = 1,
    SSHAPI_AUTH_PASSWORD_CHANGE = 2,
};

// The signed "publickey" request between its two steps.
struct SshApiPublicKeyContext {
    uint8_t *request;
    size_t requestLength;
    char *method;
    size_t methodLength;
    size_t signFlagOffset;
};

int sshApiUserAuthPwd(SshApiSession *session, const char *user, size_t userLength,
                      const char *password, size_t passwordLength, int kind);
int sshApiUserAuthRev(SshApiSession *session, int *phase);
int sshapi_userauth_none(SshApiSession *session, const char *user, size_t userLength);
int sshapi_userauth_password(SshApiSession *session, const char *user, size_t userLength,
                             const char *password, size_t passwordLength);
int sshapi_userauth_password_change(SshApiSession *session, const char *user, size_t userLength,
                                    const char *newPassword, size_t newLength,
                                    const char *oldPassword, size_t oldLength);
int sshapi_userauth_hostbased_fromfile(SshApiSession *session, const char *user,
                                       size_t userLength, const char *publicKeyFile,
                                       const char *privateKeyFile, const char *passPhrase,
                                       const char *hostName, size_t hostNameLength,
                                       const char *localUser, size_t localUserLength);
int sshapi_userauth_publickey_fromfile_step1(SshApiSession *session, const char *user,
                                             size_t userLength, const char *publicKeyFile,
                                             const void *ignored, SshApiPublicKeyContext *context);
int sshapi_userauth_publickey_fromfile_step2(SshApiSession *session, const void *ignored1,
                                             const void *ignored2, const char *privateKeyFile,
                                             const char *passPhrase,
                                             SshApiPublicKeyContext *context);
void sshapiPublicKeyContextFree(SshApiPublicKeyContext *context);

// Reads the first line of a public key file into its method name and key
// blob (bvMalloc, the caller frees both); 0 or -1 (logged).
int sshapiReadPublicKeyFile(SshApiSession *session, const char *path, char **method,
                            size_t *methodLength, uint8_t **blob, size_t *blobLength);
