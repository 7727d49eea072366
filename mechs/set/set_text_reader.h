// Set text reader: turns set text into a ZoSet tree.
//
// Grammar: a text holds one set, optionally after white space and comments
// ('#' to the end of its line where white space may stand). A set is '(' then
// an optional name, then attributes ':' name set, then ')'. Names are bare or
// between double quotes, where a backslash before a double quote keeps both
// bytes in the name; bare set names end before white space or ')', bare
// attribute names only before white space, and ':' followed directly by
// white space (or an empty quoted name) is an anonymous member. Names are
// stored as read, never unescaped; attributes are always appended, so a name
// that occurs twice yields two attributes in text order.
//
// Set text arrives from peers: the reader never reads past the end of the
// text (its NUL or the given length) and refuses sets nested deeper than
// ZOSET_MAX_PARSE_DEPTH with a line-numbered error, never exhausting the
// stack.
#pragma once

#include <cstddef>

#include "mechs/set/zo_set.h"

// The error text buffer of the reader and of the set-file readers holds at
// least this many bytes; at most this many are written, NUL included.
inline constexpr size_t ZOSET_ERROR_TEXT_LEN = 128;
// Sets nested deeper than this (the root counts as one) are a parse error.
inline constexpr int ZOSET_MAX_PARSE_DEPTH = 256;

// The tree of the first set of text, a root with use count 0 that the caller
// destroys, or NULL with the reason in errorText (when given). flag goes to
// zoSetConstruct; scope1 and scope2 are accepted and ignored.
ZoSet *zoSetFromBuf(const char *text, int flag, int scope1, int scope2, char *errorText);
// The same over the first length bytes of text, or up to a NUL among them.
ZoSet *zoSetFromBufWithSize(const char *text, size_t length, int flag, char *errorText);
