// A field-mapping file: the input is family 7's file under a private root;
// the converter loads it and converts a few names and msgids through
// whatever tables it built.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "logdb/bv_log.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    static const std::string file = [] {
        const std::string dir =
            std::string(fuzzScratchDir()) + "/DevSvr/var/update/qrm/logging/pelix";
        std::filesystem::create_directories(dir);
        setenv("BVROOT", fuzzScratchDir(), 1);
        return dir + "/logging-field-mappings.xml";
    }();
    if (!fuzzWriteFile(file, data, size)) {
        return 0;
    }
    initializeSyslogConverter();
    BvLogCoreData core{};
    BvLogNatData nat{};
    BvLogAcctingData acct{};
    BvLogIPv6 v6[4]{};
    BvLog log{};
    log.coreData = &core;
    log.natData = &nat;
    log.acctingData = &acct;
    log.srcAddrv6 = &v6[0];
    log.dstAddrv6 = &v6[1];
    log.natSrcAddrv6 = &v6[2];
    log.natDstAddrv6 = &v6[3];
    char misc[64] = {};
    HviSyslogRecord rec{&log, misc, sizeof misc};
    for (const char *name : {"a", "src", "uri", "x", "port"}) {
        std::string value(300, '1');
        syslogToBvLog(name, &rec, value.data(), 7);
        msgIdToBvLog(name, &rec, 7);
    }
    destructSyslogConvertor();
    return 0;
}
