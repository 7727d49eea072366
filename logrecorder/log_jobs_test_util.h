// Test support for the log manager's long jobs: a log directory under a
// test base directory, the log manager service on a node reached by a raw
// peer, and stand-ins for the suite peers the jobs talk to: the GUI server
// ("myGuiSvr": "configManager", "logDbRequestServer") and the device daemon
// ("loopback-dd": "DeviceBroker").
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/sys/process_frame.h"
#include "foundation/sys/sys_test_util.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_utils.h"
#include "logrecorder/log_db_utils_internal.h"
#include "mechs/property_file.h"
#include "net/plug_buff.h"
#include "session/sync_test_support.h"

namespace logjobstest
{

using namespace csptest;
using namespace synctest;

// A null set or a set without a name gives an empty string, so the Reply accessors can compare
// text without checking whether a member was present.
inline std::string nameOf(ZoSet *set)
{
    const char *n = set != nullptr ? zoSetName(set) : nullptr;
    return n != nullptr ? n : "";
}

// Collects the child pointers in iteration order. A null set gives an empty vector, and nothing
// here frees the children, so the caller must keep the parent set alive while using them.
inline std::vector<ZoSet *> children(ZoSet *set)
{
    std::vector<ZoSet *> out;
    ZoSetIter *it = set != nullptr ? zoSetIterConstruct(set, nullptr) : nullptr;
    const char *name = nullptr;
    ZoSet *child = nullptr;
    while (it != nullptr && zoSetIterNext(it, &name, &child) == 0) {
        out.push_back(child);
    }
    zoSetIterDestruct(it);
    return out;
}

// Records the payload of every session opened to it.
struct Recorder {
    // The user pointer is the Recorder given at registration. The payload is copied by length, so
    // a trailing zero byte sent by the other side stays part of the recorded string. No reply is
    // written.
    static int handle(SyncCmd *, void *user, PlugBuff *request, PlugBuff *)
    {
        auto *self = static_cast<Recorder *>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->got.emplace_back(reinterpret_cast<char *>(request->dataStart), plugBuffDataLength(request));
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return got.size();
    }
    std::mutex m;
    // Guarded by m; a test that reads it directly while sessions can still arrive must take the
    // lock, as count() does.
    std::vector<std::string> got;
};

// The device broker as the log manager sees it: each request it gets is
// recorded and answered by the next script entry, a list of reply
// messages. A silent entry answers only once the requester has gone, so
// the reply arrives late.
struct FakeDeviceBroker {
    struct Script {
        std::vector<std::string> replies;
        bool silent = false;
    };
    // Serves one session for as long as it lasts: the first message comes in as the request
    // argument, later ones from the read at the bottom of the loop. All sessions draw on one
    // script queue. With scripts {x, y} and {z} queued, the first message is answered by x and y,
    // the second by z, and a third is recorded but gets no reply.
    static int handle(SyncCmd *cmd, void *user, PlugBuff *request, PlugBuff *)
    {
        auto *self = static_cast<FakeDeviceBroker *>(user);
        syncCmdSetTimeout(cmd, 30000);
        std::string message(reinterpret_cast<char *>(request->dataStart), plugBuffDataLength(request));
        for (;;) {
            Script s;
            {
                // The lock covers only the recording and the taking of a script. Waiting and
                // writing happen outside it, so a silent entry does not block count() or another
                // session.
                std::lock_guard<std::mutex> lock(self->m);
                self->requests.push_back(message);
                if (!self->scripts.empty()) {
                    s = self->scripts.front();
                    self->scripts.pop_front();
                }
            }
            if (s.silent) {
                PlugBuff next{};
                // Reads until the session reports an end or an error. Messages drained here are
                // thrown away and do not show up in requests.
                while (syncCmdRead(cmd, &next) == 0) {
                    netPlugReleaseBuff(&next);
                }
                netPlugReleaseBuff(&next);
            }
            for (const std::string &r : s.replies) {
                PlugBuff out{};
                zeroPlugBuff(&out);
                // Exactly r.size() bytes are sent with no terminator added; a script that needs a
                // trailing zero must hold it in the string itself.
                if (!netPlugAllocBuff(&out, 128, r.size() + 256) || !netPlugAppendBuff(&out, r.data(), r.size())) {
                    netPlugReleaseBuff(&out);
                    return -1;
                }
                const uint32_t w = syncCmdWrite(cmd, &out);
                netPlugReleaseBuff(&out);
                // A failed write drops the remaining replies and still ends the handler with 0;
                // only a failed buffer allocation gives -1.
                if (w != 0) {
                    return 0;
                }
            }
            // The drain loop has already read this session to its end, so there is no next message
            // to wait for.
            if (s.silent) {
                return 0;
            }
            PlugBuff next{};
            if (syncCmdRead(cmd, &next) != 0) {
                netPlugReleaseBuff(&next);
                return 0;
            }
            // The text must be copied out before the buffer is released, because the next pass
            // records it.
            message.assign(reinterpret_cast<char *>(next.dataStart), plugBuffDataLength(&next));
            netPlugReleaseBuff(&next);
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return requests.size();
    }
    std::mutex m;
    std::deque<Script> scripts;
    std::vector<std::string> requests;
};

// The base directory of the test's own tree, for one test.
class BaseDirScope {
public:
    // The application type is saved in the initializer, before zoSetBaseDir switches it, and
    // BVROOT is set first so that the call works with the test root.
    explicit BaseDirScope(const std::string &root) : appType_(zoGetAppType())
    {
        const char *old = getenv("BVROOT");
        hadRoot_ = old != nullptr;
        // Copied at once, since the pointer from getenv may become invalid with the setenv below.
        // hadRoot_ keeps an unset variable apart from an empty one.
        oldRoot_ = old != nullptr ? old : "";
        setenv("BVROOT", root.c_str(), 1);
        zoSetBaseDir(ZO_APP_DEV_SVR);
    }
    // The order matters: the base directory is reset while BVROOT is "/", then the saved type is
    // put back over what that call set, and the caller's BVROOT is restored last.
    ~BaseDirScope()
    {
        setenv("BVROOT", "/", 1);
        zoSetBaseDir(0);
        globalAppType = appType_;
        if (hadRoot_) {
            setenv("BVROOT", oldRoot_.c_str(), 1);
        } else {
            unsetenv("BVROOT");
        }
    }
    BaseDirScope(const BaseDirScope &) = delete;
    BaseDirScope &operator=(const BaseDirScope &) = delete;

private:
    uint32_t appType_;
    bool hadRoot_ = false;
    std::string oldRoot_;
};

// Owns set and destructs it, so a set obtained through response() must not be used after the Reply
// is gone. It is handed around by unique_ptr, because a copy would destruct the same set twice.
struct Reply {
    std::vector<std::string> data; // payloads before the session ended
    ZoSet *set = nullptr;          // the last payload parsed
    ~Reply() { zoSetDestruct(set); }
    std::string status() const { return nameOf(zoSetGet(set, "status")); }
    ZoSet *response() const { return zoSetGet(set, "response"); }
    // Directive status messages: description and percentage.
    std::vector<std::pair<std::string, int>> progress() const
    {
        std::vector<std::pair<std::string, int>> out;
        // The last payload is the result and is left out: three payloads give two progress
        // entries. Writing i + 1 < size keeps the unsigned arithmetic right for an empty vector.
        for (size_t i = 0; i + 1 < data.size(); i++) {
            ZoSet *s = setOf(data[i].c_str());
            ZoSet *gui = zoSetGet(s, "guiStatus");
            // Both values are copied out before the parsed set is destructed. A missing percentage
            // becomes an empty string, which atoi turns into 0.
            out.emplace_back(nameOf(zoSetGet(gui, "description")), atoi(nameOf(zoSetGet(gui, "percentage")).c_str()));
            zoSetDestruct(s);
        }
        return out;
    }
    std::string resultText() const { return nameOf(zoSetGet(zoSetGet(set, "error"), "text")); }
    std::string resultDetails() const { return nameOf(zoSetGet(zoSetGet(set, "error"), "details")); }
    std::string resultStatus() const { return nameOf(zoSetGet(set, "status")); }
};

// Fixture for tests that queue entries in broker_.scripts, send a request with ask(), command() or
// job(), and then check the Reply along with what configManager_ and broker_ recorded. The nodes
// share net_, and the test thread drives it through runUntil.
class LogJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        fs::create_directories(root_ / "DevSvr/var/logs");
        // Takes effect before the database and the utilities start, so they come up under the
        // temporary root.
        baseDir_ = std::make_unique<BaseDirScope>(root_.path());
        logDir_ = root_ / "DevSvr/var/logs";
        archiveDir_ = root_ / "archive";
        fs::create_directories(archiveDir_);
        today_ = zoDayGetTodayGm();
        prepareLogDir();
        db_ = zoLogDbConstruct(logDir_.c_str());
        ASSERT_NE(db_, nullptr);
        ASSERT_EQ(zoPropertyFileStart(), 0);
        ASSERT_EQ(zoLogDbUtilsStart(), 0);
        ASSERT_EQ(zoLogDbUtilsInit(db_, nullptr, nullptr), ZO_SUCCESS);
        settings([&](LogManagerSettings &s) {
            snprintf(s.archiveLocation, sizeof s.archiveLocation, "%s", archiveDir_.c_str());
            s.archiveType = 0;
        });
        EXPECT_EQ(syncCmdSetHandlerRegister(server_.csp, 0, "logDbRequestServer", nullptr, nullptr,
                                            zoLogDbUtilsProcessRequestSet),
                  1);
        // The recorder and the broker are registered by address, so they must live until TearDown
        // unregisters their handlers.
        EXPECT_EQ(syncCmdHandlerRegister(gui_.csp, 0, "configManager", &configManager_, nullptr, Recorder::handle), 1);
        EXPECT_EQ(syncCmdHandlerRegister(dd_.csp, 0, "DeviceBroker", &broker_, nullptr, FakeDeviceBroker::handle),
                  1);
        server_.connectTo(gui_, "myGuiSvr");
        server_.connectTo(dd_, "loopback-dd");
        // Connecting is not enough: the server must have learned both route names before a job can
        // open sessions to them.
        ASSERT_TRUE(net_.runUntil([&] {
            return cspRouteLocation(server_.csp, "myGuiSvr") != 0 && cspRouteLocation(server_.csp, "loopback-dd") != 0;
        }));
        globalSessionProcessor = server_.csp;
        peer_ = std::make_unique<RawPeer>(server_.port);
        // net_ keeps a plain pointer to the peer. peer_ is declared after net_ and so destroyed
        // before it, which is why TearDown clears this list.
        net_.peers.push_back(peer_.get());
        ASSERT_TRUE(net_.runUntil([&] { return !server_.accepted.empty(); }));
    }
    void TearDown() override
    {
        // Work is told to end and the workers are waited for before handlers and the global
        // processor go away. The database is destructed after zoLogDbUtilsStop, because the
        // utilities were initialized with it.
        zoLogDbUtilsExit();
        workersQuiet(net_);
        net_.peers.clear();
        syncCmdHandlerUnregister("logDbRequestServer");
        syncCmdHandlerUnregister("configManager");
        syncCmdHandlerUnregister("DeviceBroker");
        globalSessionProcessor = nullptr;
        zoLogDbUtilsStop();
        zoLogDbDestruct(db_);
        baseDir_.reset();
    }

    // Hook for subclasses, called before the database is constructed, so day directories made here
    // already exist when it opens. logDir_, archiveDir_ and today_ are set by then.
    virtual void prepareLogDir() {}

    // The change and the derived copy tool values are made under one lock, so no other holder sees
    // them out of step. The callback must not take settingsLock itself, as a std::mutex cannot be
    // locked twice by one thread.
    void settings(const std::function<void(LogManagerSettings &)> &change)
    {
        LogDbUtilsState &st = logDbUtilsState();
        std::lock_guard<std::mutex> guard(st.settingsLock);
        change(st.settings);
        logMgrDeriveCopyTools(&st.settings);
    }

    // Sends one request under a new sender number and gathers payloads until opcode 7; other
    // opcodes except 6 are skipped. The time limit applies to each awaited message, not to the
    // whole job. On a timeout the test is marked failed and the Reply comes back with the payloads
    // so far and a null set.
    std::unique_ptr<Reply> ask(const std::string &text, int seconds = 60)
    {
        auto reply = std::make_unique<Reply>();
        // The explicit zero is needed because the length of a std::string does not count its
        // terminator.
        peer_->send(initiate(++sender_, "logDbRequestServer", text + std::string(1, '\0')));
        for (;;) {
            std::string m;
            if (!net_.runUntil([&] { return peer_->next(m); }, seconds)) {
                ADD_FAILURE() << "no answer to " << text;
                return reply;
            }
            if (opcodeOf(m) == 6) {
                // The payload starts after the first 12 bytes of the message.
                reply->data.push_back(m.substr(12));
            } else if (opcodeOf(m) == 7) {
                break;
            }
        }
        if (!reply->data.empty()) {
            reply->set = setOf(reply->data.back().c_str());
        }
        return reply;
    }
    std::unique_ptr<Reply> command(const std::string &name, const std::string &request = "")
    {
        // The request part is left out when empty: command("a") sends (logManager :command (a)),
        // and command("a", "b") sends (logManager :command (a) :request (b)).
        return ask("(logManager :command (" + name + ")" + (request.empty() ? "" : " :request (" + request + ")") +
                   ")");
    }
    // A job command: its id and its arguments inside opaque.request.
    std::unique_ptr<Reply> job(const std::string &name, const std::string &arguments)
    {
        // The id is the same for each job, and the arguments are inserted as they are, so their
        // parentheses must balance.
        return ask("(logManager :command (" + name + ") :jobId (job7) :opaque (:request (" + arguments + ")))");
    }
    std::string dayPath(uint32_t day) const { return logDir_ + "/" + std::to_string(day); }
    bool exists(const std::string &path) const
    {
        std::error_code ec;
        // Links are not followed, so a dangling symbolic link counts as existing. So does a path
        // whose status fails for a reason other than being absent.
        return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    }
    // A day directory with one small file.
    void makeDay(uint32_t day, const std::string &content = "logs")
    {
        std::filesystem::create_directories(dayPath(day));
        // The day number is appended to the content, so files of different days can be told apart:
        // day 15000 gets "logs15000" by default.
        systest::writeFile(dayPath(day) + "/logs", content + std::to_string(day));
    }

    // Declared ahead of the other members, these scopes are destroyed last and so also cover the
    // teardown of the nodes.
    LevelScope quietUtils_{logDbUtilsLinkSupport_level, 0};
    LevelScope quietDb_{logDbLinkSupport_level, 0};
    LevelScope quietMechs_{mechsLinkSupport_level, 1};
    systest::TempDir root_;
    std::unique_ptr<BaseDirScope> baseDir_;
    std::string logDir_;
    std::string archiveDir_;
    ZoDayId today_ = 0;
    ZoLogDb *db_ = nullptr;
    // Must stay ahead of the nodes, which take it in their constructors and have to be destroyed
    // before it.
    Net net_;
    Node server_{net_, "logjobs-server"};
    Node gui_{net_, "logjobs-gui"};
    Node dd_{net_, "logjobs-dd"};
    Recorder configManager_;
    FakeDeviceBroker broker_;
    std::unique_ptr<RawPeer> peer_;
    uint32_t sender_ = 9000;
};

} // namespace logjobstest
