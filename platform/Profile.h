#pragma once
// INI ("profile") files with the semantics the program relies on: a missing key or section gives
// the fallback, values are cut to the caller's size, the file and section are made on the first
// write, a key is replaced in place and everything else in the file (order, comments, unknown
// keys, line endings) is kept. Every write replaces the file atomically.
//
// The file stays the user's: a link is followed and its target replaced (the link stays), a
// file without write permission is never replaced, and a file that is not a regular one or is
// too large to be settings is not read at all.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ProfileDocument {
public:
    ProfileDocument() = default;
    explicit ProfileDocument(std::string_view text);

    // The file's content; nullopt when it does not exist or cannot be read (errno tells why).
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

// Larger files are not settings: they are not read.
inline constexpr std::size_t PROFILE_MAX_BYTES = 16u << 20;

struct ProfileRead {
    enum Result { Read, Missing, NotRegular, TooLarge, Unreadable };
    Result result = Missing;
    std::string bytes;
};
// Reads a settings file without ever blocking on or endlessly reading something that is not a
// regular file (a FIFO, a device, a link to one).
ProfileRead ReadProfileFile(const std::string& path);

// The file a write to path lands in: path with every symbolic link along its last component
// followed (a dangling link gives the path its target would have).
std::string ProfileWriteTarget(const std::string& path);

// Replaces the file at path (its link target, when it is a link) with the given bytes through a
// temporary file in the target's directory. Refuses, with errno EACCES, to replace a file that
// has no write permission bits, whoever runs the program.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// Removes temporary files ReplaceFileAtomically left behind for path (a writer killed between
// making and renaming one) that are older than maxAgeSeconds. Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path, int maxAgeSeconds);
