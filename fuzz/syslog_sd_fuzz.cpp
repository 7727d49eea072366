// Structured data of a syslog line into convertAndlogStructuredData, as an
// exactly sized NUL-terminated copy, with a value buffer as long as the text
// and a misc buffer whose size the first input byte picks; family 4 has a
// mapping for a few parameter names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "foundation/base/module_levels.h"
#include "fuzz/fuzz_support.h"
#include "logrecorder/hvi_msg_record.h"
#include "logrecorder/sys_log_to_bv_log_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    // The static initialiser runs once per process, so the mapping file is written and loaded on
    // the first call only, even when that input is empty.
    static const bool ready = [] {
        logRecorderLinkSupport_level = 0;
        hviLogAdaptorLinkSupport_level = 0;
        const std::filesystem::path dir =
            std::filesystem::path(fuzzScratchDir()) / "DevSvr/var/update/qrm/logging/urv-tc";
        std::filesystem::create_directories(dir);
        std::ofstream f(dir / "logging-field-mappings.xml");
        f << "<logging-field-mappings>\n";
        const char *pairs[][2] = {{"a", "srcPort"},       {"bytesIn", "bytesIn"}, {"u", "userStr"},
                                  {"src", "srcAddr"},     {"m", "miscStr"},       {"rb", "rulebaseEnum"},
                                  {"policy-name", "uriStr"}};
        for (const auto &p : pairs) {
            f << "<field-mapping><field-tag>" << p[0] << "</field-tag><map-to-field-tag>" << p[1]
              << "</map-to-field-tag></field-mapping>\n";
        }
        f << "</logging-field-mappings>\n";
        // The stream is still in scope when the converter is initialised; without this close the
        // end of the file could still sit in its buffer.
        f.close();
        setenv("BVROOT", fuzzScratchDir(), 1);
        initializeSyslogConverter();
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    // The size runs from 1 to 256: a first byte of 0 leaves room for the NUL alone.
    const uint32_t miscSize = 1u + data[0];
    std::vector<char> text(data + 1, data + size);
    // The NUL is counted in text.size(), so an input of one byte passes an empty text with length
    // 1.
    text.push_back('\0');
    std::vector<char> values(text.size());
    std::vector<char> misc(miscSize, 0);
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
    HviSyslogRecord rec{&log, misc.data(), miscSize};
    const char *policy = nullptr;
    convertAndlogStructuredData(text.data(), static_cast<uint32_t>(text.size()), values.data(),
                                static_cast<uint32_t>(values.size()), &rec, 4, &policy);
    // strnlen stops at miscSize, so a missing NUL shows as that value instead of a read past the
    // vector.
    if (strnlen(misc.data(), miscSize) >= miscSize) {
        abort();
    }
    // A null policy is a valid result; any other must start inside values, and the address one
    // past its end is refused.
    if (policy != nullptr && (policy < values.data() || policy >= values.data() + values.size())) {
        abort();
    }
    return 0;
}
