// Requests that arrive as sets: the redirector's own commands, the device
// daemon's status sets and the managers' status requests.
#include "broker/statusredirector/status_test_fixture.h"

namespace srtest {
namespace {

// Sends textual sets over simulated links and checks three things: the reply, the cached
// BvStatusDevice and the records in the fake store. The constructor fills the store and then
// starts everything, so each test begins with the same four devices. Requests go out through ask,
// whose result is passed to reply or to endsWithoutReply; the latter covers the handlers' -1
// results. Many refusals share one failure ack, so tests also look at the entry or the store to
// see what really happened. Entries are read under StatusDeviceLock, because the redirector may be
// using them too.
class SetRequests : public Redirector {
protected:
    // Domain 5 gets devices 7, 8 and 10, and domain 6 gets another device 7. The repeated id makes
    // a lookup that ignores the domain show up as a wrong serial. Records must be in the store
    // before initAll runs.
    SetRequests()
    {
        DeviceRecord kvx;
        kvx.header = {{"platform", "KVX-1000"}, {"running-os-version", "5.1.0"}, {"serial", "KVX0007"}};
        kvx.status = {{"basicstatus.state", "0"}, {"basicstatus.os", "5.1.0"}, {"basicstatus.platform", "KVX-1000"}};
        store.domains[5][7] = kvx;
        DeviceRecord tpx;
        // The type and platform make device 8 the TPX member that the mode query and the cluster
        // manager push depend on.
        tpx.type = "clustermember";
        tpx.header = {{"platform", "BV-TPX 2200"}, {"running-os-version", "3.0"}, {"serial", "TPX0008"}};
        tpx.status = {{"basicstatus.state", "0"}, {"basicstatus.platform", "BV-TPX 2200"}};
        store.domains[5][8] = tpx;
        DeviceRecord gone = kvx;
        gone.header["serial"] = "KVX0010";
        store.domains[5][10] = gone;
        DeviceRecord other = kvx;
        other.header["serial"] = "KVX0607";
        store.domains[6][7] = other;
        initAll();
    }

    // Puts version and connection state straight into the cached entry, bypassing the store. The
    // ASSERT leaves only this helper, not the calling test.
    void setVersion(uint32_t dom, uint32_t dev, const char *os, int32_t connstate)
    {
        BvStatusDevice *e = entry(dom, dev);
        ASSERT_NE(e, nullptr);
        StatusDeviceLock hold(e);
        statusDeviceSetText(&e->osVersion, os);
        e->connstate = connstate;
    }
};

TEST_F(SetRequests, CheckDeviceStatusUp)
{
    // The number is the raw connstate, where 1 is connected. "5.0" and "9" start above '4', so the
    // state decides; with no version the answer is false even when connected.
    struct Case {
        const char *os;  // nullptr: none
        int32_t connstate;
        bool up;
    } const cases[] = {
        {"4.2", 2, true},  {"5.0", 2, false}, {"5.0", 1, true}, {nullptr, 1, false},
        {"", 2, true},     {"3.9", 0, true},  // below '4' counts as up
        {"\xC3\xA9", 2, true},                // the first byte compares signed
        {"9", 2, false},
    };
    // All cases reuse device 7 of domain 5, and setVersion overwrites both inputs each time, so no
    // case depends on the one before.
    for (const Case &c : cases) {
        setVersion(5, 7, c.os, c.connstate);
        const std::string got = reply(gui, ask(gui, "(StatusRedirector :command (checkDeviceStatusUp)"
                                                    " :request (:deviceId (7) :domainId (5)))"));
        EXPECT_EQ(got, canon(c.up ? "(:isUp (true))" : "(:isUp (false))")) << (c.os ? c.os : "(none)");
    }
    // An unknown device still gets an answer, whereas the request without a domainId below gets
    // none.
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (checkDeviceStatusUp)"
                                  " :request (:deviceId (99) :domainId (5)))")),
              canon("(:isUp (false))"));
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, "(StatusRedirector :command (checkDeviceStatusUp)"
                                               " :request (:deviceId (7)))")));
}

TEST_F(SetRequests, CheckForDuplicateSerial)
{
    // The serial belongs to device 7 of domain 6, so the reply proves that the search is not
    // limited to one domain.
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (checkForDuplicateSerial) :request (:serial (KVX0607)))")),
              canon("(:isDuplicate (true) :domainId (6) :deviceId (7))"));
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (checkForDuplicateSerial) :request (:serial (NONE1)))")),
              canon("(:isDuplicate (false))"));
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, "(StatusRedirector :command (checkForDuplicateSerial))")));
}

TEST_F(SetRequests, ConfigSyncListStopsAtAnUnknownDevice)
{
    // Counted before the request so the check below measures only the writes this request causes.
    const size_t before = store.modifies.size();
    // Device 7 is valid, 99 does not exist and 8 is valid again. The walk must write 7, stop at 99
    // and never reach 8, and the whole request ends without a reply.
    const uint32_t s = ask(gui, "(StatusRedirector :command (setDeviceDirtyBit) :request (:deviceList ("
                                " : (:domainId (5) :deviceId (7) :dirtyBit (true))"
                                " : (:domainId (5) :deviceId (99) :dirtyBit (true))"
                                " : (:domainId (5) :deviceId (8) :dirtyBit (true)))))");
    EXPECT_TRUE(endsWithoutReply(gui, s));
    {
        BvStatusDevice *e = entry(5, 7);
        StatusDeviceLock hold(e);
        EXPECT_STREQ(e->devDirtyBit, "true");
    }
    {
        BvStatusDevice *e = entry(5, 8);
        StatusDeviceLock hold(e);
        // Checks for inequality because the initial content is not the point; only the value from
        // the request must be absent.
        EXPECT_STRNE(e->devDirtyBit, "true");
    }
    // One write exactly: the earlier member is saved and not undone by the later failure.
    ASSERT_EQ(store.modifies.size(), before + 1);
    EXPECT_EQ(store.domains[5][7].status["configsync.devdirtybit"], "true");

    // Too long values are skipped; the rest is written and acknowledged.
    const std::string hash45(45, 'h');
    const std::string hash44(44, 'g');
    // The 45-character hash is one over the limit and is skipped, the 44-character one just fits.
    // The success ack shows that a skipped member does not fail the list.
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (setDeviceConfigHash) :request (:deviceList ("
                                  " : (:domainId (5) :deviceId (7) :configHash (" + hash45 + "))"
                                  " : (:domainId (5) :deviceId (8) :configHash (" + hash44 + ")))))")),
              successAck());
    EXPECT_EQ(store.domains[5][8].status["configsync.devcfghash"], hash44);
    // Uses count because operator[] on the map would insert the very key whose absence is being
    // tested.
    EXPECT_EQ(store.domains[5][7].status.count("configsync.devcfghash"), 0u);
    // The same device appears twice. Its first value, ten characters, is too long and skipped;
    // "false" then lands, so a skip must not end the walk.
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (setAdmDirtyBit) :request (:deviceList ("
                                  " : (:domainId (6) :deviceId (7) :dirtyBit (0123456789))"
                                  " : (:domainId (6) :deviceId (7) :dirtyBit (false)))))")),
              successAck());
    EXPECT_EQ(store.domains[6][7].status["configsync.admdirtybit"], "false");
    // The deviceId is missing here, which stops the request, unlike an overlong value.
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, "(StatusRedirector :command (setAdmDirtyBit) :request (:deviceList ("
                                               " : (:domainId (6) :dirtyBit (x)))))")));
}

TEST_F(SetRequests, GetBasicStatusLeavesOutDeletedAndOtherDomains)
{
    {
        BvStatusDevice *e = entry(5, 10);
        ASSERT_NE(e, nullptr);
        StatusDeviceLock hold(e);
        // Marked only in the cache; the store still has device 10, so leaving it out must come
        // from the flag.
        e->deleted = 1;
    }
    ZoSet *got = synctest::setOf(
        reply(gui, ask(gui, "(deviceStatusManager :command (getBasicStatus) :request (:domainID (5)))")).c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(zoSetGetName(got, "status"), "success");
    ZoSet *response = zoSetGet(got, "response");
    // Devices 7 and 8 remain: 10 is deleted and the fourth device belongs to domain 6.
    EXPECT_EQ(zoSetNAttrs(response, nullptr), 2);
    // The set's name KVX0007 settles which device sits under key 7, since domain 6 has a 7 as
    // well.
    EXPECT_EQ(canon(synctest::textOf(zoSetGet(response, "7"))),
              canon("(KVX0007 :basic (:name (&deviceobj.7) :platform (KVX-1000) :os-version (5.1.0)"
                    " :connstate (0) :firstconnecttime (0) :latestconnecttime (0) :latestdisconnecttime (0)"
                    " :cfgstate (Sync_OK) :is-tpx (false)))"));
    EXPECT_NE(zoSetGet(response, "8"), nullptr);
    EXPECT_STREQ(srLeaf(response, "8.basic.is-tpx"), "true");
    EXPECT_EQ(zoSetGet(response, "10"), nullptr);
    zoSetDestruct(got);

    // Four refusals that get an ack instead of silence: no domainID, an unknown command, a set
    // that carries a response, and an unknown manager name.
    EXPECT_EQ(reply(gui, ask(gui, "(deviceStatusManager :command (getBasicStatus) :request ())")), failureAck());
    EXPECT_EQ(reply(gui, ask(gui, "(tpxClusterManager :command (getStatus) :request (:domainID (5)))")), failureAck());
    EXPECT_EQ(reply(gui, ask(gui, "(profilerManager :command (getBasicStatus) :response ())")), failureAck());
    EXPECT_EQ(reply(gui, ask(gui, "(someoneElse :command (getBasicStatus))")), failureAck());
}

TEST_F(SetRequests, DeviceBrokerSetFromTheDaemon)
{
    // The failure ack is expected here although the set is applied, so the proof lies in the entry
    // and the store. The platform field is not among those taken over and must leave KVX-1000 in
    // place.
    EXPECT_EQ(reply(dd, ask(dd, "(deviceBroker :serial (KVX0007) :domainID (5) :deviceID (7) :state (0)"
                                " :isFirstConn (1) :lastConn (1700000000) :os (5.2.1) :cfgState (Deployed)"
                                " :platform (ignored))")),
              failureAck());
    BvStatusDevice *e = entry(5, 7);
    {
        StatusDeviceLock hold(e);
        EXPECT_EQ(e->connstate, SR_CONN_UP);
        // isFirstConn 1 copies the time that lastConn set in the same request, which fails if the
        // two are handled in the other order.
        EXPECT_EQ(e->firstConnectTime, 1700000000);
        EXPECT_EQ(e->latestConnectTime, 1700000000);
        EXPECT_STREQ(e->osVersion, "5.2.1");
        EXPECT_STREQ(e->cfgstate, "Deployed");
        EXPECT_STREQ(e->platform, "KVX-1000");
    }
    // The daemon's 0 for connected is stored as "1", the redirector's own value.
    EXPECT_EQ(store.domains[5][7].status["basicstatus.state"], "1");
    EXPECT_EQ(store.domains[5][7].status["basicstatus.os"], "5.2.1");

    // A state other than 0 is down, with the disconnect time now.
    EXPECT_EQ(reply(dd, ask(dd, "(deviceBroker :serial (KVX0007) :domainID (5) :deviceID (7) :state (3)"
                                " :lastConn (1700000100) :isFirstConn (0))")),
              failureAck());
    {
        StatusDeviceLock hold(e);
        EXPECT_EQ(e->connstate, SR_CONN_DOWN);
        // isFirstConn is 0 and a first time is already known, so the newer lastConn must not
        // replace it.
        EXPECT_EQ(e->firstConnectTime, 1700000000);
        EXPECT_GT(e->latestDisconnectTime, 1700000000);
    }
    // From another link the set is refused and changes nothing.
    EXPECT_EQ(reply(gui, ask(gui, "(deviceBroker :serial (KVX0007) :domainID (5) :deviceID (7) :state (0))")),
              failureAck());
    // The ack alone cannot show the refusal, because accepted sets get the same one. Had this set
    // been applied, its state 0 would have turned the device back to up.
    StatusDeviceLock hold(e);
    EXPECT_EQ(e->connstate, SR_CONN_DOWN);
}

TEST_F(SetRequests, ConfigureStateChangeAndRefusedSenders)
{
    // A TPX device without mode that reaches Sync_OK reads its mode.
    store.domains[5][8].tpxMode = "inline";
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (configureStateChange)"
                                  " :request (:deviceId (8) :domainId (5) :deploymentstate (Sync_OK)))")),
              successAck());
    {
        BvStatusDevice *e = entry(5, 8);
        StatusDeviceLock hold(e);
        EXPECT_STREQ(e->cfgstate, "Sync_OK");
        EXPECT_STREQ(e->mode, "inline");
    }
    // Other selects can reach the database service too, so the whole list is searched and one
    // match is enough. Both sides go through canon so that spacing does not matter.
    bool modeSelect = false;
    for (const std::string &t : received(gui, SR_DB_SERVICE)) {
        modeSelect |= canon(t) == canon("(setDbManager :command (select) :request (selectRequest"
                                        " :where (:expression (:key (ID) :value (8) :op (EQUALS)))"
                                        " :select (: (:path (tpxobj.mode) :depth (-1)))"
                                        " :from (:domainId (5) :category (deviceobj))))");
    }
    EXPECT_TRUE(modeSelect);
    // A TPX cluster member goes to the cluster manager as well.
    ZoSet *pushed = waitRequest(gui, SR_CLUSTER_MANAGER);
    ASSERT_NE(pushed, nullptr);
    // The push must carry the state just set, keyed by device id, with the domain at the top level
    // of the set.
    EXPECT_STREQ(srLeaf(pushed, "response.8.basic.cfgstate"), "Sync_OK");
    EXPECT_STREQ(zoSetGetName(pushed, "domainID"), "5");
    zoSetDestruct(pushed);
    // Thirty characters exceed what cfgstate can hold, so the request is refused rather than
    // stored cut off.
    const std::string longState(30, 's');
    EXPECT_TRUE(endsWithoutReply(gui, ask(gui, "(StatusRedirector :command (configureStateChange)"
                                               " :request (:deviceId (8) :domainId (5) :deploymentstate (" +
                                                   longState + ")))")));
    // An unknown or absent command is acknowledged as a failure, in contrast to the overlong state
    // above, which ends without a reply.
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :command (noSuchThing))")), failureAck());
    EXPECT_EQ(reply(gui, ask(gui, "(StatusRedirector :request ())")), failureAck());

    // A device's link (no location) reaches no set request.
    SimSuitePeer *device = link(nullptr);
    EXPECT_TRUE(endsWithoutReply(device, ask(device, "(StatusRedirector :command (setDeviceDirtyBit)"
                                                      " :request (:deviceList (: (:domainId (5) :deviceId (7)"
                                                      " :dirtyBit (evil)))))")));
    BvStatusDevice *e = entry(5, 7);
    StatusDeviceLock hold(e);
    // The missing reply does not prove that nothing was written, so the entry is checked as well.
    EXPECT_STRNE(e->devDirtyBit, "evil");
}

} // namespace
} // namespace srtest
