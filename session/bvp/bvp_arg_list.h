// Argument lists of device-protocol requests: an ordered __List of typed
// items, or for a table a __List of rows, each row such a list. A list owns
// its items and their data; a table owns its rows.
//
// Errors are traced under globalPrinterLevel.
#pragma once

#include <cstdint>

#include "foundation/containers/zo_list.h"

enum : uint8_t {
    BVP_ARG_BYTE = 0,
    BVP_ARG_SHORT = 1,
    BVP_ARG_INT = 2,
    BVP_ARG_LONG = 3,
    BVP_ARG_STRING = 4,
    BVP_ARG_BYTE_ARRAY = 5,
    BVP_ARG_DEV_SN = 7,
};

struct BvpArgItem {
    uint8_t kind;
    // The byte, short or int value; a long's first 32-bit word; the data
    // length for strings, byte arrays and serials.
    int32_t value;
    // Strings, byte arrays and serials: a private copy one byte longer than
    // the length, NUL-terminated; NULL when the length is 0.
    char *data;
    // A long's 8 bytes in memory order (the first word is also in value):
    // that is how a long travels.
    int32_t longWords[2];
};

using BvpArgList = __List;

BvpArgList *created_arg_list(void);
uint32_t get_arg_list_count(const BvpArgList *list);
void destroy_arg_list(BvpArgList *list);
void destroy_arg_list_of_lists(BvpArgList *table);
BvpArgItem *get_item_from_arg_list(const BvpArgList *list, int index);

BvpArgItem *new_arg_list_item(uint8_t kind, int32_t length);
void free_arg_list_item(BvpArgItem *item);

// Each gives the list, or NULL (list NULL, no memory, or the append failed).
BvpArgList *set_byte_arg_to_list(BvpArgList *list, int32_t value);
BvpArgList *set_short_arg_to_list(BvpArgList *list, int32_t value);
BvpArgList *set_int_arg_to_list(BvpArgList *list, int32_t value);
BvpArgList *set_long_arg_to_list(BvpArgList *list, int32_t firstWord, int32_t secondWord);
BvpArgList *set_byte_array_arg_to_list(BvpArgList *list, const void *data, int32_t length);
BvpArgList *set_string_arg_to_list(BvpArgList *list, const char *text, int32_t length);
BvpArgList *set_dev_sn_arg_to_list(BvpArgList *list, const char *text, int32_t length);
// Appends a row; the row is not freed when appending fails.
BvpArgList *set_list_arg_to_list_of_lists(BvpArgList *table, BvpArgList *row);

// 0 and the value when the item exists with the kind named, else -1.
int get_byte_arg_from_list(const BvpArgList *list, int index, int8_t *value);
int get_short_arg_from_list(const BvpArgList *list, int index, int16_t *value);
int get_int_arg_from_list(const BvpArgList *list, int index, int32_t *value);
int get_long_arg_from_list(const BvpArgList *list, int index, int32_t words[2]);
// The pointers stay valid until the list is destroyed.
int get_byte_array_arg_from_list(const BvpArgList *list, int index, const char **data,
                                 int32_t *length);
int get_string_arg_from_list(const BvpArgList *list, int index, const char **text, int32_t *length);

BvpArgList *get_list_arg_from_list_of_lists(const BvpArgList *table, int index);
// The front row, now the caller's; NULL for a NULL or empty table.
BvpArgList *remove_list_arg_from_list_of_lists(BvpArgList *table);
// The item's kind, or -1.
int get_type_of_list_item_arg(const BvpArgList *list, int index);
