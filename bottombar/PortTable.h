#pragma once
// The table of ports 1..20 the bottom bar keeps, the texts made from it (list items and the
// compact label), and the case-insensitive searches of the bar's lists.

#include "platform/port/PortMap.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int PORT_TABLE_SIZE = PORT_SCAN_LAST + 1; // entry 0 is never used

// Entry n: 0 absent; n free; n | PORT_HELD held by another program; n | PORT_HELD | PORT_OURS
// held by this program (listed like a free port).
inline constexpr uint16_t PORT_HELD = 0x8000;
inline constexpr uint16_t PORT_OURS = 0x4000;

using PortTable = std::array<uint16_t, PORT_TABLE_SIZE>;

// The entry for port n from what the listing saw; ownOpen: this program has port n open.
uint16_t PortEntry(int n, PortPresence presence, bool ownOpen);
// Held by another program: the two top bits are exactly 10.
inline bool PortEntryUsed(uint16_t entry) {
    return (entry & (PORT_HELD | PORT_OURS)) == PORT_HELD;
}

struct PortListItem {
    int port;
    std::string text; // "COM3", or "3 used"
};
std::vector<PortListItem> PortListItems(const PortTable& table);
// "1,3!,5," for ports 1 and 5 free and 3 held elsewhere.
std::string PortListLabel(const PortTable& table);

// The table after a device arrival (entry n := n) or removal (entry n := 0); a port outside
// 1..20 leaves it as it was.
PortTable PortTableAfterChange(const PortTable& table, int port, bool arrival);

// Index of the item equal to text ignoring case, or -1.
int FindItemExact(const std::vector<std::string>& items, std::string_view text);
// Index of the first item beginning with prefix ignoring case, looking from the second item on
// and trying the first one last; -1 when none does.
int FindItemPrefix(const std::vector<std::string>& items, std::string_view prefix);
