// The log manager's long jobs and packet data, as plain figures:
//
//   pcap       a 64 KiB capture of IPv4 frames rendered as a pcap image and
//              encoded in 759-byte base64 pieces (buildEncodedPcapDataSet),
//              beside zoBase64Encode of the same bytes in one piece, in
//              paired trials of the same run. Goal: the rendering and the
//              set of pieces cost at most 3 times the bare encoding.
//   archive    one day directory of 16 MB archived by the job (tar through
//              nice, gzip, mv to a local archive directory): MB/s per day.
//   fetch      captures of 64 KiB fetched from a stand-in device broker in
//              8 KiB chunks through the log manager's getPacketData, with
//              the longest packetDataMutex hold. Goal: the hold stays with
//              the fetch itself (milliseconds), far below the 60 s wait.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "foundation/base/base64.h"
#include "foundation/base/memory.h"
#include "logrecorder/log_archive.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_jobs_test_util.h"
#include "logrecorder/packet_data.h"
#include "mechs/set/zo_set.h"

using namespace bench_support;

namespace
{

using Clock = std::chrono::steady_clock;
constexpr ZoDayId kFetchDay = 20080801;
constexpr int kFetches = 100;

std::vector<uint8_t> capture64k()
{
    std::vector<uint8_t> out;
    const std::vector<uint8_t> noise = randomBytes(1500, 7);
    // Full-size frames, then one frame filling the capture to 64 KiB.
    while (out.size() < 65536) {
        const size_t ipLen = 65536 - out.size() >= 2 * 1514 ? 1500 : 65536 - out.size() - 14;
        const uint8_t eth[14] = {0, 0x1b, 0x17, 0, 0, 1, 0, 0x1b, 0x17, 0, 0, 2, 0x08, 0x00};
        out.insert(out.end(), eth, eth + 14);
        std::vector<uint8_t> ip(noise.begin(), noise.begin() + static_cast<long>(ipLen < 1500 ? ipLen : 1500));
        ip.resize(ipLen, 0x5a);
        ip[0] = 0x45;
        ip[2] = static_cast<uint8_t>(ipLen >> 8);
        ip[3] = static_cast<uint8_t>(ipLen & 0xff);
        out.insert(out.end(), ip.begin(), ip.end());
    }
    return out;
}

std::string be32s(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The jobs' test rig, driven by hand: a log directory, the service, a
// stand-in device broker.
class Rig : public logjobstest::LogJobs {
public:
    void TestBody() override {}
    void up() { SetUp(); }
    void down() { TearDown(); }
    void prepareLogDir() override
    {
        logmgrtest::DayWriter w(logDir_, kFetchDay);
        const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kFetchDay));
        for (uint32_t n = 0; n < kFetches; n++) {
            logmgrtest::LogSpec s;
            s.packet = logmgrtest::Packet::Reference;
            w.append(logmgrtest::buildRecord(s), base + n);
        }
        w.finish();
    }
    double archiveMbPerSecond()
    {
        const std::string day = logDir_ + "/20080310";
        std::filesystem::create_directories(day);
        const std::vector<uint8_t> noise = randomBytes(1 << 20, 3);
        std::string text;
        for (size_t i = 0; i < noise.size(); i++) {
            text += static_cast<char>('a' + noise[i] % 16); // compressible like log text
        }
        for (int f = 0; f < 16; f++) {
            systest::writeFile(day + "/part" + std::to_string(f), text);
        }
        std::vector<double> rates;
        for (int i = 0; i < 5; i++) {
            const auto start = Clock::now();
            auto r = job("execLogMgrReq", ":arguments (:requestType (archive) :startdate (20080310) :enddate (20080310))");
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            if (r->resultStatus() != "success") {
                std::printf("archive failed: %s\n", r->resultDetails().c_str());
            }
            rates.push_back(16.0 / s);
        }
        return medianOf(rates);
    }
    double fetchesPerSecond(const std::vector<uint8_t> &capture)
    {
        const std::string bytes(capture.begin(), capture.end());
        for (int n = 0; n < kFetches; n++) {
            std::vector<std::string> replies;
            for (uint32_t at = 0; at < bytes.size(); at += 8192) {
                replies.push_back(std::string(55, '\x11') + be32s(1) + be32s(8192) + be32s(2) +
                                  be32s(static_cast<uint32_t>(bytes.size())) + be32s(at) + bytes.substr(at, 8192));
            }
            std::lock_guard<std::mutex> lock(broker_.m);
            broker_.scripts.push_back({replies, false});
        }
        const auto start = Clock::now();
        for (int n = 0; n < kFetches; n++) {
            auto r = command("getPacketData", ":dayId (" + std::to_string(kFetchDay) + ") :recordNum (" +
                                                  std::to_string(n) + ") :domainId (5) :deviceId (7)");
            if (r->status() != "success") {
                std::printf("fetch %d: %s\n", n, r->status().c_str());
            }
        }
        return kFetches / std::chrono::duration<double>(Clock::now() - start).count();
    }
};

} // namespace

int main()
{
    const std::vector<uint8_t> capture = capture64k();
    const Trial pcap = [&] {
        return TrialFigures{nsPerCall([&] {
            ZoSet *set = nullptr;
            buildEncodedPcapDataSet(&set, capture.size(), capture.data(), 0);
            zoSetDestruct(set);
        })};
    };
    std::vector<char> out(capture.size() * 2);
    const Trial plain = [&] {
        return TrialFigures{nsPerCall([&] {
            zoBase64Encode(capture.data(), capture.size(), -1, out.data(), out.size(), nullptr);
        })};
    };
    const auto figures = pairedTrials(pcap, plain);
    printPairedHeader("64 KiB capture", "pcap + 759-byte pieces", "zoBase64Encode");
    printPaired("pcap image, encoded set", "ns/capture", figures[0]);
    std::printf("pcap+pieces %.1f MB/s, zoBase64Encode %.1f MB/s, ratio %.2f (goal <= 3)\n",
                65536.0 / figures[0].a * 1e3, 65536.0 / figures[0].b * 1e3, figures[0].median);

    Rig rig;
    rig.up();
    std::printf("\narchive of one 16 MB day (tar via nice, gzip, mv): %.1f MB/s per day (median of 5)\n",
                rig.archiveMbPerSecond());
    const double rate = rig.fetchesPerSecond(capture);
    std::printf("fetch of 64 KiB captures in 8 KiB chunks: %.0f fetches/s; longest packetDataMutex hold %.3f ms "
                "(goal: far below the 60,000 ms reply wait)\n",
                rate, packetDataLongestHoldUs() / 1000.0);
    rig.down();
    return 0;
}
