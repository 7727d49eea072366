// The device TLS plug's readers of device input. Byte 0 chooses:
//   0  the certificate message check, over the rest as one message;
//   1  the protocol banner, over every prefix of the rest (as the banner
//      reader sees it grow) and the whole;
//   2+ the data-transfer reader: the rest is the decrypted stream a device
//      sends, cut into TLS records at points seeded by byte 1, read by a
//      plug whose session runs over a memory BIO pair, with an upper layer
//      answering with varying results.
// Nothing may crash, read out of bounds or leak.
#include <openssl/ssl.h>

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_upper_plug.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/gui_tls_plug.h"
#include "transports/tls/tls_self_signed.h"
#include "transports/tls/tls_service.h"

using namespace fuzz_upper;

namespace {

bool makeCertificateDirectory()
{
    return tlsWriteSelfSignedCertDir(fuzzScratchDir()) &&
           tlsWriteSelfSignedDeviceFiles(fuzzScratchDir(), tlsKeyPassPhrase()) &&
           guiTlsPlugInitService() != 0 && bvTLSPlugInitService() != 0;
}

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

void touch(const uint8_t *p, uint32_t n)
{
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < n; i++) {
        sum = static_cast<uint8_t>(sum + p[i]);
    }
}

void certMessage(const uint8_t *data, size_t size)
{
    if (size > BV_TLS_CERT_MSG_MAX + 16) {
        return;
    }
    BvTLSCertMsgParts parts{};
    const char *why = nullptr;
    // The reader never hands over fewer bytes than the fixed fields.
    if (size >= BV_TLS_CERT_MSG_MIN &&
        bvTLSPlugParseCertMsg(data, static_cast<uint32_t>(size), &parts, &why) == 0) {
        touch(parts.cert, parts.certLength);
        touch(parts.devId, parts.devIdLength);
        touch(parts.hmac, 20);
    }
}

void banner(const uint8_t *data, size_t size)
{
    if (size > BV_TLS_BANNER_MAX) {
        size = BV_TLS_BANNER_MAX;
    }
    for (uint32_t n = 0; n <= size; n++) {
        const bool complete = bvTLSPlugBannerComplete(data, n);
        if (complete || n == size) {
            BvTLSBannerParts parts{};
            const char *why = nullptr;
            if (bvTLSPlugParseBanner(data, n, &parts, &why) == 0) {
                touch(reinterpret_cast<const uint8_t *>(parts.platform), parts.platformLength);
                touch(reinterpret_cast<const uint8_t *>(parts.version), parts.versionLength);
                touch(reinterpret_cast<const uint8_t *>(parts.switchText), parts.switchLength);
            }
            break;
        }
    }
}

void dataTransfer(const uint8_t *data, size_t size)
{
    static SSL_CTX *clientCtx = SSL_CTX_new(TLS_client_method());
    if (clientCtx == nullptr || size < 1) {
        return;
    }
    Upper up;
    up.seed = data[0];
    NetPlug *far = bvTLSPlugConstruct(nullptr, nullptr);
    if (far == nullptr) {
        return;
    }
    up.ep = far;
    netPlugAttachCallbacks(far, &up, upperData, upperFlow, upperDisconnect, nullptr, nullptr);
    // The plug's end of the session; which context made it does not matter
    // to the reader.
    SSL *plugSide = SSL_new(guiTlsPlugService()->ctx);
    SSL *device = SSL_new(clientCtx);
    BIO *plugBio = nullptr;
    BIO *deviceBio = nullptr;
    if (plugSide == nullptr || device == nullptr ||
        BIO_new_bio_pair(&plugBio, 1 << 17, &deviceBio, 1 << 17) != 1) {
        SSL_free(plugSide);
        SSL_free(device);
        netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
        return;
    }
    SSL_set_bio(plugSide, plugBio, plugBio);
    SSL_set_bio(device, deviceBio, deviceBio);
    SSL_set_accept_state(plugSide);
    SSL_set_connect_state(device);
    if (!handshake(device, plugSide) || !bvTLSPlugAdoptSession(far, plugSide)) {
        SSL_free(plugSide);
        SSL_free(device);
        netPlugDisconnect(far, NETPLUG_CAUSE_NORMAL);
        return;
    }
    void *plug = far->peer->opaque;
    uint32_t cut = data[0] * 2654435761u + 1;
    const uint8_t *p = data + 1;
    size_t left = size - 1;
    while (up.ep != nullptr && left > 0) {
        cut = cut * 1103515245u + 12345u;
        size_t n = 1 + (cut >> 8) % 20000;
        if (n > left) {
            n = left;
        }
        if (SSL_write(device, p, static_cast<int>(n)) <= 0) {
            break;
        }
        p += n;
        left -= n;
        for (int round = 0; up.ep != nullptr && round < 64 && BIO_ctrl_pending(plugBio) > 0;
             round++) {
            bvTLSPlugSelectReadReady(plug, -1);
            if (up.ep != nullptr) {
                netPlugSetFlow(up.ep, 1);
            }
        }
    }
    if (up.ep != nullptr) {
        netPlugDisconnect(up.ep, NETPLUG_CAUSE_NORMAL);
    }
    SSL_free(device);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = makeCertificateDirectory();
    if (!ready || size < 1) {
        return 0;
    }
    switch (data[0]) {
    case 0:
        certMessage(data + 1, size - 1);
        break;
    case 1:
        banner(data + 1, size - 1);
        break;
    default:
        dataTransfer(data + 1, size - 1);
        break;
    }
    return 0;
}
