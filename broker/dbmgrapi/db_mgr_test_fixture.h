// The GUI server's configuration database behind "setDbManager" on a
// loopback link at "myGuiSvr", for the tests of the query API and of its
// users: device records and domain versions, answered from the request
// texts only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/dbmgrapi/db_mgr_api.h"
#include "broker/peer_test_support.h"
#include "foundation/base/level_scope.h"
#include "session/sync_test_support.h"
#include "tools/sim/sim_suite_peer.h"

namespace dbmtest {

using namespace simpeer;

// Follows a dotted path one set at a time and returns the name of the last part: "header.serial"
// fetches the header set, then the name under serial. A missing set on the way gives NULL.
inline const char *leaf(ZoSet *s, const char *path)
{
    std::string rest = path;
    ZoSet *cur = s;
    while (cur != nullptr) {
        const size_t dot = rest.find('.');
        if (dot == std::string::npos) {
            return zoSetGetName(cur, rest.c_str());
        }
        cur = zoSetGet(cur, rest.substr(0, dot).c_str());
        rest = rest.substr(dot + 1);
    }
    return nullptr;
}

// The configuration database as the GUI server's "setDbManager" answers
// selects: device records by domain and id (name and body in set text),
// domain versions. Read from the request texts only.
struct ConfigDb {
    // The body is the attribute text that follows the quoted name in a reply: {"v3", ":type
    // (vsys)"} under id 3 is sent as :3 ("v3" :type (vsys)).
    struct Device {
        std::string name;
        std::string body;
    };
    std::map<std::pair<uint32_t, uint32_t>, Device> devices;
    std::map<uint32_t, int> versions;
    std::string forced;  // answer every request with this when set

    // Quotes keep brackets and attribute marks inside a device name from being read as set syntax.
    static std::string quoted(const std::string &v)
    {
        std::string out = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        return out + "\"";
    }

    // Answers one select. When nothing matches, the status is still success and the response is
    // empty, so tests of absent devices and domains exercise the API's handling of an empty
    // response.
    SetAnswer handle(const std::string &text)
    {
        SetAnswer a;
        if (!forced.empty()) {
            a.text = forced;
            return a;
        }
        ZoSet *req = synctest::setOf(text.c_str());
        ZoSet *sel = zoSetGet(req, "request");
        const std::string key = leaf(sel, "where.expression.key") ? leaf(sel, "where.expression.key") : "";
        const std::string value = leaf(sel, "where.expression.value") ? leaf(sel, "where.expression.value") : "";
        std::string out = "(reply :status (success) :response (";
        // A from.domain entry marks a version query; a device query carries from.domainId instead.
        // Domain 3 at version 41 is answered as :3 (3 :lastVersion (41)).
        if (leaf(sel, "from.domain") != nullptr) {
            const uint32_t dom = static_cast<uint32_t>(atol(value.c_str()));
            // Checked with count first, because versions[dom] would create an entry of 0 for an
            // unknown domain.
            if (versions.count(dom) != 0) {
                out += ":" + value + " (" + value + " :lastVersion (" + std::to_string(versions[dom]) + ")) ";
            }
        } else {
            const uint32_t dom = static_cast<uint32_t>(atol(leaf(sel, "from.domainId")));
            for (auto &[k, d] : devices) {
                // Ids are compared as decimal text. A name may match several devices, which then
                // come in ascending id order, the order of the map.
                if (k.first == dom && ((key == "ID" && std::to_string(k.second) == value) ||
                                       (key == "NAME" && d.name == value))) {
                    out += ":" + std::to_string(k.second) + " (" + quoted(d.name) + " " + d.body + ") ";
                }
            }
        }
        zoSetDestruct(req);
        a.text = out + "))";
        return a;
    }
};

class DbMgrApi : public ::testing::Test {
protected:
    DbMgrApi() : node(net, "dbm-node")
    {
        auto turn = net.loop.afterTurn;
        // Keeps the hook that was already installed and polls the simulated server after it, so
        // that a turn of the loop also moves the server side. The check on gui covers turns made
        // before the peer exists.
        net.loop.afterTurn = [this, turn] {
            turn();
            if (gui) {
                gui->poll();
            }
        };
        node.acceptLocation = "myGuiSvr";
        gui = std::make_unique<SimSuitePeer>(node.port);
        // The manager's queries travel over the peer's connection, so the set-up waits until the
        // node has accepted it.
        EXPECT_TRUE(net.runUntil([&] { return !node.accepted.empty(); }));
        gui->handlers["setDbManager"] = [this](const std::string &t) { return db.handle(t); };
        mgr = zoConstructDevSvrDbManager(node.csp, "myGuiSvr");
    }
    ~DbMgrApi() override
    {
        zoDestructDevSvrDbManager(mgr);
        synctest::workersQuiet(net);
    }

    // Runs a blocking query on a thread while the loop turns.
    void run(const std::function<void()> &body) { peertest::runTurning(net, body); }
    // Gives the list as (domain, device) pairs in list order, which lets a test compare order and
    // duplicates as well as content; NULL gives no pairs.
    static std::vector<std::pair<uint32_t, uint32_t>> refs(ZoList *list)
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (ZoListNode *n = list != nullptr ? zoListFront(list) : nullptr; n != nullptr; n = zoListNext(n)) {
            auto *r = static_cast<DbDeviceRef *>(zoListGetData(n));
            out.emplace_back(r->domainId, r->deviceId);
        }
        return out;
    }
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (auto &[svc, text] : gui->requests) {
            out.push_back(text);
        }
        return out;
    }
    static std::string canon(const std::string &text) { return peertest::canon(text); }

    // Declared before node, which is built from it, and therefore destroyed after it.
    csptest::Net net;
    csptest::Node node;
    ConfigDb db;
    std::unique_ptr<SimSuitePeer> gui;
    DevSvrDbManager *mgr = nullptr;
    // The tests look for trace lines of the query API, so its level is held at 5 while the fixture
    // lives.
    LevelScope level{dbMgrApiLinkSupport_level, 5};
};

} // namespace dbmtest
