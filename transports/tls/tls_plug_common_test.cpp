// The record framing shared by both TLS plugs: how the input makes room for
// the next read of a record under way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/base/module_levels.h"
#include "transports/tls/bv_tls_plug.h"
#include "transports/tls/tls_plug_common.h"

namespace {

// The device plug's framing: a trailer behind each record, a 2,048-byte
// first block and reads of at most BV_TLS_IO_STEP bytes.
const TlsPlugFraming kDeviceFraming{8, BV_TLS_HEADROOM, BV_TLS_HEADROOM + 256, BV_TLS_RECORD_MAX,
                                    BV_TLS_IO_STEP};
const TlsPlugTrace kTrace{&plugsLinkSupport_level, "TLSPLUG: "};

void putHeader(PlugBuff *in, uint32_t length)
{
    const unsigned char header[4] = {static_cast<unsigned char>(length >> 24),
                                     static_cast<unsigned char>(length >> 16),
                                     static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length)};
    ASSERT_TRUE(netPlugAppendBuff(in, header, sizeof(header)));
}

// A record whose header came alone: the rest of it is read in steps, and
// the read that ends it leaves at least one byte behind it, whatever the
// rest's size against the read step.
TEST(TlsPlugFraming, TheReadThatEndsARecordLeavesAByteBehindIt)
{
    const size_t step = kDeviceFraming.readStep;
    struct Row {
        const char *name;
        size_t rest;  // bytes of the record still to come after the header
    };
    const Row rows[] = {
        {"rest one byte short of a read step", step - 1},
        {"rest of exactly one read step", step},
        {"rest one byte past a read step", step + 1},
        {"rest of two read steps", 2 * step},
    };
    for (const Row &row : rows) {
        TlsPlugCore core{};
        ASSERT_TRUE(netPlugAllocBuff(&core.input, BV_TLS_HEADROOM, BV_TLS_INPUT_SIZE));
        const uint32_t length = static_cast<uint32_t>(row.rest + 4 - kDeviceFraming.frameExtra);
        putHeader(&core.input, length);
        size_t left = row.rest;
        while (left > 0) {
            ASSERT_EQ(tlsPlugTakeHeader(kTrace, &core, kDeviceFraming, -1, "test", 0), 0)
                << row.name;
            ASSERT_EQ(core.recordLength, length) << row.name;
            // The plug reads what the record lacks, a read step at most,
            // into the room behind the data.
            const size_t read = left < step ? left : step;
            const size_t room = static_cast<size_t>(core.input.limit - core.input.dataEnd);
            ASSERT_GE(room, read) << row.name;
            memset(core.input.dataEnd, 'r', read);
            core.input.dataEnd += read;
            left -= read;
            if (left == 0) {
                EXPECT_GE(static_cast<size_t>(core.input.limit - core.input.dataEnd), 1u)
                    << row.name;
            }
        }
        EXPECT_EQ(plugBuffDataLength(&core.input), length + kDeviceFraming.frameExtra) << row.name;
        netPlugReleaseBuff(&core.input);
    }
}

} // namespace
