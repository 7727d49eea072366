/*
 * Runs whole sessions against the broker on its own thread: simulated devices, DC, DDH and proxies
 * send real messages over loopback links. startAll brings up the peers, and admit or complete
 * takes a device to an adopted command or through its hello. A test then ends a session, connects
 * again or sends a management message, and turns the net until the expected messages, records or
 * database updates appear. What must not happen is checked once a later effect has shown that the
 * broker got that far.
 */
#include "broker/devicedaemon/dd_service_fixture.h"

#include <algorithm>

#include "broker/devicedaemon/dd_ssh_fixture.h"

using namespace ddtest;

namespace {

// The daemon's records and context belong to its thread: the test reads them
// only while that thread is parked with nothing to do.
bool parked()
{
    return syncServiceParked(BV_DD_SERVICE_NAME) != 0;
}

// The later connection's database update, as the broker's template writes it.
std::string laterUpdate(uint32_t deviceId, const std::string &serial, const std::string &os)
{
    // Two fields change, the serial and the OS version, in the row whose key is the device id.
    return "(setDbManager :command (modify) :request (: (updateRequest :update (:domainId (" +
           std::to_string(kDomain) +
           ") :category (deviceobjsvr)) :set (:fields (: (:path (\"nthconn.serial\") :value (\"" + serial +
           "\")) : (:path (\"nthconn.os-version\") :value (\"" + os +
           "\")))) :where (:expression (:key (ID) :value (\"" + std::to_string(deviceId) +
           "\") :op (EQUALS))) :implicitOpenForEdit (TRUE))))";
}

// Keeps the order of arrival, so callers take the oldest match with [0] and the newest with
// back().
std::vector<Bvp> withGroup(const std::vector<Bvp> &all, uint16_t group, uint8_t index)
{
    std::vector<Bvp> out;
    for (const Bvp &b : all) {
        if (b.group == group && b.index == index) {
            out.push_back(b);
        }
    }
    return out;
}

// Follows one hello through all its effects: the record and serial index, one database update, the
// GUI server's message, the row sent to the device, the notices at DC and DDH, and the
// redirector's entry.
TEST_F(DdBroker, ABvpDeviceCompletesWithModeZeroUpdatesAndNotices)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = complete(dev, kRoot, "SNROOT");
    BvDdSession *r = record(kRoot);
    EXPECT_EQ(findDeviceSerialDevSn(c, "SNROOT"), r);
    EXPECT_STREQ(r->osVersion, "7.2");
    // The redirector writes its status records there too.
    std::vector<std::string> connection;
    for (const std::string &m : store.modifies) {
        if (m.find("nthconn") != std::string::npos) {
            connection.push_back(m);
        }
    }
    // Exactly one, so a hello that wrote its update twice would fail here.
    ASSERT_EQ(connection.size(), 1u);
    EXPECT_EQ(canon(connection[0]), canon(laterUpdate(kRoot, "SNROOT", "7.2")));
    const auto misc = received(gui, "deviceMiscManager");
    ASSERT_FALSE(misc.empty());
    EXPECT_NE(misc.back().find("7Q_Dev_Connect"), std::string::npos);
    // The root virtual system's row goes to the device.
    ASSERT_TRUE(net.runUntil([&] { return countGroup(dev, s, 29, 8) == 1; }));
    ASSERT_TRUE(net.runUntil([&] { return notices(dc, dcS) == 1 && notices(ddh, ddhS) == 1; }));
    std::vector<Arg> args;
    // The DC's init answer is also a (22, 5) message; the notice came after it, so back() picks
    // the notice.
    const Bvp notice = withGroup(messages(dc, dcS), 22, 5).back();
    ASSERT_TRUE(bvpArgs(notice.args, "72222", args));
    EXPECT_EQ(args[0].text, "SNROOT");
    // The redirector brings the device up in its own time, so the test polls, and it reads the
    // entry only while holding its lock.
    ASSERT_TRUE(net.runUntil([&] {
        BvStatusDevice *e = findStatusDevice(redirector, kDomain, kRoot);
        if (e == nullptr) {
            return false;
        }
        StatusDeviceLock hold(e);
        return e->connstate == SR_CONN_UP && e->serial != nullptr && strcmp(e->serial, "SNROOT") == 0;
    }));
}

// The device ends its own session after a full hello. The DC must get one delete notice, the
// recorder one loss per system, and the redirector must show the device as down.
TEST_F(DdBroker, ALostDeviceTellsTheDcAndRecordsOneLossPerVirtualSystem)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = complete(dev, kRoot, "SNROOT");
    BvDdSession *r = record(kRoot);
    synctest::SharedTraceCapture trace;
    dev->end(s);
    // The state changes before the first notice and the command is cleared after the last, so both
    // together show that the broker is done with the loss.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == BV_DD_STATE_DISCONNECTED && r->cmd == nullptr; }));
    ASSERT_TRUE(net.runUntil([&] { return countGroup(dc, dcS, 6, 4) == 1; })) << trace.all();
    const Bvp del = withGroup(messages(dc, dcS), 6, 4)[0];
    EXPECT_EQ(del.pdu, 'r');
    std::vector<Arg> rows;
    // The serial arrives as a table with a single row, as sendDcDeleteNotice builds it.
    ASSERT_TRUE(bvpArgs(del.args, "7", rows, true));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "SNROOT");
    EXPECT_EQ(r->connected, 0u);
    // Three records: the device 10 and the virtual systems 20 and 21 that its database entry
    // lists.
    ASSERT_TRUE(net.runUntil([&] { return Recorded::count() == 3; })) << trace.all();
    EXPECT_EQ(Recorded::copy(), (std::vector<std::string>{Recorded::expected(kDomain, kRoot, false),
                                                            Recorded::expected(kDomain, 20, false),
                                                            Recorded::expected(kDomain, 21, false)}));
    for (const std::string &batch : Recorded::copy()) {
        EXPECT_NE(batch.find("Connection to device is lost"), std::string::npos);
    }
    // The record stays for the device's return.
    EXPECT_EQ(record(kRoot), r);
    ASSERT_TRUE(net.runUntil([&] {
        BvStatusDevice *e = findStatusDevice(redirector, kDomain, kRoot);
        if (e == nullptr) {
            return false;
        }
        StatusDeviceLock hold(e);
        return e->connstate == SR_CONN_DOWN;
    }));
}

// The device sends a second init while its first command is still alive. The old command must end
// with its loss notices before the return is recorded.
TEST_F(DdBroker, AReconnectEndsTheOldCommandThenRecordsTheReturn)
{
    startAll();
    SimSuitePeer *old = nullptr;
    const uint32_t s1 = complete(old, kRoot, "SNROOT");
    BvDdSession *r = record(kRoot);
    SyncCmd *first = r->cmd;
    SimSuitePeer *again = link(nullptr);
    again->open(BV_DD_SERVICE_NAME, oneA(kRoot));
    // The old pointer is only compared and never followed, since its command ends here.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->cmd != nullptr && r->cmd != first; }));
    ASSERT_TRUE(net.runUntil([&] { return old->session(s1)->ended; }));
    ASSERT_TRUE(net.runUntil([&] { return countGroup(dc, dcS, 6, 4) == 1; }));
    // An init alone does not make a returning device connected; that takes its next hello.
    EXPECT_EQ(r->state, BV_DD_STATE_DISCONNECTED);
    // Three losses and then three returns, in that order: the old session is closed in the books
    // before the new one is opened.
    ASSERT_TRUE(net.runUntil([&] { return Recorded::count() == 6; }));
    EXPECT_EQ(Recorded::copy(),
              (std::vector<std::string>{Recorded::expected(kDomain, kRoot, false), Recorded::expected(kDomain, 20, false),
                                        Recorded::expected(kDomain, 21, false), Recorded::expected(kDomain, kRoot, true),
                                        Recorded::expected(kDomain, 20, true), Recorded::expected(kDomain, 21, true)}));
}

// The DC's link is bound but no DC session is opened, so c->dcConn is null when the hello arrives.
TEST_F(DdBroker, AHelloWithoutDcPullsTheDeviceDown)
{
    bindSuite();
    ddhS = openPeer(ddh, 7);
    synctest::SharedTraceCapture trace;
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, kRoot);
    dev->send(s, laterHello("SNROOT"));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
    EXPECT_TRUE(trace.has("DC not connected to device broker, pulling down device connection\n"));
    EXPECT_EQ(record(kRoot)->cmd, nullptr);
    // The hello stopped at the DC check, before the root virtual system's row would have gone to
    // the device.
    EXPECT_EQ(countGroup(dev, s, 29, 8), 0u);
}

// Two devices complete and a third stays pending when the DC goes and comes back. The new DC must
// hear of the two only, and the pending device must keep its state and its command.
TEST_F(DdBroker, AReturningDcLearnsTheCompletedDevicesOnly)
{
    // Device 11 is not in the fixture's store, so the test adds its platform and status before the
    // device connects.
    store.domains[kDomain][11].header = {{"platform", "bv7qa"}};
    store.domains[kDomain][11].status = {{"basicstatus.state", "0"}};
    startAll();
    SimSuitePeer *a = nullptr;
    SimSuitePeer *b = nullptr;
    SimSuitePeer *p = nullptr;
    complete(a, kRoot, "SNROOT");
    complete(b, 11, "SN11");
    // Kind 1 with its first-connection byte set: the device has sent its init but no hello, so it
    // stays pending.
    admit(p, 12, 1, 1);
    BvDdSession *pending = record(12);
    SyncCmd *pendingCmd = pending->cmd;
    dc->end(dcS);
    // Waits until the old DC's end has been handled, so the new session is sure to find the role
    // empty.
    ASSERT_TRUE(net.runUntil([&] { return parked() && c->dcConn == nullptr; }));
    SimSuitePeer *dc2 = link("DC");
    const uint32_t s = openPeer(dc2, 6);
    // The first (22, 5) message at the new DC is the init answer, an 'r', ahead of the connect
    // notices.
    EXPECT_EQ(withGroup(messages(dc2, s), 22, 5)[0].pdu, 'r');
    EXPECT_EQ(pending->state, BV_DD_STATE_TPX_PENDING);
    EXPECT_EQ(pending->cmd, pendingCmd);
    // Each completed device: one notice at the new DC, a second one at DDH.
    ASSERT_TRUE(net.runUntil([&] { return notices(dc2, s) == 2 && notices(ddh, ddhS) == 4; }));
    std::vector<std::string> serials;
    for (const Bvp &n : withGroup(messages(dc2, s), 22, 5)) {
        std::vector<Arg> args;
        // Takes the 'p' notices only, which leaves out the init answer in the same group and
        // index.
        if (n.pdu == 'p' && bvpArgs(n.args, "72222", args)) {
            serials.push_back(args[0].text);
        }
    }
    // The announcements follow the order of the hash index, which the test must not rely on.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SN11", "SNROOT"}));
}

// Deletes one device that only sent its init and one that finished its hello. Both lose their
// command, but only the one with a serial loses its record.
TEST_F(DdBroker, DcDeletesKeepARecordWithoutSerialAndFreeOneWithIt)
{
    startAll();
    SimSuitePeer *bare = nullptr;
    SimSuitePeer *full = nullptr;
    // Only the init was sent, so record 13 has no serial.
    const uint32_t sb = admit(bare, 13);
    const uint32_t sf = complete(full, kRoot, "SNROOT");
    synctest::SharedTraceCapture trace;
    dc->send(dcS, bvpBuild('r', 8, 34, 2, {intArg(13), intArg(kDomain)}));
    ASSERT_TRUE(net.runUntil([&] { return bare->session(sb)->ended; }));
    ASSERT_TRUE(net.runUntil([&] { return parked() && trace.has("Incomplete dds state when delete\n"); }));
    BvDdSession *kept = record(13);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->state, 0);
    EXPECT_EQ(kept->cmd, nullptr);
    dc->send(dcS, bvpBuild('r', 9, 34, 2, {intArg(kRoot), intArg(kDomain)}));
    ASSERT_TRUE(net.runUntil([&] { return full->session(sf)->ended; }));
    // The session ends before the record is freed, so the test waits for the record as well.
    ASSERT_TRUE(net.runUntil([&] { return parked() && record(kRoot) == nullptr; }));
    EXPECT_EQ(findDeviceSerialDevSn(c, "SNROOT"), nullptr);
    // A delete sends no disconnect notice to the DC and records nothing.
    EXPECT_EQ(countGroup(dc, dcS, 6, 4), 0u);
    EXPECT_EQ(Recorded::count(), 0u);
    // The device's next init makes a new record.
    SimSuitePeer *back = nullptr;
    // The old record is gone, so this init has to make a new one.
    admit(back, kRoot);
    EXPECT_NE(record(kRoot), nullptr);
    // Every delete tells the recorder to drop the device's parser.
    std::lock_guard<std::mutex> lock(Recorded::m());
    // The pairs are (domain, device), the reverse of the order in the message. Device 13 is listed
    // although its record was kept, because the parser is dropped before the record is looked at.
    EXPECT_EQ(Recorded::deletes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kDomain, 13}, {kDomain, kRoot}}));
}

// An RMA from the DC ends the device's session but keeps the record, with its serial cleared for
// the next hello.
TEST_F(DdBroker, AnRmaEndsTheDeviceAndClearsItsSerial)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = complete(dev, kRoot, "SNROOT");
    BvDdSession *r = record(kRoot);
    // The handler reads only the two ids at their fixed places; the serial after them is not used.
    dc->send(dcS, bvpBuild('r', 8, 34, 11, {intArg(kRoot), intArg(kDomain), snArg("SNROOT")}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->ended; }));
    EXPECT_EQ(r->serial, nullptr);
    EXPECT_EQ(r->cmd, nullptr);
    // The serial index still leads to the record under the old serial, although the record's own
    // copy is gone.
    EXPECT_EQ(findDeviceSerialDevSn(c, "SNROOT"), r);
    EXPECT_EQ(record(kRoot), r);
}

// The same group and index that deletes a device when the DC sends it must only pass through to
// the device when it comes from DDH.
TEST_F(DdBroker, DdhGroup34IsRelayedNotHandled)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = complete(dev, kRoot, "SNROOT");
    const size_t before = dev->session(s)->data.size();
    ddh->send(ddhS, bvpBuild('r', 21, 34, 2, {intArg(kRoot), intArg(kDomain)}));
    ASSERT_TRUE(net.runUntil([&] { return dev->session(s)->data.size() > before; }));
    Bvp got;
    // The count taken before the send is the index of the first message that came after it.
    ASSERT_TRUE(bvpParse(dev->session(s)->data[before], got));
    EXPECT_EQ(got.group, 34);
    EXPECT_NE(record(kRoot), nullptr);
    EXPECT_FALSE(dev->session(s)->ended);
}

// The set texts a proxy's session received that name a command.
size_t setsNaming(SimSuitePeer *p, uint32_t s, const std::string &command)
{
    size_t n = 0;
    for (const std::string &m : p->session(s)->data) {
        n += m.find(command) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A proxy that connects after the SSH device must be told of it, and later of its loss.
TEST_F(DdBroker, AnSshDeviceIsAnnouncedToANewProxyAndItsLossToo)
{
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, kRoot, 0, 2);
    BvDdSession *r = record(kRoot);
    // The device sends no hello: an SSH device gets its serial and its channel table from the init
    // alone.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->state == 0 && r->serial != nullptr && r->channelTable != nullptr; }));
    EXPECT_EQ(r->use8859Proxy, 1u);
    // A new 8859-1 proxy learns the connected SSH device.
    SimSuitePeer *proxy = link(nullptr);
    // startAll has already opened a proxy of this type; the newer session takes over the role and
    // so gets the notices.
    const uint32_t ps = openPeer(proxy, 8);
    // Counted before the device ends, because "disconnectNotification" contains
    // "connectNotification" and would match this search too.
    ASSERT_TRUE(net.runUntil([&] { return setsNaming(proxy, ps, "connectNotification") == 1; }));
    dev->end(s);
    ASSERT_TRUE(net.runUntil([&] { return setsNaming(proxy, ps, "disconnectNotification") == 1; }));
    EXPECT_EQ(r->state, BV_DD_STATE_DISCONNECTED);
    // Unlike the redirector, the DC is told of a lost SSH device as well.
    EXPECT_TRUE(net.runUntil([&] { return countGroup(dc, dcS, 6, 4) == 1; }));
}

// The sessions the node opened towards a raw peer: service and first
// message of each initiate.
std::vector<std::pair<std::string, std::string>> initiates(const csptest::RawPeer *p)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &m : p->got) {
        // Nine bytes of header come first, then the service name up to its NUL, then the first
        // message. Frames with another opcode or without the NUL are passed over.
        if (m.size() > 9 && csptest::opcodeOf(m) == 3) {
            const size_t nul = m.find('\0', 9);
            if (nul != std::string::npos) {
                out.emplace_back(m.substr(9, nul - 9), m.substr(nul + 1));
            }
        }
    }
    return out;
}

// Checks the frame byte for byte, which takes a raw link in place of the simulated profiler.
TEST_F(DdBroker, TheEndOfABvpDevicesCommandSendsTheProfilerTheDeviceDownFrame)
{
    // Bound before startAll, since the daemon waits for this location and startAll(false) leaves
    // it to the test.
    csptest::RawPeer *profiler = rawLink("profilerMgrLink");
    startAll(false);
    SimSuitePeer *dev = nullptr;
    const uint32_t s = complete(dev, kRoot, "SNROOT");
    // The hello opened no session towards the profiler, so the one found below comes from the
    // device's end.
    EXPECT_TRUE(initiates(profiler).empty());
    dev->end(s);
    ASSERT_TRUE(net.runUntil([&] { return !initiates(profiler).empty(); }));
    const auto opened = initiates(profiler);
    // One session only, so the device is reported as down once and not again when its command is
    // released.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, "profilerReceiverBvp");
    peertest::expectWrapped(opened[0].second, 42, kRoot, kDomain,
                            std::string("\x02\x00\x00\x09\x00\x01\x40\x0C\xC6\x01\x00\x00\x00\x00\x00\x00", 16));
}

// Status and channel of each reply to a proxy command a peer's session
// received.
std::vector<std::pair<std::string, std::string>> replies(SimSuitePeer *p, uint32_t s,
                                                         const char *command)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &m : p->session(s)->data) {
        // A session also carries messages that are not set texts; those that do not start with '('
        // are skipped without parsing.
        ZoSet *set = m.empty() || m[0] != '(' ? nullptr : synctest::setOf(m.c_str());
        if (set == nullptr) {
            continue;
        }
        const char *name = zoSetGetName(set, "command");
        const char *status = zoSetGetName(set, "status");
        const char *channel = zoSetGetName(set, "channelId");
        // A set without a status is a request or a notice and not a reply. A reply without a
        // channel gives an empty string.
        if (name != nullptr && strcmp(name, command) == 0 && status != nullptr) {
            out.emplace_back(status, channel != nullptr ? channel : "");
        }
        // The name, status and channel are read from the set, so they are copied into the result
        // before it is destroyed.
        zoSetDestruct(set);
    }
    return out;
}

// The first session leaves two things behind that the next init must undo: a channel number that
// is still taken, and answers switched to the UTF-8 proxy.
TEST_F(DdBroker, AnSshDevicesNextInitGivesItFreshChannelsAnswersOnThe8859ProxyAgain)
{
    using ddsshtest::channelReply;
    using ddsshtest::proxyCommand;
    startAll();
    SimSuitePeer *dev = nullptr;
    const uint32_t s = admit(dev, kRoot, 0, 2);
    BvDdSession *r = record(kRoot);
    ASSERT_TRUE(
        net.runUntil([&] { return parked() && r->state == 0 && r->channelTable != nullptr; }));
    // The request the device must receive for the channel. The same bytes are expected in both
    // rounds, which shows that the same number was handed out again.
    const std::string netconf{'\x11', '\x0A', '\x00', '\x0B', 'n', 'e', 't', 'c', 'o', 'n', 'f'};
    // Looks for the exact request among all messages of the session, since others may come before
    // it.
    auto asked = [](SimSuitePeer *p, uint32_t ps, const std::string &request) {
        const auto &d = p->session(ps)->data;
        return std::find(d.begin(), d.end(), request) != d.end();
    };
    // Channel 10 asked for in UTF-8 and never answered: the number stays
    // taken, and answers would go to the UTF-8 proxy.
    p8859->send(p8859S, proxyCommand("openChannel", kDomain, kRoot,
                                     "    :subSystem (netconf)\n    :encoding (UTF-8)\n"));
    ASSERT_TRUE(net.runUntil([&] { return asked(dev, s, netconf); }));
    // Opening a channel in UTF-8 switched the record away from the 8859-1 proxy; this is the state
    // the next init has to reset.
    ASSERT_TRUE(net.runUntil([&] { return parked() && r->use8859Proxy == 0; }));

    // The device comes again with its init.
    SimSuitePeer *again = link(nullptr);
    // Kept so that the wait below can tell the new command from the old one.
    SyncCmd *first = r->cmd;
    const uint32_t s2 = again->open(BV_DD_SERVICE_NAME, oneA(kRoot, 0, 2));
    ASSERT_TRUE(net.runUntil(
        [&] { return parked() && r->cmd != nullptr && r->cmd != first && r->state == 0; }));
    EXPECT_EQ(r->use8859Proxy, 1u);
    // Number 10 is handed out again, and the device's refusal is answered
    // on the 8859-1 proxy.
    p8859->send(p8859S, proxyCommand("openChannel", kDomain, kRoot, "    :subSystem (netconf)\n"));
    ASSERT_TRUE(net.runUntil([&] { return asked(again, s2, netconf); }));
    // The device refuses channel 10 on its new session, so the proxy should see a failure for that
    // number.
    again->send(s2, channelReply(18, 10, 2, kDomain, kRoot));
    ASSERT_TRUE(net.runUntil([&] { return !replies(p8859, p8859S, "openChannel").empty(); }));
    EXPECT_EQ(replies(p8859, p8859S, "openChannel"),
              (std::vector<std::pair<std::string, std::string>>{{"failure", "10"}}));
    // Had the old choice survived the init, the refusal would have come here.
    EXPECT_TRUE(replies(putf8, putf8S, "openChannel").empty());
}

} // namespace
