// Set files: set text read from a descriptor or a named file.
#pragma once

#include "mechs/set/zo_set.h"

// Reads the rest of an open descriptor, from its current offset to its end,
// and parses it (see zoSetFromBuf). When nothing is left to read the result
// is a new set without name and attributes. NULL on failure, with the reason
// in errorText (when given; at most ZOSET_ERROR_TEXT_LEN bytes).
ZoSet *zoSetScopedRead(int fd, int flag, int scope1, int scope2, char *errorText);
ZoSet *zoSetRead(int fd, int flag, char *errorText);
// Opens path read-only (never through a symbolic link), reads it as above
// and closes it again.
ZoSet *zoSetScopedFromFile(const char *path, int flag, int scope1, int scope2, char *errorText);
ZoSet *zoSetFromFile(const char *path, int flag, char *errorText);
