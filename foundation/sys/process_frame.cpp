#include "foundation/sys/process_frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/sys/zo_path.h"

uint32_t globalAppType = 0;
const char *globalProcessName = "kvxAdapaterServer";

namespace {

char baseDir[256];

// Failures before the printer exists go to stderr and end the process. A
// failed start must never look like a clean exit, hence status 1.
[[noreturn]] void refuseToStart()
{
    fflush(stderr);
    exit(1);
}

} // namespace

int zoSetBaseDir(uint32_t appType)
{
    globalAppType = appType;
    const char *root = getenv("BVROOT");
    if (root == nullptr) {
        fprintf(stderr, "\nthe environment variable \"BVROOT\" is not set!\n\n");
        refuseToStart();
    }
    if (!zoTestDir(root)) {
        fprintf(stderr, "\n$BVROOT directory \"%s\" does not exist!\n\n", root);
        refuseToStart();
    }
    const char *sub = (appType & ZO_APP_GUI_SVR)   ? "GuiSvr"
                      : (appType & ZO_APP_DEV_SVR) ? "DevSvr"
                      : (appType & ZO_APP_HA_SVR)  ? "HaSvr"
                                                   : nullptr;
    if (sub != nullptr) {
        const size_t length = strlen(root);
        const bool slash = length > 0 && root[length - 1] == '/';
        snprintf(baseDir, sizeof(baseDir), slash ? "%s%s" : "%s/%s", root, sub);
    } else if (getcwd(baseDir, sizeof(baseDir)) == nullptr) {
        baseDir[0] = '\0';
    }
    if (!zoTestDir(baseDir)) {
        fprintf(stderr, "\n$BVROOT-based directory \"%s\" does not exist!\n\n", baseDir);
        refuseToStart();
    }
    return 1;
}

const char *zoGetBaseDir(void)
{
    return baseDir;
}

uint32_t zoGetAppType(void)
{
    return globalAppType;
}
