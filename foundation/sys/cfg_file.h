// Configuration files of name-and-value lines.
//
// A line holds a name, white space and a value, each a run of non-space
// characters; anything after the value is ignored, and lines starting with
// "#" are comments. Lines are read whole, so values of any length (the key
// store's hexadecimal keys among them) are read back as they were written.
// Readers take the first matching line; the set functions append.
#pragma once

#include <cstddef>

// A destination size that holds every value the system writes, the key
// store's 1,024-character key texts included.
enum { ZO_CFG_VAL_SIZE = 2048 };

// The first line whose name begins with the given name. Reports through the
// printer under the sys module's level word.
int zoCfgFileGetVal(const char *path, const char *name, char *value, size_t size);
// The same under the base library's level word, with plain stdio.
int bvCfgFileGetVal(const char *path, const char *name, char *value, size_t size);
// The line whose name is exactly the given name; a missing name is not
// reported. Reports go through the printer under the base library's level
// word, which writes them on stderr until a back end is installed, so it can
// be used before the printer is set up.
int getCfgFileVal(const char *path, const char *name, char *value, size_t size);

// Append "name\t\tvalue\n" to an existing file. Names and values must be
// non-empty and free of white space, or the line could not be read back.
int zoCfgFileSetVal(const char *path, const char *name, const char *value);
int bvCfgFileSetVal(const char *path, const char *name, const char *value);
