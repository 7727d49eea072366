// SSH connection-info header and identification line: an arbitrary byte
// stream from a new device, arriving in pieces whose sizes byte 0 seeds,
// read by the header step and then by the identification-line reader.
// Nothing may crash or write outside the header buffer or the 64-byte
// line buffer.
#include <cstring>

#include "fuzz/ssh_fuzz_support.h"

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
    uint32_t cut = data[0] * 2654435761u + 1;
    size_t at = 1;
    uint8_t header[512];
    size_t length = 0;
    int phase = -1;
    int rc = 0;
    bool banner = false;
    bool hungUp = false;
    while (at < size || rc == 0) {
        if (at < size) {
            cut = cut * 1103515245u + 12345u;
            size_t piece = 1 + (cut >> 16) % 97;
            if (piece > size - at) {
                piece = size - at;
            }
            send(peer.sv[1], data + at, piece, MSG_DONTWAIT);
            at += piece;
        }
        if (at == size && !hungUp) {
            peer.hangUp();
            hungUp = true;
        }
        if (!banner) {
            rc = sshApiDevConnInfo(s, header, &length, sizeof(header), &phase);
            if (rc == 1) {
                banner = true;
                rc = phase == SSHAPI_CONNINFO_WHOLE_BANNER ? 1 : 0;
            }
        } else {
            rc = sshApiBannerReceive(s);
        }
        if (rc != 0) {
            break;
        }
    }
    return 0;
}
