// The server core on its own I/O scheduler: the consoles it registers answer
// raw-socket clients, worker threads reach loop plugs through its event
// loop, and a standby node of an HA pair has no session console or
// statistics.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/sys/process_frame.h"
#include "mechs/debug_console.h"
#include "mechs/ha_status.h"
#include "mechs/zo_stat.h"
#include "net/loop_plug.h"
#include "net/qplug_test_worker.h"
#include "server/conn_mgr_test_support.h"
#include "server/consoles.h"
#include "server/server_core.h"

namespace fs = std::filesystem;

namespace {

using cmtest::RawConn;

// A core with its own scheduler, torn down in reverse. The core does not own the scheduler but
// keeps timers on it, so the scheduler goes only after the core and the statistics poll are gone.
struct CoreRig {
    CoreRig()
    {
        // The mutex is process-wide: the first rig makes it and later rigs reuse it.
        if (globalProcessThreadListMutex == nullptr) {
            globalProcessThreadListMutex = zoMutexConstruct();
        }
        initTcpPlugService();
        initLoopPlugService();
        sched = bvIOSchedConstruct(0);
        core = serverCoreConstruct(sched);
    }
    ~CoreRig()
    {
        serverCoreDestruct(core);
        // The poll timer lives on this scheduler's timers.
        zoStatisticsShutdown();
        bvIOSchedDestruct(sched);
        zoHandlePoliceShutdown();
    }
    int listen()
    {
        EXPECT_EQ(connectionMgrSetupTcpICA(core->connMgr, "PET", 0), 0);
        // The port is read back from the registry entry, so no test depends on a fixed number.
        return static_cast<int>(zoIcaAppFind(core->connMgr->listenerRegistry, "csp-tcp")->port);
    }
    BvIOSched *sched = nullptr;
    ServerCore *core = nullptr;
};

// Ends the core's loop from another thread: a quit bit of its own, and a
// byte into the qpipe to wake the loop. The wait clears the quit mask as it
// starts, so a bit raised from outside just before is lost: raise it again
// until the loop has returned.
void stopLoop(CoreRig &rig, uint32_t bit, const std::atomic<bool> &returned)
{
    // The deadline ends the calling thread even if the loop never returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!returned.load() && std::chrono::steady_clock::now() < deadline) {
        bvIOSchedQuit(rig.sched, bit);
        // The result is ignored because a failed write is simply repeated on the next pass, 2 ms
        // later.
        [[maybe_unused]] ssize_t n = write(rig.core->qpipeScheduler->writeFd, "x", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs one worker and then eight against the same core. Each sends 200 messages and waits until as
// many have come back, while the main thread serves the event loop.
TEST(ServerCore, WorkersReachLoopPlugsThroughTheEventLoop)
{
    CoreRig rig;
    ASSERT_NE(rig.core, nullptr);
    // A bit of the test's own, so the returned mask shows that the loop ended on request.
    const uint32_t stop = bvIOSchedAllocQuitFlag(rig.sched);
    for (int workers : {1, 8}) {
        std::vector<QPlugTestWorker> ws(static_cast<size_t>(workers));
        for (QPlugTestWorker &w : ws) {
            ASSERT_TRUE(w.build(qPipePlugScheduler(rig.core->qpipeScheduler)));
        }
        std::atomic<int> done{0};
        std::atomic<bool> returned{false};
        std::vector<std::thread> threads;
        for (QPlugTestWorker &w : ws) {
            threads.emplace_back([&] {
                const auto wait = std::chrono::seconds(10);
                if (w.connect(wait)) {
                    for (int i = 0; i < 200; i++) {
                        w.sendNext(wait);
                    }
                    w.waitReceived(w.sent, wait);
                }
                // The increment is atomic, so exactly one thread sees the full count and stops the
                // loop. A worker whose connect timed out counts too; its failure then shows in the
                // totals below rather than as a hang.
                if (++done == workers) {
                    stopLoop(rig, stop, returned);
                }
            });
        }
        const uint32_t mask = zoServerCoreEventLoop(rig.core);
        // Must be set before the joins: the stopping thread keeps raising the bit until it sees
        // this or its deadline passes.
        returned = true;
        for (std::thread &t : threads) {
            t.join();
        }
        EXPECT_EQ(mask, stop);
        // The bit may have been raised again after the loop returned. It is cleared once the joins
        // guarantee that no thread can raise it any more.
        bvIOSchedClearQuit(rig.sched, stop);
        for (QPlugTestWorker &w : ws) {
            EXPECT_EQ(w.sent, 200u);
            EXPECT_EQ(w.received, 200u);
            EXPECT_EQ(w.outOfOrder, 0u);
            w.disconnect();
        }
        // Deliver the disconnects.
        std::atomic<bool> closed{false};
        // The loop has to run once more for the disconnects, and since the workers' threads are
        // gone, a separate thread ends it.
        std::thread closer([&] { stopLoop(rig, stop, closed); });
        zoServerCoreEventLoop(rig.core);
        closed = true;
        closer.join();
        bvIOSchedClearQuit(rig.sched, stop);
        // Drains what is still queued before the workers are destroyed at the end of this pass.
        processPlugQueue(qPipePlugScheduler(rig.core->qpipeScheduler));
    }
}

TEST(ServerCore, ConsolesOnTheApplicationPort)
{
    CoreRig rig;
    ASSERT_NE(rig.core, nullptr);
    zoDebugConsoleConstruct();
    const int port = rig.listen();
    const uint32_t stop = bvIOSchedAllocQuitFlag(rig.sched);
    // The clients run beside the loop and end it when they are done.
    std::string debugPrompt, utilPrompt;
    std::atomic<bool> returned{false};
    bool farClosed = false;
    std::thread clients([&] {
        // Gives the last frame received and whether the peer closed. The 5000 polls with 1 ms
        // sleeps bound the wait to at least five seconds, so a silent console fails the test
        // instead of blocking it.
        auto ask = [&](uint32_t pet, uint32_t source) {
            auto c = RawConn::connectTo(port, source);
            c->sendPet(pet);
            c->sendFrame("help");
            std::string last;
            for (int i = 0; i < 5000 && !c->closed; i++) {
                c->poll();
                if (!c->frames.empty()) {
                    last = c->frames.back();
                    // The prompt follows the help text, so the newest frame is compared until it
                    // is one of the two prompts.
                    if (last == "debug>" || last == "util>") {
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return std::make_pair(last, c->closed);
        };
        debugPrompt = ask(PET_DEBUG_CONSOLE, INADDR_LOOPBACK).first;
        utilPrompt = ask(PET_UTIL_CONSOLE, INADDR_LOOPBACK).first;
        // Were this source accepted, the prompt would end the wait with closed still false, and
        // the check below would fail.
        farClosed = ask(PET_DEBUG_CONSOLE, 0x7f000002).second;
        stopLoop(rig, stop, returned);
    });
    EXPECT_EQ(zoServerCoreEventLoop(rig.core), stop);
    returned = true;
    // The prompts and farClosed are plain variables written by the client thread; the join is what
    // makes reading them valid.
    clients.join();
    EXPECT_EQ(debugPrompt, "debug>");
    EXPECT_EQ(utilPrompt, "util>");
    EXPECT_TRUE(farClosed);
    EXPECT_NE(cspLookupService(rig.core->csp, "debugCmdService"), nullptr);
}

// A temporary base directory with an HA status file for the given state, or none for NULL. It must
// exist before the core is constructed, because construction decides on the session console and
// statistics from the HA state.
struct HaRoot {
    explicit HaRoot(const char *state)
    {
        std::string pattern = (fs::temp_directory_path() / "kvxcore.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, hence the writable string.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        top = pattern;
        fs::create_directories(top / "DevSvr");
        fs::create_directories(top / "HaSvr" / "var");
        cleanupHaStatusStorage(); // whatever an earlier base directory left open
        setenv("BVROOT", top.c_str(), 1);
        zoSetBaseDir(ZO_APP_DEV_SVR);
        if (state != nullptr) {
            char self[HA_STATUS_RECORD_LEN + 1];
            // Five fields, each right-aligned in 20 characters, make a 100-character record:
            // "node" is preceded by 16 blanks.
            snprintf(self, sizeof(self), "%20s%20u%20s%20s%20s", "node", 1u, state, "a", "b");
            // The stream is a temporary, so the file is flushed and closed by the end of this
            // statement.
            std::ofstream(top / "HaSvr" / "var" / "haStatus.txt") << self << "\n";
        }
    }
    ~HaRoot()
    {
        cleanupHaStatusStorage();
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        fs::remove_all(top, ignored);
    }
    fs::path top;
};

TEST(ServerCore, StandbyNodeHasNoSessionConsoleOrStatistics)
{
    for (const char *state : {"standby", "active"}) {
        SCOPED_TRACE(state);
        HaRoot ha(state);
        zoDebugConsoleConstruct();
        // Removes a registration left by an earlier test, so that the delete further down tells
        // only about this core.
        zoDebugModuleDelete("session");
        // Declared after the HA directory and therefore destroyed before it.
        CoreRig rig;
        ASSERT_NE(rig.core, nullptr);
        const bool active = std::string(state) == "active";
        EXPECT_EQ(isHaActive(), active ? 1 : 0) << isHaConfigured();
        EXPECT_EQ(zoStatisticFindNode(zoStatisticsGetRoot(), "io.session.links") != nullptr,
                  active);
        // Deleting doubles as the lookup: it gives 0 only if this core registered the module.
        EXPECT_EQ(zoDebugModuleDelete("session") == 0, active);
        // The consoles are there either way.
        EXPECT_NE(petTableLookup(rig.core->connMgr, PET_DEBUG_CONSOLE), nullptr);
        EXPECT_NE(petTableLookup(rig.core->connMgr, PET_UTIL_CONSOLE), nullptr);
        EXPECT_NE(cspLookupService(rig.core->csp, "debugCmdService"), nullptr);
    }
}

TEST(ServerCore, ConstructionWithoutASchedulerFailsCleanly)
{
    // Takes the failure path with no member made yet, so only the core's own block is freed.
    EXPECT_EQ(serverCoreConstruct(nullptr), nullptr);
    serverCoreDestruct(nullptr);
    const ServerCoreDefaults defaults{1024, 0};
    EXPECT_EQ(serverCoreConfigure(&defaults), 0);
}

} // namespace
