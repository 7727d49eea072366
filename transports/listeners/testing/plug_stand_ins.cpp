/*
 * Fakes the two plugs that the connection manager's listeners hand connections to, keeping a
 * record of each so a caller can inspect it and drive its life by hand. An accepted socket enters
 * through sshIncoming, which builds an endpoint pair, keeps one end and offers the other to the
 * listener's accept function; linkUp and dropFromBelow then play the transport. The device plug is
 * constructed, configured, given its database record and connected by phase, after which
 * raiseTunnel binds it and teardown ends it. Both kinds live in function-local static lists, and a
 * cause of zero or more marks an entry as dead. Call reset first, since it clears that shared
 * state and installs the device calls.
 */
#include "transports/listeners/testing/plug_stand_ins.h"

#include <unistd.h>

#include <cstring>

#include "foundation/base/memory.h"
#include "net/net_plug_service.h"
#include "net/plug_buff.h"
#include "net/zo_ica.h"
#include "transports/listeners/conn_mgr_listeners.h"
#include "transports/sshplug/ssh_plug.h"
#include "transports/tls/tls_plug.h"

// One registration: sshPlugListen allocates it and passes it as the user pointer of sshIncoming,
// so it must stay allocated until sshPlugUnlisten has deregistered the name.
struct SshPlugListener {
    ZoIca *ica;
    char name[32];
    SshPlugAcceptFunc accept;
    void *user;
};

namespace standin {

namespace {

// Setting the descriptor to -1 makes a second call harmless, which matters because several closing
// paths can reach the same plug.
void closeFd(AcceptedPlug *p)
{
    if (p->fd >= 0) {
        ::close(p->fd);
        p->fd = -1;
    }
}

// ---- SSH and GUI TLS ----

int acceptedData(void *opaque, PlugBuff *buf)
{
    auto *p = static_cast<AcceptedPlug *>(opaque);
    p->fromAbove.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                              plugBuffDataLength(buf));
    return NETPLUG_SEND_OK;
}

int acceptedFlow(void *, uint32_t)
{
    return 0;
}

// Clearing the endpoint first keeps later calls such as dropFromBelow from disconnecting a pair
// that is already going away.
void acceptedDisconnect(void *opaque, uint8_t cause)
{
    auto *p = static_cast<AcceptedPlug *>(opaque);
    p->own = nullptr;
    p->closedCause = cause;
    closeFd(p);
}

int acceptedConnect(void *, int phase)
{
    // The two accepting phases give 0 and any other phase, an outgoing connect included, gives 4.
    return phase == NETPLUG_CONNECT_ACCEPT || phase == NETPLUG_CONNECT_COMPLETE ? 0 : 4;
}

int acceptedConfigure(void *opaque, uint32_t, uint32_t op, uint32_t size, void *arg)
{
    auto *p = static_cast<AcceptedPlug *>(opaque);
    // A larger area than needed is accepted, but only the first SSH_PLUG_CONFIG_SIZE bytes are
    // written.
    if (op != SSH_PLUG_OP_CONFIG_GET || size < SSH_PLUG_CONFIG_SIZE || arg == nullptr) {
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    auto *area = static_cast<uint8_t *>(arg);
    memset(area, 0, SSH_PLUG_CONFIG_SIZE);
    memcpy(area, &p->address, sizeof(p->address));
    // The 16-bit port is widened before copying, so port 22 is stored as the 32-bit value 22 at
    // offset 4, right behind the four address bytes.
    const uint32_t port = p->port;
    memcpy(area + 4, &port, sizeof(port));
    return NETPLUG_CONFIG_DONE;
}

// Looks the service up before registering it, so repeated calls reuse one id.
uint32_t sshService()
{
    if (NetPlugService *s = netPlugServiceFindName(SSH_PLUG_SERVICE_NAME)) {
        return s->id;
    }
    return netPlugServiceRegister(SSH_PLUG_SERVICE_NAME, SSH_PLUG_SERVICE_TYPE, nullptr);
}

// An accepted socket gets a plug whose far endpoint goes up; a refusal
// closes it with cause 99.
int sshIncoming(BvSelect *, int fd, uint32_t peerAddress, uint16_t port, void *user)
{
    auto *l = static_cast<SshPlugListener *>(user);
    acceptedPlugs().push_back(std::make_unique<AcceptedPlug>());
    // The raw pointer survives growth of the list, because the list moves its unique_ptr entries
    // and not the plugs themselves.
    AcceptedPlug *p = acceptedPlugs().back().get();
    p->fd = fd;
    p->address = peerAddress;
    p->port = port;
    p->own = netPlugConstruct(p, sshService(), NETPLUG_ROLE_UPPER);
    if (p->own == nullptr) {
        closeFd(p);
        p->closedCause = 17;
        return 0;
    }
    netPlugAttachCallbacks2(p->own, p, acceptedData, acceptedFlow, acceptedDisconnect,
                            acceptedConnect, acceptedConfigure, sshService());
    netPlugForceState(p->own, NETPLUG_STATE_INCOMING);
    if (l->accept(p->own->peer, l->user, peerAddress, port) == 0) {
        // The accept function may have disconnected the pair before refusing; acceptedDisconnect
        // has then cleared the endpoint and there is nothing left to disconnect.
        if (p->own != nullptr) {
            NetPlug *own = p->own;
            p->own = nullptr;
            netPlugDisconnect(own, SSH_PLUG_CAUSE_REFUSED);
        }
        // Replaces any cause acceptedDisconnect recorded during the accept call, so a refusal
        // reads the same whichever side ended the pair.
        p->closedCause = SSH_PLUG_CAUSE_REFUSED;
        closeFd(p);
        return 0;
    }
    return 1;
}

// ---- device TLS ----

TlsPlug *tlsOf(void *opaque)
{
    return static_cast<TlsPlug *>(opaque);
}

int tlsData(void *opaque, PlugBuff *buf)
{
    tlsOf(opaque)->fromAbove.emplace_back(reinterpret_cast<const char *>(buf->dataStart),
                                          plugBuffDataLength(buf));
    return NETPLUG_SEND_OK;
}

int tlsFlow(void *, uint32_t)
{
    return 0;
}

// Ends only what the plug itself holds, its endpoint pair and database record; the manager's
// record and the TCP endpoint are left to teardown.
void destroy(TlsPlug *p, int cause)
{
    if (!p->alive()) {
        return;
    }
    // Marked dead before the disconnect, so a callback that comes back here or into teardown
    // returns at once.
    p->closedCause = cause;
    if (NetPlug *own = p->own) {
        p->own = nullptr;
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr) {
            netPlugDisconnect(own, cause);
        }
    }
    if (p->db != nullptr) {
        // The request inside the record has to be destructed while the record's memory still
        // exists.
        zoSetDestruct(p->db->request);
        bvFree(p->db);
        p->db = nullptr;
    }
}

void tlsDisconnect(void *opaque, uint8_t cause)
{
    TlsPlug *p = tlsOf(opaque);
    p->own = nullptr;
    teardown(p, cause);
}

int tlsConfigure(void *opaque, uint32_t, uint32_t op, uint32_t size, void *arg)
{
    TlsPlug *p = tlsOf(opaque);
    // The size must match exactly because the whole structure is copied; the plug then works on
    // its own copy, whose pointers teardown clears.
    if (op == 7 && size == sizeof(BvTLSPlugConfig) && arg != nullptr) {
        memcpy(&p->config, arg, sizeof(BvTLSPlugConfig));
        p->configured = true;
        return NETPLUG_CONFIG_DONE;
    }
    return NETPLUG_CONFIG_UNSUPPORTED;
}

} // namespace

Controls &controls()
{
    static Controls c;
    return c;
}

std::vector<std::unique_ptr<AcceptedPlug>> &acceptedPlugs()
{
    static std::vector<std::unique_ptr<AcceptedPlug>> v;
    return v;
}

std::vector<std::unique_ptr<TlsPlug>> &tlsPlugs()
{
    static std::vector<std::unique_ptr<TlsPlug>> v;
    return v;
}

void reset()
{
    for (auto &p : acceptedPlugs()) {
        if (p->alive()) {
            dropFromBelow(p.get(), 0);
        }
    }
    acceptedPlugs().clear();
    for (auto &p : tlsPlugs()) {
        // Uses destroy and not teardown, so no release callback runs and the TCP endpoint is not
        // disconnected.
        destroy(p.get(), 0);
    }
    tlsPlugs().clear();
    controls() = Controls{};
    // Static storage keeps the table valid after this function returns, as the listener is given
    // only its address.
    static const ConnMgrTlsPlugCalls calls = {tlsConstruct, tlsConfigSet, bvTLSPlugSetDatabase,
                                              bvTLSPlugTopPlugConnect};
    connMgrTpxSetTlsPlugCalls(&calls);
}

int linkUp(AcceptedPlug *p)
{
    if (p->own == nullptr) {
        return NETPLUG_SEND_DISCONNECTED;
    }
    PlugBuff first{};
    netPlugAllocBuff(&first, 128, 1024);
    const int r = netPlugSendData(p->own, &first);
    // Must be read before the release below, which would hide whether the receiver had already
    // emptied the buffer.
    p->frameFoundCleared = first.storage == PLUG_BUFF_UNDEFINED;
    netPlugReleaseBuff(&first);
    if (r == NETPLUG_SEND_DISCONNECTED) {
        p->own = nullptr;
        p->closedCause = 0;
        closeFd(p);
        return r;
    }
    // Checked again because the first send can run acceptedDisconnect, which clears the endpoint.
    // The link-up word goes only to a peer that has a flow callback.
    if (p->own != nullptr && p->own->peer != nullptr && p->own->peer->flow) {
        PlugBuff up{};
        netPlugAllocBuff(&up, 128, 1024);
        const uint8_t word[4] = {3, 0, 0, 0};
        netPlugAppendBuff(&up, word, sizeof(word));
        if (netPlugSendData(p->own, &up) == NETPLUG_SEND_DISCONNECTED) {
            p->own = nullptr;
            p->closedCause = 0;
            closeFd(p);
        }
        netPlugReleaseBuff(&up);
    }
    return r;
}

void dropFromBelow(AcceptedPlug *p, int cause)
{
    // The endpoint is taken out of the plug before disconnecting, so code running inside the
    // disconnect sees none. The cause is written last and replaces an earlier one, which is why
    // reset skips dead plugs.
    if (NetPlug *own = p->own) {
        p->own = nullptr;
        if (own->state != NETPLUG_STATE_FREED && own->peer != nullptr) {
            netPlugDisconnect(own, cause);
        }
    }
    p->closedCause = cause;
    closeFd(p);
}

int raiseTunnel(TlsPlug *p)
{
    if (!p->alive() || p->own == nullptr) {
        return -1;
    }
    const int r = connMgrTpxBindProtocolStack(p->config.connectionRecord, p->own->peer);
    // Both borrowed pointers are cleared before destroy so that nothing later releases the record
    // a second time.
    if (r == -1) {
        // The manager has freed its record: only the plug's own ends remain.
        p->config.tcpEndpoint = nullptr;
        p->config.connectionRecord = nullptr;
        destroy(p, 6);
        return r;
    }
    p->boundAbove = true;
    return r;
}

void teardown(TlsPlug *p, int cause)
{
    if (!p->alive()) {
        return;
    }
    // Copied to locals and cleared before destroy, because the disconnect inside it can call back
    // into this plug; the rest of the function uses only the copies.
    NetPlug *tcp = p->config.tcpEndpoint;
    void *record = p->config.connectionRecord;
    p->config.tcpEndpoint = nullptr;
    p->config.connectionRecord = nullptr;
    destroy(p, cause);
    if (!p->boundAbove) {
        if (record != nullptr && p->config.release != nullptr) {
            p->config.release(record);
        }
    } else if (tcp != nullptr && tcp->state != NETPLUG_STATE_FREED && tcp->peer != nullptr) {
        netPlugDisconnect(tcp, 1);
    }
}

} // namespace standin

using namespace standin;

// ---- the declared calls ----

SshPlugListener *sshPlugListen(ZoIca *ica, const char *appName, uint32_t port, BvIOSched *,
                               SshPlugAcceptFunc accept, void *user)
{
    if (controls().failSshListen) {
        return nullptr;
    }
    auto *l = static_cast<SshPlugListener *>(bvCalloc(1, sizeof(SshPlugListener)));
    l->ica = ica;
    strncpy(l->name, appName, sizeof(l->name) - 1);
    l->accept = accept;
    l->user = user;
    // Registers the service already at listen time, so bvSSHPlugServiceID can find it before the
    // first connection arrives.
    sshService();
    if (!zoIcaAppRegister(ica, appName, port, l, sshIncoming)) {
        // The name may be another application's: it stays registered.
        bvFree(l);
        return nullptr;
    }
    return l;
}

int sshPlugUnlisten(SshPlugListener *l)
{
    if (l != nullptr) {
        zoIcaAppDeregister(l->ica, l->name);
        bvFree(l);
    }
    return 1;
}

NetPlugService *bvSSHPlugServiceID(void)
{
    return netPlugServiceFindName(SSH_PLUG_SERVICE_NAME);
}

NetPlug *standin::tlsConstruct(void *, NetPlug **)
{
    if (controls().failTlsConstruct) {
        return nullptr;
    }
    if (!controls().keepDeadTlsPlugs) {
        // Destroys the dead entries, so pointers to them kept from tlsPlugs() become invalid here.
        std::erase_if(tlsPlugs(), [](const std::unique_ptr<TlsPlug> &p) { return !p->alive(); });
    }
    tlsPlugs().push_back(std::make_unique<TlsPlug>());
    TlsPlug *p = tlsPlugs().back().get();
    p->own = netPlugConstruct(p, 0, NETPLUG_ROLE_UPPER);
    netPlugAttachCallbacks(p->own, p, tlsData, tlsFlow, tlsDisconnect, bvTLSPlugTopPlugConnect,
                           tlsConfigure);
    // The caller gets the far end of the pair; the calls below therefore reach the plug through
    // endpoint->peer->opaque.
    return p->own->peer;
}

int standin::tlsConfigSet(NetPlug *endpoint, BvTLSPlugConfig *config)
{
    if (controls().failTlsConfigSet || endpoint == nullptr || endpoint->peer == nullptr) {
        return 3;
    }
    return tlsConfigure(endpoint->peer->opaque, 0, 7, sizeof(*config), config);
}

// On success the plug takes over the record, which destroy later frees, and copies the function
// table. On -1 the record is not touched.
int bvTLSPlugSetDatabase(NetPlug *endpoint, TlsPlugDbRecord *record,
                         const TlsPlugDbFunctions *functions)
{
    if (endpoint == nullptr || endpoint->peer == nullptr) {
        return -1;
    }
    TlsPlug *p = tlsOf(endpoint->peer->opaque);
    p->db = record;
    p->functions = *functions;
    return 0;
}

int bvTLSPlugTopPlugConnect(void *plug, int phase)
{
    TlsPlug *p = tlsOf(plug);
    p->connectPhase = phase;
    switch (phase) {
    case NETPLUG_CONNECT_ACCEPT:
        if (controls().failTlsTopConnect) {
            teardown(p, 10);
            return 4;
        }
        // The hook may end the plug; the phase still answers 0, and the plug is not used
        // afterwards.
        if (controls().afterTlsStart != nullptr) {
            controls().afterTlsStart(p);
        }
        return 0;
    case NETPLUG_CONNECT_OUTGOING:
        // netPlugConnect reports success as 1, while this function reports it as 0, so any other
        // result is turned into 4.
        if (p->own == nullptr || netPlugConnect(p->own) != 1) {
            return 4;
        }
        p->upperConnected = true;
        return 0;
    case NETPLUG_CONNECT_COMPLETE:
        return 0;
    default:
        return 4;
    }
}
