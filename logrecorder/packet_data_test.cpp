/*
 * Checks capture handling at two levels. The plain tests build Ethernet frames and broker replies
 * byte by byte, pass them straight to the rendering, encoding, reassembly, file and hexdump
 * functions, and compare the results with sizes and bytes worked out by hand. The PacketData tests
 * run the getPacketData command over a small log day: a test first queues the broker's replies
 * with script(), then calls get(), and reads the record's stored fields back with stored(). Those
 * fields are the state that links one get() to the next, since they decide whether the device is
 * asked again.
 */
#include "logrecorder/packet_data.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "foundation/base/memory.h"
#include "logdb/bv_log_db_mmap_cache.h"
#include "logrecorder/log_db_fixture_test_util.h"
#include "logrecorder/log_jobs_test_util.h"

using namespace logjobstest;

namespace
{

// The day as year, month and day digits; the expected status texts below spell it out as 20080801.
constexpr ZoDayId kDay = 20080801;

// Big-endian bytes whatever the host's order: 250 gives 00 00 00 fa. Replies, the request check
// and the pcap record lengths all use it.
std::string be32s(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// A reply of the device broker: the get reply's header, varbind and
// arguments up to the byte array's first word (55 bytes, not read), then
// messageId, msgLen, correlId, totalSize, byteOffset and the bytes.
std::string reply(uint32_t msgLen, uint32_t totalSize, uint32_t byteOffset, const std::string &bytes)
{
    // The capture bytes start at 75, which is 55 + 5 * 4. msgLen is passed apart from bytes, so a
    // test can state a length that the message does not hold. messageId and correlId are the same
    // in each reply, so nothing in a late reply's ids tells it from one for the next fetch.
    return std::string(55, '\x11') + be32s(77) + be32s(msgLen) + be32s(88) + be32s(totalSize) + be32s(byteOffset) +
           bytes;
}

// Collects six bits per character and puts out a byte once eight are there. For "TW" the values 19
// and 22 give acc 1238 with 12 bits, and 1238 >> 4 is 77, the letter M.
std::string unbase64(const std::string &in)
{
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const size_t v = abc.find(c);
        // Padding and line breaks are skipped without adding bits, so the bits left over at the
        // end of the text are dropped.
        if (v == std::string::npos) {
            continue;
        }
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc is not cleared after a byte; the cast keeps the low eight bits, and older ones
            // are shifted out at the top.
            out += static_cast<char>(acc >> bits);
        }
    }
    return out;
}

// Joins the leaves before decoding. This works because a full leaf holds 759 bytes, a multiple of
// three, so its text has no padding and the bits stay aligned from one leaf to the next.
std::string decoded(ZoSet *data)
{
    std::string all;
    for (ZoSet *leaf : children(data)) {
        all += nameOf(leaf);
    }
    return unbase64(all);
}

// An Ethernet frame carrying an IPv4 packet of ipLen bytes; vlan adds a tag.
std::string frame(size_t ipLen, bool vlan = false, uint8_t fill = 0x5a)
{
    // The length is given because the literal holds zero bytes, which would otherwise end the
    // string.
    std::string f = std::string("\x00\x1b\x17\x00\x00\x01\x00\x1b\x17\x00\x00\x02", 12);
    if (vlan) {
        // The tag's id is 0x02a, the 42 that tshark must report as vlan.id.
        f += std::string("\x81\x00\x00\x2a", 4);
    }
    f += std::string("\x08\x00", 2);
    // ipLen has to be at least 10, because the bytes up to ip[9] are set below; a whole IPv4
    // header takes 20.
    std::string ip(ipLen, static_cast<char>(fill));
    // Version 4 and a header of five 32-bit words.
    ip[0] = 0x45;
    ip[1] = 0;
    // The IPv4 total length, high byte first. Captures hold frames back to back, so this length
    // tells where the next frame starts: 14 + ipLen bytes on, or 18 + ipLen with a tag.
    ip[2] = static_cast<char>(ipLen >> 8);
    ip[3] = static_cast<char>(ipLen);
    // Time to live 64, then protocol 17, which is UDP.
    ip[8] = 64;
    ip[9] = 17;
    return f + ip;
}

// Runs the conversion and copies the image out before freeing it. A failed conversion leaves no
// image and size 0, so the caller gets an empty string and the -1 through result.
std::string pcapOf(const std::string &capture, int *result = nullptr)
{
    size_t size = 0;
    uint8_t *image = nullptr;
    const int r = convertToPcapData(capture.size(), reinterpret_cast<const uint8_t *>(capture.data()), &size, &image);
    if (result != nullptr) {
        *result = r;
    }
    std::string out(reinterpret_cast<char *>(image), size);
    bvFree(image);
    return out;
}

// tshark (package tshark) reads the images back as an independent check; a
// machine without it skips those checks, after the test's other ones ran.
bool haveTshark()
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t at = 0;
    // The bound includes the end of the string, so an empty last entry is looked at too. An empty
    // entry means the current directory, and an unset PATH is handled as one such entry.
    while (at <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        if (access((dir + "/tshark").c_str(), X_OK) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself.
#define SKIP_WITHOUT_TSHARK()                                                                      \
    do {                                                                                           \
        if (!haveTshark()) {                                                                       \
            GTEST_SKIP() << "tshark (package tshark) is missing: the pcap images were not read "    \
                            "back";                                                                \
        }                                                                                          \
    } while (0)

// What tshark reads from a pcap image: one line of fields per frame.
std::string tshark(const std::string &image, const std::string &fields)
{
    // The directory has to outlive the tshark process that reads the file in it, so it stays in
    // scope until after pclose.
    systest::TempDir t;
    systest::writeFile(t / "x.pcap", image);
    std::string out;
    // Error output is dropped so that the result holds field lines alone. If the command cannot
    // start or read the image, the string comes back empty and the caller's comparison fails.
    FILE *p = popen(("tshark -n -r " + (t / "x.pcap") + " -T fields " + fields + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

TEST(PcapRendering, FramesReadBackByTshark)
{
    const std::string one = frame(46);
    // 12 address bytes, 2 type bytes and 46 bytes of IP packet. The image adds a 24-byte file
    // header and a 16-byte record header, hence 100.
    ASSERT_EQ(one.size(), 60u);
    const std::string image = pcapOf(one);
    ASSERT_EQ(image.size(), 100u);
    // The file header is big-endian: the magic number, version 2.4, two zero words, the snapshot
    // length and link type 1, Ethernet.
    EXPECT_EQ(image.substr(0, 24), std::string("\xa1\xb2\xc3\xd4\x00\x02\x00\x04\0\0\0\0\0\0\0\0\x00\x01\x00\x0f\0\0\0\x01", 24));
    // A record header starts with eight bytes of time stamp, so its captured and original lengths
    // are at 24 + 8.
    EXPECT_EQ(image.substr(32, 8), be32s(60) + be32s(60));
    EXPECT_EQ(image.substr(40), one);

    const std::string tagged = frame(46, true);

    // Frames of 54 and 114 bytes with nothing between them; the conversion has to find the border
    // from the first IPv4 length.
    const std::string two = frame(40) + frame(100, false, 0x33);
    const std::string image2 = pcapOf(two);
    EXPECT_EQ(image2.size(), 24 + 16 * 2 + two.size());
    // Both records carry the same time stamp.
    EXPECT_EQ(image2.substr(24, 8), image2.substr(24 + 16 + 54, 8));

    SKIP_WITHOUT_TSHARK();
    EXPECT_EQ(tshark(image, "-e frame.len -e frame.cap_len -e ip.len"), "60\t60\t46\n");
    EXPECT_EQ(tshark(pcapOf(tagged), "-e frame.len -e vlan.id"), "64\t42\n");
    EXPECT_EQ(tshark(image2, "-e frame.len"), "54\n114\n");
}

TEST(PcapRendering, UnrenderableCaptures)
{
    int r = 0;
    std::string v6 = frame(46);
    // Type 0x86dd is IPv6, which is not rendered even though the bytes behind it still look like
    // an IPv4 header.
    v6[12] = '\x86';
    v6[13] = '\xdd';
    EXPECT_EQ(pcapOf(v6, &r), "");
    EXPECT_EQ(r, -1);
    // A frame whose IPv4 length passes the capture's end, in a buffer of
    // exactly the capture's size.
    std::string over = frame(46);
    // Offset 17 is the low byte of the IPv4 total length, after 14 bytes of Ethernet header. The
    // frame now claims 214 bytes where the capture has 60.
    over[17] = static_cast<char>(200);
    // A heap block of just this size lets a memory checker notice any read past the capture.
    auto *exact = static_cast<uint8_t *>(bvMalloc(over.size()));
    memcpy(exact, over.data(), over.size());
    EXPECT_EQ(calculatePcapSize(exact, over.size()), 0u);
    // Starts at a value other than 0 so that the check below shows the failing call sets it.
    size_t size = 1;
    uint8_t *image = nullptr;
    EXPECT_EQ(convertToPcapData(over.size(), exact, &size, &image), -1);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(size, 0u);
    bvFree(exact);
    // A second frame cut short fails the walk as well.
    EXPECT_EQ(pcapOf(frame(46) + frame(46).substr(0, 40), &r), "");
    EXPECT_EQ(r, -1);
    // 34 bytes or less: the header and zero bytes.
    const std::string small = pcapOf(std::string(20, '\x7f'), &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(small.substr(24), std::string(20, '\0'));
    EXPECT_EQ(small.size(), 44u);
}

TEST(PcapRendering, EncodedInPiecesOf759Bytes)
{
    std::string capture(1600, '\0');
    for (size_t i = 0; i < capture.size(); i++) {
        // The pattern repeats after 256 bytes, which does not divide 759, so swapped or repeated
        // pieces would not decode to the capture.
        capture[i] = static_cast<char>(i * 7);
    }
    ZoSet *set = nullptr;
    ASSERT_EQ(buildEncodedDataSet(&set, capture.size(), reinterpret_cast<const uint8_t *>(capture.data()), 0), 0);
    const auto leaves = children(set);
    // 1600 is 759 + 759 + 82. A full piece gives 759 / 3 * 4 = 1012 characters; the last needs 28
    // groups of four, 112 characters.
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(nameOf(leaves[0]).size(), 1012u);
    EXPECT_EQ(nameOf(leaves[1]).size(), 1012u);
    EXPECT_EQ(nameOf(leaves[2]).size(), 112u);
    EXPECT_EQ(decoded(set), capture);
    zoSetDestruct(set);
    // An empty capture is a success with an empty set, which the caller still has to destroy.
    ASSERT_EQ(buildEncodedDataSet(&set, 0, nullptr, 0), 0);
    EXPECT_TRUE(children(set).empty());
    zoSetDestruct(set);
    // Four bytes fall under the short-capture rule, so the result is the file header and four zero
    // bytes, 28 in all, whatever type the bytes suggest.
    EXPECT_EQ(buildEncodedPcapDataSet(&set, 4, reinterpret_cast<const uint8_t *>("\x86\xdd\0\0"), 0), 0);
    EXPECT_EQ(decoded(set).size(), 28u);
    zoSetDestruct(set);
}

TEST(PacketFetch, TotalSizeOverTheCapIsRefusedBeforeAnyBuffer)
{
    const std::string four(4, 'z');
    struct Case {
        uint32_t totalSize;
        PacketFetchStep step;
    };
    // The largest capture a record can state is taken; one more, and a
    // size whose buffer (+4) would wrap a 32-bit count, are not.
    const Case cases[] = {
        {PACKET_DATA_FETCH_MAX, PACKET_FETCH_MORE},
        {PACKET_DATA_FETCH_MAX + 1, PACKET_FETCH_FAIL},
        {0xFFFFFFFC, PACKET_FETCH_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.totalSize);
        PacketFetch fetch{};
        const std::string m = reply(4, c.totalSize, 0, four);
        EXPECT_EQ(packetFetchTake(&fetch, reinterpret_cast<const uint8_t *>(m.data()), m.size()), c.step);
        // A refused reply must leave no buffer behind, while an accepted first piece allocates one
        // for the full stated size.
        EXPECT_EQ(fetch.buffer != nullptr, c.step == PACKET_FETCH_MORE);
        if (fetch.buffer != nullptr) {
            EXPECT_EQ(fetch.totalSize, c.totalSize);
            EXPECT_EQ(fetch.received, 4u);
            // The capture starts at offset 4 of the buffer, as the header states, so the first
            // piece must be there.
            EXPECT_EQ(std::string(reinterpret_cast<char *>(fetch.buffer) + 4, 4), four);
        }
        // The accepted case is still waiting for more and owns its buffer, so it has to be
        // released here.
        packetFetchReset(&fetch);
    }
    // A later chunk that states another size ends the fetch.
    PacketFetch fetch{};
    const std::string start = reply(4, 8, 0, four);
    // The offset 4 is the one expected next, so the changed total, 12 instead of 8, is the sole
    // reason to refuse this reply.
    const std::string other = reply(4, 12, 4, four);
    ASSERT_EQ(packetFetchTake(&fetch, reinterpret_cast<const uint8_t *>(start.data()), start.size()),
              PACKET_FETCH_MORE);
    EXPECT_EQ(packetFetchTake(&fetch, reinterpret_cast<const uint8_t *>(other.data()), other.size()),
              PACKET_FETCH_FAIL);
    EXPECT_EQ(fetch.buffer, nullptr);
    EXPECT_EQ(fetch.received, 0u);
}

// The names writePcapDataToFile gives a file in the seconds from `from`
// to `to`, by the local time.
std::vector<std::string> pcapFileNames(time_t from, time_t to)
{
    std::vector<std::string> names;
    // One name for each second, both ends included, because the clock can tick between the
    // caller's reading and the file's creation.
    for (time_t t = from; t <= to; t++) {
        struct tm lt {};
        localtime_r(&t, &lt);
        // The numbers are not padded with zeros: 09:05:03 on 1 August 2008 ends in
        // 2008_8_1_9_5_3.pcap. tm_year counts from 1900 and tm_mon from 0.
        names.push_back("/tmp/pcapfile_" + std::to_string(lt.tm_year + 1900) + "_" + std::to_string(lt.tm_mon + 1) +
                        "_" + std::to_string(lt.tm_mday) + "_" + std::to_string(lt.tm_hour) + "_" +
                        std::to_string(lt.tm_min) + "_" + std::to_string(lt.tm_sec) + ".pcap");
    }
    return names;
}

TEST(PcapFile, WrittenOnceInANewFileReadBackByTshark)
{
    const std::string image = pcapOf(frame(46) + frame(100, true, 0x33));
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.data());
    EXPECT_EQ(writePcapDataToFile(0, bytes), -1);
    EXPECT_EQ(writePcapDataToFile(image.size(), nullptr), -1);

    const time_t before = time(nullptr);
    ASSERT_EQ(writePcapDataToFile(image.size(), bytes), 0);
    std::vector<std::string> made;
    for (const std::string &name : pcapFileNames(before, time(nullptr))) {
        struct stat st {};
        // lstat looks at the name itself, so a symbolic link would fail the regular-file check
        // instead of passing by way of its target.
        if (lstat(name.c_str(), &st) == 0) {
            made.push_back(name);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }
    // The file is read and removed before the assertion on the count, so a failure there does not
    // leave files in /tmp.
    const std::string written = made.empty() ? "" : systest::readFile(made[0]);
    for (const std::string &name : made) {
        unlink(name.c_str());
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(written, image);

    // A name somebody else holds, here a link to another file, is never
    // written through: the seconds the call can fall in are all taken.
    systest::TempDir t;
    const std::string target = t / "target";
    systest::writeFile(target, "");
    const time_t now = time(nullptr);
    std::vector<std::string> taken;
    for (const std::string &name : pcapFileNames(now, now + 60)) {
        // symlink fails when the name exists already; that name is then not in taken, and the
        // cleanup does not remove a file the test did not make.
        if (symlink(target.c_str(), name.c_str()) == 0) {
            taken.push_back(name);
        }
    }
    // The write is tried only when all 61 names, now to now + 60, are taken. Otherwise it could
    // succeed under a free name and leave a file behind.
    const int r = taken.size() == 61 ? writePcapDataToFile(image.size(), bytes) : 0;
    for (const std::string &name : taken) {
        unlink(name.c_str());
    }
    // Asserted after the links are gone, and before r, because r says nothing about the writer
    // when a name was missed.
    ASSERT_EQ(taken.size(), 61u);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(systest::readFile(target), "");

    SKIP_WITHOUT_TSHARK();
    // 14 + 46 and 18 + 100 bytes; the untagged frame has an empty vlan.id field.
    EXPECT_EQ(tshark(written, "-e frame.len -e vlan.id"), "60\t\n118\t42\n");
}

TEST(PcapDiagnostics, BuiltInSamplesRenderAndHexdumpGroupsFourBytes)
{
    // The results of these functions show up as trace text alone, so the level has to let debug
    // output through before they are called.
    LevelScope debug{logDbUtilsLinkSupport_level, ZO_PRINTER_DEBUG};
    synctest::SharedTraceCapture trace;
    testPcap();
    testPcap2();
    const std::string all = trace.all();
    size_t successes = 0;
    for (size_t at = all.find("buildEncodedPcapDataSet returned ZO_SUCCESS"); at != std::string::npos;
         at = all.find("buildEncodedPcapDataSet returned ZO_SUCCESS", at + 1)) {
        successes++;
    }
    EXPECT_EQ(successes, 2u) << all;
    EXPECT_FALSE(trace.has("ZO_FAILURE"));
    // One frame of 48 bytes; two frames in 88.
    EXPECT_TRUE(trace.has("pcapDataSize(88)"));
    // 24 + 2 * 16 + 88 = 144. The 88 checked above is another sum, 24 + 16 + 48, and not the
    // second sample's capture length.
    EXPECT_TRUE(trace.has("pcapDataSize(144)"));

    std::string twenty(20, '\0');
    for (size_t i = 0; i < twenty.size(); i++) {
        // Multiples of 17 read as doubled hex digits, 00, 11 up to ff, and then go on as 10, 21,
        // 32, 43 once the value passes 255. A misplaced byte is easy to see.
        twenty[i] = static_cast<char>(i * 17);
    }
    hexdump(reinterpret_cast<const uint8_t *>(twenty.data()), twenty.size());
    // Sixteen bytes make a line; the last four get a shorter line of their own.
    EXPECT_TRUE(trace.has(" 00112233 44556677 8899aabb ccddeeff\n")) << trace.all();
    EXPECT_TRUE(trace.has(" 10213243\n")) << trace.all();
}

// Gives each test a log day of ten records: record 0 holds its capture inline, and records 1 to 9
// refer to one on the device. Tests use different records where they need a capture that has not
// been asked for yet.
class PacketData : public LogJobs {
protected:
    void prepareLogDir() override
    {
        logmgrtest::DayWriter w(logDir_, kDay);
        const uint32_t base = static_cast<uint32_t>(zoMkStartTimeFromDayIdGm(kDay));
        for (uint32_t n = 0; n < 10; n++) {
            logmgrtest::LogSpec s;
            s.packet = n == 0 ? logmgrtest::Packet::Inline : logmgrtest::Packet::Reference;
            // Domain 5 and device 7 are what get() sends by default; another device in the command
            // is a mismatch.
            s.domainId = 5;
            s.deviceRecordId = 7;
            ASSERT_TRUE(w.append(logmgrtest::buildRecord(s), base + n));
        }
        ASSERT_TRUE(w.finish());
    }
    void TearDown() override
    {
        // The timeout is a global that one test shortens, so it is put back here, where it also
        // happens after a failed assertion.
        packetDataFetchTimeoutMs = 60000;
        LogJobs::TearDown();
    }
    std::unique_ptr<Reply> get(uint32_t record, const std::string &extra = "", uint32_t device = 7)
    {
        return command("getPacketData", ":dayId (" + std::to_string(kDay) + ") :recordNum (" + std::to_string(record) +
                                            ") :domainId (5) :deviceId (" + std::to_string(device) + ")" + extra);
    }
    // Queues the replies to one request; the fetches use the queued entries in order. With silent
    // set, the fetch gets no reply in time.
    void script(std::vector<std::string> replies, bool silent = false)
    {
        std::lock_guard<std::mutex> lock(broker_.m);
        broker_.scripts.push_back({std::move(replies), silent});
    }
    // packetDataLen and packetOffSet as stored.
    std::pair<uint32_t, uint64_t> stored(uint32_t record)
    {
        BvLogPacketData *p = nullptr;
        uint16_t device = 0;
        uint32_t domain = 0;
        BvLogDbSegRefs refs;
        bvLogDbSegRefsInit(&refs);
        std::pair<uint32_t, uint64_t> out{0, 0};
        // A failed lookup gives 0 for both fields. For a record that refers to its capture, an
        // offset of UINT64_MAX means not fetched yet, 0 means the device has none, and another
        // value means the capture is stored.
        if (bvLogDbGetPacketData(db_, 1, kDay, record, &p, &device, &domain, &refs) == 0 && p != nullptr) {
            memcpy(&out.first, p->bytes, 4);
            memcpy(&out.second, p->bytes + 16, 8);
        }
        // The fields are copied out first, because p is not to be used once the references are
        // released.
        bvLogDbSegRefsRelease(&refs);
        return out;
    }
};

TEST_F(PacketData, InlineCaptureAndTheRecordsOwnDevice)
{
    auto r = get(0);
    EXPECT_EQ(r->status(), "success");
    EXPECT_EQ(nameOf(zoSetGet(r->response(), "numPackets")), "1");
    EXPECT_EQ(nameOf(zoSetGet(r->response(), "triggerPacket")), "0");
    EXPECT_EQ(decoded(zoSetGet(r->response(), "data")), std::string("\xDE\xAD\xBE\xEF\x01\x02", 6));
    // Another device's ids are refused; the pcap form takes the record's own.
    EXPECT_EQ(get(0, "", 8)->status(), "device 5/8 does not match the log 1/20080801/0");
    EXPECT_EQ(get(1, "", 8)->status(), "device 5/8 does not match the log 1/20080801/1");
    // Both refusals came before any request went to the device, also for record 1, whose capture
    // is not in the log.
    EXPECT_EQ(broker_.count(), 0u);
    // With fromNbiMsg the wrong device 8 is accepted. The six-byte capture is too short to render,
    // so the image is 24 + 6 = 30 bytes.
    auto pcap = get(0, " :fromNbiMsg (yes)", 8);
    EXPECT_EQ(pcap->status(), "success");
    EXPECT_EQ(decoded(zoSetGet(pcap->response(), "data")).size(), 30u);
    EXPECT_EQ(get(99)->status(), "could not get the log 1/20080801/99");
    EXPECT_EQ(command("getPacketData", ":dayId (x) :recordNum (1) :domainId (5) :deviceId (7)")->status(),
              "could not convert 'x' to dayId");
}

TEST_F(PacketData, FetchedInChunksStoredThenServedFromTheFile)
{
    std::string capture(250, '\0');
    for (size_t i = 0; i < capture.size(); i++) {
        capture[i] = static_cast<char>(i);
    }
    EXPECT_EQ(stored(1).second, UINT64_MAX);
    // Each piece starts where the one before ended, at 0, 100 and 200, and the last one completes
    // the 250 bytes.
    script({reply(100, 250, 0, capture.substr(0, 100)), reply(100, 250, 100, capture.substr(100, 100)),
            reply(50, 250, 200, capture.substr(200))});
    auto r = get(1);
    EXPECT_EQ(r->status(), "success");
    EXPECT_EQ(nameOf(zoSetGet(r->response(), "numPackets")), "2");
    EXPECT_EQ(decoded(zoSetGet(r->response(), "data")), capture);
    ASSERT_EQ(broker_.count(), 1u);
    // The request names the capture: 1, 0, 8, 0, 8 and the two stored words.
    const std::string words = be32s(1) + be32s(0) + be32s(8) + be32s(0) + be32s(8) +
                              std::string("\x65\x43\x21\x00\x00\x00\x00\x09", 8);
    EXPECT_NE(broker_.requests[0].find(words), std::string::npos) << ::testing::PrintToString(broker_.requests[0]);
    const auto fields = stored(1);
    // The bit set beside the length, 0x10000000, is just above PACKET_DATA_FETCH_MAX, so no
    // accepted length can run into it. The stored word is 0x100000fa.
    EXPECT_EQ(fields.first, 0x10000000u | 250);
    EXPECT_NE(fields.second, UINT64_MAX);
    EXPECT_NE(fields.second, 0u);
    auto again = get(1);
    EXPECT_EQ(decoded(zoSetGet(again->response(), "data")), capture);
    // The count has not moved, so the second answer came from the file and not from the device.
    EXPECT_EQ(broker_.count(), 1u);
}

TEST_F(PacketData, RepliesThatEndTheFetch)
{
    const std::string bytes(250, 'b');
    const std::vector<std::vector<std::string>> failing = {
        {reply(100, 250, 0, bytes.substr(0, 100)), reply(50, 250, 150, bytes.substr(0, 50))}, // offset 150
        {reply(300, 250, 0, std::string(300, 'c'))},                                          // msgLen > totalSize
        {reply(100, 100, 0, bytes.substr(0, 50))},                                             // short reply
        {reply(100, 250, 0, bytes.substr(0, 100)), reply(100, 250, 0, bytes.substr(0, 100))},  // a second start
        {reply(100, 250, 100, bytes.substr(0, 100))},                                          // no start
        {std::string(40, 'x')},                                                                // no fields
    };
    uint32_t record = 2;
    for (const auto &replies : failing) {
        SCOPED_TRACE(record);
        script(replies);
        auto r = get(record);
        // Every broken sequence is reported as a timeout, even when the replies came at once. The
        // record's offset stays UINT64_MAX, so the next round can ask for the same record again.
        EXPECT_EQ(r->status(), "packet query timeout");
        EXPECT_EQ(r->response(), nullptr);
        EXPECT_EQ(stored(record).second, UINT64_MAX);
    }
    // The device has it no more: remembered, not asked again.
    script({reply(0, 0, 0, "")});
    const size_t asked = broker_.count();
    auto gone = get(3);
    EXPECT_EQ(gone->status(), "packet is no longer available");
    EXPECT_EQ(nameOf(zoSetGet(gone->response(), "numPackets")), "2");
    EXPECT_EQ(zoSetGet(gone->response(), "data"), nullptr);
    // Offset 0 is what makes the next get() answer without asking, so the broker's count rises by
    // one for the two calls.
    EXPECT_EQ(stored(3).second, 0u);
    EXPECT_EQ(get(3)->status(), "packet is no longer available");
    EXPECT_EQ(broker_.count(), asked + 1);
}

TEST_F(PacketData, SilenceTimesOutAndALateReplyIsNeverTaken)
{
    packetDataFetchTimeoutMs = 300;
    // The two frames differ in their fill byte alone, so the content checked below shows which
    // reply was taken.
    script({reply(60, 60, 0, frame(46, false, 0x01))}, true);
    script({reply(60, 60, 0, frame(46, false, 0x02))});
    EXPECT_EQ(get(4)->status(), "packet query timeout");
    auto r = get(5, " :fromNbiMsg (yes)");
    ASSERT_EQ(r->status(), "success");
    const std::string image = decoded(zoSetGet(r->response(), "data"));
    ASSERT_EQ(image.size(), 100u);
    EXPECT_EQ(image.substr(40), frame(46, false, 0x02));
    // A timeout is not remembered as a missing capture; record 4 can still be fetched later.
    EXPECT_EQ(stored(4).second, UINT64_MAX);
    SKIP_WITHOUT_TSHARK();
    EXPECT_EQ(tshark(image, "-e frame.len -e frame.cap_len"), "60\t60\n");
}

TEST_F(PacketData, RepliesPastTheCaptureNeverReachTheNextFetch)
{
    // The device answers the first fetch with its capture and one reply
    // more; the second fetch must store its own capture, not that reply.
    script({reply(60, 60, 0, frame(46, false, 0x01)), reply(60, 60, 0, frame(46, false, 0x0e))});
    // The extra reply is a complete, well-formed capture of the same size, so the fetch would
    // accept it if it were still queued. Its fill byte 0x0e would give it away.
    script({reply(60, 60, 0, frame(46, false, 0x02))});
    auto first = get(4);
    ASSERT_EQ(first->status(), "success");
    EXPECT_EQ(decoded(zoSetGet(first->response(), "data")), frame(46, false, 0x01));
    auto second = get(5);
    ASSERT_EQ(second->status(), "success");
    EXPECT_EQ(decoded(zoSetGet(second->response(), "data")), frame(46, false, 0x02));
    EXPECT_EQ(broker_.count(), 2u);
    // Served from the file: what was stored is the second capture.
    EXPECT_EQ(decoded(zoSetGet(get(5)->response(), "data")), frame(46, false, 0x02));
}

TEST_F(PacketData, ReplyBehindOneThatEndsTheFetchIsNeverTaken)
{
    // The device sends a whole capture right behind a reply that ends the
    // fetch; it comes too late for that fetch and must not be the next's.
    script({reply(100, 250, 100, std::string(100, 'b')), reply(60, 60, 0, frame(46, false, 0x0e))});
    // The first reply above starts at offset 100 with nothing received, which fails the fetch
    // while the second one is still on its way.
    script({reply(60, 60, 0, frame(46, false, 0x02))});
    EXPECT_EQ(get(4)->status(), "packet query timeout");
    EXPECT_EQ(stored(4).second, UINT64_MAX);
    auto r = get(5);
    ASSERT_EQ(r->status(), "success");
    EXPECT_EQ(decoded(zoSetGet(r->response(), "data")), frame(46, false, 0x02));
    // This second read checks what was stored in the file, not just what the fetch handed to the
    // client.
    EXPECT_EQ(decoded(zoSetGet(get(5)->response(), "data")), frame(46, false, 0x02));
}

} // namespace
