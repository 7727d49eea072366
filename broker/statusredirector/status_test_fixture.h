// The status redirector against simulated suite peers on loopback links:
// the GUI server ("myGuiSvr": an in-memory store of device objects and
// status records per domain behind "setDbManager", "deviceMiscManager",
// and sinks for the managers' indications), the device daemon
// ("loopback-dd": initAll, status sets, the profiler receiver's sink) and a
// DC speaking the device protocol from the wire tables.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "broker/peer_test_support.h"
#include "broker/statusredirector/status_redirector_internal.h"
#include "foundation/base/level_scope.h"
#include "session/bvp/bvp_dict.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace srtest {

using namespace simpeer;

// A value as set text: bare when it is a plain token, else quoted.
inline std::string q(const std::string &v)
{
    bool plain = !v.empty();
    for (char c : v) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
            plain = false;
        }
    }
    if (plain) {
        return v;
    }
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// One device object with its status record.
struct DeviceRecord {
    std::string type = "device";
    std::map<std::string, std::string> header;  // platform, running-os-version, serial, tpxmode
    std::string tpxMode;                        // tpxobj.mode, "" absent
    std::string family;                         // startup.devicefamily, "" absent
    std::map<std::string, std::string> status;  // path -> value, "basicstatus.state" ...
};

// The GUI server's configuration database as far as the redirector reads
// and writes it. Written from the request texts, never from the code
// under test.
class Store {
public:
    std::map<uint32_t, std::map<uint32_t, DeviceRecord>> domains;
    std::vector<std::string> modifies;  // every modify request, in order
    bool failAll = false;
    uint32_t delayMs = 0;  // every answer this late

    SetAnswer handle(const std::string &text)
    {
        SetAnswer a;
        ZoSet *req = synctest::setOf(text.c_str());
        a.delayMs = delayMs;
        a.text = failAll ? "(reply :status (failure))" : answer(req);
        zoSetDestruct(req);
        return a;
    }

private:
    static const char *leaf(ZoSet *s, const char *k) { return srLeaf(s, k); }

    std::string answer(ZoSet *req)
    {
        const char *command = leaf(req, "command");
        if (command != nullptr && strcmp(command, "modify") == 0) {
            return modify(req);
        }
        ZoSet *sel = zoSetGet(req, "request");
        const char *domain = leaf(sel, "from.domain");
        if (domain != nullptr && strcmp(domain, "SYSTEM") == 0) {
            std::string out = "(reply :status (success) :response (";
            for (auto &d : domains) {
                out += ":" + std::to_string(d.first) + " () ";
            }
            return out + "))";
        }
        const uint32_t dom = static_cast<uint32_t>(atol(leaf(sel, "from.domainId") ? leaf(sel, "from.domainId") : "0"));
        const std::string category = leaf(sel, "from.category") ? leaf(sel, "from.category") : "";
        // The where clause: an ID, or a list of types.
        std::set<std::string> types;
        std::string id;
        ZoSet *where = zoSetGet(sel, "where");
        ZoSet *e = nullptr;
        const char *k = nullptr;
        ZoSetIter *it = where != nullptr ? zoSetIterConstruct(where, nullptr) : nullptr;
        while (it != nullptr && zoSetIterNext(it, &k, &e) == 0) {
            const char *key = leaf(e, "key");
            const char *value = leaf(e, "value");
            if (key != nullptr && value != nullptr && strcmp(key, "ID") == 0) {
                id = value;
            } else if (key != nullptr && value != nullptr && strcmp(key, "type") == 0) {
                types.insert(value);
            }
        }
        zoSetIterDestruct(it);
        std::vector<std::string> paths;
        ZoSet *select = zoSetGet(sel, "select");
        it = select != nullptr ? zoSetIterConstruct(select, nullptr) : nullptr;
        while (it != nullptr && zoSetIterNext(it, &k, &e) == 0) {
            if (leaf(e, "path") != nullptr) {
                paths.push_back(leaf(e, "path"));
            }
        }
        zoSetIterDestruct(it);
        std::string out = "(reply :status (success) :response (";
        for (auto &[dev, rec] : domains[dom]) {
            if (!id.empty() && std::to_string(dev) != id) {
                continue;
            }
            if (!types.empty() && types.count(rec.type) == 0) {
                continue;
            }
            if (category == "deviceobjsvr" && rec.status.empty()) {
                continue;
            }
            out += ":" + std::to_string(dev) + " (" + std::to_string(dev) + " " +
                   (category == "deviceobjsvr" ? statusPaths(rec, paths) : objectPaths(rec, paths)) + ") ";
        }
        return out + "))";
    }

    static std::string objectPaths(const DeviceRecord &rec, const std::vector<std::string> &paths)
    {
        std::string out;
        std::string header;
        for (const std::string &p : paths) {
            if (p == "type") {
                out += ":type (" + q(rec.type) + ") ";
            } else if (p == "header") {
                for (auto &[k, v] : rec.header) {
                    header += ":" + k + " (" + q(v) + ") ";
                }
            } else if (p.rfind("header.", 0) == 0) {
                auto f = rec.header.find(p.substr(7));
                if (f != rec.header.end()) {
                    header += ":" + f->first + " (" + q(f->second) + ") ";
                }
            } else if (p == "tpxobj.mode" && !rec.tpxMode.empty()) {
                out += ":tpxobj (:mode (" + q(rec.tpxMode) + ")) ";
            } else if (p == "startup.devicefamily" && !rec.family.empty()) {
                out += ":startup (:devicefamily (" + q(rec.family) + ")) ";
            }
        }
        if (!header.empty()) {
            out += ":header (" + header + ") ";
        }
        return out;
    }

    static std::string statusPaths(const DeviceRecord &rec, const std::vector<std::string> &paths)
    {
        std::map<std::string, std::string> groups;
        std::string out;
        for (const std::string &p : paths) {
            auto f = rec.status.find(p);
            if (f == rec.status.end()) {
                continue;
            }
            const size_t dot = p.find('.');
            if (dot == std::string::npos) {
                out += ":" + p + " (" + q(f->second) + ") ";
            } else {
                groups[p.substr(0, dot)] += ":" + p.substr(dot + 1) + " (" + q(f->second) + ") ";
            }
        }
        for (auto &[g, body] : groups) {
            out += ":" + g + " (" + body + ") ";
        }
        return out;
    }

    std::string modify(ZoSet *req)
    {
        char *t = srSetText(req);
        modifies.push_back(t != nullptr ? t : "");
        bvFree(t);
        ZoSet *update = nullptr;
        ZoSetIter *it = zoSetIterConstruct(zoSetGet(req, "request"), nullptr);
        zoSetIterNext(it, nullptr, &update);
        zoSetIterDestruct(it);
        const uint32_t dom = static_cast<uint32_t>(atol(leaf(update, "update.domainId") ? leaf(update, "update.domainId") : "0"));
        const char *id = leaf(update, "where.expression.value");
        auto d = domains.find(dom);
        if (id == nullptr || d == domains.end() || d->second.count(static_cast<uint32_t>(atol(id))) == 0) {
            return "(reply :status (failure))";
        }
        DeviceRecord &rec = d->second[static_cast<uint32_t>(atol(id))];
        ZoSet *f = nullptr;
        it = zoSetIterConstruct(srPath(update, "set.fields"), nullptr);
        while (it != nullptr && zoSetIterNext(it, nullptr, &f) == 0) {
            if (leaf(f, "path") != nullptr && leaf(f, "value") != nullptr) {
                rec.status[leaf(f, "path")] = leaf(f, "value");
            }
        }
        zoSetIterDestruct(it);
        return "(reply :status (success))";
    }
};

// The GUI server's device state service: every device synchronized, and
// connected to its DC.
inline SetAnswer deviceMiscAnswer(const std::string &t)
{
    SetAnswer a;
    a.text = t.find("getDevState") != std::string::npos
                 ? "(reply :response (: (:status (OK) :deploymentstate (Sync_OK))))"
                 : "(reply :response (:status (OK) :deploymentstate (DC_Connected)))";
    return a;
}

class Redirector : public ::testing::Test {
protected:
    // The monitor's timer lives on a group of the test's own that no loop
    // runs: the ticks are driven by hand, and the timer may go from the
    // thread that cleans up.
    Redirector() : server(net, "sr-server"), timers(bvEventTimerGroupConstruct(&quit, 1, 0))
    {
        bvBvpDictInit();
        connectionMonitorReset();
        peertest::pollEachTurn(net, peers);
        gui = link(SR_GUI_LOCATION);
        gui->handlers[SR_DB_SERVICE] = [this](const std::string &t) { return store.handle(t); };
        gui->handlers["deviceMiscManager"] = deviceMiscAnswer;
        dd = link(SR_DAEMON_LOCATION);
        EXPECT_EQ(initStatusRedirectorServiceOn(server.csp, timers), 1);
        r = statusRedirectorInstance();
    }
    ~Redirector() override
    {
        synctest::Async stop([] { cleanupConnectionMonitorData(); });
        EXPECT_TRUE(stop.finish(net, 30));
        connectionMonitorReset();
        peers.clear();
        bvEventTimerGroupDestruct(timers);
    }

    SimSuitePeer *link(const char *location) { return peertest::addPeer(net, server, peers, location); }

    // A request session to the service; its id on the peer.
    uint32_t ask(SimSuitePeer *p, const std::string &text)
    {
        return p->open(SR_SERVICE_NAME, text + std::string(1, '\0'));
    }
    // The reply of a session as set text, "" when none came in time.
    std::string reply(SimSuitePeer *p, uint32_t s, int seconds = 10)
    {
        net.runUntil([&] { return !p->session(s)->data.empty() || p->session(s)->ended; }, seconds);
        if (p->session(s)->data.empty()) {
            return "";
        }
        std::string t = p->session(s)->data[0];
        while (!t.empty() && t.back() == '\0') {
            t.pop_back();
        }
        return canon(t);
    }
    // Waits until the session ended, and tells whether a reply came.
    bool endsWithoutReply(SimSuitePeer *p, uint32_t s)
    {
        EXPECT_TRUE(net.runUntil([&] { return p->session(s)->ended; }));
        return p->session(s)->data.empty();
    }
    std::string initAll()
    {
        return reply(dd, ask(dd, "(initAll :init (true))"), 20);
    }

    static std::string canon(const std::string &text)
    {
        const std::string out = peertest::canon(text);
        return out.empty() ? text : out;
    }
    static std::string failureAck()
    {
        return canon("(deviceStatusManager :command (ack) :status (\"status redirector failure\"))");
    }
    static std::string successAck() { return canon("(deviceStatusManager :command (ack) :status (success))"); }

    // Requests one peer received for a service, in order.
    static std::vector<std::string> received(SimSuitePeer *p, const std::string &service)
    {
        return peertest::received(p, service);
    }
    // Waits for the n-th request of a service and gives it as a set (the
    // caller destroys it), NULL when it did not come.
    ZoSet *waitRequest(SimSuitePeer *p, const std::string &service, size_t n = 0, int seconds = 10)
    {
        net.runUntil([&] { return received(p, service).size() > n; }, seconds);
        auto all = received(p, service);
        return all.size() > n ? synctest::setOf(all[n].c_str()) : nullptr;
    }

    // A DC session past its getInitConnection; its id on the peer.
    uint32_t connectDc(SimSuitePeer *&dc)
    {
        dc = link(nullptr);
        const uint32_t s = dc->open(SR_SERVICE_NAME,
                                    bvpBuild('p', 1, 22, 5, {snArg(""), intArg(0), intArg(0), intArg(0), intArg(6)}));
        EXPECT_TRUE(net.runUntil([&] { return !dc->session(s)->data.empty(); }, 20));
        EXPECT_TRUE(net.runUntil([&] {
            zoMutexLock(r->dcMutex);
            const bool up = r->dcCmd != nullptr;
            zoMutexUnlock(r->dcMutex);
            return up;
        }));
        return s;
    }

    BvStatusDevice *entry(uint32_t domainId, uint32_t deviceId) { return findStatusDevice(r, domainId, deviceId); }

    csptest::Net net;
    csptest::Node server;
    BvQuitMask quit{0};
    BvEventTimerGroup *timers;
    Store store;
    std::vector<std::unique_ptr<SimSuitePeer>> peers;
    SimSuitePeer *gui = nullptr;
    SimSuitePeer *dd = nullptr;
    BvStatusRedirector *r = nullptr;
};

} // namespace srtest
