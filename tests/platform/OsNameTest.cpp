/*
 * Checks how a system's product name is turned into a numeric code, and how the display name is
 * taken out of an os-release file.
 */
#include "platform/OsName.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(OsName, CodesFromTheProductName) {
    struct Case {
        const char* name;
        int code;
    };
    // Case is ignored and the match may stand anywhere in the name: "Server 2003 xp" gives 3.
    // Names that match nothing, such as the Debian one, fall back to 7.
    const Case cases[] = {
        {"Microsoft Windows XP", 3},
        {"Windows 7 Ultimate", 7},
        {"Windows Server 2008 R2", 6},
        {"Windows 2000", 2},
        {"windows vista", 5},
        {"", 7},
        {"Debian GNU/Linux 12 (bookworm)", 7},
        {"Server 2003 xp", 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsCodeFromName(c.name), c.code) << c.name;
    }
}

TEST(OsName, PrettyNameFromOsRelease) {
    testsupport::TempDir dir;
    const std::string file = dir.File("os-release");
    testsupport::WriteFile(file, "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                 "ID=debian\n");
    EXPECT_EQ(ReadOsPrettyName(file), "Debian GNU/Linux 12 (bookworm)");
    // Quotes around the value are optional, and a missing file gives an empty name.
    testsupport::WriteFile(file, "PRETTY_NAME=Plain\n");
    EXPECT_EQ(ReadOsPrettyName(file), "Plain");
    EXPECT_EQ(ReadOsPrettyName(dir.File("missing")), "");
}

} // namespace
