// A log manager request as a client sends it: set text parsed and handed to
// the request dispatch, against a small log database of two days (crafted
// records with NAT, accounting, IPv6, variable data and packet sections,
// then generated ones) and a devSvr.cfg, both in the scratch directory.
// Updates change the database and the settings file as they would in the
// server; the reply is rendered as set text, as the service sends it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/memory.h"
#include "foundation/sys/process_frame.h"
#include "fuzz/fuzz_support.h"
#include "logdb/zo_log_db.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_db_utils.h"
#include "mechs/property_file.h"
#include "mechs/set/set_text_reader.h"
#include "mechs/set/set_text_writer.h"
#include "mechs/set/zo_set.h"

namespace
{

bool setUp()
{
    namespace fs = std::filesystem;
    const std::string root = fuzzScratchPath("root");
    std::error_code ec;
    fs::create_directories(root + "/DevSvr/var", ec);
    fs::create_directories(root + "/logs", ec);
    std::ofstream(root + "/DevSvr/var/devSvr.cfg") << "logManager.archiveType 0\n"
                                                      "logManager.archiveLocation /var/archive\n";
    setenv("BVROOT", root.c_str(), 1);
    zoSetBaseDir(ZO_APP_DEV_SVR);
    const std::string logDir = root + "/logs";
    {
        logmgrtest::DayWriter w(logDir, 20261214);
        logmgrtest::LogSpec s;
        w.append(logmgrtest::buildRecord(s), 1765670400, "seen");
        s.nat = s.acct = true;
        s.family = 1;
        s.v6[0] = s.v6[2] = true;
        s.kind = 16;
        s.var = logmgrtest::tcpBlock(5, 20, 0x12);
        s.packet = logmgrtest::Packet::Reference;
        w.append(logmgrtest::buildRecord(s), 1765670460);
        s.kind = 25;
        s.var = logmgrtest::scanBlock(12, true);
        s.packet = logmgrtest::Packet::Inline;
        w.append(logmgrtest::buildRecord(s), 1765670520);
        if (!w.finish()) {
            return false;
        }
    }
    logmgrtest::DayWriter w(logDir, 20261215);
    BvLogGenerator gen(3);
    for (uint32_t n = 0; n < 60; n++) {
        w.appendGenerated(gen, 1765756800 + n);
    }
    if (!w.finish()) {
        return false;
    }
    ZoLogDb *db = zoLogDbConstruct(logDir.c_str());
    return db != nullptr && zoPropertyFileStart() == 0 && zoLogDbUtilsStart() == 0 &&
           zoLogDbUtilsInit(db, nullptr, nullptr) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const bool ready = setUp();
    if (!ready) {
        return 0;
    }
    ZoSet *request = zoSetFromBufWithSize(reinterpret_cast<const char *>(data), size, 0, nullptr);
    if (request == nullptr) {
        return 0;
    }
    ZoSet *reply = nullptr;
    if (zoLogDbUtilsProcessRequestSet(nullptr, nullptr, request, &reply) == 0 && reply == nullptr &&
        zoSetGetName(request, "command") != nullptr) {
        const char *command = zoSetGetName(request, "command");
        // Only a job command whose result could not be built has no reply.
        if (std::string(command) != "execLogMgrReq" && std::string(command) != "execRetrieveLog") {
            abort();
        }
    }
    if (reply != nullptr) {
        char *text = nullptr;
        // Every reply must be writable as set text.
        if (zoSetToStr(reply, &text) != 0) {
            abort();
        }
        bvFree(text);
    }
    zoSetDestruct(reply);
    zoSetDestruct(request);
    return 0;
}
