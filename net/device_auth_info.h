// The identity of a device as its transport learnt it (from the key store of
// the encrypting link plug, or from the TLS or SSH handshake): the module
// that joins a device connection to the session layer asks the transport
// below it for this record and admits or denies the device by it.
#pragma once

#include <cstdint>

struct DeviceAuthInfo {
    uint32_t isFirstConn;  // non-zero for the device's first connection
    uint32_t reason;       // why the device is denied: the key store's result code, 0 = admitted
    uint32_t domainId;
    uint32_t deviceId;
};
