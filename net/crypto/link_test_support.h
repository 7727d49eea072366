// Test support for the encrypting link plug: an in-memory transport that
// joins two plug stacks, a scripted module above the plug, an asynchronous
// key store that answers like the database store, and a temporary working
// directory for the file store. Used by tests, the fuzz target and the
// benchmark; never linked into the server.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/memory.h"
#include "net/bv_event_timer.h"
#include "net/crypto/bv_rsa.h"
#include "net/crypto/crypto_plug.h"
#include "net/crypto/key_exchange.h"
#include "net/crypto/link_key_store.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const PlugBuff *buf)
{
    return Bytes(buf->dataStart, buf->dataEnd);
}

inline PlugBuff heapBuffOf(const Bytes &bytes, size_t headroom = BV_CRYPTO_MTM_HEADROOM,
                           size_t tailroom = 0)
{
    PlugBuff b{};
    netPlugAllocBuff(&b, headroom, headroom + bytes.size() + tailroom + 1);
    if (!bytes.empty()) {
        netPlugAppendBuff(&b, bytes.data(), bytes.size());
    }
    return b;
}

// A queued transport between two stacks, standing in for TCP: each message
// a stack sends is copied and delivered to the other stack by pump().
class MemoryWire {
public:
    struct Side {
        MemoryWire *wire = nullptr;
        int index = 0;
        NetPlug *ep = nullptr;  // the wire's endpoint under a stack (role 1)
        int outgoingRequests = 0;
        std::vector<Bytes> sent;  // what the stack above sent, in order
        int disconnects = 0;
        int lastCause = -1;
    };

    MemoryWire()
    {
        for (int i = 0; i < 2; i++) {
            side[i].wire = this;
            side[i].index = i;
            side[i].ep = netPlugConstruct(&side[i], 0, NETPLUG_ROLE_UPPER);
            netPlugAttachCallbacks(side[i].ep, &side[i], onData, onFlow, onDisconnect, onConnect,
                                   nullptr);
        }
    }
    ~MemoryWire()
    {
        for (Side &s : side) {
            if (NetPlug *ep = s.ep) {
                s.ep = nullptr;
                netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
            }
        }
    }
    MemoryWire(const MemoryWire &) = delete;
    MemoryWire &operator=(const MemoryWire &) = delete;

    // The slot to construct a stack's bottom module on.
    NetPlug **slot(int i) { return &side[i].ep; }
    // An accepted connection (the stack above sees INCOMING) or a finished
    // outgoing connection (COMPLETE).
    int connect(int i) { return netPlugConnect(side[i].ep); }
    // Raw bytes towards a stack, queued behind what is in flight.
    void inject(int i, const Bytes &bytes) { queue.emplace_back(i, bytes); }
    // Delivers queued messages in order (those queued meanwhile too); the
    // number delivered. Results of each delivery are kept in results.
    size_t pump(size_t max = SIZE_MAX)
    {
        size_t n = 0;
        while (!queue.empty() && n < max) {
            auto [to, bytes] = queue.front();
            queue.pop_front();
            n++;
            Side &s = side[to];
            if (s.ep == nullptr) {
                results.push_back(-1);
                continue;
            }
            PlugBuff b = heapBuffOf(bytes);
            const int r = netPlugSendData(s.ep, &b);
            results.push_back(r);
            if (r == NETPLUG_SEND_DISCONNECTED) {
                s.ep = nullptr;
            }
            netPlugReleaseBuff(&b);
        }
        return n;
    }
    void disconnect(int i, int cause)
    {
        if (NetPlug *ep = side[i].ep) {
            side[i].ep = nullptr;
            netPlugDisconnect(ep, cause);
        }
    }

    Side side[2];
    std::deque<std::pair<int, Bytes>> queue;
    std::vector<int> results;
    bool sendsQueued = true;  // false: answer 2 to every send (receiver full)

private:
    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *s = static_cast<Side *>(opaque);
        s->sent.push_back(bytesOf(buf));
        s->wire->queue.emplace_back(1 - s->index, bytesOf(buf));
        return s->wire->sendsQueued ? NETPLUG_SEND_OK : NETPLUG_SEND_QUEUED;
    }
    static int onFlow(void *, uint32_t) { return 0; }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *s = static_cast<Side *>(opaque);
        s->ep = nullptr;
        s->disconnects++;
        s->lastCause = cause;
    }
    static int onConnect(void *opaque, int phase)
    {
        auto *s = static_cast<Side *>(opaque);
        if (phase == NETPLUG_CONNECT_OUTGOING) {
            s->outgoingRequests++;
        }
        return 0;
    }
};

// A scripted module above the plug, acting like the module that joins a
// device to the session layer: on the plug's error notice it connects
// downward (unless already in data state) and reads the device record.
struct UpperModule {
    NetPlug *ep = nullptr;
    std::vector<std::string> events;
    std::vector<Bytes> received;
    std::vector<int> phases;
    int dataResult = NETPLUG_SEND_OK;
    bool acceptIncoming = true;
    bool connectOnNotice = true;
    int connectResult = 0;
    int notices = 0;
    DeviceAuthInfo info{};
    int disconnects = 0;
    int lastCause = -1;
    // Run inside the data callback, e.g. to tear the stack down from there.
    void (*onDataHook)(UpperModule *) = nullptr;
    void *user = nullptr;

    UpperModule() = default;
    UpperModule(const UpperModule &) = delete;
    UpperModule &operator=(const UpperModule &) = delete;
    ~UpperModule() { disconnect(NETPLUG_CAUSE_NORMAL); }

    void attach(NetPlug *farEnd)
    {
        ep = farEnd;
        netPlugAttachCallbacks(ep, this, onData, onFlow, onDisconnect, onConnect, onConfigure);
    }
    bool inData() const { return ep != nullptr && ep->state == NETPLUG_STATE_DATA; }
    int connectOutgoing() { return netPlugConnect(ep); }
    int send(const Bytes &bytes, size_t headroom = BV_CRYPTO_MTM_HEADROOM, size_t tailroom = 64)
    {
        PlugBuff b = heapBuffOf(bytes, headroom, tailroom);
        const int r = netPlugSendData(ep, &b);
        if (r == NETPLUG_SEND_DISCONNECTED) {
            ep = nullptr;
        }
        netPlugReleaseBuff(&b);
        return r;
    }
    void disconnect(int cause)
    {
        if (NetPlug *e = ep) {
            ep = nullptr;
            netPlugDisconnect(e, cause);
        }
    }

    static int onData(void *opaque, PlugBuff *buf)
    {
        auto *self = static_cast<UpperModule *>(opaque);
        self->received.push_back(bytesOf(buf));
        self->events.push_back("data:" + std::to_string(plugBuffDataLength(buf)));
        if (self->onDataHook != nullptr) {
            self->onDataHook(self);
        }
        if (self->dataResult == NETPLUG_SEND_DISCONNECTED) {
            self->ep = nullptr;
        }
        return self->dataResult;
    }
    static int onFlow(void *opaque, uint32_t on)
    {
        static_cast<UpperModule *>(opaque)->events.push_back("flow:" + std::to_string(on));
        return 0;
    }
    static void onDisconnect(void *opaque, uint8_t cause)
    {
        auto *self = static_cast<UpperModule *>(opaque);
        self->events.push_back("disc:" + std::to_string(cause));
        self->ep = nullptr;
        self->disconnects++;
        self->lastCause = cause;
    }
    static int onConnect(void *opaque, int phase)
    {
        auto *self = static_cast<UpperModule *>(opaque);
        self->events.push_back("conn:" + std::to_string(phase));
        self->phases.push_back(phase);
        if (phase == NETPLUG_CONNECT_INCOMING && self->acceptIncoming && self->connectResult == 0) {
            netPlugConnect(self->ep);
        }
        return self->connectResult;
    }
    static int onConfigure(void *opaque, uint32_t serviceId, uint32_t op, uint32_t size, void *)
    {
        auto *self = static_cast<UpperModule *>(opaque);
        self->events.push_back("cfg:" + std::to_string(serviceId) + "/" + std::to_string(op));
        if (op != BV_CRYPTO_MTM_OP_NOTIFY_ERROR || size != 0) {
            return NETPLUG_CONFIG_UNSUPPORTED;
        }
        self->notices++;
        if (self->connectOnNotice && self->ep != nullptr && self->ep->state != NETPLUG_STATE_DATA) {
            netPlugConnect(self->ep);
        }
        if (self->ep != nullptr) {
            bvCryptoMTMPlugConfigureGetDevice(self->ep, &self->info);
        }
        return NETPLUG_CONFIG_DONE;
    }
};

// Memory forms of keys, so that no key object outlives a test step.
inline Bytes privateMem(const BvRsaPrivateKey *key)
{
    uint8_t *p = nullptr;
    uint32_t n = 0;
    if (key == nullptr || bvRsaPrivateKeyGetToMem(key, &p, &n) != 0) {
        return {};
    }
    Bytes out(p, p + n);
    bvFree(p);
    return out;
}

inline Bytes publicMem(const BvRsaPublicKey *pub)
{
    uint8_t *p = nullptr;
    uint32_t n = 0;
    Bytes out;
    if (pub != nullptr && bvRsaPublicKeyGetToMem(pub, &p, &n) == 0) {
        out.assign(p, p + n);
        bvFree(p);
    }
    return out;
}

inline Bytes publicMem(const BvRsaPrivateKey *key)
{
    BvRsaPublicKey *pub = key != nullptr ? bvRsaPublicKeyConstruct(key) : nullptr;
    Bytes out = publicMem(pub);
    bvRsaPublicKeyDestruct(pub);
    return out;
}

// A 1024-bit key pair in memory form (p, q, n, e, d) with its public form.
struct KeyPair {
    Bytes priv;
    Bytes pub;
};

inline KeyPair generateKeyPair()
{
    BvRsaPrivateKey *key = bvRsaPrivateKeyConstruct(BV_CRYPTO_MTM_RSA_BITS, 0);
    KeyPair kp{privateMem(key), publicMem(key)};
    bvRsaPrivateKeyDestruct(key);
    return kp;
}

// A key store that answers like the database store: each get or save is a
// request that is answered later (complete()), holding a request endpoint
// in the record meanwhile; the plug's teardown disconnects that endpoint,
// which cancels the request. The client pair answers at once.
class TestKeyStore {
public:
    struct Device {
        std::array<uint8_t, BV_CRYPTO_MTM_CLIENT_ID_SIZE> id{};
        std::array<uint8_t, BV_CRYPTO_MTM_OTP_KEY_SIZE> otpKey{};
        Bytes serverPrivate;  // empty until a first connection saved keys
        Bytes devicePublic;
        uint32_t domainId = 1;
        uint32_t deviceId = 0;
        uint32_t keyLength = BV_CRYPTO_MTM_KEYLEN_UNSET;
        bool hideOtp = false;  // answer stored keys without the password
        bool claimStoredKeys = false;  // flag 0 even without keys
    };
    // What the client pair gives a client-role plug.
    struct ClientSide {
        std::array<uint8_t, BV_CRYPTO_MTM_CLIENT_ID_SIZE> id{};
        std::array<uint8_t, BV_CRYPTO_MTM_OTP_KEY_SIZE> otpKey{};
        Bytes clientPrivate;
        Bytes serverPublic;
        int saves = 0;
    };

    std::map<std::string, Device> devices;
    ClientSide client;
    bool answerAtOnce = false;  // complete inside the call
    int requestResult = MTMPLUGDB_PENDING;
    uint32_t getStatus = MTMPLUGDB_DONE;   // a non-zero status fails every get
    uint32_t saveStatus = MTMPLUGDB_DONE;
    int gets = 0;
    int saves = 0;
    int cancelled = 0;

    TestKeyStore() : previous_(current()) { current() = this; }
    ~TestKeyStore()
    {
        for (Request *r : pending) {
            if (r->mine != nullptr) {
                NetPlug *mine = r->mine;
                r->mine = nullptr;
                netPlugDisconnect(mine, NETPLUG_CAUSE_NORMAL);
            }
            delete r;
        }
        current() = previous_;
    }
    TestKeyStore(const TestKeyStore &) = delete;
    TestKeyStore &operator=(const TestKeyStore &) = delete;

    static std::string keyOf(const uint8_t *id)
    {
        return std::string(reinterpret_cast<const char *>(id), BV_CRYPTO_MTM_CLIENT_ID_SIZE);
    }
    Device &addDevice(const uint8_t *id, const uint8_t *otpKey)
    {
        Device d;
        memcpy(d.id.data(), id, d.id.size());
        memcpy(d.otpKey.data(), otpKey, d.otpKey.size());
        return devices[keyOf(id)] = d;
    }
    Device *find(const uint8_t *id)
    {
        auto it = devices.find(keyOf(id));
        return it == devices.end() ? nullptr : &it->second;
    }
    size_t pendingCount() const { return pending.size(); }
    // Answers outstanding requests, oldest first (those made meanwhile too);
    // how many were live.
    int complete(size_t max = SIZE_MAX)
    {
        int n = 0;
        for (size_t done = 0; !pending.empty() && done < max; done++) {
            Request *r = pending.front();
            pending.pop_front();
            n += finish(r) ? 1 : 0;
            delete r;
        }
        return n;
    }

    static int serverGet(BvCryptoMTMPlugDbRecord *record) { return current()->request(record, false); }
    static int serverSave(BvCryptoMTMPlugDbRecord *record) { return current()->request(record, true); }
    static int clientGet(BvCryptoMTMPlugDbRecord *record)
    {
        ClientSide &c = current()->client;
        memcpy(record->clientId, c.id.data(), c.id.size());
        memcpy(record->otpKey, c.otpKey.data(), c.otpKey.size());
        if (!c.clientPrivate.empty() && !c.serverPublic.empty()) {
            bvRsaPrivateKeyDestruct(record->ourPrivateKey);
            bvRsaPublicKeyDestruct(record->theirPublicKey);
            record->ourPrivateKey = bvRsaPrivateKeyConstructFromMem(
                c.clientPrivate.data(), static_cast<uint32_t>(c.clientPrivate.size()));
            record->theirPublicKey = bvRsaPublicKeyConstructFromMem(
                c.serverPublic.data(), static_cast<uint32_t>(c.serverPublic.size()));
            record->isFirstConn = 0;
        } else {
            record->isFirstConn = 1;
        }
        record->status = MTMPLUGDB_DONE;
        return 0;
    }
    static int clientSave(BvCryptoMTMPlugDbRecord *record)
    {
        ClientSide &c = current()->client;
        c.clientPrivate = privateMem(record->ourPrivateKey);
        c.serverPublic = publicMem(record->theirPublicKey);
        c.saves++;
        record->status = MTMPLUGDB_DONE;
        return 0;
    }

private:
    struct Request {
        TestKeyStore *store;
        BvCryptoMTMPlugDbRecord *record;
        NetPlug *mine;
        bool save;
    };
    std::deque<Request *> pending;
    TestKeyStore *previous_;

    static TestKeyStore *&current()
    {
        static TestKeyStore *store = nullptr;
        return store;
    }

    int request(BvCryptoMTMPlugDbRecord *record, bool save)
    {
        (save ? saves : gets)++;
        auto *r = new Request{this, record, nullptr, save};
        NetPlug *mine = netPlugConstruct(r, 0, NETPLUG_ROLE_UPPER);
        netPlugAttachCallbacks(mine, r, nullptr, nullptr, onCancel, nullptr, nullptr);
        r->mine = mine;
        record->pendingRequest = mine->peer;
        pending.push_back(r);
        if (answerAtOnce) {
            pending.pop_back();
            finish(r);
            delete r;
        }
        return requestResult;
    }

    static void onCancel(void *opaque, uint8_t)
    {
        auto *r = static_cast<Request *>(opaque);
        r->mine = nullptr;
        r->record = nullptr;
        r->store->cancelled++;
    }

    bool finish(Request *r)
    {
        if (r->mine == nullptr) {
            return false;  // the plug went away
        }
        BvCryptoMTMPlugDbRecord *record = r->record;
        record->pendingRequest = nullptr;
        NetPlug *mine = r->mine;
        r->mine = nullptr;
        netPlugDisconnect(mine, NETPLUG_CAUSE_NORMAL);
        if (r->save) {
            answerSave(record);
        } else {
            answerGet(record);
        }
        record->completion(record);
        return true;
    }

    void answerGet(BvCryptoMTMPlugDbRecord *record)
    {
        Device *d = find(record->clientId);
        if (d == nullptr) {
            record->status = MTMPLUGDB_DEVICE_NOT_FOUND;
            return;
        }
        if (getStatus != MTMPLUGDB_DONE) {
            record->status = getStatus;
            return;
        }
        record->domainId = d->domainId;
        record->deviceId = d->deviceId;
        record->keyLength = d->keyLength;
        if (!d->serverPrivate.empty() && !d->devicePublic.empty()) {
            record->ourPrivateKey = bvRsaPrivateKeyConstructFromMem(
                d->serverPrivate.data(), static_cast<uint32_t>(d->serverPrivate.size()));
            record->theirPublicKey = bvRsaPublicKeyConstructFromMem(
                d->devicePublic.data(), static_cast<uint32_t>(d->devicePublic.size()));
            record->isFirstConn = 0;
            if (!d->hideOtp) {
                memcpy(record->otpKey, d->otpKey.data(), d->otpKey.size());
            }
        } else {
            memcpy(record->otpKey, d->otpKey.data(), d->otpKey.size());
            record->isFirstConn = d->claimStoredKeys ? 0 : 1;
        }
        record->status = MTMPLUGDB_DONE;
    }

    void answerSave(BvCryptoMTMPlugDbRecord *record)
    {
        Device *d = find(record->clientId);
        if (d == nullptr || saveStatus != MTMPLUGDB_DONE) {
            record->status = d == nullptr ? MTMPLUGDB_DEVICE_NOT_FOUND : saveStatus;
            return;
        }
        d->serverPrivate = privateMem(record->ourPrivateKey);
        d->devicePublic = publicMem(record->theirPublicKey);
        record->status = MTMPLUGDB_DONE;
    }
};

// One plug stack on one side of a wire: the crypto plug and a module above.
struct LinkStack {
    UpperModule upper;
    NetPlug *farEnd = nullptr;
    // Server role: a device link (the peer proves its keys with its first
    // data frame), as the device intake builds them.
    bool deviceLink = true;

    // Builds, configures the role and timer group, the key length when it is
    // not BV_CRYPTO_MTM_KEYLEN_UNSET, and the test store when given.
    bool build(NetPlug **lowerSlot, uint32_t role, BvEventTimerGroup *timers,
               uint32_t keyLength = BV_CRYPTO_MTM_KEYLEN_UNSET, bool testStore = false)
    {
        NetPlug *upperSlot = nullptr;
        farEnd = bvCryptoMTMPlugConstruct(nullptr, &upperSlot, lowerSlot);
        if (farEnd == nullptr) {
            return false;
        }
        upper.attach(farEnd);
        if (bvCryptoMTMPlugConfigureSys(farEnd, role, timers) != 0) {
            return false;
        }
        if (keyLength != BV_CRYPTO_MTM_KEYLEN_UNSET &&
            bvCryptoMTMPlugConfigureSetKeylength(farEnd, keyLength) != 0) {
            return false;
        }
        if (role == BV_CRYPTO_TYPE_SERVER && deviceLink &&
            bvCryptoMTMPlugConfigureSaveOnFirstFrame(farEnd, 1) != 0) {
            return false;
        }
        if (testStore) {
            const bool client = role == BV_CRYPTO_TYPE_CLIENT;
            if (bvCryptoMTMPlugConfigureDb(farEnd, role,
                                           client ? TestKeyStore::clientGet : TestKeyStore::serverGet,
                                           client ? TestKeyStore::clientSave
                                                  : TestKeyStore::serverSave) != 0) {
                return false;
            }
        }
        return true;
    }
    // The plug under the module, while the stack stands.
    BvCryptoMTMPlug *plug() const
    {
        if (upper.ep == nullptr || upper.ep->peer == nullptr) {
            return nullptr;
        }
        return static_cast<BvCryptoMTMPlug *>(upper.ep->peer->opaque);
    }
};

// A timer group whose time moves only when told: one period of the
// exchange timer per tick.
class ManualTimers {
public:
    ManualTimers() : group(bvEventTimerGroupConstruct(nullptr, 0, 0)) {}
    ~ManualTimers() { bvEventTimerGroupDestruct(group); }
    ManualTimers(const ManualTimers &) = delete;
    ManualTimers &operator=(const ManualTimers &) = delete;
    void tick()
    {
        now += bvCryptoMTMPlugTimerPeriod();
        bvEventTimerGroupProcessTimers(group, now);
    }
    BvEventTimerGroup *group;
    BvEventTime now = 0;
};

// A fresh temporary directory as the working directory, for the file store.
class TempWorkDir {
public:
    TempWorkDir()
    {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) {
            old_ = cwd;
        }
        char tmpl[] = "/tmp/kvx_link_test.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir_ = tmpl;
            if (chdir(dir_.c_str()) != 0) {
                dir_.clear();
            }
        }
    }
    ~TempWorkDir()
    {
        if (!old_.empty() && chdir(old_.c_str()) != 0) {
            // nothing more to do
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    TempWorkDir(const TempWorkDir &) = delete;
    TempWorkDir &operator=(const TempWorkDir &) = delete;
    const std::string &path() const { return dir_; }
    bool ok() const { return !dir_.empty(); }

private:
    std::string old_;
    std::string dir_;
};

// Upper-case hex, as the key store files hold their fields.
inline std::string hexOf(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t v : b) {
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// Writes a whole text file; false when it could not be created.
inline bool writeFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    fputs(text.c_str(), f);
    fclose(f);
    return true;
}

// How many lines of a file start with name; -1 when there is no file.
inline int linesStartingWith(const std::string &path, const std::string &name)
{
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    int n = 0;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        n += std::string(line).rfind(name, 0) == 0 ? 1 : 0;
    }
    free(line);
    fclose(f);
    return n;
}

} // namespace linktest
