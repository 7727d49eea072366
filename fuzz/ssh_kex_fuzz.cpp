// SSH key-exchange input: the device's KEXINIT (method agreement), its
// group-exchange group, its DH reply (host key, f and signature) or a
// header's host-key text, chosen by byte 0. Refusals are expected; nothing may crash,
// leak or read outside the payload.
#include "fuzz/ssh_fuzz_support.h"
#include <cstring>

#include "foundation/base/memory.h"
#include "transports/ssh/ssh_kex.h"
#include "transports/ssh/ssh_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    SshFuzzPeer peer;
    if (!peer.open(nullptr, 0)) {
        return 0;
    }
    SshApiSession *s = peer.session;
    const uint8_t *payload = data + 1;
    const size_t length = size - 1;
    sshApiHostKeyInit(s, (data[0] & 4) != 0 ? "ssh-dss" : "ssh-rsa");
    switch (data[0] & 3) {
    case 0:
        sshapi_kex_agree_methods(s, payload, length);
        break;
    case 1:
    case 2: {
        // A state waiting for the reply: group 14 or a negotiated group.
        const char *kex = (data[0] & 3) == 1 ? "diffie-hellman-group14-sha1"
                                             : "diffie-hellman-group-exchange-sha1";
        s->kexMethod = sshapi_get_method_by_name(kex, strlen(kex), sshapiKexMethods, 3);
        s->transport->hostkey = s->hostkeyMethods[0];
        s->transport->pendingLocal = SshApiPendingMethods{};
        sshApiKexInitSend(s, 0);
        int phase = 0;
        if (sshApiKexExchangeSend(s, &phase) != 0) {
            break;
        }
        if (phase == 2) {
            if (sshapi_kex_method_diffie_hellman_group_exchange_sha1_key_exchange_recv(
                    s, &s->kexState, payload, length) != 0) {
                break;
            }
            break;
        }
        // The remote KEXINIT the hash needs, and the payload's own host key
        // as the accepted one, so the input reaches f and the signature.
        s->transport->remote.kexinit = static_cast<uint8_t *>(bvMalloc(1));
        s->transport->remote.kexinit[0] = 20;
        s->transport->remote.kexinitLength = 1;
        SshReader r = sshReader(payload, length, 1);
        const uint8_t *ks = nullptr;
        uint32_t ksLength = 0;
        if (sshReadString(&r, &ks, &ksLength)) {
            s->acceptedKey = static_cast<uint8_t *>(bvMalloc(ksLength + 1));
            memcpy(s->acceptedKey, ks, ksLength);
            s->acceptedKeyLength = ksLength;
        }
        sshapi_kex_recv_step1(s, s->kexState, payload, length);
        break;
    }
    default: {
        // The host-key text of a connection-info header.
        char text[512];
        const size_t n = length < sizeof(text) - 1 ? length : sizeof(text) - 1;
        memcpy(text, payload, n);
        text[n] = '\0';
        sshApiHostKeyInit(s, text);
        sshApiSetAcceptedHostKey(s, text);
        sshApiHostKeyVerification(s, text, "ssh-rsa AAAAB3NzaC1yc2E");
        sshApiOtpVerification(s, "otp", text, text);
        break;
    }
    }
    return 0;
}
