// Encoder and decoder. The round-trip test checks the encoder's output with
// a decoder written here from the wire layout and the dictionary's type
// codes as published, sharing no code with the codec.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/trace_capture.h"
#include "session/bvp/bvp_decode.h"
#include "session/bvp/bvp_encode.h"
#include "session/bvp/bvp_response_cache.h"
#include "session/bvp/bvp_test_util.h"

namespace {

// ---- the reference decoder ----

struct Value {
    // The dictionary code folded to the kind a decoded item has: 6 counts as 2 and 7 as 4. Both
    // sides of a comparison use this form, so the default equality is enough.
    int code;
    int64_t number; // byte, short, int; a long's 8 bytes as little-endian
    std::string bytes;
    bool operator==(const Value &) const = default;
};
using Row = std::vector<Value>;

// Header fields and rows as read from the wire. The marker is kept apart from the rows, so a test
// can tell an empty table with a marker from no arguments.
struct RefMessage {
    uint8_t pdu = 0;
    uint32_t id = 0;
    uint8_t index = 0, sub = 0;
    uint16_t group = 0;
    uint32_t argLength = 0;
    std::vector<Row> rows;
    bool marker = false;
};

// Reads one message; ADD_FAILURE on anything off the layout.
RefMessage refDecode(const Bytes &m, const std::vector<int> &codes, bool table)
{
    // The checks in here don't stop the function, so after a layout error it reads on and the
    // caller still gets whatever was collected.
    RefMessage r;
    EXPECT_GE(m.size(), 43u);
    EXPECT_EQ(m[0], 0x01);
    // The total counts the whole message, including the leading byte and the length field itself.
    EXPECT_EQ(be32(m, 1), m.size());
    const Bytes fixed = {0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
    EXPECT_EQ(Bytes(m.begin() + 5, m.begin() + 17), fixed);
    r.pdu = m[17];
    EXPECT_EQ(m[18], 0x02);
    EXPECT_EQ(m[19], 0x04);
    r.id = be32(m, 20);
    EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 30), (Bytes{0x02, 0x01, 0x00, 0x02, 0x01, 0x00}));
    // On the wire the OID is index, sub, then group, with the group in two bytes, high byte first.
    r.index = m[30];
    r.sub = m[31];
    r.group = uint16_t((m[32] << 8) | m[33]);
    EXPECT_EQ(m[34], 0x03);
    r.argLength = be32(m, 35);
    // 39 bytes precede the arguments and 4 zero bytes follow them, so a message without arguments
    // has 43 bytes.
    EXPECT_EQ(39u + r.argLength + 4, m.size());
    EXPECT_EQ(be32(m, m.size() - 4), 0u);
    size_t at = 39;
    const size_t end = 39 + r.argLength;
    auto readRow = [&]() {
        Row row;
        for (int c : codes) {
            // Serials decode to the string kind and code 6 to the int kind, so the code is folded
            // before the value is stored.
            Value v{c == 6 ? 2 : (c == 7 ? 4 : c), 0, {}};
            switch (c) {
            case 0:
                v.number = int8_t(m[at]);
                at += 1;
                break;
            case 1:
                v.number = int16_t((m[at] << 8) | m[at + 1]);
                at += 2;
                break;
            case 2:
            case 6:
                v.number = int32_t(be32(m, at));
                at += 4;
                break;
            case 3: {
                uint64_t le = 0;
                // A long travels low byte first, unlike the other numbers. Starting at the highest
                // byte and shifting left puts m[at] into the lowest eight bits.
                for (int i = 7; i >= 0; i--) {
                    le = (le << 8) | m[at + i];
                }
                v.number = int64_t(le);
                at += 8;
                break;
            }
            default: {
                const uint32_t n = be32(m, at);
                at += 4;
                // With n == 0 the address is still inside the vector, because the four end bytes
                // follow the arguments.
                v.bytes.assign(reinterpret_cast<const char *>(&m[at]), n);
                at += n;
                break;
            }
            }
            EXPECT_LE(at, end);
            row.push_back(v);
        }
        return row;
    };
    if (!table) {
        // A scalar entry of length 0 gives no row at all, not one empty row.
        if (r.argLength > 0) {
            r.rows.push_back(readRow());
        }
    } else {
        while (at < end) {
            // The marker counts as such if exactly four bytes remain. The same pattern earlier in
            // the table is read as row data.
            if (end - at == 4 && be32(m, at) == 0xFF77FF77u) {
                r.marker = true;
                at += 4;
                break;
            }
            r.rows.push_back(readRow());
        }
    }
    EXPECT_EQ(at, end);
    return r;
}

// The published entries, as the codec's peers know them.
struct Entry {
    uint16_t group;
    uint8_t index;
    // Type codes of the get request's arguments; out holds those of responses and set requests.
    // The table flags say whether the codes describe one row of many or the whole argument list.
    std::vector<int> in;
    bool inTable;
    std::vector<int> out;
    bool outTable;
};

const std::vector<Entry> &publishedEntries()
{
    static const std::vector<Entry> entries = {
        {1, 4, {2, 2, 2, 2, 2, 4, 5}, false, {2}, false},
        {5, 11, {7}, false, {7, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 6}, false},
        {6, 4, {}, false, {7}, true},
        {22, 5, {7, 2, 2, 2, 2}, false, {2}, false},
        {22, 10, {}, false, {2, 0, 2, 2, 0, 2, 0, 2, 2}, false},
        {29, 8, {2, 2}, false, {7, 4, 2, 2}, true},
        {33, 1, {2, 2, 4}, false, {2, 2, 2, 2, 2, 2, 4}, false},
        {33, 2, {2, 2, 4}, false, {2, 2, 2, 4}, false},
        {33, 3, {2, 2, 2, 2, 2, 4, 5}, false, {2}, false},
        {33, 4, {2, 2, 2, 2, 2, 2, 4, 5}, false, {2}, false},
        {33, 11, {2, 2, 2}, true, {2, 2}, false},
        {33, 16, {2, 2, 0}, false, {2}, false},
        {34, 2, {}, false, {2, 2}, false},
        {34, 11, {}, false, {2, 2, 7}, false},
        {35, 1, {}, false, {0, 7, 0, 2, 2, 2, 4, 4, 4}, false},
        {35, 2, {}, false, {0, 7, 4}, false},
        {35, 3, {}, false, {0, 7, 0, 2, 2, 2, 4, 4, 4, 4, 2, 2, 4}, false},
        {35, 4, {}, false, {0, 7, 0, 2, 2, 2, 4, 4, 4, 4, 2, 2, 4, 4, 4}, false},
        {35, 5, {}, false, {0, 7, 4, 4}, false},
        {35, 6, {}, false, {0, 7, 0, 2, 2, 4, 2, 2, 2, 4, 4, 4, 4}, false},
        {35, 7, {}, false, {0, 7, 0, 2, 2, 4, 2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2}, false},
        {35, 8, {}, false, {0, 7, 0, 2, 2, 4, 2, 2, 2, 4, 4, 4, 4, 4, 2, 2, 4, 4, 4}, false},
        {41, 1, {2, 2, 5}, false, {2, 2, 5}, false},
        {43, 1, {2, 2, 5}, false, {2, 2, 5}, false},
    };
    return entries;
}

// A random row for the codes, as an argument list and as expected values.
BvpArgList *randomRow(const std::vector<int> &codes, std::mt19937 &rng, Row *expected)
{
    BvpArgList *row = created_arg_list();
    // The list and the expected values are filled from the same draw, so they agree by
    // construction, and a fixed seed gives the same rows on each run.
    for (int c : codes) {
        const uint32_t r = rng();
        switch (c) {
        case 0:
            set_byte_arg_to_list(row, int32_t(r));
            expected->push_back({0, int8_t(r), {}});
            break;
        case 1:
            set_short_arg_to_list(row, int32_t(r));
            expected->push_back({1, int16_t(r), {}});
            break;
        case 2:
        case 6:
            set_int_arg_to_list(row, int32_t(r));
            expected->push_back({2, int32_t(r), {}});
            break;
        case 3: {
            // The first draw is the low word and the second the high word, matching the order in
            // which set_long_arg_to_list takes them.
            const uint32_t hi = rng();
            set_long_arg_to_list(row, int32_t(r), int32_t(hi));
            expected->push_back({3, int64_t((uint64_t(hi) << 32) | r), {}});
            break;
        }
        default: {
            // Lengths run from 0 to 39, so empty strings and empty byte arrays occur too. Byte
            // arrays get arbitrary bytes, zeros included, while strings get lower-case letters.
            std::string text(r % 40, '\0');
            for (char &ch : text) {
                ch = char(c == 5 ? rng() : 'a' + rng() % 26);
            }
            if (c == 5) {
                set_byte_array_arg_to_list(row, text.data(), int32_t(text.size()));
            } else if (c == 7 && (r & 1)) {
                // A serial column takes either a serial item or a plain string item, and odd draws
                // choose the serial. Both must give the same bytes, so the expected kind is 4
                // either way.
                set_dev_sn_arg_to_list(row, text.data(), int32_t(text.size()));
            } else {
                set_string_arg_to_list(row, text.data(), int32_t(text.size()));
            }
            expected->push_back({c == 5 ? 5 : 4, 0, text});
            break;
        }
        }
    }
    return row;
}

// The values of a decoded row, in the reference form.
Row rowValues(const BvpArgList *row)
{
    Row out;
    for (const __ListNode *n = row == nullptr ? nullptr : row->front; n != nullptr; n = n->next) {
        const BvpArgItem *item = static_cast<const BvpArgItem *>(n->data);
        Value v{item->kind, item->value, {}};
        if (item->kind == BVP_ARG_LONG) {
            int64_t l;
            memcpy(&l, item->longWords, 8);
            v.number = l;
        } else if (item->kind == BVP_ARG_STRING || item->kind == BVP_ARG_BYTE_ARRAY) {
            // For strings and byte arrays the item's value is the length. It is cleared here
            // because the expected values carry the length in bytes.size() and leave number at 0.
            v.number = 0;
            v.bytes.assign(item->data == nullptr ? "" : item->data, size_t(item->value));
        }
        out.push_back(v);
    }
    return out;
}

std::vector<Row> requestRows(const BvBvpRequest *r)
{
    std::vector<Row> rows;
    // No argument list and a table without rows both come out as an empty vector, which is what a
    // table of zero expected rows is compared with.
    if (r->argList == nullptr) {
        return rows;
    }
    if (!bvBvpRequestIsTable(r)) {
        rows.push_back(rowValues(r->argList));
        return rows;
    }
    for (const __ListNode *n = r->argList->front; n != nullptr; n = n->next) {
        rows.push_back(rowValues(static_cast<const BvpArgList *>(n->data)));
    }
    return rows;
}

class BvpCodec : public ::testing::Test {
protected:
    // The codec looks up each OID's type codes in the dictionary, so it has to be set up before a
    // test encodes or decodes.
    void SetUp() override { bvBvpDictInit(); }
};

TEST_F(BvpCodec, EveryPublishedEntryDecodesByTheLayoutAlone)
{
    // The fixed seed makes a failing round repeatable. Reordering draws or adding entries changes
    // the data that follows.
    std::mt19937 rng(20261217);
    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    for (int round = 0; round < 5; round++) {
        for (const Entry &e : publishedEntries()) {
            SCOPED_TRACE(testing::Message() << "(" << e.group << ", " << int(e.index) << ")");
            const BvpOid oid{e.index, 0, e.group};
            // Get request by the input side.
            if (!e.in.empty()) {
                // Table requests get three rows, others a single one. For a scalar entry
                // expected[0] is filled while the list is being made, so the vector must have its
                // size before that.
                std::vector<Row> expected(e.inTable ? 3 : 1);
                BvpArgList *list = e.inTable ? created_arg_list() : randomRow(e.in, rng, &expected[0]);
                if (e.inTable) {
                    for (Row &row : expected) {
                        set_list_arg_to_list_of_lists(list, randomRow(e.in, rng, &row));
                    }
                }
                const uint32_t id = rng();
                BvBvpMessage *m = BvpCreateGetRequestId(id, &oid, list, 0);
                ASSERT_NE(m, nullptr);
                // Only usedLength bytes are part of the message; the rest of the buffer is not
                // copied or decoded.
                const Bytes bytes(m->buffer, m->buffer + m->usedLength);
                const RefMessage ref = refDecode(bytes, e.in, e.inTable);
                EXPECT_EQ(ref.pdu, 'p');
                EXPECT_EQ(ref.id, id);
                EXPECT_EQ(ref.group, e.group);
                EXPECT_EQ(ref.index, e.index);
                EXPECT_EQ(ref.sub, 0);
                EXPECT_EQ(ref.rows, expected);
                EXPECT_EQ(ref.marker, e.inTable);
                // Despite its name, argCount is compared with the length in bytes of the argument
                // area, marker included.
                EXPECT_EQ(m->argCount, ref.argLength);

                // The codec's own decoder gets the same bytes, so a mistake shared by encoder and
                // decoder still shows up in the reference check above.
                BvBvpRequest *back = ParseBvpMessage(bytes.data(), uint32_t(bytes.size()), cache, 1);
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(back->pduType, 'p');
                EXPECT_EQ(back->requestId, id);
                EXPECT_EQ(requestRows(back), expected);
                bvBvpRequestDestruct(back);
                bvBvpMessageDestruct(m);
                if (e.inTable) {
                    destroy_arg_list_of_lists(list);
                } else {
                    destroy_arg_list(list);
                }
            }
            // Response and set request by the output side.
            for (const uint8_t pdu : {uint8_t('q'), uint8_t('r')}) {
                // Output tables get 0 to 4 rows, which covers the table that is nothing but its
                // marker. Scalar entries get one row.
                std::vector<Row> expected(e.out.empty() ? 0 : e.outTable ? rng() % 5 : 1);
                BvpArgList *list = nullptr;
                if (e.outTable) {
                    list = created_arg_list();
                    for (Row &row : expected) {
                        set_list_arg_to_list_of_lists(list, randomRow(e.out, rng, &row));
                    }
                } else if (!e.out.empty()) {
                    list = randomRow(e.out, rng, &expected[0]);
                }
                const uint32_t id = rng();
                SentMessages sent;
                int status = -1;
                // BvpCreateResponse is given the type by its caller, whereas BvpCreateSetRequest
                // has no such parameter. The type stays the test's own and is destroyed after the
                // call.
                BvpApiType *t = get_bvp_api_type(&oid);
                const int rc = pdu == 'q' ? BvpCreateResponse(&oid, t, id, list, SentMessages::send,
                                                             &sent, &status)
                                          : BvpCreateSetRequest(&oid, id, list, SentMessages::send,
                                                                &sent, &status);
                destroy_bvp_api_type(t);
                ASSERT_EQ(rc, 0);
                // At most four short rows fit one buffer with ease, so a second message would mean
                // a split that was not needed.
                ASSERT_EQ(sent.messages.size(), 1u);
                const Bytes &bytes = sent.messages[0];
                const RefMessage ref = refDecode(bytes, e.out, e.outTable);
                EXPECT_EQ(ref.pdu, pdu);
                EXPECT_EQ(ref.id, id);
                EXPECT_EQ(ref.rows, expected);
                EXPECT_EQ(ref.marker, e.outTable);

                BvBvpRequest *back = ParseBvpMessage(bytes.data(), uint32_t(bytes.size()), cache, 1);
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(back->pduType, pdu);
                EXPECT_EQ(back->requestId, id);
                EXPECT_EQ(requestRows(back), expected);
                bvBvpRequestDestruct(back);
                if (e.outTable) {
                    destroy_arg_list_of_lists(list);
                } else {
                    destroy_arg_list(list);
                }
            }
        }
    }
    // Each message above was complete in itself, so no partly received table may be left in the
    // cache.
    EXPECT_EQ(cache->numTables, 0u);
    bvBvpResponseCacheDestruct(cache);
}

TEST_F(BvpCodec, TablesCarryTheMarkerInTheArgumentLength)
{
    const BvpOid oid{4, 0, 6}; // a table of serials
    BvpArgList *table = created_arg_list();
    set_list_arg_to_list_of_lists(table, stringRow("AB"));
    set_list_arg_to_list_of_lists(table, stringRow("CDE"));
    BvpApiType *t = get_bvp_api_type(&oid);
    SentMessages sent;
    int status;
    ASSERT_EQ(BvpCreateResponse(&oid, t, 9, table, SentMessages::send, &sent, &status), 0);
    ASSERT_EQ(sent.messages.size(), 1u);
    // Each string is a four-byte length and its text without a terminator: 4 + 2 and 4 + 3 bytes,
    // then the 4-byte marker. The announced argument length is therefore 17.
    const Bytes args = {0, 0, 0, 2, 'A', 'B', 0, 0, 0, 3, 'C', 'D', 'E', 0xFF, 0x77, 0xFF, 0x77};
    EXPECT_EQ(sent.messages[0], handMessage('q', 9, 4, 0, 6, args));

    // No rows: the marker alone.
    SentMessages empty;
    BvpArgList *none = created_arg_list();
    ASSERT_EQ(BvpCreateResponse(&oid, t, 10, none, SentMessages::send, &empty, &status), 0);
    ASSERT_EQ(empty.messages.size(), 1u);
    EXPECT_EQ(empty.messages[0], handMessage('q', 10, 4, 0, 6, {0xFF, 0x77, 0xFF, 0x77}));

    // An empty string is its length alone.
    SentMessages blank;
    // The list that was empty in the previous step now gets one row holding an empty string. It
    // must add four zero bytes before the marker, so that a blank row differs from no row.
    set_list_arg_to_list_of_lists(none, stringRow(""));
    ASSERT_EQ(BvpCreateResponse(&oid, t, 11, none, SentMessages::send, &blank, &status), 0);
    ASSERT_EQ(blank.messages.size(), 1u);
    EXPECT_EQ(blank.messages[0], handMessage('q', 11, 4, 0, 6, {0, 0, 0, 0, 0xFF, 0x77, 0xFF, 0x77}));
    destroy_arg_list_of_lists(none);
    destroy_arg_list_of_lists(table);
    destroy_bvp_api_type(t);
}

TEST_F(BvpCodec, LargeTableIsSplitOverBuffersUnderOneId)
{
    const BvpOid oid{4, 0, 6};
    BvpArgList *table = created_arg_list();
    // A row takes 100 bytes on the wire: 4 for the length and 96 of text.
    for (int i = 0; i < 400; i++) {
        set_list_arg_to_list_of_lists(table, stringRow(std::string(96, char('a' + i % 26))));
    }
    BvpApiType *t = get_bvp_api_type(&oid);
    SentMessages sent;
    int status;
    ASSERT_EQ(BvpCreateResponse(&oid, t, 4711, table, SentMessages::send, &sent, &status), 0);
    ASSERT_EQ(sent.messages.size(), 3u);
    // Of a 16669-byte buffer, 39 bytes go to the head and 8 are kept for marker and end. The
    // remaining 16622 hold 166 rows of 100 bytes, and 400 - 2 * 166 leaves 68 for the last
    // message.
    const uint32_t rows[] = {166, 166, 68};
    for (size_t i = 0; i < 3; i++) {
        const Bytes &m = sent.messages[i];
        const bool last = i == 2;
        EXPECT_EQ(be32(m, 20), 4711u);
        EXPECT_EQ(be32(m, 35), rows[i] * 100 + (last ? 4 : 0)) << i;
        EXPECT_LE(m.size(), 16669u);
        // The four bytes before the end are the marker in the last message and row text in the
        // others. Its absence tells the receiver that more rows follow.
        EXPECT_EQ(be32(m, m.size() - 8) == 0xFF77FF77u, last) << i;
        EXPECT_EQ(refDecode(m, {7}, true).rows.size(), rows[i]);
    }

    // Reassembled into one request, the cache empty afterwards.
    BvBvpResponseCache *cache = bvBvpResponseCacheConstruct();
    BvBvpRequest *whole = nullptr;
    for (const Bytes &m : sent.messages) {
        // Until the message with the marker has been read, the parser returns null. The rows wait
        // in the cache, so the same cache and owner must be passed for each part.
        EXPECT_EQ(whole, nullptr);
        whole = ParseBvpMessage(m.data(), uint32_t(m.size()), cache, 3);
    }
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(get_arg_list_count(whole->argList), 400u);
    EXPECT_EQ(cache->numTables, 0u);
    EXPECT_EQ(cache->numBytes, 0u);
    bvBvpRequestDestruct(whole);
    bvBvpResponseCacheDestruct(cache);

    // Group 1 sub 4 gets the large buffer.
    destroy_bvp_api_type(t);
    // The hand-made type has one string column, so the rows from above can be sent again under an
    // OID of the wanted group and sub.
    t = create_bvp_api_type(0, 1, 0, 1);
    t->outputTypes[0] = 4;
    const BvpOid big{7, 4, 1};
    SentMessages large;
    ASSERT_EQ(BvpCreateResponse(&big, t, 1, table, SentMessages::send, &large, &status), 0);
    ASSERT_EQ(large.messages.size(), 2u);
    // 306 rows go into the first message where the ordinary buffer took 166, and the other 94 into
    // the second.
    EXPECT_EQ(be32(large.messages[0], 35), 306u * 100);
    destroy_bvp_api_type(t);
    destroy_arg_list_of_lists(table);
}

TEST_F(BvpCodec, MismatchedOrOversizedRequestsAreRefusedBeforeSending)
{
    TraceCapture trace;
    SentMessages sent;
    int status = 0;
    const BvpOid connect{5, 0, 22}; // output: one int
    // The wire form has no type tags for single arguments, so the encoder compares each item's
    // kind with the dictionary. A short is not widened to the int that is asked for.
    BvpArgList *shortArg = created_arg_list();
    set_short_arg_to_list(shortArg, 7);
    EXPECT_EQ(BvpCreateSetRequest(&connect, 1, shortArg, SentMessages::send, &sent, &status), -1);
    // Input: serial and four ints; a short in place of an int.
    BvpArgList *in = created_arg_list();
    set_string_arg_to_list(in, "SN", 2);
    set_int_arg_to_list(in, 1);
    // The string before it is fine for the serial column; this third item is the one that makes
    // the request fail.
    set_short_arg_to_list(in, 2);
    set_int_arg_to_list(in, 3);
    set_int_arg_to_list(in, 4);
    EXPECT_EQ(BvpCreateGetRequestId(1, &connect, in, 0), nullptr);
    // Too few and too many items.
    BvpArgList *none = created_arg_list();
    // The same list is tried with no items and then with two, where the entry wants exactly one.
    EXPECT_EQ(BvpCreateSetRequest(&connect, 1, none, SentMessages::send, &sent, &status), -1);
    set_int_arg_to_list(none, 1);
    set_int_arg_to_list(none, 2);
    EXPECT_EQ(BvpCreateSetRequest(&connect, 1, none, SentMessages::send, &sent, &status), -1);

    // A table whose last row alone cannot fit any buffer: nothing goes out.
    const BvpOid serials{4, 0, 6};
    BvpArgList *table = created_arg_list();
    // 200 rows of 100 bytes already overflow the first buffer, so an encoder that sent each buffer
    // as it filled would have sent one before meeting the oversized row.
    for (int i = 0; i < 200; i++) {
        set_list_arg_to_list_of_lists(table, stringRow(std::string(96, 'x')));
    }
    // The text has 16619 bytes, and its length field makes that 16623, one more than the 16622 an
    // empty buffer offers.
    set_list_arg_to_list_of_lists(table, stringRow(std::string(16669 - 39 - 8 - 3, 'y')));
    EXPECT_EQ(BvpCreateSetRequest(&serials, 2, table, SentMessages::send, &sent, &status), -1);
    EXPECT_EQ(sent.calls, 0);

    // A single message above its buffer.
    const BvpOid image{4, 0, 1};
    BvpArgList *fw = created_arg_list();
    for (int i = 0; i < 5; i++) {
        set_int_arg_to_list(fw, i);
    }
    set_string_arg_to_list(fw, "img", 3);
    // The blob alone is as long as the buffer, so header and other arguments push the message
    // over. Outside tables there is no split to fall back on.
    const std::string blob(16669, 'z');
    set_byte_array_arg_to_list(fw, blob.data(), int32_t(blob.size()));
    EXPECT_EQ(BvpCreateGetRequestId(3, &image, fw, 0), nullptr);

    // No dictionary entry.
    const BvpOid unknown{99, 0, 99};
    EXPECT_EQ(BvpCreateGetRequest(&unknown, nullptr, 0), nullptr);
    EXPECT_TRUE(trace.contains("BvpCreateRequest: Could not find bvp_api_type for this oid.\n"));
    // The counter covers the set requests refused above as well: not one of them may have reached
    // the send callback.
    EXPECT_EQ(sent.calls, 0);
    EXPECT_TRUE(trace.contains("arguments do not match their type codes"));
    EXPECT_TRUE(trace.contains("does not fit"));
    EXPECT_TRUE(trace.contains("exceeds its buffer"));

    destroy_arg_list(shortArg);
    destroy_arg_list(in);
    destroy_arg_list(none);
    destroy_arg_list(fw);
    destroy_arg_list_of_lists(table);
}

TEST_F(BvpCodec, RowBoundaryCaseStillFitsItsOwnBuffer)
{
    // The largest row that fits an empty buffer beside marker and end.
    const BvpOid serials{4, 0, 6};
    BvpArgList *table = created_arg_list();
    set_list_arg_to_list_of_lists(table, stringRow("first"));
    // The text has 16618 bytes, and with its length field the row fills the 16622 free bytes
    // exactly: 39 + 16622 + 4 + 4 = 16669.
    set_list_arg_to_list_of_lists(table, stringRow(std::string(16669 - 39 - 8 - 4, 'y')));
    SentMessages sent;
    int status;
    ASSERT_EQ(BvpCreateSetRequest(&serials, 2, table, SentMessages::send, &sent, &status), 0);
    ASSERT_EQ(sent.messages.size(), 2u);
    EXPECT_EQ(sent.messages[1].size(), 16669u);
    // The second row does not fit beside the first, so the first goes out alone: 4 length bytes
    // and 5 of text.
    EXPECT_EQ(be32(sent.messages[0], 35), 9u); // the first row, no marker
    destroy_arg_list_of_lists(table);
}

// One malformed or unusual message and what must come of it. hasList is looked at if a request is
// returned, and a null trace means that no text is checked.
struct DecodeCase {
    const char *what;
    Bytes message;
    uint32_t length; // 0: the message's size
    bool gives;
    bool hasList;
    const char *trace;
};

TEST_F(BvpCodec, DecoderStaysWithinTheMessage)
{
    // 17 argument bytes on top of the 43 fixed ones make 60. Byte 4 is the low byte of the total,
    // so changing it alone makes the message claim one byte more.
    Bytes announcing61 = handMessage('p', 1, 10, 0, 22, Bytes(17, 0));
    ASSERT_EQ(announcing61.size(), 60u);
    announcing61[4] = 61;

    // (34, 11): int, int, serial; the serial announces 100 bytes, 10 remain.
    Bytes shortString = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 100};
    // The arguments now take 22 bytes, so their end is at 39 + 22 = 61. The string starts at 47
    // and would end at 47 + 4 + 100 = 151, the two numbers in the expected trace.
    shortString.resize(shortString.size() + 10, 'x');

    Bytes negative = handMessage('q', 1, 5, 0, 22, {0, 0, 0, 1});
    negative[34] = 0x02;
    negative[35] = 0xFF; // a signed one-byte length of -1
    Bytes integerForm = handMessage('q', 1, 5, 0, 22, {0, 0, 0, 1});
    // Three of the four length bytes go, leaving tag and one length byte. The message shrinks from
    // 47 to 44 bytes, and its total has to follow.
    integerForm.erase(integerForm.begin() + 35, integerForm.begin() + 38);
    integerForm[34] = 0x02;
    integerForm[35] = 0x04;
    integerForm[4] = uint8_t(integerForm.size());
    Bytes overlong = handMessage('q', 1, 5, 0, 22, {0, 0, 0, 1});
    // Behind the length field lie 4 argument bytes and 4 end bytes. A length of 9 passes the
    // message end by one.
    overlong[38] = 9;
    // Unknown tag: no arguments, the next OID read at the tag (here the end).
    Bytes unknownTag = handMessage('p', 1, 10, 0, 22, {});
    unknownTag.erase(unknownTag.begin() + 34, unknownTag.begin() + 39);
    unknownTag[4] = uint8_t(unknownTag.size());
    Bytes noEnd = handMessage('q', 1, 5, 0, 22, {0, 0, 0, 1});
    // The argument itself is still whole. The walk fails afterwards, when it needs four bytes for
    // the next OID and finds two.
    noEnd.resize(noEnd.size() - 2);
    noEnd[4] = uint8_t(noEnd.size());
    Bytes tiny = handMessage('q', 1, 5, 0, 22, {});
    // The buffer really holds 43 bytes, so the size comparison passes. It is the first OID read,
    // at offset 30, that lies beyond the announced 20.
    tiny[4] = 20;
    Bytes pduS = handMessage('s', 1, 5, 0, 22, {0, 0, 0, 1});

    const DecodeCase cases[] = {
        {"60 bytes announcing 61", announcing61, 0, false, false,
         "PraseBVPMessage: Error condition messge-len 61 > buffer-len 60\n"},
        {"entry length 0", handMessage('p', 1, 5, 0, 22, {}), 0, true, false, nullptr},
        // The walk goes on where the row stopped, which is no OID entry.
        {"string past the entry", handMessage('q', 1, 11, 0, 34, shortString), 0, false, false,
         "ExtractScalarList: String (151) exceeds packet boundary (61)"},
        {"negative length", negative, 0, false, false, "passes the message end"},
        {"integer length form", integerForm, 0, true, true, nullptr},
        {"overlong length", overlong, 0, false, false, "passes the message end"},
        {"unknown tag", unknownTag, 0, true, false, nullptr},
        {"no end bytes", noEnd, 0, false, false, "passes the message end"},
        {"total below the header", tiny, 0, false, false, "passes the message end"},
        {"PDU s", pduS, 0, false, false, nullptr},
        {"29 bytes", Bytes(29, 0), 0, false, false, "shorter than the message header"},
        {"unknown OID", handMessage('q', 1, 77, 0, 77, {0, 0, 0, 1}), 0, false, false,
         ">>> did not even have iterator group: 4d, index: 4d\n"},
    };
    for (const DecodeCase &c : cases) {
        TraceCapture trace;
        const uint32_t length = c.length ? c.length : uint32_t(c.message.size());
        // No cache is passed, so these cases are single messages that don't depend on rows kept
        // from earlier ones.
        BvBvpRequest *r = ParseBvpMessage(c.message.data(), length, nullptr, 0);
        EXPECT_EQ(r != nullptr, c.gives) << c.what;
        if (r != nullptr) {
            EXPECT_EQ(r->argList != nullptr, c.hasList) << c.what;
        }
        if (c.trace != nullptr) {
            EXPECT_TRUE(trace.contains(c.trace)) << c.what;
        }
        // Most cases return null, so the destructor is called with null here too.
        bvBvpRequestDestruct(r);
    }
}

TEST_F(BvpCodec, OnlyTheLastOidEntryIsHandedOut)
{
    // Two entries: (22, 5) with an int, then (34, 2) with two ints.
    Bytes m = handMessage('q', 5, 5, 0, 22, {0, 0, 0, 7});
    // Dropping the four zero bytes that end the walk lets the second entry follow directly; it
    // brings its own end bytes.
    m.resize(m.size() - 4);
    const Bytes second = {2, 0, 0, 34, 0x03, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0};
    m.insert(m.end(), second.begin(), second.end());
    // The total must be renewed after splicing: 43 + 21 = 64 bytes, which still fits the low byte.
    m[4] = uint8_t(m.size());
    BvBvpRequest *r = ParseBvpMessage(m.data(), uint32_t(m.size()), nullptr, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->oid->group, 34);
    EXPECT_EQ(r->oid->index, 2);
    EXPECT_EQ(get_arg_list_count(r->argList), 2u);
    bvBvpRequestDestruct(r); // the first entry's request must not leak
}

TEST_F(BvpCodec, HexDumpPrintsSixteenBytesALine)
{
    // Below debug level the dump returns before printing, so the level has to be raised first.
    LevelScope level(globalPrinterLevel, ZO_PRINTER_DEBUG);
    TraceCapture trace;
    // 17 bytes give one full line of sixteen and a second line with one byte.
    uint8_t data[17];
    for (int i = 0; i < 17; i++) {
        data[i] = uint8_t(i);
    }
    DebugDumpBuffer(1, data, 17);
    const std::string rule = " + + + + + + + + + + + + + + + + + + + + + + + +\n";
    const std::vector<std::string> want = {
        "Sent Dalmuth Buffer:\n", rule,
        " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n", " 10\n", rule};
    EXPECT_EQ(trace.texts(), want);

    trace.clear();
    // An unlisted kind gets the general caption, and a length of 0 still prints one blank line
    // between the rules.
    DebugDumpBuffer(9, data, 0);
    EXPECT_EQ(trace.texts(), (std::vector<std::string>{"Misc Buffer dump\n", rule, "\n", rule}));
}

} // namespace
