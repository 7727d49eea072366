// GUI TLS records: the decrypted stream a GUI client sends, cut into TLS
// records at arbitrary points, read by a GUI TLS plug whose session runs
// over a memory BIO pair, with an upper layer that answers with varying
// results. The plug must deliver, drop or disconnect; never crash, read out
// of bounds or leak.
//
// Input: byte 0 seeds the upper layer's answers; byte 1 seeds the cut
// points; the rest is the plaintext stream.
#include <openssl/ssl.h>

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_upper_plug.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_self_signed.h"
#include "transports/tls/tls_service.h"

using namespace fuzz_upper;

namespace {

bool makeCertificateDirectory()
{
    return tlsWriteSelfSignedCertDir(fuzzScratchDir()) && guiTlsPlugInitService() != 0;
}

// Moves bytes between the two ends until neither has anything to say.
bool handshake(SSL *client, SSL *server)
{
    for (int i = 0; i < 20; i++) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = makeCertificateDirectory();
    static SSL_CTX *clientCtx = SSL_CTX_new(TLS_client_method());
    if (!ready || clientCtx == nullptr || size < 2) {
        return 0;
    }
    Upper up;
    up.seed = data[0];
    NetPlug *far = guiTlsPlugConstruct(nullptr, nullptr);
    if (far == nullptr) {
        return 0;
    }
    up.ep = far;
    netPlugAttachCallbacks(far, &up, upperData, upperFlow, upperDisconnect, nullptr, nullptr);

    SSL *server = SSL_new(guiTlsPlugService()->ctx);
    SSL *client = SSL_new(clientCtx);
    BIO *serverBio = nullptr;
    BIO *clientBio = nullptr;
    if (server == nullptr || client == nullptr ||
        BIO_new_bio_pair(&serverBio, 1 << 17, &clientBio, 1 << 17) != 1) {
        SSL_free(server);
        SSL_free(client);
        netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
        return 0;
    }
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    if (!handshake(client, server) || !guiTlsPlugAdoptSession(far, server)) {
        SSL_free(server);
        SSL_free(client);
        netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
        return 0;
    }
    void *plug = far->peer->opaque;

    uint32_t cut = data[1] * 2654435761u + 1;
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    while (up.ep != nullptr && left > 0) {
        cut = cut * 1103515245u + 12345u;
        size_t n = 1 + (cut >> 8) % 20000;
        if (n > left) {
            n = left;
        }
        // The BIO pair holds 128 KiB: a record at most, then the plug reads.
        if (SSL_write(client, p, static_cast<int>(n)) <= 0) {
            break;
        }
        p += n;
        left -= n;
        // Reading stops when the upper layer asks for a pause; its flow-on
        // resumes it, as the plug above would.
        for (int round = 0; up.ep != nullptr && round < 64 && BIO_ctrl_pending(serverBio) > 0;
             round++) {
            guiTlsPlugSelectReadReady(plug, -1);
            if (up.ep != nullptr) {
                netPlugSetFlow(up.ep, 1);
            }
        }
    }
    if (up.ep != nullptr) {
        netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
    }
    SSL_free(client);
    return 0;
}
