#pragma once
// INI ("profile") files with the semantics the program relies on: a missing key or section gives
// the fallback, values are cut to the caller's size, the file and section are made on the first
// write, a key is replaced in place and everything else in the file (order, comments, unknown
// keys, line endings, a UTF-8 byte-order mark, the bytes of every line not written) is kept.
// Every write reads the file as it is at that moment, changes only its own keys and replaces the
// file atomically, under a lock on the file's folder, so writers in other processes (and hand
// edits) are not undone.
//
// The file stays the user's: a link is followed only where the kernel's protected-symlink rule
// would follow it (the link is the user's or the folder owner's), and only a regular file the
// user owns and may write is replaced. A file that is not a regular one, is too large to be
// settings or is UTF-16 text is not read at all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ProfileDocument {
public:
    ProfileDocument() = default;
    explicit ProfileDocument(std::string text);

    // The file's content; nullopt when it does not exist or cannot be read (errno tells why).
    static std::optional<ProfileDocument> Load(const std::string& path);

    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // False when the key already holds the value (nothing changes then).
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // Takes away every line of the key in the section (later lines of the same name would
    // otherwise come to light); the section's header stays. False when there is none.
    bool Remove(std::string_view section, std::string_view key);
    // The section's keys as written and their values, in file order, repeated names included.
    std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
    std::string Text() const;
    // Writes Text() to fd without making it: 0, or the errno of the failure.
    int WriteTo(int fd) const;

private:
    enum class Kind : uint8_t { Other, Header, Key };
    // A section header, a key line, or a run of other lines (blank ones, comments), with their
    // line endings. Runs keep a file of blank lines to a handful of pieces.
    struct Piece {
        uint32_t begin = 0; // into m_text, or the index in m_owned of an owned piece
        uint32_t end = 0;
        uint32_t header : 29 = 0; // a key's section header
        Kind kind : 2 = Kind::Other;
        uint32_t owned : 1 = 0; // written since the load
        uint32_t hash = 0;      // of a header's or key's name, for the index
    };
    static constexpr uint32_t NO_HEADER = (1u << 29) - 1;

    std::string_view Bytes(const Piece& piece) const;
    // A piece's bytes without the line ending of its last line.
    std::string_view Line(const Piece& piece) const;
    std::optional<uint32_t> Lookup(Kind kind, std::string_view section, std::string_view key) const;
    std::optional<uint32_t> Lookup(Kind kind, std::string_view section, std::string_view key,
                                   uint32_t hash) const;
    bool Matches(uint32_t piece, Kind kind, std::string_view section, std::string_view key) const;
    void Index(uint32_t piece);
    void GrowIndex();
    void InsertPiece(uint32_t at, Piece piece);
    void Reindex();
    uint32_t Own(std::string bytes);
    void EndWithLineEnding(uint32_t piece);

    std::string m_text; // the bytes read, after any byte-order mark
    std::vector<std::string> m_owned;
    std::vector<Piece> m_pieces;
    // Open addressing over the first header of each name and the first key of each
    // (section, key), by Piece::hash: piece index + 1, 0 for a free slot.
    std::vector<uint32_t> m_index;
    std::size_t m_indexed = 0;
    bool m_byteOrderMark = false;
    std::string m_eol = "\n"; // the file's own line ending, for the lines added
};

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t maxLength,
                              const std::string& path);
// Writes one key; false when the file could not be written (the old file is then untouched).
bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::string& path);
bool ProfileFileExists(const std::string& path);

// Section and key names ignore ASCII case.
bool SameProfileName(std::string_view a, std::string_view b);

struct ProfileChange {
    std::string section;
    std::string key;
    std::string value;
    bool remove = false; // the key's lines go (value unused)
};
// Adds a change to an ordered list of them; a later change of a key listed already replaces it
// where it stands (a value, or a removal; a value after a removal follows it), which stores the
// same file as applying both in turn.
void AddProfileChange(std::vector<ProfileChange>& changes, ProfileChange change);
// Reads the file as it is now, applies the changes in order and replaces it; holds a lock on the
// file's folder meanwhile, so that writers in other processes neither lose nor undo each other's
// keys. A missing file is made. False, with nothing written, when the file cannot be read (or is
// no regular file, too large, UTF-16 text, reached through a link not followed) or not replaced.
bool StoreProfileChanges(const std::string& path, const std::vector<ProfileChange>& changes);

// Larger files are not settings: they are not read.
inline constexpr std::size_t PROFILE_MAX_BYTES = 16u << 20;

struct ProfileRead {
    enum Result { Read, Missing, NotRegular, TooLarge, Unreadable, Utf16, UntrustedLink };
    Result result = Missing;
    std::string bytes;
};
// Reads a settings file without ever blocking on or endlessly reading something that is not a
// regular file (a FIFO, a device, a link to one). Links are followed as FollowTrustedLinks does:
// one planted by another user is not read (UntrustedLink), as it would not be written.
ProfileRead ReadProfileFile(const std::string& path);

// Replaces the file at path (its link target, when it is a link the user may follow) with the
// given bytes through a temporary file in the target's directory. Refuses, with errno EACCES, a
// link not followed and a file that is not the user's to write (MayWriteForUser), whoever runs
// the program.
bool ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// Removes temporary files ReplaceFileAtomically left behind for path (a writer killed between
// making and renaming one) that are older than maxAgeSeconds and the user's. Returns how many
// were removed.
int RemoveStaleTemporaries(const std::string& path, int maxAgeSeconds);
