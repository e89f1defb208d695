/*
 * Encodes each port's state in one 16-bit entry and builds the list items and compact label from a
 * table of them. Both texts skip zero entries and mark a port as used only when another program
 * holds it. The two searches work on plain item texts and return the first match in their own
 * order.
 */
#include "bottombar/PortTable.h"

#include "platform/Text.h"

uint16_t PortEntry(int n, PortPresence presence, bool ownOpen) {
    const auto port = static_cast<uint16_t>(n);
    switch (presence) {
    case PortPresence::Free:
        return port;
    case PortPresence::Held:
        // Port 3 becomes 0x8003 when held elsewhere and 0xC003 when this program has it open; only
        // the first counts as used.
        return static_cast<uint16_t>(port | PORT_HELD | (ownOpen ? PORT_OURS : 0));
    case PortPresence::Absent:
        break;
    }
    return 0;
}

std::vector<PortListItem> PortListItems(const PortTable& table) {
    std::vector<PortListItem> items;
    for (int n = 1; n < PORT_TABLE_SIZE; ++n) {
        const uint16_t entry = table[static_cast<std::size_t>(n)];
        if (entry == 0) {
            continue;
        }
        items.push_back(
            {n, PortEntryUsed(entry) ? std::to_string(n) + " used" : "COM" + std::to_string(n)});
    }
    return items;
}

std::string PortListLabel(const PortTable& table) {
    std::string label;
    for (int n = 1; n < PORT_TABLE_SIZE; ++n) {
        const uint16_t entry = table[static_cast<std::size_t>(n)];
        if (entry == 0) {
            continue;
        }
        label += std::to_string(n);
        if (PortEntryUsed(entry)) {
            label += '!';
        }
        label += ',';
    }
    return label;
}

PortTable PortTableAfterChange(const PortTable& table, int port, bool arrival) {
    PortTable changed = table;
    if (port >= 1 && port < PORT_TABLE_SIZE) {
        // An arrival stores the bare number, so a held mark from before is dropped and the port
        // lists as free.
        changed[static_cast<std::size_t>(port)] = arrival ? static_cast<uint16_t>(port) : 0;
    }
    return changed;
}

int FindItemExact(const std::vector<std::string>& items, std::string_view text) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (EqualIgnoringAsciiCase(items[i], text)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int FindItemPrefix(const std::vector<std::string>& items, std::string_view prefix) {
    const std::size_t count = items.size();
    // Three items are tried as 1, 2, 0, and a single one as 0. An empty list never enters the
    // loop, so the modulo cannot divide by zero.
    for (std::size_t k = 1; k <= count; ++k) {
        const std::size_t i = k % count; // the second item first, the first one last
        const std::string& item = items[i];
        if (item.size() >= prefix.size() &&
            EqualIgnoringAsciiCase(std::string_view(item).substr(0, prefix.size()), prefix)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
