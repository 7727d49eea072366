/*
 * Checks the column table through its public functions: the name hash, the search from enum to
 * name, and the metadata set. Expected numbers and texts are written out, so a change to a row, to
 * the order or to a type word that clients receive shows up as a failure here.
 */
#include "logdb/zo_meta_data.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "mechs/set/set_test_util.h"
#include "mechs/set/set_text_writer.h"

namespace
{

// Returns 0 for a name that isn't in the hash. That can't be mistaken for a hit, since no row has
// the enum 0.
uint32_t lookup(ZoHash *hash, const char *name)
{
    ZoHashElement *e = zoHashGetFirstElementWithKey(hash, name);
    return e == nullptr ? 0 : *static_cast<uint32_t *>(zoHashGetVal(e));
}

TEST(ZoMetaData, ConstraintTypeHash)
{
    ZoHash *hash = nullptr;
    ASSERT_EQ(zoConstraintHashConstruct(&hash), 0);
    ASSERT_NE(hash, nullptr);
    EXPECT_STREQ(zoHashName(hash), "constraintTypeHash");
    EXPECT_EQ(zoHashNumElements(hash), 53u);
    // The cases with 0 fix what doesn't match: a columnDesc such as "source port", another letter
    // case, a trailing space and the empty name.
    const struct {
        const char *name;
        uint32_t constraintEnum;
    } cases[] = {{"day id", 1},        {"src port", 12},   {"policy id", 49},
                 {"nat dst addr v6", 53}, {"comment", 60},  {"severity", 26},
                 {"source port", 0},   {"Severity", 0},    {"severity ", 0},
                 {"", 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(lookup(hash, c.name), c.constraintEnum) << '"' << c.name << '"';
    }
    // Keys and values point into the constant table.
    ZoHashElement *e = zoHashGetFirstElementWithKey(hash, "misc");
    // Asserted, not just expected, because the next line would use the null element.
    ASSERT_NE(e, nullptr);
    // Compares addresses, not text, so a hash that copied its keys would fail. Index 51 is the
    // 52nd row, "misc", and must move if a row is inserted before it.
    EXPECT_EQ(zoHashGetKey(e), zoConstraintGetMetaData()[51].columnName);
    zoHashDestruct(hash, nullptr, nullptr);
}

TEST(ZoMetaData, ColumnNames)
{
    EXPECT_STREQ(zoConstraintGetName(12), "src port");
    EXPECT_STREQ(zoConstraintGetName(60), "comment");
    EXPECT_STREQ(zoConstraintGetName(0), "-undef0-");
    EXPECT_STREQ(zoConstraintGetName(54), "-undef54-");
    EXPECT_STREQ(zoConstraintGetName(0xFFFFFFFF), "-undef-1-");
    // Enums 1 to 53 but 48, and 60, name one column each; 48 is the
    // comment's number in the record test, not a column.
    EXPECT_STREQ(zoConstraintGetName(48), "-undef48-");
    std::set<std::string> names;
    // Of the 60 numbers tried, 48 and 54 to 59 are unknown, which leaves 53. The names go into a
    // std::set, so two enums sharing one name would bring the count below that.
    for (uint32_t e = 1; e <= 60; e++) {
        const std::string name = zoConstraintGetName(e);
        if (name.rfind("-undef", 0) != 0) {
            names.insert(name);
        }
    }
    EXPECT_EQ(names.size(), 53u);
    // An unknown enum's text belongs to the thread that asked.
    const char *mine = zoConstraintGetName(55);
    // The thread is joined before the check, so its call has certainly run; with a buffer common
    // to all threads, mine would now read "-undef56-".
    std::thread([] { zoConstraintGetName(56); }).join();
    EXPECT_STREQ(mine, "-undef55-");
}

TEST(ZoMetaData, MetadataSet)
{
    ZoSet *raw = nullptr;
    char error[128] = "";
    ASSERT_EQ(zoGetMetaData(0, &raw, error, sizeof error), 0) << error;
    SetPtr set(raw);
    ZoSet *fixed = zoSetGet(set.get(), "fixed");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(zoSetNAttrs(fixed, nullptr), 53);
    int described = 0;
    std::vector<std::string> types;
    for (const ZoSetAttr &a : ZoSetAttrRange(fixed)) {
        // Adds 1 for each row that has the attribute, as rows without a label leave it out
        // altogether.
        described += zoSetGet(a.child, "columnDesc") != nullptr;
        types.push_back(zoSetGetName(a.child, "columnType"));
    }
    // The seven rows the table gives a label: src/dst port, action, and the
    // src/dst zone and interface rows.
    EXPECT_EQ(described, 7);
    // Index 43 is row 44, "packets total". The spelling is pinned on purpose because clients
    // receive it as it stands.
    EXPECT_EQ(types[43], "utin32");

    const std::string text = renderedBy(zoSetToStr, set.get());
    // Golden pieces: the first row, a described row, the variable kinds'
    // order and one kind whole.
    for (const char *piece : {
             "\t:fixed (\n"
             "\t\t: (\n"
             "\t\t\t:columnName (\"day id\")\n"
             "\t\t\t:columnType (uint32)\n"
             "\t\t)\n",
             "\t\t: (\n"
             "\t\t\t:columnName (\"dst intf\")\n"
             "\t\t\t:columnDesc (\"destination interface\")\n"
             "\t\t\t:columnType (string)\n"
             "\t\t)\n",
             "\t\t:ICMP_ (\n"
             "\t\t\t: (\n"
             "\t\t\t\t:columnName (type)\n"
             "\t\t\t\t:columnType (uint8)\n"
             "\t\t\t)\n"
             "\t\t\t: (\n"
             "\t\t\t\t:columnName (code)\n"
             "\t\t\t\t:columnType (uint8)\n"
             "\t\t\t)\n"
             "\t\t\t: (\n"
             "\t\t\t\t:columnName (checksum)\n"
             "\t\t\t\t:columnType (uint16)\n"
             "\t\t\t)\n"
             "\t\t\t: (\n"
             "\t\t\t\t:columnName (id)\n"
             "\t\t\t\t:columnType (uint16)\n"
             "\t\t\t)\n"
             "\t\t\t: (\n"
             "\t\t\t\t:columnName (seq)\n"
             "\t\t\t\t:columnType (uint16)\n"
             "\t\t\t)\n"
             "\t\t)\n"}) {
        // Searches for each piece separately, so a failure prints just the piece that is missing.
        // The pieces also fix the quoting: "day id", with its space, is quoted, while checksum is
        // not.
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    ZoSet *variable = zoSetGet(set.get(), "variable");
    ASSERT_NE(variable, nullptr);
    // Compares a vector, so the order of the kinds counts as well as their names.
    EXPECT_EQ(storedKeys(variable),
              (std::vector<std::string>{"ARP_", "DHCP_", "FINGER_", "FTP_", "HTTP_", "ICMP_",
                                        "TPX_", "IMAP_", "PMAP_", "POP3_", "SCAN_", "SMTP_",
                                        "TCP_"}));
    const struct {
        const char *kind;
        int columns;
    } counts[] = {{"ARP_", 9}, {"DHCP_", 11}, {"PMAP_", 12}, {"SCAN_", 10}, {"TCP_", 12}};
    for (const auto &c : counts) {
        EXPECT_EQ(zoSetNAttrs(zoSetGet(variable, c.kind), nullptr), c.columns) << c.kind;
    }
    // Eight of the ten SCAN_ columns share the name "IP/ports", so they are visited by position; a
    // lookup by name could not tell them apart.
    for (const ZoSetAttr &a : ZoSetAttrRange(zoSetGet(variable, "SCAN_"))) {
        ASSERT_NE(zoSetGetName(a.child, "columnName"), nullptr);
        ASSERT_NE(zoSetGetName(a.child, "columnType"), nullptr);
    }
}

} // namespace
