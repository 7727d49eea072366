// The SSH device's connection-info header as it arrives: whatever the bytes,
// parsing ends with 0 or -1, the values are whole strings, and the device
// NAME built from a DEVICE-ID stays 42 characters or fewer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "transports/sshplug/ssh_plug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    SshDevConnInfo info{};
    const int rc = sshPlugParseConnInfo(data, size, &info);
    if (rc != 0 && rc != -1) {
        abort();
    }
    if (rc == 0 && info.deviceId != nullptr) {
        sshPlugDbCtx ctx{};
        sshPlugDbCtxInit(&ctx, nullptr, nullptr);
        sshPlugSetDeviceName(ctx.name, info.deviceId);
        if (strlen(ctx.name) > SSHPLUG_DB_NAME_LEN) {
            abort();
        }
        char *text = sshPlugDbRequestText(&ctx, SSHPLUG_DB_REQ_FIRST);
        bvFree(text);
        sshPlugDbCtxClean(&ctx);
    }
    sshPlugFreeConnInfo(&info);
    return 0;
}
