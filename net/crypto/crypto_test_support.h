// Helpers shared by the crypto tests: running a test on both the portable
// path and the CPU-instruction path, deterministic random data, hex literals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto/bv_crypto_accel.h"

namespace crypto_test {

struct AccelPath {
    const char *name;
    unsigned mask;  // the instruction sets it uses where the CPU has them
};

inline const AccelPath portablePath{"portable", 0};
inline const AccelPath instructionPath{"instructions", BV_CRYPTO_ACCEL_AES | BV_CRYPTO_ACCEL_SHA};

inline void PrintTo(const AccelPath &path, std::ostream *os)
{
    *os << path.name;
}

inline std::string accelPathName(const testing::TestParamInfo<AccelPath> &info)
{
    return info.param.name;
}

// Selects the path for one test and restores the previous choice after it.
class AccelPathTest : public testing::TestWithParam<AccelPath> {
protected:
    void SetUp() override
    {
        const unsigned want = GetParam().mask;
        if (want != 0 && (bvCryptoAccelAvailable() & want) == 0) {
            GTEST_SKIP() << "this CPU lacks the AES or SHA instructions";
        }
        previous_ = bvCryptoAccelSet(want);
        active_ = true;
    }
    void TearDown() override
    {
        if (active_) {
            bvCryptoAccelSet(previous_);
        }
    }

private:
    unsigned previous_ = 0;
    bool active_ = false;
};

// A pointer owned for the scope and handed to its release function at the end.
template <auto Release>
struct ReleaseWith {
    template <typename T>
    void operator()(T *p) const
    {
        Release(p);
    }
};
template <typename T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

inline std::vector<uint8_t> fromHex(std::string_view hex)
{
    std::vector<uint8_t> out;
    auto nibble = [](char c) {
        return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

inline std::vector<uint8_t> randomBytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> out(n);
    for (auto &b : out) {
        b = uint8_t(rng());
    }
    return out;
}

inline std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace crypto_test

#define INSTANTIATE_ACCEL_PATHS(suite)                                                       \
    INSTANTIATE_TEST_SUITE_P(Paths, suite,                                                   \
                             testing::Values(crypto_test::portablePath,                      \
                                             crypto_test::instructionPath),                  \
                             crypto_test::accelPathName)
