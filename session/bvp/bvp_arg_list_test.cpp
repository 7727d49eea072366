/*
 * Checks the argument list that the codec fills and reads: appenders put typed items at the end,
 * and readers fetch them by zero-based index if the kind matches. One test takes a list through
 * setters, getters and refusals, one looks at the trace left by a failed lookup, and one follows
 * the ownership of rows in a list of lists. Appenders return the list on success and null on
 * refusal, while the typed readers return 0 or -1.
 */
#include "session/bvp/bvp_arg_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/base/trace_capture.h"

namespace {

TEST(BvpArgList, AppendersStoreTheirKindAndReadersNeverConvert)
{
    BvpArgList *list = created_arg_list();
    ASSERT_NE(list, nullptr);
    // Values are narrowed to the item's width: 0x1FF keeps its low byte 0xFF and reads back as -1,
    // and 64537 on the next line is 65536 - 999 and reads back as -999.
    ASSERT_EQ(set_byte_arg_to_list(list, 0x1FF), list);
    ASSERT_EQ(set_short_arg_to_list(list, 64537), list);
    ASSERT_EQ(set_int_arg_to_list(list, -5), list);
    ASSERT_EQ(set_long_arg_to_list(list, 1, 2), list);
    ASSERT_EQ(set_byte_array_arg_to_list(list, "\x00\x01\x02", 3), list);
    ASSERT_EQ(set_string_arg_to_list(list, "hello", 5), list);
    ASSERT_EQ(set_dev_sn_arg_to_list(list, "SN1", 3), list);
    // A null pointer with length 0 is accepted as an empty string and comes back as a null
    // pointer, not as an empty buffer.
    ASSERT_EQ(set_string_arg_to_list(list, nullptr, 0), list);
    EXPECT_EQ(get_arg_list_count(list), 8u);

    int8_t b;
    int16_t s;
    int32_t i;
    int32_t words[2];
    const char *data;
    int32_t len;
    ASSERT_EQ(get_byte_arg_from_list(list, 0, &b), 0);
    EXPECT_EQ(b, -1);
    ASSERT_EQ(get_short_arg_from_list(list, 1, &s), 0);
    EXPECT_EQ(s, -999);
    ASSERT_EQ(get_int_arg_from_list(list, 2, &i), 0);
    EXPECT_EQ(i, -5);
    ASSERT_EQ(get_long_arg_from_list(list, 3, words), 0);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 2);
    ASSERT_EQ(get_byte_array_arg_from_list(list, 4, &data, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(data, "\x00\x01\x02", 3), 0);
    ASSERT_EQ(get_string_arg_from_list(list, 5, &data, &len), 0);
    EXPECT_STREQ(data, "hello");
    EXPECT_EQ(len, 5);
    ASSERT_EQ(get_string_arg_from_list(list, 7, &data, &len), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0);
    // Kinds in append order. The serial at index 6 has kind 7, not the string kind 4, which is why
    // the string reader refuses it below.
    const int kinds[] = {0, 1, 2, 3, 5, 4, 7, 4};
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(get_type_of_list_item_arg(list, k), kinds[k]);
    }

    // Wrong kinds and missing items give -1 and leave the output alone.
    i = 42;
    EXPECT_EQ(get_int_arg_from_list(list, 1, &i), -1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(get_string_arg_from_list(list, 6, &data, &len), -1); // a serial
    EXPECT_EQ(get_short_arg_from_list(list, 2, &s), -1);
    EXPECT_EQ(get_int_arg_from_list(list, -1, &i), -1);
    EXPECT_EQ(get_int_arg_from_list(nullptr, 0, &i), -1);
    EXPECT_EQ(get_type_of_list_item_arg(list, 8), -1);
    EXPECT_EQ(set_int_arg_to_list(nullptr, 1), nullptr);
    EXPECT_EQ(set_string_arg_to_list(list, "x", -1), nullptr);
    EXPECT_EQ(get_arg_list_count(nullptr), 0u);
    destroy_arg_list(list);
    destroy_arg_list(nullptr);
}

TEST(BvpArgList, MissingItemsAreTraced)
{
    BvpArgList *list = created_arg_list();
    EXPECT_EQ(get_item_from_arg_list(list, 0), nullptr);
    set_int_arg_to_list(list, 1);
    set_int_arg_to_list(list, 2);
    // Capturing starts after the lookup in the empty list, so the text found below comes from
    // index 3 of a list with two items.
    TraceCapture trace;
    int32_t v;
    EXPECT_EQ(get_int_arg_from_list(list, 3, &v), -1);
    EXPECT_TRUE(trace.contains("Failed to get item 3 from list"));
    destroy_arg_list(list);
}

TEST(BvpArgList, TablesOwnTheirRows)
{
    BvpArgList *table = created_arg_list();
    BvpArgList *a = created_arg_list();
    BvpArgList *b = created_arg_list();
    set_int_arg_to_list(a, 1);
    set_int_arg_to_list(b, 2);
    ASSERT_EQ(set_list_arg_to_list_of_lists(table, a), table);
    ASSERT_EQ(set_list_arg_to_list_of_lists(table, b), table);
    EXPECT_EQ(set_list_arg_to_list_of_lists(table, nullptr), nullptr);
    EXPECT_EQ(get_list_arg_from_list_of_lists(table, 1), b);
    EXPECT_EQ(get_list_arg_from_list_of_lists(table, 2), nullptr);

    // Removal hands the front row back to the caller, who must destroy it; row b stays in the
    // table and goes with it.
    BvpArgList *front = remove_list_arg_from_list_of_lists(table);
    EXPECT_EQ(front, a);
    EXPECT_EQ(get_arg_list_count(table), 1u);
    destroy_arg_list(front);
    EXPECT_EQ(remove_list_arg_from_list_of_lists(nullptr), nullptr);
    destroy_arg_list_of_lists(table);
    destroy_arg_list_of_lists(nullptr);
}

} // namespace
