/*
 * Takes the product name from an os-release style file and turns such a name into a small number
 * by looking for known parts in it.
 */
#include "platform/OsName.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    const auto it =
        std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
    return it != text.end();
}

} // namespace

std::string ReadOsPrettyName(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) {
            continue;
        }
        // The prefix is 12 characters long, so value starts right after the equals sign.
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value.substr(0, 127); // the name is read into 128 bytes
    }
    return {};
}

int OsCodeFromName(std::string_view name) {
    // Tried from top to bottom: a name that holds both "2003" and "2008" gives 4, because the
    // earlier entry ends the search.
    static constexpr std::pair<std::string_view, int> CODES[] = {
        {"2000", 2}, {"XP", 3}, {"2003", 4}, {"Vista", 5}, {"2008", 6}};
    for (const auto& [part, code] : CODES) {
        if (ContainsIgnoringCase(name, part)) {
            return code;
        }
    }
    return 7;
}
