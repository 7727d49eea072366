// The SSH client against a real OpenSSH sshd in inetd mode: netconf channel
// throughput from sshd into the client beside OpenSSH's own client (ssh -s)
// reading the same subsystem from the same sshd with the same cipher and
// MAC, 200-byte channel packets per second towards sshd, and complete
// handshakes (key exchange and login) per second. sshd runs in a child
// process in every case, so its share of the work is the same for both
// clients. A ratio table follows the runs.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "foundation/base/printer.h"
#include "transports/ssh/ssh_test_util.h"

namespace {

using sshtest::Driver;
using sshtest::SshdPeer;
using sshtest::SshdSetup;

// 64 MiB, or 67108864 bytes. The subsystem command, the length check and the reported rate all use
// this one value, so they have to change together.
constexpr size_t downloadBytes = 64u << 20;
// Cipher and MAC go into sshd's options, the ssh command line and the printed table. If one side
// used other values, the two clients would do different work or find no common algorithm.
const char cipher[] = "aes256-cbc";
const char mac[] = "hmac-sha1";

// Built on the first call and shared by the benchmarks here. A failed make() is kept as null and
// not retried, so callers test for null before using the result.
SshdSetup *setup()
{
    static SshdSetup *made = [] {
        auto *s = new SshdSetup;
        return s->make() ? s : nullptr;
    }();
    return made;
}

// Each entry is one sshd setting in Keyword=value form. With a single algorithm of each kind on
// offer, negotiation cannot settle on a different one from run to run. The subsystem text is the
// command sshd runs once the netconf channel opens.
std::vector<std::string> options(const std::string &subsystem)
{
    return {"KexAlgorithms=diffie-hellman-group14-sha1", "HostKeyAlgorithms=ssh-rsa",
            std::string("Ciphers=") + cipher, std::string("MACs=") + mac,
            "Subsystem=netconf " + subsystem};
}

// A logged-in client with an open netconf channel 1; null on failure.
std::unique_ptr<Driver> session(SshdPeer &peer, const std::string &subsystem)
{
    // setup() is dereferenced unchecked, so callers must have tested it. The same key text goes
    // into the header and into handshake(), which keeps both sides on one host key.
    const std::string key = setup()->hostKeyText("rsa");
    const int fd = peer.start(*setup(), sshtest::connInfoHeader(key), options(subsystem));
    if (fd < 0) {
        return nullptr;
    }
    auto d = std::make_unique<Driver>(fd);
    // The order is fixed by the protocol: keys first, then login, then the channel. The chain
    // stops at the first step that fails. The 7 is the length of "netconf" without its terminating
    // zero.
    if (d->handshake(key) != 1 ||
        d->publicKeyLogin(SshdSetup::userName(), setup()->path("client_rsa.pub"),
                          setup()->path("client_rsa")) != 1 ||
        sshApiSendCmd(d->session(), 1, SSHAPI_CMD_OPEN, "netconf", 7) != 0) {
        return nullptr;
    }
    Driver::Event e{};
    // Sending the open is only a request. The channel counts as usable once the next event is the
    // open result with status 1.
    if (d->nextEvent(&e) != 1 || e.event != SSHAPI_EVENT_OPEN_RESULT || e.status != 1) {
        return nullptr;
    }
    return d;
}

void OwnDownload(benchmark::State &state)
{
    if (setup() == nullptr) {
        state.SkipWithError("sshd or ssh-keygen missing");
        return;
    }
    for (auto _ : state) {
        // Set-up is timed as well: the OpenSSH run includes its handshake.
        SshdPeer peer;
        // Once the channel opens, head writes exactly downloadBytes and exits, which ends the
        // outer loop below. As d is declared after peer, it is destroyed first, and both are torn
        // down within the iteration.
        auto d = session(peer, "head -c " + std::to_string(downloadBytes) + " /dev/zero");
        if (d == nullptr) {
            state.SkipWithError("session set-up failed");
            return;
        }
        size_t got = 0;
        Driver::Event e{};
        while (d->nextEvent(&e) == 1 && e.event != SSHAPI_EVENT_CLOSED) {
            uint8_t *b = nullptr;
            int32_t start = 0;
            int32_t end = 0;
            int32_t size = 0;
            // One event can leave several chunks waiting, so this reads until none is left. Each
            // chunk is the range from start to end in b, and b is freed here after its length is
            // counted.
            while (sshApiGetDataFromChannel(d->session(), 1, &b, &start, &end, &size) == 1) {
                got += static_cast<size_t>(end - start);
                bvFree(b);
                // Gives the consumed bytes back to the sender's window. Without this sshd would
                // use up the window and stop, and the download would never reach 64 MiB.
                sshApiAdjustChannelWindow(d->session(), 1, static_cast<uint32_t>(end - start));
            }
        }
        if (got != downloadBytes) {
            state.SkipWithError("short download");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * downloadBytes));
}

void OpenSshDownload(benchmark::State &state)
{
    if (setup() == nullptr || access("/usr/bin/ssh", X_OK) != 0) {
        state.SkipWithError("ssh, sshd or ssh-keygen missing");
        return;
    }
    const SshdSetup &s = *setup();
    // With -i sshd serves one connection on its standard input and output, which is what ssh
    // expects of a ProxyCommand. No port is opened, and the host name "device" is never looked up.
    std::string proxy = std::string(sshtest::sshdPath()) + " -i -f " + s.path("sshd_config") +
                        " -E " + s.path("sshd.log");
    // The Subsystem entry contains spaces, so each option gets double quotes. These sit inside the
    // single quotes around the whole ProxyCommand and survive until the shell that starts sshd.
    for (const std::string &o : options("head -c " + std::to_string(downloadBytes) + " /dev/zero")) {
        proxy += " -o \"" + o + "\"";
    }
    // Reads no user configuration and asks no questions, so a run cannot hang on a prompt or vary
    // with the account's settings. -s makes "netconf" a subsystem name instead of a command.
    const std::string command =
        "ssh -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o 'ProxyCommand=" + proxy + "' -i " +
        s.path("client_rsa") + " -o KexAlgorithms=diffie-hellman-group14-sha1 "
        "-o HostKeyAlgorithms=ssh-rsa -c " + cipher + " -m " + mac + " -s " +
        SshdSetup::userName() + "@device netconf > /dev/null < /dev/null";
    for (auto _ : state) {
        if (!sshtest::run(command)) {
            state.SkipWithError("ssh failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * downloadBytes));
}

void SmallPackets(benchmark::State &state)
{
    if (setup() == nullptr) {
        state.SkipWithError("sshd or ssh-keygen missing");
        return;
    }
    // Peer and session are made before the loop, so the handshake is not part of the packet rate.
    // The remote cat discards its input and sends no channel data back.
    SshdPeer peer;
    auto d = session(peer, "cat > /dev/null");
    if (d == nullptr) {
        state.SkipWithError("session set-up failed");
        return;
    }
    // The 200 payload bytes begin at offset 9, so the array holds 209 bytes, matching the offset,
    // length and size passed to sshApiSendData.
    uint8_t buffer[9 + 200] = {};
    for (auto _ : state) {
        // Window and output queue are drained before the next packet.
        while (sshApiSendData(d->session(), 1, buffer, 9, 200, sizeof(buffer)) <= 0 ||
               sshApiChannelQueuedBytes(d->session(), 1) != 0) {
            if (!d->waitReadable(5000)) {
                state.SkipWithError("stalled");
                return;
            }
            uint32_t ch = 0;
            int ev = 0;
            int st = 0;
            while (sshApiConnectionRev(d->session(), &ch, &ev, &st) > 0) {
            }
            if (sshApiChannelQueuedBytes(d->session(), 1) == 0) {
                break;
            }
        }
        // Pushes out what the socket did not take at once. If poll times out after a second, the
        // flush is simply tried again.
        while (sshApiOutputPending(d->session()) != 0) {
            pollfd p{d->session()->transport->socket, POLLOUT, 0};
            poll(&p, 1, 1000);
            sshApiFlushOutput(d->session());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Handshake(benchmark::State &state)
{
    if (setup() == nullptr) {
        state.SkipWithError("sshd or ssh-keygen missing");
        return;
    }
    for (auto _ : state) {
        SshdPeer peer;
        // The returned client is a temporary, destroyed as soon as the condition has been
        // evaluated, so its teardown is timed too.
        if (session(peer, "cat") == nullptr) {
            state.SkipWithError("handshake failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

} // namespace

int main(int argc, char **argv)
{
    globalPrinterLevel = 0;
    // Real time is used because sshd, and ssh in the second run, work in other processes whose CPU
    // time this process would not show.
    benchmark::RegisterBenchmark("NetconfDownload/own", OwnDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("NetconfDownload/openssh", OpenSshDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("ChannelPackets200/own", SmallPackets)->UseRealTime();
    benchmark::RegisterBenchmark("HandshakeAndLogin/own", Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto own = reporter.seconds.find("NetconfDownload/own");
    const auto ref = reporter.seconds.find("NetconfDownload/openssh");
    // A benchmark left out by a filter has no time to look up, so each summary is printed only
    // when its entries exist.
    if (own != reporter.seconds.end() && ref != reporter.seconds.end()) {
        // Both times cover the same number of bytes, so reference time over own time is the speed
        // ratio. With 0.50 s for own and 0.45 s for ssh it is 0.90, which meets the 0.80 goal.
        const double ratio = ref->second / own->second;
        printf("\n%s/%s, %zu MiB per run: own %.0f MiB/s, OpenSSH ssh %.0f MiB/s\n", cipher, mac,
               downloadBytes >> 20, downloadBytes / 1048576.0 / own->second,
               downloadBytes / 1048576.0 / ref->second);
        printf("Goal: netconf download at least 0.80x OpenSSH's client: %.2fx, %s\n", ratio,
               ratio >= 0.8 ? "met" : "NOT met");
    }
    const auto small = reporter.seconds.find("ChannelPackets200/own");
    if (small != reporter.seconds.end()) {
        printf("200-byte channel packets: %.0f per second\n", 1.0 / small->second);
    }
    const auto hs = reporter.seconds.find("HandshakeAndLogin/own");
    if (hs != reporter.seconds.end()) {
        printf("Handshakes (group14, ssh-rsa, public-key login, channel open, incl. sshd start): %.1f per second\n",
               1.0 / hs->second);
    }
    benchmark::Shutdown();
    return 0;
}
