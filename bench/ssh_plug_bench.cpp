// The SSH device plug against a real OpenSSH sshd in inetd mode: netconf
// data from the device into an upper plug through the plug, beside the bare
// SSH client session reading the same subsystem from the same sshd in the
// same run, and complete set-ups per second (header, lookup through an
// instant stand-in database, key exchange, password login, link-up). The
// password login needs a throwaway account, made only when run as root. A
// throughput ratio is PlugDownload over BareDownload.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "session/csp_test_support.h"
#include "transports/ssh/ssh_test_util.h"
#include "transports/sshplug/ssh_plug.h"

namespace {

using sshtest::Driver;
using sshtest::SshdPeer;
using sshtest::SshdSetup;

// 64 MiB per iteration, used for the remote command, for the point where both downloads stop and
// for the reported rate.
constexpr size_t downloadBytes = 64u << 20;
const std::string otp = "bench-otp";

SshdSetup *setup()
{
    static SshdSetup *made = [] {
        auto *s = new SshdSetup;
        return s->make() ? s : nullptr;
    }();
    return made;
}

// The name ends in the process id modulo 100000, so process 1234567 gets kvxsb34567 and the name
// stays within ten characters. Both strings are member initialisers because the constructor body
// already needs them.
struct Account {
    std::string user = "kvxsb" + std::to_string(getpid() % 100000);
    std::string password = "Pw-" + std::to_string(getpid()) + "-b";
    bool ok = false;
    Account()
    {
        // The chain stops at the first failure: without root no command is run, and no password is
        // set unless useradd succeeded. The account needs a working shell, since sshd runs the
        // subsystem command through it.
        ok = geteuid() == 0 && sshtest::run("useradd -M -s /bin/sh " + user) &&
             sshtest::run("echo '" + user + ":" + password + "' | chpasswd");
    }
    ~Account() { sshtest::run("userdel " + user + " 2>/dev/null"); }
};

// Created on the first call and destroyed at normal exit, so one account serves every benchmark.
// The benchmarks test setup() first, so no account is made when sshd cannot be set up.
Account &account()
{
    static Account a;
    return a;
}

std::vector<std::string> options(const std::string &subsystem)
{
    return {"KexAlgorithms=diffie-hellman-group14-sha1", "HostKeyAlgorithms=ssh-rsa",
            "Ciphers=aes256-cbc", "MACs=hmac-sha1", "Subsystem=netconf " + subsystem};
}

// An instant database: both lookups answered at once.
struct InstantDb {
    static int construct(NetPlug *endpoint, void *, void *, void *, PlugBuff *)
    {
        // After the roles are swapped, the callbacks go on the peer end. That end is also passed
        // as its own opaque pointer, which is how onData knows where to send the reply.
        netPlugInvertRoles(endpoint);
        NetPlug *ep = endpoint->peer;
        netPlugAttachCallbacks(ep, ep, onData, nullptr, nullptr, nullptr, nullptr);
        ep->connect = netPlugDefaultConnect;
        return 1;
    }
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *ep = static_cast<NetPlug *>(opaque);
        const std::string text(reinterpret_cast<const char *>(buf->dataStart),
                               plugBuffDataLength(buf));
        // The two lookups are told apart only by the word "startup" in the request. Without it the
        // reply names device 7, and with it the reply is keyed by :7 and carries the one-time
        // password and the account's login.
        const bool first = text.find("startup") == std::string::npos;
        const std::string reply =
            first ? "(r :status (success) :response ( :rec (rec :domainId (5) :deviceId (7))))"
                  : "(r :status (success) :response ( :7 (d :startup (s :devicefamily (pelix) "
                    ":firstconnotp (" +
                        otp + ") :adminName (" + account().user + ") :adminPass (\"" +
                        account().password + "\") :is_bulk_deployment (false)))))";
        // The terminating zero is added as a one-character string so that it counts in the message
        // length. Appending "\0" as a plain literal would add nothing.
        PlugBuff out = kvxtest::heapBuff(reply + std::string(1, '\0'));
        netPlugSendData(ep, &out);
        netPlugReleaseBuff(&out);
        return NETPLUG_SEND_OK;
    }
};

// Counts what reaches it; the link-up word and channel results included.
struct Counter {
    NetPlug *ep = nullptr;
    size_t messages = 0;
    size_t dataBytes = 0;
    bool opened = false;
    bool gone = false;
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *c = static_cast<Counter *>(opaque);
        const size_t n = plugBuffDataLength(buf);
        c->messages++;
        // Data messages have a first byte of 6 and four bytes ahead of the payload, so a message
        // of 1028 bytes adds 1024. Other messages raise only the message count.
        if (n > 4 && buf->dataStart[0] == 6) {
            c->dataBytes += n - 4;
        } else if (n == 4 && buf->dataStart[0] == 0x12) {
            c->opened = buf->dataStart[2] == 1;
        }
        return NETPLUG_SEND_OK;
    }
    static void onDisconnect(void *opaque, uint8_t)
    {
        auto *c = static_cast<Counter *>(opaque);
        c->gone = true;
        // Clearing the endpoint keeps later code from disconnecting a link that has already gone.
        c->ep = nullptr;
    }
};

// One simulated network with a server node and a database node, kept for a whole benchmark while
// peers and counters change per iteration. net is declared first because both nodes are built on
// it.
struct Rig {
    csptest::Net net;
    csptest::Node server{net, "benchsrv"};
    csptest::Node db{net, "benchdb"};
    bool ok = false;
    Rig()
    {
        // The service is registered before the nodes are connected, so it is there when the first
        // lookup arrives. The SSH plug service is started only once the server has a route to
        // "myGuiSvr"; otherwise ok stays false.
        cspAddLocalService(db.csp, "setDbManager", CSP_BIND_PLAIN, InstantDb::construct, nullptr,
                           nullptr, nullptr, nullptr);
        server.connectTo(db, "myGuiSvr");
        ok = net.runUntil([&] { return cspRouteLocation(server.csp, "myGuiSvr") != 0; }) &&
             bvSSHPlugInitService(server.csp) != nullptr;
    }
    // Up to link-up; the counter's endpoint, or false.
    bool up(SshdPeer &peer, Counter &c, const std::string &subsystem)
    {
        const std::string key = setup()->hostKeyText("rsa");
        const int fd = peer.start(*setup(), sshtest::connInfoHeader(key, otp), options(subsystem));
        if (fd < 0) {
            return false;
        }
        NetPlug *far = sshPlugAdoptSocket(fd, net.sched, 0x7F000001, 40022);
        if (far == nullptr) {
            return false;
        }
        // The endpoint and callbacks are set before netPlugConnect, so no early message or
        // disconnect is missed by the counter.
        c.ep = far;
        netPlugAttachCallbacks(far, &c, Counter::onData, nullptr, Counter::onDisconnect, nullptr,
                               nullptr);
        netPlugConnect(far);
        // The wait also ends when the link drops, so gone is tested again afterwards. Two messages
        // received with the link still up count as success.
        return net.runUntil([&] { return c.messages >= 2 || c.gone; }, 30) && !c.gone;
    }
};

void PlugDownload(benchmark::State &state)
{
    if (setup() == nullptr || !account().ok) {
        state.SkipWithError("sshd, ssh-keygen or root (for the throwaway account) missing");
        return;
    }
    sshplugLinkSupport_level.store(0);
    sessionLinkSupport_level.store(0);
    // Built outside the loop, so creating the nodes and finding the route is not timed. Starting
    // sshd and logging in happen inside it, as they do in BareDownload.
    Rig rig;
    for (auto _ : state) {
        SshdPeer peer;
        Counter c;
        if (!rig.ok ||
            !rig.up(peer, c, "head -c " + std::to_string(downloadBytes) + " /dev/zero")) {
            state.SkipWithError("set-up failed");
            return;
        }
        // The explicit length of 4 is needed because the header contains a zero byte, at which a
        // plain literal would end after two bytes. With "netconf" the message is 11 bytes long.
        PlugBuff open = kvxtest::heapBuff(std::string("\x11\x01\x00\x0b", 4) + "netconf");
        netPlugSendData(c.ep, &open);
        netPlugReleaseBuff(&open);
        // runUntil drives the network while Counter::onData adds up the payload, so no data is
        // read here directly.
        if (!rig.net.runUntil([&] { return c.dataBytes >= downloadBytes || c.gone; }, 120)) {
            state.SkipWithError("short download");
            return;
        }
        // The peer may have closed the link by now, in which case onDisconnect has cleared the
        // pointer and nothing is left to disconnect.
        if (c.ep != nullptr) {
            netPlugDisconnect(c.ep, 1);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * downloadBytes));
}

// The baseline for PlugDownload: same sshd options, password account and byte count, but with the
// client session read directly and no plug or database between.
void BareDownload(benchmark::State &state)
{
    if (setup() == nullptr || !account().ok) {
        state.SkipWithError("sshd, ssh-keygen or root (for the throwaway account) missing");
        return;
    }
    for (auto _ : state) {
        SshdPeer peer;
        const std::string key = setup()->hostKeyText("rsa");
        const int fd = peer.start(*setup(), sshtest::connInfoHeader(key),
                                  options("head -c " + std::to_string(downloadBytes) +
                                          " /dev/zero"));
        auto d = std::make_unique<Driver>(fd);
        Driver::Event e{};
        if (fd < 0 || d->handshake(key) != 1 ||
            d->passwordLogin(account().user, account().password) != 1 ||
            sshApiSendCmd(d->session(), 1, SSHAPI_CMD_OPEN, "netconf", 7) != 0 ||
            d->nextEvent(&e) != 1 || e.event != SSHAPI_EVENT_OPEN_RESULT) {
            state.SkipWithError("session set-up failed");
            return;
        }
        size_t got = 0;
        // Stops at the byte count, as PlugDownload does, and does not wait for the channel to
        // close. A close that comes early ends the loop too, and the check below then reports a
        // short download.
        while (got < downloadBytes && d->nextEvent(&e) == 1 && e.event != SSHAPI_EVENT_CLOSED) {
            uint8_t *b = nullptr;
            int32_t start = 0;
            int32_t end = 0;
            int32_t size = 0;
            while (sshApiGetDataFromChannel(d->session(), 1, &b, &start, &end, &size) == 1) {
                got += static_cast<size_t>(end - start);
                bvFree(b);
                // Returns the consumed bytes to the window. Without it the sender would run out of
                // window and stall before the total is reached.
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

// Times a whole link from starting sshd to link-up and disconnect. It sends no channel open of its
// own, so no payload transfer enters the figure.
void PlugSetups(benchmark::State &state)
{
    if (setup() == nullptr || !account().ok) {
        state.SkipWithError("sshd, ssh-keygen or root (for the throwaway account) missing");
        return;
    }
    sshplugLinkSupport_level.store(0);
    sessionLinkSupport_level.store(0);
    Rig rig;
    for (auto _ : state) {
        SshdPeer peer;
        Counter c;
        if (!rig.ok || !rig.up(peer, c, "/bin/cat")) {
            state.SkipWithError("set-up failed");
            return;
        }
        // The endpoint needs no null test here: up() returned true only with gone still false, and
        // the network has not run since.
        netPlugDisconnect(c.ep, 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Fixed iteration counts keep the amount of work known: three downloads move 192 MiB. Real time is
// measured because sshd's share runs in another process.
BENCHMARK(PlugDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BareDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PlugSetups)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace

// Supplies a main that parses the benchmark flags and runs the three registrations above. No ratio
// is printed, so it has to be worked out from the two download rates.
BENCHMARK_MAIN();
