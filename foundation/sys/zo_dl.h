// Shared objects.
#pragma once

// Always binds lazily; the flags only appear in the failure message.
void *zoDlopen(const char *path, int flags);
void *zoDlsym(void *handle, const char *name);
int zoDlclose(void *handle);
