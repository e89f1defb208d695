/*
 * Checks the table of serial ports, which is indexed by port number, and the list built from it.
 * An entry carries its port number plus flag bits, and zero means there is no such port. The list
 * items, the label and the update after a plug or unplug all work from these entries. The item
 * searches run on plain lists of texts.
 */
#include "bottombar/PortTable.h"

#include <gtest/gtest.h>

namespace {

TEST(PortTable, EntriesListAndLabel) {
    PortTable table{};
    table[1] = PortEntry(1, PortPresence::Free, false);
    table[3] = PortEntry(3, PortPresence::Held, false);
    table[5] = PortEntry(5, PortPresence::Held, true); // our own open port
    table[20] = PortEntry(20, PortPresence::Free, false);
    // Absence wins over the flag for our own open port.
    EXPECT_EQ(PortEntry(7, PortPresence::Absent, true), 0);
    // 0x8000 marks a held port and 0x4000 is added when we hold it ourselves: port 5 gives 0xC005.
    // Only the first flag alone counts as used.
    EXPECT_EQ(table[3], 3 + 0x8000);
    EXPECT_EQ(table[5], 5 + 0xC000);
    EXPECT_TRUE(PortEntryUsed(table[3]));
    EXPECT_FALSE(PortEntryUsed(table[5]));

    std::vector<std::string> texts;
    std::vector<int> ports;
    for (const PortListItem& item : PortListItems(table)) {
        texts.push_back(item.text);
        ports.push_back(item.port);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"COM1", "3 used", "COM5", "COM20"}));
    EXPECT_EQ(ports, (std::vector<int>{1, 3, 5, 20}));
    // Each port is followed by a comma, the last one too, and "!" marks a port in use elsewhere.
    EXPECT_EQ(PortListLabel(table), "1,3!,5,20,");
    EXPECT_EQ(PortListLabel(PortTable{}), "");
}

TEST(PortTable, ArrivalAndRemovalTouchOnlyTheirPort) {
    PortTable table{};
    table[3] = 3 + 0x8000;
    PortTable after = PortTableAfterChange(table, 7, true);
    EXPECT_EQ(after[7], 7); // not probed: listed as free
    EXPECT_EQ(after[3], 3 + 0x8000);
    EXPECT_EQ(PortTableAfterChange(after, 3, false)[3], 0);
    // Numbers outside 1 to 20 must leave the table as it was and not index past it.
    for (int port : {0, -1, 21, 25}) {
        EXPECT_EQ(PortTableAfterChange(table, port, true), table) << port;
        EXPECT_EQ(PortTableAfterChange(table, port, false), table) << port;
    }
}

TEST(PortTable, PrefixSearchStartsAtTheSecondItemAndIgnoresCase) {
    const std::vector<std::string> ports = {"COM1", "COM10", "3 used"};
    // The search begins at index 1 and wraps round, so index 0 is found only when no later item
    // matches.
    EXPECT_EQ(FindItemPrefix(ports, "COM1"), 1); // COM10 wins over the first item
    EXPECT_EQ(FindItemPrefix(ports, "com10"), 1);
    EXPECT_EQ(FindItemPrefix(ports, "3"), 2);
    EXPECT_EQ(FindItemPrefix(ports, "COM8"), -1);
    EXPECT_EQ(FindItemPrefix({"COM1"}, "COM1"), 0);
    EXPECT_EQ(FindItemPrefix({}, "x"), -1);

    const std::vector<std::string> parity = {"None", "Odd", "Even", "Mark", "Space"};
    EXPECT_EQ(FindItemPrefix(parity, "None"), 0); // the first item is tried last
    EXPECT_EQ(FindItemPrefix(parity, "e"), 2);
    EXPECT_EQ(FindItemPrefix(parity, ""), 1); // everything begins with nothing

    EXPECT_EQ(FindItemExact(ports, "com1"), 0);
    EXPECT_EQ(FindItemExact(ports, "3 USED"), 2);
    EXPECT_EQ(FindItemExact(ports, "COM"), -1);
}

} // namespace
