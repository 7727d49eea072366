/*
 * Builds and reads typed argument lists on top of __List. Setters make an item, append it at the
 * back and return the list, so NULL signals failure; getters walk from the front by zero-based
 * index and deliver a value only if the stored kind matches. A table has the same list type, but
 * its nodes hold rows instead of items, so the compiler cannot tell the two apart and each must go
 * to its own destroy function.
 */
#include "session/bvp/bvp_arg_list.h"

#include "foundation/base/memory.h"
#include "foundation/base/printer.h"

namespace {

// The kinds whose value word is a length. For the others it is the number itself and says nothing
// about data.
bool hasData(uint8_t kind)
{
    return kind == BVP_ARG_STRING || kind == BVP_ARG_BYTE_ARRAY || kind == BVP_ARG_DEV_SN;
}

void freeItem(void *data, void *)
{
    free_arg_list_item(static_cast<BvpArgItem *>(data));
}

void freeRow(void *data, void *)
{
    destroy_arg_list(static_cast<BvpArgList *>(data));
}

// Appends a made item, or frees it and traces the append failure.
BvpArgList *append(BvpArgList *list, BvpArgItem *item, const char *failure)
{
    // A NULL item means its allocation failed, so setters can pass the result on unchecked.
    if (item == nullptr) {
        return nullptr;
    }
    if (__ListInsertBack(list, item) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "%s", failure);
        // The item never reached the list, so it is freed here; the list stays the caller's, with
        // its earlier items.
        free_arg_list_item(item);
        return nullptr;
    }
    return list;
}

// Common path of the three setters that copy data. Length 0 is accepted even with NULL data and
// gives an item whose data is NULL; a negative length, or NULL data with a positive length, is
// refused before anything is allocated.
BvpArgList *appendCopy(BvpArgList *list, uint8_t kind, const void *data, int32_t length,
                       const char *failure)
{
    if (list == nullptr || length < 0 || (length > 0 && data == nullptr)) {
        return nullptr;
    }
    BvpArgItem *item = new_arg_list_item(kind, length);
    if (item != nullptr && length > 0) {
        // For "abc" with length 3 the item has four bytes: three copied and data[3] set to NUL.
        // The value stays 3, so bytes after an embedded NUL are still counted.
        zoMemcpy(item->data, data, static_cast<size_t>(length));
        item->data[length] = '\0';
    }
    return append(list, item, failure);
}

// A number item: the value word holds the value, no data is allocated.
BvpArgItem *valueItem(uint8_t kind, int32_t value)
{
    BvpArgItem *item = new_arg_list_item(kind, 0);
    if (item != nullptr) {
        item->value = value;
    }
    return item;
}

// Folds a missing item and one of another kind into NULL, which the typed getters report as -1.
const BvpArgItem *itemOfKind(const BvpArgList *list, int index, uint8_t kind)
{
    const BvpArgItem *item = get_item_from_arg_list(list, index);
    return item != nullptr && item->kind == kind ? item : nullptr;
}

} // namespace

BvpArgList *created_arg_list(void)
{
    return __ListConstruct("bvp arg list");
}

uint32_t get_arg_list_count(const BvpArgList *list)
{
    return list == nullptr ? 0 : list->numElements;
}

void destroy_arg_list(BvpArgList *list)
{
    if (list != nullptr) {
        __ListDestruct(list, freeItem, nullptr);
    }
}

void destroy_arg_list_of_lists(BvpArgList *table)
{
    if (table != nullptr) {
        // Each row is destroyed with its items, so a row pointer obtained earlier is dangling
        // afterwards.
        __ListDestruct(table, freeRow, nullptr);
    }
}

BvpArgItem *get_item_from_arg_list(const BvpArgList *list, int index)
{
    if (list == nullptr || index < 0) {
        return nullptr;
    }
    if (list->numElements == 0) {
        // An empty list is traced only at debug level; an index past the end of a filled list is
        // an error.
        BV_TRACE(ZO_PRINTER_DEBUG, "The list is empty");
        return nullptr;
    }
    if (static_cast<uint32_t>(index) >= list->numElements) {
        BV_TRACE(ZO_PRINTER_ERROR, "Failed to get item %d from list", index);
        return nullptr;
    }
    // The cost grows with the index: item 2 takes two steps from the front, and reading a long
    // list by index is quadratic.
    const __ListNode *node = list->front;
    for (int i = 0; i < index; i++) {
        node = node->next;
    }
    return static_cast<BvpArgItem *>(node->data);
}

// The value starts out as the length, and the data bytes are left uninitialised for the caller to
// fill.
BvpArgItem *new_arg_list_item(uint8_t kind, int32_t length)
{
    // The data lives in the item's own block: one allocation per argument
    // instead of two, which is most of the decoder's cost.
    const size_t dataSize = length > 0 ? static_cast<size_t>(length) + 1 : 0;
    BvpArgItem *item = static_cast<BvpArgItem *>(bvMalloc(sizeof(BvpArgItem) + dataSize));
    if (item == nullptr) {
        return nullptr;
    }
    item->kind = kind;
    item->value = length;
    // One past the struct is the first byte of the extra space. The same expression later tells
    // the item's own data from a replacement.
    item->data = length > 0 ? reinterpret_cast<char *>(item + 1) : nullptr;
    item->longWords[0] = 0;
    item->longWords[1] = 0;
    return item;
}

void free_arg_list_item(BvpArgItem *item)
{
    if (item == nullptr) {
        return;
    }
    // Data that a caller hung on the item in place of its own is freed apart.
    if (hasData(item->kind) && item->value > 0 && item->data != reinterpret_cast<char *>(item + 1)) {
        bvFree(item->data);
    }
    bvFree(item);
}

BvpArgList *set_byte_arg_to_list(BvpArgList *list, int32_t value)
{
    if (list == nullptr) {
        return nullptr;
    }
    // Only the low 8 bits survive, read as signed: 200 is stored as -56.
    BvpArgItem *item = valueItem(BVP_ARG_BYTE, static_cast<int8_t>(value));
    return append(list, item, "Error! Cannot set byte argument to list.");
}

BvpArgList *set_short_arg_to_list(BvpArgList *list, int32_t value)
{
    if (list == nullptr) {
        return nullptr;
    }
    // Narrowed to 16 bits in the same way: 70000 is stored as 4464.
    BvpArgItem *item = valueItem(BVP_ARG_SHORT, static_cast<int16_t>(value));
    return append(list, item, "Error! Cannot set short argument to list.");
}

BvpArgList *set_int_arg_to_list(BvpArgList *list, int32_t value)
{
    if (list == nullptr) {
        return nullptr;
    }
    BvpArgItem *item = valueItem(BVP_ARG_INT, value);
    return append(list, item, "Error! Cannot set integer argument to list.");
}

BvpArgList *set_long_arg_to_list(BvpArgList *list, int32_t firstWord, int32_t secondWord)
{
    if (list == nullptr) {
        return nullptr;
    }
    // The first word goes into value as well as longWords; the getter reads both words from
    // longWords.
    BvpArgItem *item = valueItem(BVP_ARG_LONG, firstWord);
    if (item != nullptr) {
        item->longWords[0] = firstWord;
        item->longWords[1] = secondWord;
    }
    return append(list, item, "Error! Cannot set integer argument to list.");
}

BvpArgList *set_byte_array_arg_to_list(BvpArgList *list, const void *data, int32_t length)
{
    return appendCopy(list, BVP_ARG_BYTE_ARRAY, data, length,
                      "Error! Cannot set byte array argument to list.");
}

BvpArgList *set_string_arg_to_list(BvpArgList *list, const char *text, int32_t length)
{
    return appendCopy(list, BVP_ARG_STRING, text, length, "Error! Cannot set string argument to list.");
}

// Stored like a string but under its own kind, so get_string_arg_from_list gives -1 for it; it is
// read through get_item_from_arg_list.
BvpArgList *set_dev_sn_arg_to_list(BvpArgList *list, const char *text, int32_t length)
{
    return appendCopy(list, BVP_ARG_DEV_SN, text, length, "Error! Cannot set string argument to list.");
}

BvpArgList *set_list_arg_to_list_of_lists(BvpArgList *table, BvpArgList *row)
{
    if (table == nullptr || row == nullptr) {
        return nullptr;
    }
    // Once this succeeds the table owns the row, and destroying the table frees it.
    if (__ListInsertBack(table, row) != 0) {
        BV_TRACE(ZO_PRINTER_ERROR, "Error! Cannot add a list as an argument.");
        return nullptr;
    }
    return table;
}

int get_byte_arg_from_list(const BvpArgList *list, int index, int8_t *value)
{
    // On -1 the output is left unwritten, here and in the other typed getters.
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_BYTE);
    if (item == nullptr) {
        return -1;
    }
    *value = static_cast<int8_t>(item->value);
    return 0;
}

int get_short_arg_from_list(const BvpArgList *list, int index, int16_t *value)
{
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_SHORT);
    if (item == nullptr) {
        return -1;
    }
    *value = static_cast<int16_t>(item->value);
    return 0;
}

int get_int_arg_from_list(const BvpArgList *list, int index, int32_t *value)
{
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_INT);
    if (item == nullptr) {
        return -1;
    }
    *value = item->value;
    return 0;
}

int get_long_arg_from_list(const BvpArgList *list, int index, int32_t words[2])
{
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_LONG);
    if (item == nullptr) {
        return -1;
    }
    words[0] = item->longWords[0];
    words[1] = item->longWords[1];
    return 0;
}

int get_byte_array_arg_from_list(const BvpArgList *list, int index, const char **data,
                                 int32_t *length)
{
    // Hands out the item's own pointer, not a copy. An empty array is a success with NULL data and
    // length 0, so callers must check the length before reading.
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_BYTE_ARRAY);
    if (item == nullptr) {
        return -1;
    }
    *data = item->data;
    *length = item->value;
    return 0;
}

int get_string_arg_from_list(const BvpArgList *list, int index, const char **text, int32_t *length)
{
    const BvpArgItem *item = itemOfKind(list, index, BVP_ARG_STRING);
    if (item == nullptr) {
        return -1;
    }
    *text = item->data;
    *length = item->value;
    return 0;
}

// The row still belongs to the table. Unlike the item getter, a bad index is not traced.
BvpArgList *get_list_arg_from_list_of_lists(const BvpArgList *table, int index)
{
    if (table == nullptr || index < 0 || static_cast<uint32_t>(index) >= table->numElements) {
        return nullptr;
    }
    const __ListNode *node = table->front;
    for (int i = 0; i < index; i++) {
        node = node->next;
    }
    return static_cast<BvpArgList *>(node->data);
}

// Taking the front row moves the others up, so row 1 becomes row 0; calling until NULL consumes a
// table in order. The caller frees each row with destroy_arg_list.
BvpArgList *remove_list_arg_from_list_of_lists(BvpArgList *table)
{
    void *row = nullptr;
    if (table == nullptr || table->numElements == 0 || __ListRemoveFront(table, &row) != 0) {
        return nullptr;
    }
    return static_cast<BvpArgList *>(row);
}

int get_type_of_list_item_arg(const BvpArgList *list, int index)
{
    const BvpArgItem *item = get_item_from_arg_list(list, index);
    // Kinds are unsigned bytes, so -1 cannot be mistaken for one.
    return item == nullptr ? -1 : item->kind;
}
