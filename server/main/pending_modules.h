// Frames of modules whose folders have not brought their own yet: the device
// broker's two (bvpDeviceServer, devMiscMgr). Each entry goes when its folder defines the module; the
// linker then reports the second definition.
#pragma once

#include "foundation/sys/module_link.h"

ZO_MODULE_DECLARE(bvpDeviceServer)
ZO_MODULE_DECLARE(devMiscMgr)
