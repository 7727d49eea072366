// Stand-ins of the SSH plug and the device TLS plug, for the listener
// variants' tests, fuzz target and benchmark, which test the connection
// manager's side alone (the real plugs behind the listeners have tests of
// their own: ssh_plug_listener_test, conn_mgr_tpx_tls_test). They define the calls declared in transports/sshplug/ssh_plug.h
// and transports/tls/tls_plug.h (the device plug's constructor and
// configuration call, which the TLS services already define, are installed
// in the TPX listener by reset()) with the behaviour the connection manager
// relies on, and no transport: the SSH stand-in accepts real sockets and
// hands each one up, the test raises its "link up"; the device TLS stand-in
// records its configuration and calls connMgrTpxBindProtocolStack when the
// test raises its tunnel. Not for the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/net_plug.h"
#include "transports/tls/tls_plug.h"

namespace standin {

// An accepted SSH connection.
struct AcceptedPlug {
    int fd = -1;
    NetPlug *own = nullptr;  // the plug's endpoint; NULL once the pair is gone
    uint32_t address = 0;
    uint16_t port = 0;
    int closedCause = -1;  // set when the plug went away
    bool frameFoundCleared = false;  // the first frame came back released
    std::vector<std::string> fromAbove;
    bool alive() const { return closedCause < 0; }
};

// The first data of a plug whose transport came up: an empty buffer, then
// the link-up word 0x03000000. The send result of the first buffer.
int linkUp(AcceptedPlug *plug);
// The plug ends from below (the peer went away) with the cause.
void dropFromBelow(AcceptedPlug *plug, int cause);

// A device TLS plug.
struct TlsPlug {
    NetPlug *own = nullptr;  // upper endpoint of the plug
    BvTLSPlugConfig config{};
    bool configured = false;
    TlsPlugDbRecord *db = nullptr;
    TlsPlugDbFunctions functions{};
    int connectPhase = -1;  // last phase of bvTLSPlugTopPlugConnect
    bool upperConnected = false;
    bool boundAbove = false;  // connMgrTpxBindProtocolStack answered 0
    int closedCause = -1;
    std::vector<std::string> fromAbove;
    bool alive() const { return closedCause < 0; }
};

// Raises the tunnel: the plug calls connMgrTpxBindProtocolStack, and on -1
// destroys itself (cause 6). Its result.
int raiseTunnel(TlsPlug *plug);
// The plug ends: before binding it releases the manager's record; after,
// it disconnects the TCP endpoint with cause 1.
void teardown(TlsPlug *plug, int cause);

struct Controls {
    bool failTlsConstruct = false;
    bool failTlsConfigSet = false;
    bool failTlsTopConnect = false;  // phase 1 fails: record released, result 4
    // Runs at the end of a successful phase 1 (the benchmark ends the
    // connection there).
    void (*afterTlsStart)(TlsPlug *plug) = nullptr;
    // Dead device TLS plugs stay listed (tests look at them); a long run
    // drops them at the next construction.
    bool keepDeadTlsPlugs = true;
    bool failSshListen = false;
};

Controls &controls();
// Every plug made since the last reset, oldest first.
std::vector<std::unique_ptr<AcceptedPlug>> &acceptedPlugs();
std::vector<std::unique_ptr<TlsPlug>> &tlsPlugs();
// Forgets the plugs (closing what is still open) and the controls, and
// installs the device TLS stand-in in the TPX listener.
void reset();

// The device TLS plug's calls, installed in the TPX listener by reset().
NetPlug *tlsConstruct(void *user, NetPlug **slot);
int tlsConfigSet(NetPlug *endpoint, BvTLSPlugConfig *config);
int tlsSetDatabase(NetPlug *endpoint, TlsPlugDbRecord *record, const TlsPlugDbFunctions *functions);
int tlsTopConnect(void *plug, int phase);

} // namespace standin
