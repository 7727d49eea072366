#include "transports/tls/bv_tls_plug.h"

#include "foundation/base/module_levels.h"
#include "foundation/base/printer.h"
#include "transports/tls/tls_service.h"

#define TLS_LOG(level, ...) ZO_TRACE(plugsLinkSupport_level, level, __VA_ARGS__)

namespace {

int configureDevice(NetPlug *endpoint, uint32_t serviceId, uint32_t op, void *arg)
{
    const int r = netPlugConfigure(endpoint, serviceId, op, 4, arg);
    if (r != NETPLUG_CONFIG_DONE) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: netPlugConfigure() failed\n");
    }
    return r;
}

} // namespace

int bvTLSPlugConfigSet(NetPlug *endpoint, BvTLSPlugConfig *config)
{
    const uint32_t id = bvTLSPlugInitService();
    if (id == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    return configureDevice(endpoint, id, BV_TLS_PLUG_OP_CONFIG_SET, config);
}

int bvTLSPlugConfigureGetDevice(NetPlug *endpoint, DeviceAuthInfo *info)
{
    // Asked by the module above a transport that is known to be a device
    // TLS plug, so the service exists; an unbuilt one has no plugs to ask.
    const uint32_t id = bvTLSPlugService()->serviceId;
    if (id == 0) {
        return NETPLUG_CONFIG_NOT_ADDRESSED;
    }
    return netPlugConfigure(endpoint, id, BV_TLS_PLUG_OP_GET_DEVICE, 4, info);
}

int bvTLSPlugConfigGetRemoteAddress(NetPlug *endpoint, uint32_t *address)
{
    const uint32_t id = bvTLSPlugInitService();
    if (id == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
        return NETPLUG_CONFIG_UNSUPPORTED;
    }
    return configureDevice(endpoint, id, BV_TLS_PLUG_OP_REMOTE_ADDRESS, address);
}

// The device TLS plug itself arrives separately. Until then no device plug
// can be made, and the context callbacks refuse: no device session can
// complete a handshake with an unchecked certificate.
NetPlug *bvTLSPlugConstruct(void *, NetPlug **)
{
    TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Started bvTLSPlugConstruct()\n");
    if (bvTLSPlugInitService() == 0) {
        TLS_LOG(ZO_PRINTER_ERROR, "TLSPLUG: Init service failed.\n");
    }
    return nullptr;
}

int bvTLSPlugSSLVerifyCertCallback(int, X509_STORE_CTX *)
{
    return 0;
}

int bvTLSPlugClientCertCallback(SSL *, X509 **, EVP_PKEY **)
{
    return 0;
}
