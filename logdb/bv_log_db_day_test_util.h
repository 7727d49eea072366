// Test support for the day object and the day writer: a flat view of one
// stored log, built either from a decoded input record (what should be
// stored), from a fetch, or by an independent reader that parses the day
// files straight from their byte layout with its own code.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "logdb/bv_log.h"
#include "logdb/bv_log_db_day.h"
#include "logdb/bv_log_var_data.h"

namespace daytest
{

// Reduces a log to plain byte strings so that views from different sources can be tested with
// operator== and a mismatch named by firstDifference. expectedView builds one from a BvLog,
// fetchedView reuses it for fetched records, and DayFilesReader::read fills the same fields from
// raw files. They agree because absent parts become empty strings and address words that point at
// IPv6 data lose their offset. The reader loads three files when constructed and caches the others
// on first use, so construct it after the day's files are written.
struct LogView {
    uint32_t timeReceived = 0;
    std::string core; // address words naming IPv6 sections read as 0xFF000000
    std::string nat, acct, var, packet;
    std::string strings[BV_LOG_NUM_STRINGS];
    // Order is source, destination, NAT source, NAT destination; an entry is empty when that
    // address is not IPv6.
    std::string v6[4];
    std::string comment;

    bool operator==(const LogView &o) const
    {
        if (timeReceived != o.timeReceived || core != o.core || nat != o.nat || acct != o.acct ||
            var != o.var || packet != o.packet || comment != o.comment) {
            return false;
        }
        for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
            if (strings[i] != o.strings[i]) {
                return false;
            }
        }
        for (int i = 0; i < 4; i++) {
            if (v6[i] != o.v6[i]) {
                return false;
            }
        }
        return true;
    }
};

// The low 24 bits of such a word are an offset into an addrData file, which an input record cannot
// predict, so they are cleared before comparing. On a little-endian host 0xFF000210 is stored as
// 10 02 00 FF and becomes 00 00 00 FF. A string too short to hold the word, such as an absent NAT
// section, is left alone.
inline void markWord(std::string &s, size_t at)
{
    if (s.size() >= at + 4 && static_cast<uint8_t>(s[at + 3]) == 0xFF) {
        s[at] = s[at + 1] = s[at + 2] = 0;
    }
}

inline std::string bytes(const void *p, size_t n)
{
    return p == nullptr ? std::string() : std::string(static_cast<const char *>(p), n);
}

// The first field where two views differ, for messages.
inline std::string firstDifference(const LogView &a, const LogView &b)
{
    // Checks the same fields as operator==; a field added to only one of them would make unequal
    // views report "none" or hide a difference.
    if (a.timeReceived != b.timeReceived) return "timeReceived";
    if (a.core != b.core) return "core";
    if (a.nat != b.nat) return "nat";
    if (a.acct != b.acct) return "acct";
    if (a.var != b.var) return "var " + std::to_string(a.var.size()) + "/" + std::to_string(b.var.size());
    if (a.packet != b.packet) return "packet " + std::to_string(a.packet.size()) + "/" + std::to_string(b.packet.size());
    if (a.comment != b.comment) return "comment '" + a.comment + "' '" + b.comment + "'";
    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        if (a.strings[i] != b.strings[i]) return "string " + std::to_string(i) + " '" + a.strings[i] + "' '" + b.strings[i] + "'";
    }
    for (int i = 0; i < 4; i++) {
        if (a.v6[i] != b.v6[i]) return "v6 " + std::to_string(i);
    }
    return "none";
}

// What a record should read back as after it was stored.
inline LogView expectedView(const BvLog &l, uint32_t timeReceived, const std::string &comment,
                            bool storedForm = false)
{
    LogView v;
    v.timeReceived = timeReceived;
    v.core = bytes(l.coreData, BV_LOG_CORE_LEN);
    markWord(v.core, BV_LOG_OFF_SRC_ADDR);
    markWord(v.core, BV_LOG_OFF_DST_ADDR);
    v.nat = bytes(l.natData, BV_LOG_NAT_LEN);
    markWord(v.nat, 0);
    markWord(v.nat, 4);
    v.acct = bytes(l.acctingData, BV_LOG_ACCT_LEN);
    const uint32_t kind = bvLogCore16(l.coreData, BV_LOG_OFF_VAR_DATA_ENUM);
    // Kind 0 means the record carries no variable data, and otherwise the kind alone determines
    // the length.
    if (kind != 0 && l.varData != nullptr) {
        v.var = bytes(l.varData, bvLogVarDataSize(kind));
    }
    if (l.packetData != nullptr) {
        const uint32_t word = bvLogPacketDataLen(l.packetData);
        const uint8_t *body = l.packetData->bytes + 8;
        v.packet = bytes(l.packetData, 8);
        // A fetched record already holds the reference as the files do, so its 16 bytes are taken
        // unchanged.
        if ((word & BV_LOG_PACKET_REF_FLAG) && storedForm) {
            v.packet += bytes(body, 16);
        } else if (word & BV_LOG_PACKET_REF_FLAG) {
            // An input reference is converted to its stored form: two words go from network to
            // host order and the last 8 bytes become 0xFF.
            uint8_t ref[16];
            bvLogStore32(ref, ntohl(bvLogLoad32(body)));
            bvLogStore32(ref + 4, ntohl(bvLogLoad32(body + 4)));
            memset(ref + 8, 0xFF, 8);
            v.packet += bytes(ref, 16);
        } else {
            v.packet += bytes(body, word);
        }
    }
    for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
        const char *s = bvLogString(&l, i);
        v.strings[i] = s != nullptr ? s : "";
    }
    // Every device family's IPv6 addresses are stored and read back.
    const BvLogIPv6 *a[4] = {l.srcAddrv6, l.dstAddrv6, l.natSrcAddrv6, l.natDstAddrv6};
    for (int i = 0; i < 4; i++) {
        v.v6[i] = bytes(a[i], BV_LOG_IPV6_LEN);
    }
    v.comment = comment;
    return v;
}

// What a fetch in mode 0 gave.
inline LogView fetchedView(const BvLogDbLog &f)
{
    LogView v = expectedView(f.log, f.timeReceived, f.comment != nullptr ? f.comment : "", true);
    return v;
}

// ---- the independent reader ----

inline std::string slurp(const std::string &path)
{
    // A file that cannot be opened yields an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DayFilesReader {
public:
    explicit DayFilesReader(const std::string &dayDir) : dir_(dayDir)
    {
        const std::string n = slurp(dir_ + "/numLogs");
        count = n.size() >= 20 ? u32(n, 12) : 0;
        copy = n.size() >= 20 ? u32(n, 16) : 0;
        combo_ = slurp(dir_ + "/comboStrings");
        comments_ = slurp(dir_ + "/comments");
    }

    uint32_t count = 0;
    uint32_t copy = 0;

    LogView read(uint32_t id)
    {
        // The top 8 bits of the id pick the logs file and the low 24 the record in it. Id
        // 0x01000002 reads logs.1 at 12 + 100 * 2 = 212.
        const std::string &logs = file("logs", id >> 24);
        const size_t at = 12 + 100 * static_cast<size_t>(id & 0xFFFFFF);
        LogView v;
        // ADD_FAILURE marks the test failed without stopping it, so an empty view is returned; the
        // fixed offsets below need all 100 bytes.
        if (logs.size() < at + 100) {
            ADD_FAILURE() << "record " << id << " beyond logs file";
            return v;
        }
        const std::string r = logs.substr(at, 100);
        v.timeReceived = u32(r, 0);
        v.core = r.substr(4, 44);
        markWord(v.core, 12);
        markWord(v.core, 16);
        const uint16_t varFile = u16(r, 48);
        const uint32_t varOff = u32(r, 52);
        // These offsets count from varOff, where 0 is a usable position, so 0xFFFF marks an absent
        // section.
        const uint16_t natOff = u16(r, 56), acctOff = u16(r, 58), packetOff = u16(r, 60),
                       varDataOff = u16(r, 62);
        const uint16_t strOff[3] = {u16(r, 64), u16(r, 66), u16(r, 68)};
        const std::string &var = file("varData", varFile);
        auto at2 = [&](uint32_t off) { return static_cast<size_t>(varOff) + off; };
        if (natOff != 0xFFFF) {
            v.nat = var.substr(at2(natOff), 12);
            markWord(v.nat, 0);
            markWord(v.nat, 4);
        }
        if (acctOff != 0xFFFF) {
            v.acct = var.substr(at2(acctOff), 28);
        }
        const uint32_t kind = u16(v.core, 34);
        if (varDataOff != 0xFFFF) {
            v.var = var.substr(at2(varDataOff), bvLogVarDataSize(kind));
        }
        if (packetOff != 0xFFFF) {
            const uint32_t word = u32(var, at2(packetOff));
            // With the flag set the body is a 16-byte reference, giving 24 bytes in all; otherwise
            // the word is the body length, so 60 gives 68.
            const uint32_t body = (word & 0x10000000) ? 16 : word;
            v.packet = var.substr(at2(packetOff), 8 + body);
        }
        // Strings in record order: user, role, uri, srcZone, dstZone,
        // srcIntf, dstIntf, misc.
        const uint32_t comboAt[5] = {u32(r, 72), u32(r, 76), u32(r, 80), u32(r, 84), u32(r, 88)};
        // Maps the five comboStrings offsets to their slots, so the one at record offset 76 fills
        // strings[3]. Here 0 means no string.
        const int comboIdx[5] = {0, 3, 4, 5, 6};
        for (int i = 0; i < 5; i++) {
            v.strings[comboIdx[i]] = comboAt[i] == 0 ? "" : cstr(combo_, comboAt[i]);
        }
        const int varIdx[3] = {1, 2, 7};
        for (int i = 0; i < 3; i++) {
            v.strings[varIdx[i]] = strOff[i] == 0xFFFF ? "" : cstr(var, at2(strOff[i]));
        }
        const uint32_t commentAt = u32(r, 92);
        v.comment = commentAt == 0 ? "" : cstr(comments_, commentAt);
        {
            // Bit 11 of this core word selects addrData.0; without it the record names its own
            // file number at offset 96.
            const bool dedup = (u32(r, 44) >> 11) & 1;
            const std::string &addr = file("addrData", dedup ? 0 : u32(r, 96));
            // Taken from the raw record and var file because v.core and v.nat have already lost
            // their offsets. A word of 0xFF000210 means 16 bytes at offset 528.
            uint32_t words[4] = {u32(r, 16), u32(r, 20), 0, 0};
            if (natOff != 0xFFFF) {
                words[2] = u32(var, at2(natOff));
                words[3] = u32(var, at2(natOff) + 4);
            }
            for (int i = 0; i < 4; i++) {
                if ((words[i] >> 24) == 0xFF) {
                    v.v6[i] = addr.substr(words[i] & 0xFFFFFF, 16);
                }
            }
        }
        return v;
    }

private:
    static uint32_t u32(const std::string &s, size_t at)
    {
        uint32_t x = 0;
        memcpy(&x, s.data() + at, 4);
        return x;
    }
    static uint16_t u16(const std::string &s, size_t at)
    {
        uint16_t x = 0;
        memcpy(&x, s.data() + at, 2);
        return x;
    }
    static std::string cstr(const std::string &s, size_t at)
    {
        // An offset past the end gives a visible marker, so a bad offset shows up as a mismatch
        // instead of an empty string.
        return at < s.size() ? std::string(s.c_str() + at) : std::string("<beyond>");
    }
    // The reference stays valid while other files are loaded, since std::map does not move its
    // elements; read holds several at once.
    const std::string &file(const char *name, uint32_t n)
    {
        const std::string key = std::string(name) + "." + std::to_string(n);
        auto it = files_.find(key);
        if (it == files_.end()) {
            it = files_.emplace(key, slurp(dir_ + "/" + key)).first;
        }
        return it->second;
    }
    std::string dir_;
    std::string combo_;
    std::string comments_;
    std::map<std::string, std::string> files_;
};

} // namespace daytest
