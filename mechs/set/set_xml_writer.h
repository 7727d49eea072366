// XML form of a set, for peers that read XML: the tree as nested elements
// named after the attributes, each set's name in a CDATA section.
//
// <__> wraps the root and every anonymous member. An element name is the
// attribute's visible name with "__" in front when it is empty or starts
// with a digit, '_' or '-', and every byte outside [0-9a-zA-Z_-] written as
// "__x" and two lower-case hex digits. In a set name a backslash, ']' and
// '>' get a backslash in front, so that no name can end its CDATA section.
// No line feeds or indentation are written.
#pragma once

#include <cstddef>

#include "mechs/set/zo_set.h"

// Per-thread buffer of one encoded element name: an attribute name shorter
// than ZOSET_MAX_STRING_LEN encodes into at most 5,118 bytes.
inline constexpr size_t ZOSET_XML_NAME_BUF_LEN = 5120;

// The size is an upper bound (set names are counted twice their length).
int zoSetToXmlStrEvalSize(ZoSet *set, size_t *size);
// A newly allocated text (bvMalloc) that the caller frees with bvFree.
int zoSetToXmlStr(ZoSet *set, char **text);

// Writes the element name of an attribute name into out (room for 5 bytes a
// name byte, 3 more) and returns its length; the result ends with a NUL.
size_t zoSetEncodeAttrNameToXmlNodeName(char *out, const char *name);
// Copies name into out (room for 2 bytes a name byte, 1 more) with a
// backslash before each backslash, ']' and '>'; ends it with a NUL and
// returns the length written.
size_t zoSetEncodeName(char *out, const char *name);

// The thread-specific key of the element-name buffers (made by the module's
// start-up, or at the first XML render), and the release of the calling
// thread's buffer (module shut-down). Other threads' buffers go with them.
int zoSetXmlNameKeyCreate(void);
void zoSetXmlNameBufferRelease(void);
