// Names under which the suite's other servers are reached. The device
// directive handler connects to this server as location "DDH"; the GUI
// server is reached as location "myGuiSvr". Requests to them go as set text
// (one request, one answer) unless noted.
#pragma once

// ---- the device directive handler ----
inline constexpr const char *SUITE_DDH_LOCATION = "DDH";
// Key store requests ("verifyDeviceId", "saveDeviceConnInfo") and the
// device notices ("device1stConn", "device1stConn_2ndStage",
// "deviceNthConnection"); done when the answer's "status" is "success".
inline constexpr const char *SUITE_DDH_DIRECTIVE_MANAGER = "deviceDirectiveManager";
// Reached through this server's proxy service of the same name
// ("deviceDisconnect"; its answer is only logged).
inline constexpr const char *SUITE_DDH_DIRECTIVE_MGR = "deviceDirectiveMgr";

// ---- the GUI server ----
inline constexpr const char *SUITE_GUI_LOCATION = "myGuiSvr";
// Selects and modifies of the configuration database ("status" "success").
inline constexpr const char *SUITE_GUI_SET_DB_MANAGER = "setDbManager";
// "eventDevState" and "getDevState" (the answer's "status" is "OK").
inline constexpr const char *SUITE_GUI_DEVICE_MISC_MANAGER = "deviceMiscManager";
// "saveRecord" audit records; the answer is not evaluated.
inline constexpr const char *SUITE_GUI_AUDIT_LOG_MANAGER = "auditLogManager";
// Status sets pushed as one-way indications; nothing is read back.
inline constexpr const char *SUITE_GUI_DEVICE_STATUS_MANAGER = "deviceStatusManager";
inline constexpr const char *SUITE_GUI_TPX_CLUSTER_MANAGER = "tpxClusterManager";
