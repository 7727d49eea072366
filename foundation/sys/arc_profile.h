// Arc-profiling (coverage count) data support: a data directory chosen at
// start-up, periodic and on-request write-outs from a detached thread, a tar
// archive on request, removal of the data files and a stepping export of
// the counters.
//
// The counters come from the compiler's profiling runtime, which registers
// each instrumented object. This build has no such runtime: the registry of
// objects is always empty, profiling is inactive, and every function below
// returns at once.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ZO_BB_KIND_NONE = 0,
    ZO_BB_KIND_FILE_NAME = 2,
    ZO_BB_KIND_COUNTERS = 3,
};

enum : uint32_t {
    ZO_BB_FLAG_END_OF_FILE = 0x10,
    ZO_BB_FLAG_END_OF_TRANSFER = 0x40,
    ZO_BB_FLAG_RESET = 0x80,
};

// Sets up the data directory and starts the update thread; 0 when nothing
// is instrumented.
int zoBBInitPath(void);
int zoBBSpawnUpdateThread(void);
void zoBBUpdateTerminate(void);
void zoBBDoUpdate(void);

extern "C" {
const char *__bb_get_data_path(void);
// A directory of 1 to 511 characters becomes the target of the write-outs;
// its length, or 0 (nothing changed) for any other text.
int __bb_set_data_path(const char *directory);
int __bb_is_active(void);
int __bb_disable(void);
// Removes every "*.da" file of the data directory; 0 when none is set.
int __bb_unlink_data_files(void);
void __bb_exit_func(void);
int __bb_reset_iterator(uint32_t flags);
int __bb_step(int *kind, size_t *length, uint32_t *flags, void *buffer, size_t bufferSize);
void __bb_update_func(void);
}
