// Test support, never linked into the server: a deterministic generator of
// binary log records in host order for tests, fuzz seeds and benchmarks.
//
// Record n of a seed is always the same bytes. Over any 47 * 385 consecutive
// records the corpus covers every variable-data kind (0 to 46 but 41), NAT
// and accounting sections, IPv6 addresses in each of the four places (and all
// four at once), both packet forms (inline and by reference), device
// families 1, 2, 3, 6, 7 and others, and strings of 0 to 254 characters. The
// records are canonical: decoding one and encoding it again in byte order 1
// gives the same bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "logdb/bv_log.h"
#include "logdb/bv_log_var_data.h"

// One record: 4-byte aligned storage, length bytes of it used.
struct BvLogGenRecord {
    std::vector<uint32_t> words;
    uint32_t length = 0;

    uint8_t *data()
    {
        return reinterpret_cast<uint8_t *>(words.data());
    }
    const uint8_t *data() const
    {
        return reinterpret_cast<const uint8_t *>(words.data());
    }
    std::vector<uint8_t> bytes() const
    {
        return std::vector<uint8_t>(data(), data() + length);
    }
};

class BvLogGenerator {
public:
    explicit BvLogGenerator(uint64_t seed = 1) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // Largest inline capture the generator writes.
    static constexpr uint32_t maxCapture = 1500;

    uint64_t random()
    {
        // splitmix64: small, fast and the same everywhere.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n)
    {
        return static_cast<uint32_t>(random() % n);
    }

    // Fills rec with the next record; false only if the encoder refused it
    // (a generator fault).
    bool next(BvLogGenRecord &rec)
    {
        const uint64_t n = index_++;
        uint32_t kind = static_cast<uint32_t>(n % 47);
        if (kind == BV_LOG_VAR_DATA_CORRUPT) {
            kind = 0;
        }
        const uint32_t shape = static_cast<uint32_t>((n / 47) % 385); // 5 * 7 * 11
        const uint32_t v6Shape = shape % 5;  // 0 none, 1-3 some, 4 all four
        const uint32_t packetShape = shape % 7;
        const uint32_t stringShape = shape % 11;

        uint8_t core[BV_LOG_CORE_LEN];
        for (uint8_t &b : core) {
            b = static_cast<uint8_t>(random());
        }
        auto *c = reinterpret_cast<BvLogCoreData *>(core);
        static constexpr uint32_t families[] = {1, 2, 3, 6, 7, 4, 9, 127};
        bvLogCoreSet(c, BV_LOG_DEVICE_FAMILY_ENUM, families[below(8)]);
        bvLogCoreSet(c, BV_LOG_CATEGORY_ENUM, 1 + below(7));
        bvLogCoreSet(c, BV_LOG_HAS_DEDUP_DATA, 0);
        const bool hasNat = v6Shape == 4 || (random() & 1) != 0;
        const bool hasAcct = (random() & 1) != 0;
        bvLogCoreSet(c, BV_LOG_HAS_NAT_DATA, hasNat);
        bvLogCoreSet(c, BV_LOG_HAS_ACCTING_DATA, hasAcct);
        bvLogCoreSet(c, BV_LOG_HAS_PACKET_DATA, packetShape == 3 || packetShape == 5);
        // Category 5 would be rewritten to 6 on decoding; keep records
        // canonical by never writing 5 or bits 20-27 under 6.
        if (bvLogCoreGet(c, BV_LOG_CATEGORY_ENUM) == 5) {
            bvLogCoreSet(c, BV_LOG_CATEGORY_ENUM, 6);
        }
        if (bvLogCoreGet(c, BV_LOG_CATEGORY_ENUM) == 6) {
            bvLogCoreSet(c, BV_LOG_SUB_CATEGORY_ENUM, bvLogCoreGet(c, BV_LOG_SUB_CATEGORY_ENUM) & 0xFFFFF);
        }
        const uint32_t encodedKind = kind == BV_LOG_VAR_DATA_EMPTY ? 0 : kind;
        bvLogCoreSet16(c, BV_LOG_OFF_VAR_DATA_ENUM, static_cast<uint16_t>(encodedKind));

        uint8_t nat[BV_LOG_NAT_LEN];
        for (uint8_t &b : nat) {
            b = static_cast<uint8_t>(random());
        }
        // Address words: IPv4 never has the top byte 0xFF.
        bool v6[4] = {false, false, false, false};
        if (v6Shape == 4) {
            v6[0] = v6[1] = v6[2] = v6[3] = true;
        } else if (v6Shape != 0) {
            v6[below(4)] = true;
            v6[below(4)] = true;
        }
        uint8_t *words[4] = {core + BV_LOG_OFF_SRC_ADDR, core + BV_LOG_OFF_DST_ADDR,
                             nat + BV_LOG_NAT_OFF_SRC_ADDR, nat + BV_LOG_NAT_OFF_DST_ADDR};
        for (int i = 0; i < 4; i++) {
            const uint32_t v4 = static_cast<uint32_t>(random()) % 0xFF000000u;
            bvLogStore32(words[i], v6[i] ? BV_LOG_ADDR_V6 : v4);
        }

        uint8_t acct[BV_LOG_ACCT_LEN];
        for (uint8_t &b : acct) {
            b = static_cast<uint8_t>(random());
        }
        uint8_t rawVar[348];
        uint8_t var[348];
        for (uint8_t &b : rawVar) {
            b = static_cast<uint8_t>(random());
        }
        uint32_t varLen = 0;
        if (encodedKind != 0) {
            bvLogVarDataEncode(1, encodedKind, rawVar, var, sizeof var, &varLen);
        }
        BvLogIPv6 addrs[4];
        for (BvLogIPv6 &a : addrs) {
            for (uint8_t &b : a.bytes) {
                b = static_cast<uint8_t>(random());
            }
        }

        for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
            uint32_t len = stringShape == 0   ? BV_LOG_MAX_STR_LEN
                           : stringShape == 1 ? 0
                                              : below(i == 0 ? 255 : 40);
            strings_[i].resize(len);
            for (char &ch : strings_[i]) {
                ch = static_cast<char>(' ' + below(95));
            }
        }

        const bool reference = packetShape == 5;
        const uint32_t captureLen = reference ? 8 : below(maxCapture + 1);
        packet_.resize(BV_LOG_PACKET_HDR_LEN + captureLen);
        for (uint8_t &b : packet_) {
            b = static_cast<uint8_t>(random());
        }
        bvLogStore32(packet_.data(), captureLen);

        BvLog log{};
        log.coreData = c;
        log.natData = reinterpret_cast<BvLogNatData *>(nat);
        log.acctingData = reinterpret_cast<BvLogAcctingData *>(acct);
        log.packetData = reinterpret_cast<BvLogPacketData *>(packet_.data());
        log.varData = var;
        log.srcAddrv6 = &addrs[0];
        log.dstAddrv6 = &addrs[1];
        log.natSrcAddrv6 = &addrs[2];
        log.natDstAddrv6 = &addrs[3];
        for (unsigned i = 0; i < BV_LOG_NUM_STRINGS; i++) {
            *bvLogStringSlot(&log, i) = strings_[i].c_str();
        }

        const uint32_t cap = BV_LOG_CORE_LEN + 12 + 28 + 348 + 64 + 8 * 256 + 8 + maxCapture + 8;
        rec.words.assign(cap / 4 + 1, 0);
        uint32_t length = 0;
        if (bvLogEncode(1, &log, rec.data(), cap, &length) != 1) {
            return false;
        }
        rec.length = length;
        uint8_t *out = rec.data();
        if (kind == BV_LOG_VAR_DATA_EMPTY) {
            bvLogStore16(out + BV_LOG_OFF_VAR_DATA_ENUM, BV_LOG_VAR_DATA_EMPTY);
        }
        if (reference) {
            // Same 16 bytes as an 8-byte inline capture; only the length word
            // tells them apart.
            const uint32_t offset = length - BV_LOG_PACKET_REF_LEN;
            bvLogStore32(out + offset, BV_LOG_PACKET_REF_FLAG | below(0x1000000));
        }
        return true;
    }

private:
    uint64_t state_;
    uint64_t index_ = 0;
    std::string strings_[BV_LOG_NUM_STRINGS];
    std::vector<uint8_t> packet_;
};

// The first count records of a seed.
inline std::vector<BvLogGenRecord> bvLogGenCorpus(size_t count, uint64_t seed = 1)
{
    BvLogGenerator gen(seed);
    std::vector<BvLogGenRecord> corpus(count);
    for (BvLogGenRecord &r : corpus) {
        gen.next(r);
    }
    return corpus;
}
