// The service's init gate and the status cache with its database records.
#include <cmath>

#include "broker/statusredirector/status_test_fixture.h"

namespace srtest {
namespace {

// Two domains: a Korvanix device, a TPX cluster member, an HVI device and
// a second device with the first one's serial in 5; one device in 6.
void populate(Store &s)
{
    // The record has no admdirtybit and no deployment state, which lets DomainsLoadAsTheRecordsSay
    // see the defaults next to stored values.
    DeviceRecord kvx;
    kvx.header = {{"platform", "KVX-1000"}, {"running-os-version", "5.1.0"}, {"serial", "KVX0007"}};
    kvx.status = {{"basicstatus.state", "1"},     {"basicstatus.firstConn", "100"},
                  {"basicstatus.lastConn", "200"}, {"basicstatus.lastDisconn", "150"},
                  {"basicstatus.os", "5.1.0"},     {"basicstatus.platform", "KVX-1000"},
                  {"configsync.devdirtybit", "true"}};
    s.domains[5][7] = kvx;
    DeviceRecord tpx;
    // Type and mode are set apart from the header because the tests expect them in fields of their
    // own, clusterMember and mode.
    tpx.type = "clustermember";
    tpx.header = {{"platform", "bv-tpx 2200"}, {"running-os-version", "3.0"}, {"serial", "TPX0008"}};
    tpx.tpxMode = "inline";
    tpx.status = {{"basicstatus.state", "0"}, {"basicstatus.platform", "bv-tpx 2200"}};
    s.domains[5][8] = tpx;
    DeviceRecord hvi;
    // It has a serial and a stored status like the others, so its absence from the cache later
    // cannot be put down to missing data.
    hvi.header = {{"platform", "HV-1"}, {"serial", "HVI0009"}};
    hvi.family = "hvi-x";
    hvi.status = {{"basicstatus.state", "1"}};
    s.domains[5][9] = hvi;
    // Copied with its serial, so two entries of one domain compete for "KVX0007" in the serial
    // hash.
    DeviceRecord twin = kvx;
    twin.status["basicstatus.state"] = "0";
    s.domains[5][10] = twin;
    // Device id 7 again, in another domain: an entry is found by domain and device together. Its
    // own serial tells the two apart in answers.
    DeviceRecord other = kvx;
    other.header["serial"] = "KVX0607";
    s.domains[6][7] = other;
}

// The constructor fills the store before a test body runs, so a test can still change records,
// delays or failures before it sends initAll.
class Cache : public Redirector {
protected:
    Cache() { populate(store); }

    // Runs a blocking call of the cache on a thread of its own.
    template <class F>
    void blocking(F body)
    {
        // The call waits for a database reply that arrives over the test network, so it cannot run
        // on the thread that has to keep that network going.
        synctest::Async a(body);
        EXPECT_TRUE(a.finish(net, 20));
    }
};

// The state is written by handlers on other threads, so the test reads it under the same mutex.
int32_t stateOf(BvStatusRedirector *r)
{
    zoMutexLock(r->initMutex);
    const int32_t s = r->initState;
    zoMutexUnlock(r->initMutex);
    return s;
}

TEST_F(Cache, StatusRequestBeforeInitAllIsAnsweredOnlyAfterIt)
{
    const uint32_t s = ask(gui, "(deviceStatusManager :command (getBasicStatus) :request (:domainID (6)))");
    // One second without any reply data shows that the request is being held and not answered with
    // an empty or failed status.
    EXPECT_FALSE(net.runUntil([&] { return !gui->session(s)->data.empty(); }, 1));
    EXPECT_EQ(initAll(), failureAck());
    const std::string answer = reply(gui, s);
    EXPECT_NE(answer.find(":status (success)"), std::string::npos) << answer;
    // Serial KVX0607 exists only in domain 6, so finding it shows that the held request was
    // handled against the loaded cache.
    EXPECT_NE(answer.find("KVX0607"), std::string::npos) << answer;
}

TEST_F(Cache, SecondInitAllDuringInitialisationWaitsAndDoesNotInitialiseAgain)
{
    // The delay keeps the first initialisation running long enough for the second request to meet
    // it.
    store.delayMs = 300;
    const uint32_t first = ask(dd, "(initAll :init (true))");
    // A query reaching the database proves that the first handler has already claimed
    // SR_INIT_RUNNING, since the claim comes before the walk. Without this wait the second request
    // could win the race.
    ASSERT_TRUE(net.runUntil([&] { return received(gui, SR_DB_SERVICE).size() >= 1; }));
    const uint32_t second = ask(dd, "(initAll :init (true))");
    EXPECT_EQ(reply(dd, second, 20), failureAck());
    // Its handler returned only once the first had finished.
    EXPECT_EQ(stateOf(r), SR_INIT_READY);
    EXPECT_EQ(reply(dd, first, 20), failureAck());
    size_t domainLists = 0;
    for (const std::string &t : received(gui, SR_DB_SERVICE)) {
        // SYSTEM appears in the domain list query and not in the queries for a single domain, so
        // this counts the walks that were started.
        domainLists += t.find("SYSTEM") != std::string::npos;
    }
    EXPECT_EQ(domainLists, 1u);
    // Once ready, another initAll changes nothing.
    EXPECT_EQ(initAll(), failureAck());
    // One domain list and two selects for each domain: with domains 5 and 6 that is 1 + 2 * 2 = 5.
    // A further walk would raise the number.
    EXPECT_EQ(received(gui, SR_DB_SERVICE).size(), 1u + 2 * store.domains.size());
}

TEST_F(Cache, FailedInitAllLetsALaterOneInitialise)
{
    synctest::SharedTraceCapture trace;
    store.failAll = true;
    // The reply is the same text as after a successful load, so the trace and the state have to
    // show that this one failed.
    EXPECT_EQ(initAll(), failureAck());
    EXPECT_TRUE(trace.has("Failed to init StatusRedirector Cache\n"));
    // Had the state stayed at SR_INIT_RUNNING, the next initAll would wait for a load that no one
    // is doing.
    EXPECT_EQ(stateOf(r), SR_INIT_NONE);
    store.failAll = false;
    EXPECT_EQ(initAll(), failureAck());
    EXPECT_EQ(stateOf(r), SR_INIT_READY);
    EXPECT_NE(entry(5, 7), nullptr);
}

TEST_F(Cache, InitAllFromAnotherLinkIsRefused)
{
    // The GUI link may send other sets, as the status request above shows, so the refusal comes
    // from the stricter daemon check on initAll.
    EXPECT_EQ(reply(gui, ask(gui, "(initAll :init (true))")), failureAck());
    EXPECT_EQ(stateOf(r), SR_INIT_NONE);
    // No query at all means the refusal came before any work on the cache.
    EXPECT_TRUE(received(gui, SR_DB_SERVICE).empty());
}

TEST_F(Cache, DomainsLoadAsTheRecordsSay)
{
    initAll();
    BvStatusDevice *k = entry(5, 7);
    ASSERT_NE(k, nullptr);
    {
        // The block bounds the hold, so this entry is unlocked again before the next one is looked
        // up and locked.
        StatusDeviceLock hold(k);
        // A stored "up" is stale: nobody has seen the device since.
        EXPECT_EQ(k->connstate, SR_CONN_DOWN);
        EXPECT_EQ(k->firstConnectTime, 100);
        EXPECT_EQ(k->latestConnectTime, 200);
        EXPECT_EQ(k->latestDisconnectTime, 150);
        EXPECT_STREQ(k->osVersion, "5.1.0");
        // The record stores the device's dirty bit; the other dirty bit and cfgstate are not
        // stored and show their defaults.
        EXPECT_STREQ(k->devDirtyBit, "true");
        EXPECT_STREQ(k->admDirtyBit, "false");
        EXPECT_STREQ(k->cfgstate, "Sync_OK");
        EXPECT_EQ(k->notTpx, 1u);
        EXPECT_EQ(k->loaded, 1u);
    }
    BvStatusDevice *t = entry(5, 8);
    ASSERT_NE(t, nullptr);
    {
        StatusDeviceLock hold(t);
        // A stored 0 stays 0, unlike the stored 1 of device 7, which becomes SR_CONN_DOWN.
        EXPECT_EQ(t->connstate, 0);
        EXPECT_EQ(t->notTpx, 0u);
        EXPECT_EQ(t->clusterMember, 1u);
        EXPECT_STREQ(t->mode, "inline");
    }
    EXPECT_EQ(entry(5, 9), nullptr) << "HVI devices are not cached";
    // The second device with serial KVX0007 is cached under its own id; only the way from the
    // serial leads elsewhere.
    ASSERT_NE(entry(5, 10), nullptr);
    EXPECT_EQ(findSerialEntry(r, "KVX0007"), k) << "the serial stays with the first entry";
    EXPECT_EQ(findSerialEntry(r, "KVX0607"), entry(6, 7));
    EXPECT_EQ(findSerialEntry(r, "HVI0009"), nullptr);
}

TEST_F(Cache, RequestsToTheDatabaseHaveTheirExactShape)
{
    initAll();
    const std::vector<std::string> got = received(gui, SR_DB_SERVICE);
    // Guards the three indexed reads below: the domain list, then the object select and the status
    // select of domain 5.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(canon(got[0]), canon("(setDbManager :command (select) :request (selectRequest :select () "
                                   ":from (:domain (SYSTEM) :category (domain))))"));
    EXPECT_EQ(canon(got[1]),
              canon("(setDbManager :command (select) :request (selectRequest"
                    " :select (: (:path (type) :depth (-1)) : (:path (header) :depth (-1))"
                    "  : (:path (tpxobj.mode) :depth (-1)) : (:path (startup.devicefamily) :depth (-1)))"
                    " :where (:expression (:key (type) :value (clustermember) :op (EQUALS))"
                    "  :expression (:key (type) :value (device) :op (EQUALS)) :interOp (OR)"
                    "  :expression (:key (type) :value (vsys) :op (EQUALS)) :interOp (OR)"
                    "  :expression (:key (type) :value (vsys-clustermember) :op (EQUALS)) :interOp (OR))"
                    " :from (:domainId (5) :category (deviceobj))))"));
    // Shared by two expectations, as the select for a whole domain and the one for a single device
    // ask for the same paths and differ in the where part.
    const std::string statusPaths =
        ": (:path (basicstatus.state) :depth (-1)) : (:path (basicstatus.firstConn) :depth (-1))"
        " : (:path (basicstatus.lastConn) :depth (-1)) : (:path (basicstatus.lastDisconn) :depth (-1))"
        " : (:path (basicstatus.os) :depth (-1)) : (:path (basicstatus.platform) :depth (-1))"
        " : (:path (basicstatus.serial) :depth (-1)) : (:path (configsync.devdirtybit) :depth (-1))"
        " : (:path (configsync.admdirtybit) :depth (-1)) : (:path (configsync.devcfghash) :depth (-1))"
        " : (:path (deploymentstate) :depth (-1))";
    EXPECT_EQ(canon(got[2]), canon("(setDbManager :command (select) :request (selectRequest :select (" +
                                   statusPaths + ") :from (:domainId (5) :category (deviceobjsvr))))"));

    BvStatusDevice *k = entry(5, 7);
    blocking([&] { EXPECT_EQ(queryDeviceObj(r, k), 0); });
    // The blocking call has finished by now, so the last query received is the one it made.
    EXPECT_EQ(canon(received(gui, SR_DB_SERVICE).back()),
              canon("(setDbManager :command (select) :request (selectRequest"
                    " :where (:expression (:key (ID) :value (7) :op (EQUALS)))"
                    " :select (: (:path (type) :depth (-1)) : (:path (header.platform) :depth (-1))"
                    "  : (:path (header.running-os-version) :depth (-1)) : (:path (header.serial) :depth (-1))"
                    "  : (:path (header.tpxmode) :depth (-1)) : (:path (tpxobj.mode) :depth (-1))"
                    "  : (:path (startup.devicefamily) :depth (-1)))"
                    " :from (:domainId (5) :category (deviceobj))))"));
    blocking([&] { EXPECT_EQ(loadStatusDevice(r, 7, 5), 0); });
    EXPECT_EQ(canon(received(gui, SR_DB_SERVICE).back()),
              canon("(setDbManager :command (select) :request (selectRequest :select (" + statusPaths +
                    ") :where (:expression (:key (ID) :value (7) :op (EQUALS)))"
                    " :from (:domainId (5) :category (deviceobjsvr))))"));
    blocking([&] { EXPECT_EQ(saveBasicStatus(r, k), 0); });
    ASSERT_FALSE(store.modifies.empty());
    // The state written is 2 although the record held 1, because loading had already turned the
    // stale "up" into "down". The times, platform and serial go back as they were loaded.
    EXPECT_EQ(canon(store.modifies.back()),
              canon("(setDbManager :command (modify) :request (: (updateRequest"
                    " :update (:domainId (5) :category (deviceobjsvr))"
                    " :set (:fields (: (:path (basicstatus.state) :value (2))"
                    "  : (:path (basicstatus.firstConn) :value (100)) : (:path (basicstatus.lastConn) :value (200))"
                    "  : (:path (basicstatus.lastDisconn) :value (150)) : (:path (basicstatus.os) :value (5.1.0))"
                    "  : (:path (basicstatus.platform) :value (KVX-1000))"
                    "  : (:path (basicstatus.serial) :value (KVX0007))))"
                    " :where (:expression (:key (ID) :value (7) :op (EQUALS)))"
                    " :implicitOpenForEdit (TRUE))))"));
    // The store has applied the update, so the request was not just well shaped but also
    // understood.
    EXPECT_EQ(store.domains[5][7].status["basicstatus.state"], "2");
}

TEST_F(Cache, ValuesFromOutsideStayOneAttributeValue)
{
    initAll();
    BvStatusDevice *k = entry(5, 7);
    {
        // The hold ends with the block, since saveBasicStatus is called without the entry's lock.
        StatusDeviceLock hold(k);
        // The text holds a closing bracket and a new key. Written without quoting, it would end
        // the os value early and add an attribute of its own.
        statusDeviceSetText(&k->osVersion, "5.1) :injected (yes");
    }
    blocking([&] { EXPECT_EQ(saveBasicStatus(r, k), 0); });
    // The whole text comes back as one value, brackets included, and the next check finds no extra
    // attribute.
    EXPECT_EQ(store.domains[5][7].status["basicstatus.os"], "5.1) :injected (yes");
    EXPECT_EQ(store.domains[5][7].status.count("injected"), 0u);
}

TEST_F(Cache, RunningOsVersionReplacesOnlyWhenNotShorter)
{
    initAll();
    BvStatusDevice *k = entry(5, 7);
    // The cases build on each other, as one entry keeps its text between turns. From "5.1.0",
    // "5.1" is shorter and ignored; "5.1.9" is equally long and replaces it; "5.1.10" is longer
    // and replaces that; "5.1.1" is shorter again and ignored. Length decides, not version order.
    struct Case {
        const char *stored;
        const char *expected;
    } const cases[] = {{"5.1", "5.1.0"}, {"5.1.9", "5.1.9"}, {"5.1.10", "5.1.10"}, {"5.1.1", "5.1.10"}};
    for (const Case &c : cases) {
        store.domains[5][7].header["running-os-version"] = c.stored;
        blocking([&] { EXPECT_EQ(queryDeviceObj(r, k), 0); });
        // Taken after the query has returned and released at the end of the turn, so the next
        // query does not run with the entry locked.
        StatusDeviceLock hold(k);
        EXPECT_STREQ(k->osVersion, c.expected) << c.stored;
    }
}

TEST(StatusCache, StoredStateAndConfigSyncTexts)
{
    struct Case {
        const char *row;
        // Stored 1 and 3 both load as 2, while 0 and -1 are kept and a row without a state gives
        // 0.
        int32_t connstate;
        const char *dev;
        const char *adm;
        // Cutting leaves room for the terminator: a dirty bit field of 10 bytes keeps 9
        // characters, and the hash field of 46 keeps 45.
        const char *hash;
    } const cases[] = {
        {"(7 :basicstatus (:state (1)))", 2, "false", "false", ""},
        {"(7 :basicstatus (:state (0)))", 0, "false", "false", ""},
        {"(7 :basicstatus (:state (-1)))", -1, "false", "false", ""},
        {"(7 :basicstatus (:os (5)))", 0, "false", "false", ""},
        // Longer texts than their fields are cut to them.
        {"(7 :basicstatus (:state (3)) :configsync (:devdirtybit (0123456789abc) :admdirtybit (true)"
         " :devcfghash (0123456789012345678901234567890123456789012345678901)))",
         2, "012345678", "true", "012345678901234567890123456789012345678901234"},
    };
    for (const Case &c : cases) {
        // No redirector is needed here: the row is loaded into a loose entry that is in neither
        // hash, so the test frees it itself.
        BvStatusDevice *e = statusDeviceConstruct(nullptr, 7, 5);
        ZoSet *row = synctest::setOf(c.row);
        {
            // loadStatusFromSet expects the caller to hold the lock. The block ends before
            // statusDeviceDestruct, because the lock is part of the entry being freed.
            StatusDeviceLock hold(e);
            EXPECT_EQ(loadStatusFromSet(e, row), 0) << c.row;
            EXPECT_EQ(e->connstate, c.connstate) << c.row;
            EXPECT_STREQ(e->devDirtyBit, c.dev);
            EXPECT_STREQ(e->admDirtyBit, c.adm);
            EXPECT_STREQ(e->configHash, c.hash);
            EXPECT_EQ(e->loaded, 1u);
        }
        zoSetDestruct(row);
        statusDeviceDestruct(e);
    }
    BvStatusDevice *e = statusDeviceConstruct(nullptr, 7, 5);
    // Without a basicstatus part the row is refused, even though its configsync part could be
    // read.
    ZoSet *none = synctest::setOf("(7 :configsync (:devdirtybit (true)))");
    EXPECT_EQ(loadStatusFromSet(e, none), -1);
    zoSetDestruct(none);
    statusDeviceDestruct(e);
}

TEST(StatusCache, TpxIsTheBvTpxPlatformInAnyCase)
{
    // The cases cover mixed case, text after the prefix, a prefix one letter short ("BV-TP") and
    // no platform at all, which counts as not TPX.
    struct Case {
        const char *platform;
        uint32_t notTpx;
    } const cases[] = {{"bv-tpx 2200", 0}, {"BV-TPX", 0}, {"Bv-TpX-9", 0}, {"BV-TP", 1}, {"KVX-1000", 1}, {nullptr, 1}};
    for (const Case &c : cases) {
        BvStatusDevice *e = statusDeviceConstruct(nullptr, 1, 1);
        statusDeviceSetText(&e->platform, c.platform);
        // 7 is neither of the two results, so a call that left the field alone would fail in both
        // directions.
        e->notTpx = 7;
        markTpxDevice(e);
        EXPECT_EQ(e->notTpx, c.notTpx) << (c.platform != nullptr ? c.platform : "(none)");
        statusDeviceDestruct(e);
    }
}

TEST(StatusCache, UsageUsesSinglePrecisionConversion)
{
    // 15/1000 as floats is just below 0.015, so the percentage rounds down
    // (in double precision it is 1.5 and would round up).
    struct Case {
        // 750 of 1000 gives 75 + 0.5, floored to 75. For 55 and 175 the exact values 5.5 and 17.5
        // would round up, but the single-precision results floor to 5 and 17. A total of 0 gives 0
        // even with 5 used.
        uint64_t used;
        uint64_t total;
        int32_t usage;
    } const cases[] = {{15, 1000, 1}, {55, 1000, 5}, {175, 1000, 17}, {750, 1000, 75},
                       {1000, 1000, 100}, {0, 1000, 0}, {0, 0, 0}, {5, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(statusUsage(c.used, c.total), c.usage) << c.used << "/" << c.total;
    }
}

TEST(StatusCache, CleanupWithoutServiceDoesNothing)
{
    // Confirms the starting point: the cleanup calls below must meet a process in which no service
    // is running.
    EXPECT_EQ(statusRedirectorInstance(), nullptr);
    cleanupConnectionMonitorData();
    // The second call shows that cleanup may be repeated when there is nothing to withdraw.
    cleanupConnectionMonitorData();
    EXPECT_EQ(statusRedirectorInstance(), nullptr);
}

} // namespace
} // namespace srtest
