// FIFO framing input: an arbitrary byte stream, cut at arbitrary points,
// written into the read FIFO of a connected FIFO plug whose upper layer
// answers with varying results. The plug must deliver, drop, flush or
// reopen, never crash or read out of bounds.
//
// Input: byte 0 seeds the upper layer's answers; byte 1 seeds the cut
// points (a cut whose low bits are 0x1F closes the writer and opens it
// again); the rest is the stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "foundation/base/printer.h"
#include "foundation/sys/zo_time.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_upper_plug.h"
#include "net/bv_io_sched.h"
#include "net/fifo_plug.h"
#include "net/net_plug.h"
#include "net/net_plug_service.h"

using namespace fuzz_upper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    // The plug pauses for the rest of a frame before it gives up and waits
    // for the next input event; here nothing can arrive during a pause, so
    // waiting on real time would only slow the run down.
    zoSleepSetFunc([](uint32_t) {});
    if (size < 2) {
        return 0;
    }
    static const std::string path = fuzzScratchPath("in"); // the pipe
    BvIOSched *sched = bvIOSchedConstruct(4);
    if (sched == nullptr) {
        return 0;
    }
    Upper up;
    up.seed = data[0];
    NetPlug *far = zoFifoPlugConstruct(nullptr, nullptr);
    if (far == nullptr) {
        bvIOSchedDestruct(sched);
        return 0;
    }
    up.ep = far;
    netPlugAttachCallbacks(far, &up, upperData, upperFlow, upperDisconnect, nullptr, nullptr);
    zoFifoPlugConfigurePath(far, 0, path.c_str());
    zoFifoPlugConfigureScheduler(far, sched);
    netPlugConnect(far);
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

    uint32_t cut = data[1] * 2654435761u + 1;
    const uint8_t *p = data + 2;
    size_t left = size - 2;
    BvQuitMask quit{0};
    while (left > 0 && up.ep != nullptr && writer >= 0) {
        cut = cut * 1664525u + 1013904223u;
        if ((cut & 0x1F) == 0x1F) {
            close(writer);
            bvSelectLoop(bvIOSchedSelectObj(sched), 0, 0, &quit, 4);
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            continue;
        }
        size_t chunk = 1 + (cut >> 8) % 64;
        if ((cut & 0xF) == 0) {
            chunk = left;
        }
        if (chunk > left) {
            chunk = left;
        }
        const ssize_t n = write(writer, p, chunk);
        if (n <= 0) {
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
        for (int round = 0; round < 10000 && up.ep != nullptr && pending(writer) > 0; round++) {
            bvSelectLoop(bvIOSchedSelectObj(sched), 0, 0, &quit, 4);
            if (up.ep != nullptr && !netPlugOKtoSend(far->peer)) {
                netPlugSetFlow(up.ep, 1);
            }
        }
    }
    if (writer >= 0) {
        close(writer);
    }
    if (up.ep != nullptr) {
        NetPlug *ep = up.ep;
        up.ep = nullptr;
        netPlugDisconnect(ep, NETPLUG_CAUSE_NORMAL);
    }
    bvIOSchedDestruct(sched);
    return 0;
}
