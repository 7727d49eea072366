// Key exchange of the SSH client: KEXINIT and method agreement,
// Diffie-Hellman over the fixed groups 14 and 1 and over a negotiated group,
// the exchange hash with the host-key signature check, and the new keys.
// Split into non-blocking steps driven by the caller's phase variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

#include "transports/ssh/ssh_session.h"

struct SshApiKexState {
    BIGNUM *p;
    BIGNUM *g;
    BIGNUM *x;
    BIGNUM *e;
    BIGNUM *f;
    BIGNUM *k;
    BN_CTX *ctx;
    uint8_t *group; // the group message without its type byte
    size_t groupLength;
    uint8_t messageCode;
    int groupOrder; // bit length of x
    int phase;
    uint8_t *eMessage;
    size_t eMessageLength;
    uint8_t *kEncoded; // K as an mpint with its length
    size_t kEncodedLength;
    uint8_t h[20];
};

struct SshApiKexMethod {
    const char *name;
    // The exchange step; its phase argument is the caller's.
    int (*exchange)(SshApiSession *session, SshApiKexState **state, int *phase);
};

extern const SshApiKexMethod sshapiKexMethods[3];

// The 2048-bit and 1024-bit MODP primes, big-endian.
extern const uint8_t sshapiGroup14Prime[256];
extern const uint8_t sshapiGroup1Prime[128];

int sshApiKexInitSend(SshApiSession *session, int reexchange);
int sshapi_kexinit(SshApiSession *session);
int sshApiKexInitRecv(SshApiSession *session);
int sshapi_kex_agree_methods(SshApiSession *session, const uint8_t *payload, size_t length);
int sshApiKexExchangeSend(SshApiSession *session, int *phase);
int sshApiKexDHInitRecv(SshApiSession *session);
int sshApiKexGexRecv(SshApiSession *session);
int sshApiKexGexInitRecv(SshApiSession *session);
int sshApiKexNewRecv(SshApiSession *session);
int sshapi_kex_recv_step1(SshApiSession *session, SshApiKexState *state, const uint8_t *payload,
                          size_t length);
int sshapi_kex_recv_step2(SshApiSession *session, SshApiKexState *state);
int sshapi_kex_method_diffie_hellman_group_exchange_sha1_key_exchange_recv(
    SshApiSession *session, SshApiKexState **state, const uint8_t *payload, size_t length);
// The table entry whose name has exactly that length and text, or null.
template <class T>
const T *sshapi_get_method_by_name(const char *name, size_t length, const T *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        size_t n = 0;
        while (table[i].name[n] != '\0') {
            n++;
        }
        if (n == length && __builtin_memcmp(table[i].name, name, length) == 0) {
            return &table[i];
        }
    }
    return nullptr;
}
const SshApiHostKeyMethod *const *sshapi_hostkey_methods(SshApiSession *session);
// Whether name is a whole entry of the comma-separated list.
bool sshapiNameListHas(const char *list, size_t listLength, const char *name);

void sshapiKexStateFree(SshApiKexState *state);
