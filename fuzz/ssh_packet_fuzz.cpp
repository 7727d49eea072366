// SSH client packet input: an arbitrary byte stream from the device after
// the handshake, read by the packet reader (before new keys, or after them
// with fixed keys: bit 0 of byte 0) and dispatched by the connection driver
// to channels in every state (opening, subsystem requested, open, close
// sent) and to the login classifier. Nothing may crash, leak or read out of
// bounds; the session ends with an error or runs out of input.
#include <cstring>

#include "fuzz/ssh_fuzz_support.h"
#include "foundation/base/memory.h"
#include "transports/ssh/ssh_channel.h"
#include "transports/ssh/ssh_methods.h"
#include "transports/ssh/ssh_userauth.h"

namespace {

void installKeys(SshApiSession *session)
{
    const SshApiMethodTables &t = sshapiMethodTables();
    const SshApiCipherMethod *aes = &t.ciphers[3];
    const SshApiMacMethod *mac = &t.macs[0];
    const uint8_t key[32] = {1};
    SshApiTransport *tr = session->transport;
    tr->local.cipher = tr->remote.cipher = aes;
    tr->local.mac = tr->remote.mac = mac;
    tr->local.cipherCtx = sshapiCipherInit(aes, key, key, true);
    tr->remote.cipherCtx = sshapiCipherInit(aes, key, key, false);
    tr->local.macState = sshapiMacInit(mac, key);
    tr->remote.macState = sshapiMacInit(mac, key);
    tr->state |= SSHAPI_STATE_NEWKEYS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    SshFuzzPeer peer;
    if (!peer.open(data + 1, size - 1)) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        installKeys(peer.session);
    }
    // Channels 1 (opening, netconf), 2 (opening, plain), 3 and 4 open, 5
    // closed by us: the device's answers move them on.
    SshApiSession *s = peer.session;
    for (uint32_t n = 1; n <= 5; n++) {
        sshApiSendCmd(s, n, SSHAPI_CMD_OPEN, n == 1 ? "netconf" : "shell", n == 1 ? 7 : 5);
    }
    for (uint32_t n = 3; n <= 5; n++) {
        if (SshApiChannel *c = sshapi_channel_locate(s, n)) {
            c->channelState = SSHAPI_CHANNEL_OPEN;
            c->state->remoteId = n;
            c->state->sendWindow = 100;
            c->state->sendMaxPacket = 40;
        }
    }
    sshApiSendCmd(s, 5, SSHAPI_CMD_CLOSE, nullptr, 0);
    sshApiSendCmd(s, 0, SSHAPI_CMD_KEEPALIVE, nullptr, 0);
    static uint8_t outgoing[9 + 300];
    sshApiSendData(s, 4, outgoing, 9, 300, sizeof(outgoing));
    peer.hangUp();

    int phase = (data[0] >> 1) % 3;
    for (size_t i = 0; i < size + 16; i++) {
        peer.drain();
        uint32_t channel = 0;
        int event = 0;
        int status = 0;
        const int rc = (data[0] & 8) != 0 ? sshApiUserAuthRev(s, &phase)
                                          : sshApiConnectionRev(s, &channel, &event, &status);
        if (rc < 0) {
            break;
        }
        if (event == SSHAPI_EVENT_DATA) {
            uint8_t *buffer = nullptr;
            int32_t start = 0;
            int32_t end = 0;
            int32_t bufferSize = 0;
            if (sshApiGetDataFromChannel(s, channel, &buffer, &start, &end, &bufferSize) == 1) {
                // Touch every byte handed out: it must lie inside the buffer.
                volatile uint8_t sum = 0;
                for (int32_t b = start; b < end; b++) {
                    sum = static_cast<uint8_t>(sum + buffer[b]);
                }
                if ((sum & 1) != 0) {
                    sshApiSendDataBackToChannel(s, channel, buffer, start, end, bufferSize);
                } else {
                    bvFree(buffer);
                    sshApiAdjustChannelWindow(s, channel, static_cast<uint32_t>(end - start));
                }
            }
        }
    }
    return 0;
}
