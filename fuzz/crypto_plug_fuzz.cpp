// Key-exchange messages and data frames from a peer, fed to a server-role
// encrypting link plug. The random generator reads a fixed stream (a
// memory file in place of the kernel's source) and no key object outlives
// an input, so every run of an input does the same.
//
// Byte 0 chooses the setting:
//   bits 0-1: 0 a device on its first connection (the key store has its
//             one-time password), 1 a device with stored keys, 2 a link
//             already up (the input is data frames), 3 the same with the
//             harness writing each frame's correct trailer so that the checks
//             after it are reached;
//   bit 2:    the key store answers within its call instead of later;
//   bit 3:    one exchange-timer period passes after every message, and
//             three more at the end;
//   bit 4:    the key store answers only once every message is delivered;
//   bit 5:    settings 2 and 3: the client sends no frame of its own, so the
//             input's first frame is the server's first one;
//   bit 6:    settings 2 and 3: the module above the server sends two frames
//             once the exchange is done (as the device intake does), an
//             input message of one byte is replaced by the server's message
//             that byte names (sent back), and an empty one makes that module
//             send one more frame (so the frames kept while the device's
//             first frame is awaited run out);
//   bit 7:    a second setting byte follows:
//             bit 0: the link is not a device link (the peer counts as the
//                    device at the end of the exchange, as on the suite's
//                    server links); without it, the server's link is one;
//             bit 1: settings 2 and 3: the device lost its keys and comes
//                    with its one-time password while the store keeps its
//                    old ones (a repaired device, whose new keys a device
//                    link saves only with its first frame).
// Then messages, each a big-endian u16 length and that many bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/base/printer.h"
#include "fuzz/fuzz_support.h"
#include "net/bv_event_timer.h"
#include "net/crypto/bv_random.h"
#include "net/crypto/link_test_support.h"

namespace {

using linktest::Bytes;

const uint8_t kId[21] = {'f', 'u', 'z', 'z', '-', 'd', 'e', 'v', 'i', 'c', 'e',
                         '-', 'i', 'd', '-', '0', '0', '0', '0', '0', '1'};
const uint8_t kOtp[20] = {'f', 'u', 'z', 'z', '-', 'o', 'n', 'e', '-', 't',
                          'i', 'm', 'e', '-', 'p', 'a', 's', 's', 'w', 'd'};

struct Setup {
    linktest::KeyPair server;
    linktest::KeyPair device;
};

// Once per process: the fixed random stream, and the key pairs of a device
// that connected before, drawn from it.
const Setup &setup()
{
    static const Setup s = [] {
        fuzzQuietPrinter();
        const int fd = memfd_create("fixed-random", 0);
        std::vector<uint8_t> stream(4 << 20);
        uint32_t x = 0x2545F491;
        for (uint8_t &b : stream) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        if (fd < 0 || write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
            abort();
        }
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        bvRandorSetPaths(path, nullptr);
        Setup made;
        made.server = linktest::generateKeyPair();
        made.device = linktest::generateKeyPair();
        return made;
    }();
    return s;
}

// The trailer the link expects for a frame (the length field and payload
// under the link's HMAC key).
void fixTrailer(const BvCryptoMTMPlug *plug, Bytes &frame)
{
    if (frame.size() < 28) {
        return;
    }
    unsigned n = 0;
    HMAC(EVP_sha1(), plug->hmacKey, 16, frame.data() + 4, frame.size() - 24,
         frame.data() + frame.size() - 20, &n);
}

// Delivers what is in flight, with the key store's answers unless they wait
// for the end.
void settle(linktest::MemoryWire &wire, linktest::TestKeyStore &store, uint8_t mode)
{
    for (;;) {
        size_t moved = wire.pump();
        if (!(mode & 16)) {
            moved += static_cast<size_t>(store.complete());
        }
        if (moved == 0) {
            return;
        }
    }
}

void run(const uint8_t *data, size_t size)
{
    const Setup &keys = setup();
    const uint8_t mode = data[0];
    const int setting = mode & 3;
    const uint8_t more = (mode & 128) && size > 1 ? data[1] : 0;
    const bool deviceLink = !(more & 1);
    const bool repaired = (more & 2) && setting >= 2;

    linktest::ManualTimers timers;
    linktest::TestKeyStore store;
    store.answerAtOnce = (mode & 4) != 0;
    linktest::TestKeyStore::Device &device = store.addDevice(kId, kOtp);
    memcpy(store.client.id.data(), kId, sizeof(kId));
    memcpy(store.client.otpKey.data(), kOtp, sizeof(kOtp));
    if (setting != 0) {
        device.serverPrivate = keys.server.priv;
        device.devicePublic = keys.device.pub;
        if (!repaired) {
            store.client.clientPrivate = keys.device.priv;
            store.client.serverPublic = keys.server.pub;
        }
    }

    linktest::MemoryWire wire;
    linktest::LinkStack server;
    linktest::LinkStack client;
    server.deviceLink = deviceLink;
    if (!server.build(wire.slot(0), BV_CRYPTO_TYPE_SERVER, timers.group, 128, true)) {
        abort();
    }
    wire.connect(0);
    if (setting >= 2) {
        if (!client.build(wire.slot(1), BV_CRYPTO_TYPE_CLIENT, timers.group, 256, true)) {
            abort();
        }
        client.upper.connectOutgoing();
        wire.connect(1);
        while (wire.pump() + static_cast<size_t>(store.complete()) != 0) {
        }
        if (!server.upper.inData()) {
            abort();  // the harness's own exchange must work
        }
        if (mode & 64) {
            server.upper.send(Bytes{1, 0, 0, 0, 0, 0, 0, 2});
            server.upper.send(Bytes{2, 0, 0, 0});
            wire.queue.clear();  // never reach the client
        }
        // The client's first frame (new keys of a repaired device wait for
        // it); without it the input's first frame is the first one.
        if (!(mode & 32)) {
            client.upper.send(Bytes{'r', 'e', 'a', 'd', 'y'});
            while (wire.pump() + static_cast<size_t>(store.complete()) != 0) {
            }
        }
    }

    size_t at = (mode & 128) ? 2 : 1;
    while (at + 2 <= size) {
        const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t take = length < size - at ? length : size - at;
        Bytes message(data + at, data + at + take);
        at += take;
        const std::vector<Bytes> &sent = wire.side[0].sent;
        if ((mode & 64) && message.size() == 1 && !sent.empty()) {
            message = sent[message[0] % sent.size()];
        }
        if ((mode & 64) && setting >= 2 && message.empty()) {
            if (server.upper.ep != nullptr) {
                server.upper.send(Bytes{3, 0, 0, 0});
            }
            settle(wire, store, mode);
            continue;
        }
        if (setting == 3 && server.plug() != nullptr) {
            fixTrailer(server.plug(), message);
        }
        wire.inject(0, message);
        settle(wire, store, mode);
        if (mode & 8) {
            timers.tick();
            settle(wire, store, mode);
        }
    }
    while (wire.pump() + static_cast<size_t>(store.complete()) != 0) {
    }
    for (int i = 0; (mode & 8) && i < 3; i++) {
        timers.tick();
        settle(wire, store, mode);
    }
    // Whatever the plug passed up must be whole: touch every byte.
    size_t sum = 0;
    for (const Bytes &m : server.upper.received) {
        for (uint8_t b : m) {
            sum += b;
        }
    }
    if (sum == SIZE_MAX) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        setup();
        return 0;
    }
    run(data, size);
    return 0;
}
