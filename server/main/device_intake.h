// The device side of the server: installed by the bvpDeviceServer module's
// start-up, before the server is constructed, so that the construction
// registers the device PETs and the "DeviceBroker" service at their places.
#pragma once

// Builds the device-protocol dictionary and installs the construction's
// device steps; 0.
int deviceIntakeStartup(void);
