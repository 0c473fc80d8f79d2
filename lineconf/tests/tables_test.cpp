// SPDX-License-Identifier: GPL-2.0-or-later
// The command and UART tables and the number parser, called directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lineconf.h"

namespace lineconf {
namespace {

TEST(ParseNumber, ConvertsInThreeBasesWithItsQuirks) {
    struct Case {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"  0x1F", 31},     {"0X10", 16},
        {"010", 8},         {"0", 0},
        {"-5", -5},         {"12abc", 12},
        {"0xFFFFFFFF", -1}, {"0x80000000", INT32_MIN},
        {"\t0x10", 0},  // only blanks are skipped before the prefix test
        {" \t12", 12},  // the decimal conversion skips the tab itself
        {"0x", 0},          {"", 0},
        {"abc", 0},         {"09", 0},
        {"0777", 511},      {"115200", 115200},
        {"+7", 7},          {"0x3f8 trailing", 0x3f8},
        {"4294967297", 1},                        // narrowed to 32 bits as sscanf's %d does
        {"0x100000001", 1}, {"040000000001", 1},  // on 32-bit processors too
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_number(c.text), c.value) << '"' << c.text << '"';
}

TEST(UartNames, LookUpByCodeGivesTheFirstRowAndByNameAnyRow) {
    struct ByCode {
        int type;
        const char* name;
    } by_code[] = {{0, "unknown"}, {1, "8250"},       {4, "16550A"},
                   {5, "Cirrus"},  {9, "undefined"},  {10, "16950/954"},
                   {12, "16850"},  {13, "undefined"}, {-1, "undefined"}};
    for (const auto& c : by_code)
        EXPECT_STREQ(uart_name_of(c.type), c.name) << c.type;

    struct ByName {
        const char* name;
        int type;
    } by_name[] = {{"NONE", 0},       {"unknown", 0},    {"cirrus", 5}, {"16954", 10},
                   {"16950", 10},     {"16950/954", 10}, {"16550a", 4}, {"16654", 11},
                   {"undefined", -1}, {"9999", -1},      {"", -1}};
    for (const auto& c : by_name)
        EXPECT_EQ(uart_type_of(c.name), c.type) << c.name;
}

TEST(KeywordTable, FindsWordsWithoutRegardToCase) {
    const KeywordEntry* sak = find_keyword("sak");
    ASSERT_NE(sak, nullptr);
    EXPECT_STREQ(sak->keyword, "SAK");
    EXPECT_EQ(sak->kind, KIND_FLAG);
    EXPECT_EQ(sak->bits, 0x0004);
    EXPECT_EQ(sak->attrs, ATTR_INVERTIBLE);
    const KeywordEntry* fourport = find_keyword("FOURPORT");
    ASSERT_NE(fourport, nullptr);
    EXPECT_STREQ(fourport->keyword, "Fourport");
    EXPECT_EQ(find_keyword("^sak"), nullptr);
    EXPECT_EQ(find_keyword("spd_custom"), nullptr);
    EXPECT_EQ(find_keyword(""), nullptr);
    ASSERT_NE(find_keyword("BASE"), nullptr);
    EXPECT_EQ(find_keyword("BASE")->kind, KIND_BAUD_BASE);
    EXPECT_EQ(find_keyword("autoconfigure")->kind, KIND_AUTOCONFIG);
    EXPECT_EQ(find_keyword("set_multiport")->attrs, 0);
}

// The speed words share one field: exactly one matches each of its six
// values, and none matches the two combinations without a word.
TEST(KeywordTable, SpeedWordsPartitionTheSpeedField) {
    for (int field : {0x0000, 0x0010, 0x0020, 0x1000, 0x1010, 0x0030, 0x1020, 0x1030}) {
        int matches = 0;
        for (const KeywordEntry* row = keyword_table; row->keyword != nullptr; ++row)
            if (row->mask == 0x1030 && (field & row->mask) == row->bits)
                ++matches;
        EXPECT_EQ(matches, field == 0x1020 || field == 0x1030 ? 0 : 1) << std::hex << field;
    }
}

}  // namespace
}  // namespace lineconf
