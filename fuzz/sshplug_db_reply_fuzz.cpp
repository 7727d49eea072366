// The database manager's replies to the SSH plug: the first byte picks the
// request the reply answers, the rest is the reply as it arrives. Whatever
// comes, the handler names a next request or ends with a status of its
// table, and the context's texts stay terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/base/memory.h"
#include "fuzz/fuzz_support.h"
#include "transports/sshplug/ssh_plug_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzQuietPrinter();
    if (size == 0) {
        return 0;
    }
    sshPlugDbCtx ctx{};
    sshPlugDbCtxInit(&ctx, nullptr, nullptr);
    ctx.found = 1;
    const int request = data[0] % (SSHPLUG_DB_REQ_CLEANUP_UPDATE + 1);
    const int next = sshPlugDbHandleReply(&ctx, request, data + 1, size - 1);
    if (next < -1 || next > SSHPLUG_DB_REQ_CLEANUP_UPDATE) {
        abort();
    }
    if (next == -1 && (ctx.status > SSHPLUG_DBCTX_STATUS_NO_RECORD ||
                       ctx.status == SSHPLUG_DBCTX_STATUS_IN_FLIGHT)) {
        abort();
    }
    if (strnlen(ctx.hostKey, sizeof(ctx.hostKey)) == sizeof(ctx.hostKey) ||
        strnlen(ctx.errorText, sizeof(ctx.errorText)) == sizeof(ctx.errorText) ||
        strnlen(ctx.adminName, sizeof(ctx.adminName)) == sizeof(ctx.adminName)) {
        abort();
    }
    if (next >= 0) {
        // The follow-up request can always be written.
        char *text = sshPlugDbRequestText(&ctx, next);
        if (text == nullptr && next != SSHPLUG_DB_REQ_SAVE_INSERT) {
            abort();
        }
        bvFree(text);
    }
    sshPlugDbCtxClean(&ctx);
    return 0;
}
