/*
 * Keeps one process-wide reader function, set through a hook, and asks it for an endpoint's TLS
 * settings; with no reader, no endpoint or a failed call, the caller gets -1 and fixed defaults.
 */
#include "session/gui_tls_config.h"

#include <atomic>

namespace {

std::atomic<GuiTlsPlugConfigGetFunc> configReader{nullptr};

} // namespace

void sessionGuiTlsConfigHookSet(GuiTlsPlugConfigGetFunc reader)
{
    configReader.store(reader);
}

int sessionGuiTlsPeerGet(NetPlug *endpoint, GuiTlsPlugConfig *out)
{
    *out = GuiTlsPlugConfig{0, 0, -1, nullptr};
    const GuiTlsPlugConfigGetFunc reader = configReader.load();
    if (reader == nullptr || endpoint == nullptr) {
        return -1;
    }
    // The reader fills a separate copy, so a failed call can't leave *out half written.
    GuiTlsPlugConfig answer{0, 0, -1, nullptr};
    if (reader(endpoint, &answer) != 0) {
        return -1;
    }
    *out = answer;
    return 0;
}
