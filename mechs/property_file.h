// Property files: text files of key-value lines with comments (guiSvr.cfg,
// devSvr.cfg, haSvr.cfg). A file is loaded into memory, queried, changed and
// written back in place, keeping its header comments and its line order.
// After a save of guiSvr.cfg or devSvr.cfg the HA replication script copies
// the file to the HA peer when HA is enabled.
//
// Format, line by line ("blank" is any byte isspace accepts):
//   - an empty line is skipped;
//   - until the first line that is neither empty nor a comment, comment
//     lines (first non-blank byte '#') form the header, kept byte for byte;
//   - a line of blanks only ends the header;
//   - later comment lines are body comments, kept in their place;
//   - any other line is "key value [# comment]": the value is a run of
//     non-blank bytes, or a double-quoted text kept with its quotes (the byte
//     right after the closing quote is dropped); a '#' starts a comment only
//     as the first non-blank byte after the value. A key without a value
//     makes the whole file invalid.
// Lines are read whole, whatever their length.
//
// A ZoPropertyFile is not locked; threads sharing a file on disk bracket
// load, change and save with the process's property-file mutex.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/containers/zo_hash.h"
#include "foundation/containers/zo_list.h"

enum { ZO_PROPERTY_FILE_PATH_SIZE = 256 };

enum ZoPropertyKind : uint32_t {
    ZO_PROPERTY_VALUE = 0,
    ZO_PROPERTY_COMMENT = 1,  // a comment line of the body; its key is the line from '#'
};

struct ZoProperty {
    uint32_t kind;      // ZoPropertyKind
    char *value;        // as written, quotes included; NULL for comment lines
    char *comment;      // text after the '#' of a trailing comment, or NULL
    uint32_t sequence;  // line order of a loaded entry; 0 for entries set later
};

struct ZoPropertyFile {
    ZoHash *entries;  // "PropFileData": owned key string -> ZoProperty, duplicates allowed
    ZoList *header;   // header comment lines as read, line feeds included
    char path[ZO_PROPERTY_FILE_PATH_SIZE];  // the name the file was loaded from
};

ZoPropertyFile *zoPropertyFileConstruct(void);
// 0, or -1 (nothing usable was loaded). A symbolic link is refused.
int zoPropertyFileLoad(ZoPropertyFile *file, const char *path);
// Reads an already open stream as the file named path would be read (the
// path is only recorded for a later save).
int zoPropertyFileLoadStream(ZoPropertyFile *file, FILE *stream, const char *path);
// Constructs and loads; on failure *file is NULL and nothing is left over.
int zoPropertyFileFullyQualifiedOpen(const char *path, ZoPropertyFile **file);
// A NULL file is accepted.
int zoPropertyFileDestruct(ZoPropertyFile *file);

// The value of the first property under key, or NULL; it belongs to the file.
const char *zoPropertyFileGet(ZoPropertyFile *file, const char *key);
// Copies the value cut to size - 1 bytes; -1 when missing.
int zoPropertyGetStr(ZoPropertyFile *file, const char *key, char *buffer, size_t size);
// The value's leading decimal digits; -1 (output untouched) when missing or
// beyond 32 bits. The 16-bit form keeps the low 16 bits.
int zoPropertyGetUint32(ZoPropertyFile *file, const char *key, uint32_t *value);
int zoPropertyGetUint16(ZoPropertyFile *file, const char *key, uint16_t *value);
// With a value: replaces the first entry under key (the new entry is saved
// first), or adds one. With a NULL value: removes every entry under key.
// Nothing changes on failure. Refused: an empty key, or one with a blank or
// starting with '#'; a value that is empty, has a CR or LF, or has a blank
// outside a double-quoted value (a quoted value ends at its only inner
// quote); a comment with a CR or LF. Each would read back as something else
// (a line end starts a further key).
int zoPropertyFileSet(ZoPropertyFile *file, const char *key, const char *value,
                      const char *comment);

// Writes the file back under the name it was loaded from, through
// "<name>.tmp" (created readable by the owner only, then given the
// original's mode, synced and renamed over it), so that a failed save leaves
// the file on disk as it was. Then runs the HA replication for guiSvr.cfg and
// devSvr.cfg; replication problems never fail the save.
int zoPropertyFileSave(ZoPropertyFile *file, const char *name);

// Where the HA replication looks: the HA server's property file (its key
// "highAvail.isHaEnabled") and the replication script. NULL restores the
// default under the base directory ("../HaSvr/var/haSvr.cfg" and
// "../HaSvr/bin/.haDoDirect"). Set before saves start; 0, or -1 when a path
// does not fit.
int zoPropertyFileSetHaPaths(const char *haConfigPath, const char *haScriptPath);

// The process's one property-file mutex.
int zoPropertyFileStart(void);
int zoPropertyFileStop(void);
int zoPropertyFileRwMutexLock(void);
// 0 when taken, 1 when another thread holds it, -1 before the start.
int zoPropertyFileRwMutexTrylock(void);
int zoPropertyFileRwMutexUnlock(void);
