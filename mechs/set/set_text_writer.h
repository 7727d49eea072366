// Set text writer: renders a ZoSet tree as the set text that the reader
// takes back.
//
// A name is written bare when every byte is one of [a-zA-Z0-9_-], else
// between double quotes, with a backslash before each double quote inside it
// (a backslash already standing there is not doubled). A name that ends with
// a backslash cannot be written: the render fails. Attributes stand one per
// line, indented by tabs up to depth 1,000; every set ends with ")\n".
//
// Callers that write into their own buffer size it first: the size pass
// writes nothing and gives the text's length + 2 (the NUL and one spare
// byte); the write pass never writes past the size it is given and zeroes
// the spare byte, so no stale byte follows the text.
#pragma once

#include <cstddef>
#include <cstdio>

#include "mechs/set/zo_set.h"

// Indentation stops at this depth; deeper attributes stand at the line start.
inline constexpr int ZOSET_MAX_INDENT_DEPTH = 1000;

// Quoting classes of the writer: 1 bare, -1 double quote, 0 anything else.
// The table is constant; initQuoteCode only keeps the start-up call.
extern const signed char zoSetQuoteCode[256];
void initQuoteCode(void);

int zoSetToStrEvalSize(ZoSet *set, size_t *size);
int zoSetToStrProcess(ZoSet *set, char *buffer, size_t size);
// A newly allocated text (bvMalloc) that the caller frees with bvFree.
int zoSetToStr(ZoSet *set, char **text);
int zoSetToScopedStr(ZoSet *set, char **text, int scope);

// Writes the text form to a stream (0, 1, 2: stdin, stdout, stderr). A name
// that cannot be written is traced and left out.
void zoSetPrint(ZoSet *set);
void zoSetScopedPrint(ZoSet *set, int scope);
void zoSetFPrint(ZoSet *set, FILE *stream);
void zoSetScopedFPrintf(ZoSet *set, FILE *stream, int scope);
