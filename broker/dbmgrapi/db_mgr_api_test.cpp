/*
 * Runs the query API against a simulated GUI server and checks both what the calls return and the
 * request text they send. Tests fill db with device records or versions, then make their queries
 * inside run(), because a query blocks until the network loop, which run() turns, has brought the
 * reply. Records and lists handed back belong to the test, which destroys them. The parser of
 * device references needs no server and is tested without the fixture.
 */
#include "broker/dbmgrapi/db_mgr_api.h"

#include "broker/dbmgrapi/db_mgr_test_fixture.h"

namespace {

using namespace dbmtest;

TEST_F(DbMgrApi, LocationNameOfAtMost127Characters)
{
    // The name buffer holds 127 characters and the closing NUL, so 127 is the longest name that
    // fits; 128 is refused rather than cut short.
    DevSvrDbManager *ok = zoConstructDevSvrDbManager(node.csp, std::string(127, 'a').c_str());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(std::string(ok->location), std::string(127, 'a'));
    zoDestructDevSvrDbManager(ok);
    EXPECT_EQ(zoConstructDevSvrDbManager(node.csp, std::string(128, 'a').c_str()), nullptr);
    EXPECT_EQ(zoConstructDevSvrDbManager(nullptr, "myGuiSvr"), nullptr);
    EXPECT_EQ(zoConstructDevSvrDbManager(node.csp, nullptr), nullptr);
}

TEST_F(DbMgrApi, QueryReturnsACopyOfTheResponseOnlyOnSuccessWithMembers)
{
    synctest::SharedTraceCapture trace;
    struct Case {
        const char *reply;
        bool good;
    } cases[] = {
        {"(reply :status (success) :response (:1 (a)))", true},
        {"(reply :status (success) :response ())", false},
        {"(reply :status (success))", false},
        {"(reply :status (failure) :response (:1 (a)))", false},
        {"(reply :response (:1 (a)))", false},
    };
    // A status other than success, no status at all, a missing response and an empty one each give
    // NULL, so to the caller an empty result looks the same as a failure.
    for (const Case &c : cases) {
        db.forced = c.reply;
        ZoSet *out = nullptr;
        run([&] { out = zoQueryFromSetDb(mgr, "(setDbManager :command (select))"); });
        EXPECT_EQ(out != nullptr, c.good) << c.reply;
        if (out != nullptr) {
            EXPECT_EQ(synctest::textOf(out), canon("(:1 (a))"));
        }
        zoSetDestruct(out);
    }
    EXPECT_TRUE(trace.has("Response from Config DB is not available!\n"));
    ZoSet *bad = nullptr;
    // This request lacks its last bracket, so it fails to parse as a set and the caller gets NULL.
    run([&] { bad = zoQueryFromSetDb(mgr, "(setDbManager :command (select)"); });
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(trace.has("zoSetFromBuf() failed: "));
}

TEST_F(DbMgrApi, DomainVersionOfDomainThree)
{
    db.versions[3] = 41;
    int version = 0;
    int rc = -1;
    run([&] { rc = zoGetDomainVersion(mgr, 3, &version); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(version, 41);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(canon(requests()[0]),
              canon("(setDbManager :command (select) :request (selectRequest"
                    " :select (: (:path (lastVersion) :depth (-1)))"
                    " :from (:domain (\"SYSTEM\") :category (domain))"
                    " :where (:expression (:key (ID) :value (3) :op (EQUALS)))))"));
    // Domain 4 has no version in db. The simulated server still answers success, but with an empty
    // response, and the query turns that into -1.
    run([&] { rc = zoGetDomainVersion(mgr, 4, &version); });
    EXPECT_EQ(rc, -1);
}

TEST_F(DbMgrApi, DeviceByNameKeepsTheNameOneValue)
{
    // Set text keeps a backslash before a quote as part of the name, so the
    // hostile name here is made of brackets and attribute marks only.
    const std::string name = "fw) :op (LIKE) :key (x";
    db.devices[{2, 17}] = {"plain", ":type (device)"};
    db.devices[{2, 18}] = {name, ":type (device) :header (:serial (S1))"};
    uint32_t id = 0;
    ZoSet *rec = nullptr;
    run([&] { rec = zoGetDeviceFromDb(mgr, 2, name.c_str(), &id); });
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(id, 18u);
    EXPECT_STREQ(leaf(rec, "header.serial"), "S1");
    zoSetDestruct(rec);
    ASSERT_EQ(requests().size(), 1u);
    // Parsing the sent text again shows whether the name stayed one value. Pasted in without
    // quoting, it would close the value early and bring its own LIKE operator and key; instead the
    // operator is still EQUALS and the key still NAME.
    ZoSet *req = synctest::setOf(requests()[0].c_str());
    EXPECT_STREQ(leaf(req, "request.where.expression.value"), name.c_str());
    EXPECT_STREQ(leaf(req, "request.where.expression.op"), "EQUALS");
    EXPECT_STREQ(leaf(req, "request.where.expression.key"), "NAME");
    EXPECT_EQ(zoSetNAttrs(zoSetGet(zoSetGet(req, "request"), "select"), nullptr), 6);
    zoSetDestruct(req);
    // By id; neither name nor id.
    uint32_t byId = 17;
    // Without a name, the id is input: byId selects device 17, where the lookup by name above
    // wrote its id out.
    run([&] { rec = zoGetDeviceFromDb(mgr, 2, nullptr, &byId); });
    ASSERT_NE(rec, nullptr);
    EXPECT_STREQ(zoSetName(rec), "plain");
    zoSetDestruct(rec);
    run([&] { rec = zoGetDeviceFromDb(mgr, 2, nullptr, nullptr); });
    EXPECT_EQ(rec, nullptr);
}

TEST_F(DbMgrApi, VsysOfARootDevice)
{
    // Root 10 with a plain vsys 20 and a vsys-cluster 30 whose members 31
    // and 32 belong to the root and 33 to another device.
    db.devices[{1, 10}] = {"root", ":type (device) :vsys (: (:vsys-device (\"&1.deviceobj.20\")) "
                                   ": (:vsys-device (\"&1.deviceobj.30\")))"};
    db.devices[{1, 20}] = {"v20", ":type (vsys) :header (:serial (a))"};
    // A vsys-cluster is replaced by those of its members that the queried device owns: for root 10
    // that leaves 31 and 32. The short form &31 takes the domain of the query, so both spellings
    // lead to domain 1.
    db.devices[{1, 30}] = {"v30", ":type (vsys-cluster) :header (:serial (b)) "
                                  ":members (: (\"&31\") : (\"&1.deviceobj.32\") : (\"&33\"))"};
    db.devices[{1, 31}] = {"m31", ":type (vsys-clustermember) :vsysclustermemberowner (\"&10\")"};
    db.devices[{1, 32}] = {"m32", ":type (vsys-clustermember) :vsysclustermemberowner (\"&1.deviceobj.10\")"};
    db.devices[{1, 33}] = {"m33", ":type (vsys-clustermember) :vsysclustermemberowner (\"&41\")"};
    db.devices[{1, 40}] = {"lone", ":type (device)"};
    // The owner reference names domain 9, yet device 10 is looked up in domain 1. Device 41 thus
    // gets vsys 20 of root 10 and, out of cluster 30, just 33, whose owner is 41.
    db.devices[{1, 41}] = {"member", ":type (clustermember) :clusterowner (\"&9.deviceobj.10\")"};
    // A group cannot serve as a root device, so 42 gives NULL just as the absent 99 does.
    db.devices[{1, 42}] = {"weird", ":type (group)"};
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        uint32_t id;
        bool ok;
        V want;
    } cases[] = {
        {10, true, V{{1, 10}, {1, 20}, {1, 31}, {1, 32}}},
        {40, true, V{{1, 40}}},
        // A cluster member reaches its owner in its own domain.
        {41, true, V{{1, 41}, {1, 20}, {1, 33}}},
        {42, false, V{}},
        {99, false, V{}},
    };
    for (const Case &c : cases) {
        ZoList *list = nullptr;
        run([&] { list = zoQueryVsysByRootDev(mgr, 1, c.id); });
        EXPECT_EQ(list != nullptr, c.ok) << c.id;
        if (list != nullptr) {
            EXPECT_EQ(refs(list), c.want) << c.id;
        }
        zoDestroyDeviceList(list);
    }
}

TEST_F(DbMgrApi, DeviceListOfAGroupOverTwoClustersAndACycle)
{
    db.devices[{1, 1}] = {"c1", ":type (cluster) :members (: (\"&11\") : (\"&12\"))"};
    db.devices[{1, 2}] = {"c2", ":type (cluster) :members (: (\"&2.deviceobj.21\")) "
                                ":vsys (: (:vsys-device (\"&1.deviceobj.3\")))"};
    db.devices[{1, 3}] = {"v3", ":type (vsys)"};
    // Group 5 expands in member order: cluster 1 gives 11 and 12, cluster 2 gives 21 in domain 2
    // and then its virtual system 3. Neither the group nor the clusters appear in the list, and
    // the malformed (bad) is traced and skipped without failing the call.
    db.devices[{1, 5}] = {"g", ":type (group) :members (: (\"&1\") : (\"&1.deviceobj.2\") : (bad))"};
    // Groups 6 and 7 contain each other. The walk from 6 must end when it comes back to 6 through
    // 7, and still go on to device 3.
    db.devices[{1, 6}] = {"ga", ":type (group) :members (: (\"&7\") : (\"&3\"))"};
    db.devices[{1, 7}] = {"gb", ":type (group) :members (: (\"&6\"))"};
    synctest::SharedTraceCapture trace;
    ZoList *list = nullptr;
    uint32_t id = 0;
    int rc = -1;
    run([&] { rc = zoGetDeviceList(mgr, 1, "g", &id, &list); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(id, 5u);
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(refs(list), (V{{1, 11}, {1, 12}, {2, 21}, {1, 3}}));
    EXPECT_TRUE(trace.has("format (bad) is not correct!\n"));
    // A cycle of groups ends; the list is appended to.
    uint32_t ga = 6;
    run([&] { rc = zoGetDeviceList(mgr, 1, nullptr, &ga, &list); });
    EXPECT_EQ(rc, 0);
    // The second {1, 3} comes from the second call: entries left by an earlier call do not keep a
    // device from being appended again.
    EXPECT_EQ(refs(list), (V{{1, 11}, {1, 12}, {2, 21}, {1, 3}, {1, 3}}));
    EXPECT_TRUE(trace.has("listed more than once"));
    zoDestroyDeviceList(list);
    list = nullptr;
    run([&] { rc = zoGetDeviceList(mgr, 1, nullptr, nullptr, &list); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(list, nullptr);
    zoDestroyDeviceList(nullptr);
}

TEST(DbMgrRef, ReferenceForms)
{
    // The default domain 7 counts just for the short form: &12 gives {7, 12}, while
    // &3.deviceobj.12 gives {3, 12}. &1.2 has a dot, so it is held to the long form and fails;
    // &99999999999 does not fit in 32 bits.
    struct Case {
        const char *text;
        bool ok;
        uint32_t domain;
        uint32_t device;
    } cases[] = {
        {"&3.deviceobj.12", true, 3, 12}, {"&12", true, 7, 12},         {"&3.deviceobj.", false, 0, 0},
        {"&3.devicobj.12", false, 0, 0},  {"12", false, 0, 0},          {"&", false, 0, 0},
        {"&-1", false, 0, 0},             {"&99999999999", false, 0, 0}, {"&1.2", false, 0, 0},
        {"&4x", false, 0, 0},
    };
    for (const Case &c : cases) {
        DbDeviceRef r{};
        EXPECT_EQ(dbMgrParseDeviceRef(c.text, 7, &r), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.domainId, c.domain) << c.text;
            EXPECT_EQ(r.deviceId, c.device) << c.text;
        }
    }
    EXPECT_FALSE(dbMgrParseDeviceRef(nullptr, 7, nullptr));
}

} // namespace
