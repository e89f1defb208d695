#pragma once
// The operating system's product name, and the code the window layout derives from it.

#include <string>
#include <string_view>

// PRETTY_NAME of an os-release file, without quotes; empty when it cannot be read.
std::string ReadOsPrettyName(const std::string& path = "/etc/os-release");

// 2 "2000", 3 "XP", 4 "2003", 5 "Vista", 6 "2008" (first hit, ignoring case), else 7.
int OsCodeFromName(std::string_view name);
