#pragma once
// INI ("profile") files with the semantics the program relies on: a missing key or section gives
// the fallback, values are cut to the caller's size, the file and section are made on the first
// write, a key is replaced in place and everything else in the file (order, comments, unknown
// keys, line endings) is kept. Every write replaces the file atomically.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ProfileDocument {
public:
    ProfileDocument() = default;
    explicit ProfileDocument(std::string_view text);

    // The file's content; nullopt when it does not exist or cannot be read.
    static std::optional<ProfileDocument> Load(const std::string& path);

    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    void Set(std::string_view section, std::string_view key, std::string_view value);
    std::string Text() const;

private:
    struct Line {
        std::string text; // without its line ending
        std::string eol;  // "\n", "\r\n" or empty for a last line without one
    };
    // Index of the first line after the header of a section named `section`, from `from` on.
    std::optional<std::size_t> FindSection(std::string_view section, std::size_t from) const;
    std::optional<std::size_t> FindKey(std::string_view section, std::string_view key) const;
    std::string NewLineEnding() const;

    std::vector<Line> m_lines;
};

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t maxLength,
                              const std::string& path);
// Writes one key; false when the file could not be written (the old file is then untouched).
bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::string& path);
bool ProfileFileExists(const std::string& path);

// Replaces path with the given bytes through a temporary file in the same directory.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);
