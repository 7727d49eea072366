// Default status record: a big-endian binary snapshot of the host and of
// the applications of a ZoState, built into the caller's buffer. A 4-byte
// prefix (byte 2: the number of records that follow), a 1,464-byte machine
// record (memory, CPU, load, host identity, up to five ext* partitions) and
// one 144-byte record per application (summed memory and CPU use, name,
// vendor, version). Numbers a field holds in fewer bits than the host keeps
// them are clamped to the field's largest value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mechs/zo_state.h"

inline constexpr size_t ZO_STATUS_PREFIX = 4;
inline constexpr size_t ZO_STATUS_MACHINE_SIZE = 1464;
inline constexpr size_t ZO_STATUS_PARTITION_SIZE = 264;
inline constexpr size_t ZO_STATUS_PARTITIONS = 5;
inline constexpr size_t ZO_STATUS_PROCESS_SIZE = 144;

// 1468 + 144 x the state's applications.
uint32_t zoStateGetDefaultStatusSize(const ZoState *state);
// 0, or -1 when the process figures cannot be refreshed (the records
// written before stay in the buffer). Bytes 0, 1 and 3 stay the caller's.
int zoStateGetDefaultStatus(ZoState *state, uint8_t *buffer, uint32_t callerValue);
// Stamps the receive time into a built buffer (the machine record's time
// received, buffer offset 12). Returns 0.
int zoStateSetTimeReceived(uint8_t *buffer, uint32_t time);

// The commands whose first output lines give the host identity fields;
// NULL puts back "/bin/uname -n", "/bin/uname -pm" and "/bin/uname -sr".
void zoStateSetIdentityCommands(const char *host, const char *machine, const char *system);
