/*
 * Reads, edits and saves settings text made of [section] headers and key=value lines, keeping the
 * bytes of lines it has no need to change. ProfileDocument cuts the text into consecutive pieces
 * (a header, a key or a run of other lines) and finds names through a hash table of piece
 * positions; a changed or added line gets its own string, and joining the pieces in order gives
 * the file. A save locks the folder, reads the file afresh, applies a list of changes and renames
 * a finished temporary file over the old one.
 */
#include "platform/Profile.h"

#include "platform/Files.h"
#include "platform/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// The name of a "[name]" header line, or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') {
        return std::nullopt;
    }
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) {
        return std::nullopt; // an unclosed header is an ordinary line
    }
    return Trim(line.substr(1, close - 1));
}

// Key and raw value of a "key=value" line.
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
    const std::size_t eq = line.find('=');
    // A header wins over a key: "[a]=b" is section "a". There is no comment syntax, so ";x=1" is a
    // key named ";x". Only the first equals sign splits, so "x=a=b" has the value "a=b".
    if (eq == std::string_view::npos || SectionName(line)) {
        return std::nullopt;
    }
    return std::make_pair(Trim(line.substr(0, eq)), line.substr(eq + 1));
}

// Blanks around a value are not part of it, and one pair of enclosing quotes is taken away;
// EncodeValue writes values so that this gives back exactly what was written.
std::string DecodeValue(std::string_view raw) {
    std::string_view v = Trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

// Quotes are added only where DecodeValue would otherwise change the value: blanks at an end, or a
// pair of quotes that belongs to it. So "x" with its own quotes is written as ""x"" and loses just
// the outer pair when read. Line breaks are the exception to the round trip: each CR or LF comes
// back as a blank.
std::string EncodeValue(std::string_view value) {
    std::string v(value);
    // A line break inside a value would start a new line, possibly a key or section of its own.
    for (char& c : v) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    const bool needsQuotes =
        !v.empty() &&
        (IsBlank(v.front()) || IsBlank(v.back()) ||
         (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()));
    return needsQuotes ? "\"" + v + "\"" : v;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return n == 0;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// Read without umask(), which would change it for every thread for a moment.
mode_t CurrentUmask() {
    std::string text;
    ReadWholeFile("/proc/self/status", text);
    const std::size_t at = text.find("Umask:");
    if (at == std::string::npos) {
        // Taken when the status file could not be read or has no such line; new files then get
        // mode 0644.
        return 022;
    }
    return static_cast<mode_t>(std::stoul(text.substr(at + 6), nullptr, 8));
}

} // namespace

bool SameProfileName(std::string_view a, std::string_view b) {
    return EqualIgnoringAsciiCase(a, b);
}

namespace {

// FNV-1a over what names a header or a key, case folded as SameProfileName compares.
uint32_t NameHash(uint8_t kind, std::string_view section, std::string_view key) {
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](unsigned char c) {
        h ^= c;
        h *= 1099511628211ull;
    };
    add(kind);
    for (char c : section) {
        add(static_cast<unsigned char>(AsciiLower(c)));
    }
    // The zero byte marks the border between the names, so section "ab" with key "c" feeds other
    // bytes than section "a" with key "bc".
    add(0);
    for (char c : key) {
        add(static_cast<unsigned char>(AsciiLower(c)));
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

} // namespace

// Cuts the text in one pass into pieces without gap or overlap, so joining them gives it back. The
// byte order mark is set aside, since it would hide the bracket of a first header; Text and
// WriteTo put it back. Positions are cast to 32 bits, so the text must stay below 4 GiB.
ProfileDocument::ProfileDocument(std::string text) : m_text(std::move(text)) {
    if (m_text.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0) {
        m_byteOrderMark = true;
        m_text.erase(0, UTF8_BOM.size());
    }
    // The first line decides the ending of lines added later; existing lines keep their own, also
    // where a file mixes both.
    const std::size_t firstEnd = m_text.find('\n');
    if (firstEnd != std::string::npos && firstEnd > 0 && m_text[firstEnd - 1] == '\r') {
        m_eol = "\r\n";
    }
    const char* data = m_text.data();
    const std::size_t n = m_text.size();
    // Room for the lines that may be headers or keys (those that start with something), so that
    // neither the pieces nor the index are copied while they grow.
    std::size_t filled = n > 0 && data[0] != '\n' ? 1 : 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        filled += data[i] == '\n' && data[i + 1] != '\n' && data[i + 1] != '\r';
    }
    m_pieces.reserve(2 * filled + 1); // with a run of other lines between any two
    std::size_t slots = 64;
    // A power of two, because slots are found with a mask, and at least twice the counted lines,
    // so that probing soon meets an empty slot: 100 lines give 256.
    while (slots < 2 * filled) {
        slots *= 2;
    }
    m_index.assign(slots, 0);
    auto other = [this](std::size_t begin, std::size_t end) {
        if (!m_pieces.empty() && m_pieces.back().kind == Kind::Other) {
            m_pieces.back().end = static_cast<uint32_t>(end);
        } else {
            m_pieces.push_back(Piece{static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                                     NO_HEADER, Kind::Other, 0, 0});
        }
    };
    uint32_t header = NO_HEADER;
    for (std::size_t pos = 0; pos < n;) {
        // Blank lines join the run of other lines at once.
        std::size_t first = pos;
        // Ends up at the start of the line that holds the first non-blank character, so
        // indentation stays in the piece of its header or key. With two line breaks and then "
        // x=1", lineStart is 2 and first is 4.
        std::size_t lineStart = pos;
        while (first < n && (data[first] == '\n' || IsBlank(data[first]) || data[first] == '\r')) {
            if (data[first] == '\n') {
                lineStart = first + 1;
            }
            ++first;
        }
        if (first == n) {
            lineStart = n;
        }
        if (lineStart > pos) {
            other(pos, lineStart);
            pos = lineStart;
            continue;
        }
        const void* nl = std::memchr(data + first, '\n', n - first);
        const std::size_t lineEnd =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
        const std::size_t next = nl ? lineEnd + 1 : n;
        const std::string_view line(data + pos, lineEnd - pos);
        Kind kind = Kind::Other;
        if (data[first] == '[' && SectionName(line)) {
            kind = Kind::Header;
        } else if (header != NO_HEADER && KeyValue(line)) {
            kind = Kind::Key; // a key before any header belongs to no section: never found
        }
        if (kind == Kind::Other) {
            other(pos, next);
        } else {
            const auto at = static_cast<uint32_t>(m_pieces.size());
            m_pieces.push_back(Piece{static_cast<uint32_t>(pos), static_cast<uint32_t>(next),
                                     header, kind, false});
            if (kind == Kind::Header) {
                header = at;
            }
            Index(at);
        }
        pos = next;
    }
}

// Turns the ways a read can fail into errno values, since the caller gets just nullopt. A missing
// file is a failure here, unlike in StoreProfileChanges, which goes on with an empty document.
std::optional<ProfileDocument> ProfileDocument::Load(const std::string& path) {
    ProfileRead read = ReadProfileFile(path);
    switch (read.result) {
    case ProfileRead::Read:
        return ProfileDocument(std::move(read.bytes));
    case ProfileRead::Missing:
        errno = ENOENT;
        break;
    case ProfileRead::NotRegular:
        errno = EINVAL;
        break;
    case ProfileRead::TooLarge:
        errno = EFBIG;
        break;
    case ProfileRead::Utf16:
        errno = EILSEQ;
        break;
    case ProfileRead::UntrustedLink:
        errno = EACCES;
        break;
    case ProfileRead::Unreadable:
        break; // errno from the failed open or read
    }
    return std::nullopt;
}

// For an owned piece, begin is an index into m_owned and end has no meaning; otherwise both are
// offsets into m_text. The view points into those strings, so it must not be used after a change
// to them, such as by Own or EndWithLineEnding.
std::string_view ProfileDocument::Bytes(const Piece& piece) const {
    if (piece.owned) {
        return m_owned[piece.begin];
    }
    return std::string_view(m_text).substr(piece.begin, piece.end - piece.begin);
}

std::string_view ProfileDocument::Line(const Piece& piece) const {
    std::string_view line = Bytes(piece);
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    return line;
}

// Compares the text itself, since two names may share a hash. The optionals are dereferenced
// unchecked, so a piece marked Header or Key must have a line that SectionName or KeyValue
// accepts, and a key's header field must be the position of a Header piece.
bool ProfileDocument::Matches(uint32_t at, Kind kind, std::string_view section,
                              std::string_view key) const {
    const Piece& piece = m_pieces[at];
    if (piece.kind != kind) {
        return false;
    }
    if (kind == Kind::Header) {
        return SameProfileName(*SectionName(Line(piece)), section);
    }
    return SameProfileName(KeyValue(Line(piece))->first, key) &&
           SameProfileName(*SectionName(Line(m_pieces[piece.header])), section);
}

std::optional<uint32_t> ProfileDocument::Lookup(Kind kind, std::string_view section,
                                                std::string_view key, uint32_t hash) const {
    if (m_index.empty()) {
        return std::nullopt;
    }
    const std::size_t mask = m_index.size() - 1;
    // Linear probing: the loop ends only at a hit or an empty slot, so the table must never be
    // full; Index keeps at least half of it free. Entries are position plus one, which leaves 0 to
    // mean empty.
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = m_index[slot];
        if (entry == 0) {
            return std::nullopt;
        }
        if (m_pieces[entry - 1].hash == hash && Matches(entry - 1, kind, section, key)) {
            return entry - 1;
        }
    }
}

std::optional<uint32_t> ProfileDocument::Lookup(Kind kind, std::string_view section,
                                                std::string_view key) const {
    return Lookup(kind, section, key, NameHash(uint8_t(kind), section, key));
}

// Stores the hash in the piece and enters its position in the table, unless an earlier piece has
// the same name. The constructor and Reindex call this in file order, so the first of duplicate
// keys answers and later ones just stay in the text.
void ProfileDocument::Index(uint32_t at) {
    Piece& piece = m_pieces[at];
    const std::string_view section =
        *SectionName(Line(piece.kind == Kind::Header ? piece : m_pieces[piece.header]));
    const std::string_view key =
        piece.kind == Kind::Key ? KeyValue(Line(piece))->first : std::string_view();
    piece.hash = NameHash(uint8_t(piece.kind), section, key);
    if (Lookup(piece.kind, section, key, piece.hash)) {
        return; // only the first of a name is ever found
    }
    // Grows before more than half the slots fill: 64 slots take 32 names, and the 33rd doubles
    // them to 128.
    if ((m_indexed + 1) * 2 > m_index.size()) {
        GrowIndex();
    }
    const std::size_t mask = m_index.size() - 1;
    std::size_t slot = piece.hash & mask;
    while (m_index[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    m_index[slot] = at + 1;
    ++m_indexed;
}

// Places the entries again by the hash kept in their pieces, so no line is parsed a second time.
void ProfileDocument::GrowIndex() {
    std::vector<uint32_t> old(std::max<std::size_t>(64, m_index.size() * 2), 0);
    old.swap(m_index);
    const std::size_t mask = m_index.size() - 1;
    for (uint32_t entry : old) {
        if (entry == 0) {
            continue;
        }
        std::size_t slot = m_pieces[entry - 1].hash & mask;
        while (m_index[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        m_index[slot] = entry;
    }
}

// Later pieces move up by one, so the positions stored elsewhere must follow: the header fields of
// later keys and the table entries. The slots stay right, as they depend on the hash alone. The
// new piece is not entered in the table, and its own header field is left as given, so it must
// already be correct.
void ProfileDocument::InsertPiece(uint32_t at, Piece piece) {
    m_pieces.insert(m_pieces.begin() + at, piece);
    for (std::size_t i = at + 1; i < m_pieces.size(); ++i) {
        if (m_pieces[i].kind == Kind::Key && m_pieces[i].header >= at) {
            ++m_pieces[i].header;
        }
    }
    for (uint32_t& entry : m_index) {
        if (entry != 0 && entry - 1 >= at) {
            ++entry;
        }
    }
}

uint32_t ProfileDocument::Own(std::string bytes) {
    m_owned.push_back(std::move(bytes));
    return static_cast<uint32_t>(m_owned.size() - 1);
}

// Needed before a line is added behind this piece: a file may end without a line break, and "x=1"
// followed by "y=2" would then become "x=1y=2".
void ProfileDocument::EndWithLineEnding(uint32_t at) {
    Piece& piece = m_pieces[at];
    const std::string_view bytes = Bytes(piece);
    if (bytes.empty() || bytes.back() == '\n') {
        return;
    }
    if (piece.owned) {
        m_owned[piece.begin] += m_eol;
    } else if (piece.end == m_text.size()) {
        m_text += m_eol; // the file's last line
        piece.end = static_cast<uint32_t>(m_text.size());
    } else {
        piece.begin = Own(std::string(bytes) + m_eol);
        piece.owned = true;
    }
}

std::optional<std::string> ProfileDocument::Find(std::string_view section,
                                                 std::string_view key) const {
    const auto at = Lookup(Kind::Key, section, key);
    if (!at) {
        return std::nullopt;
    }
    return DecodeValue(KeyValue(Line(m_pieces[*at]))->second);
}

// Changes the first line of that name, else adds the key to the first section of that name, else
// adds a new section at the end. True means that the text now differs and has to be saved.
bool ProfileDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string encoded = EncodeValue(value);
    std::string line = std::string(key) + "=" + encoded;
    if (const auto at = Lookup(Kind::Key, section, key)) {
        Piece& piece = m_pieces[*at];
        const std::string_view old = Line(piece);
        // Comparing with the decoded form of encoded, not with value, matters for line breaks:
        // they are stored as blanks, and the raw value would look changed at each save. It also
        // leaves x = "5" alone when 5 is set.
        if (DecodeValue(KeyValue(old)->second) == DecodeValue(encoded)) {
            return false; // the line stays as the file has it
        }
        // Done before m_owned changes, because old may point into it. A last line without an
        // ending stays without one.
        line += Bytes(piece).substr(old.size()); // its own line ending
        if (piece.owned) {
            m_owned[piece.begin] = std::move(line);
        } else {
            piece.begin = Own(std::move(line));
            piece.owned = 1;
        }
        return true;
    }
    // Blank lines that set the section off from the next one stay behind the new key: with "[a]",
    // "x=1", an empty line and "[b]", setting y in a puts it right after x=1.
    if (const auto header = Lookup(Kind::Header, section, {})) {
        // After the section's last non-blank line.
        uint32_t at = *header + 1;
        std::size_t cut = std::string_view::npos; // where a run of other lines is split
        for (uint32_t i = *header + 1; i < m_pieces.size() && m_pieces[i].kind != Kind::Header;
             ++i) {
            if (m_pieces[i].kind == Kind::Key) {
                at = i + 1;
                cut = std::string_view::npos;
                continue;
            }
            const std::string_view run = Bytes(m_pieces[i]);
            const std::size_t last = run.find_last_not_of(" \t\r\n");
            if (last == std::string_view::npos) {
                continue;
            }
            const std::size_t end = run.find('\n', last);
            at = i + 1;
            // In a run of "; note", its line break and one empty line, the last non-blank is at 5
            // and the break at 6, so cut is 7: the note stays ahead of the new key and the empty
            // line goes behind it. With nothing after that break there is nothing to split.
            cut = end == std::string_view::npos || end + 1 == run.size() ? std::string_view::npos
                                                                         : end + 1;
        }
        if (cut != std::string_view::npos) {
            Piece& run = m_pieces[at - 1];
            Piece rest = run;
            if (run.owned) {
                rest.begin = Own(m_owned[run.begin].substr(cut));
                m_owned[run.begin].resize(cut);
            } else {
                rest.begin = run.begin + static_cast<uint32_t>(cut);
                run.end = rest.begin;
            }
            InsertPiece(at, rest);
        }
        EndWithLineEnding(at - 1);
        // Both insertions lie behind the header, so its position still holds. Index follows,
        // because InsertPiece leaves the new key out of the table.
        InsertPiece(at, Piece{Own(line + m_eol), 0, *header, Kind::Key, 1, 0});
        Index(at);
        return true;
    }
    if (!m_pieces.empty()) {
        EndWithLineEnding(static_cast<uint32_t>(m_pieces.size() - 1));
    }
    const auto at = static_cast<uint32_t>(m_pieces.size());
    m_pieces.push_back(
        Piece{Own("[" + std::string(section) + "]" + m_eol), 0, NO_HEADER, Kind::Header, 1, 0});
    m_pieces.push_back(Piece{Own(line + m_eol), 0, at, Kind::Key, 1, 0});
    Index(at);
    Index(at + 1);
    return true;
}

// Takes away all lines of that name in all sections of that name, not just the one Find sees;
// otherwise a later duplicate would surface with its old value. The result is built in a second
// list because Matches still reads headers by their positions in m_pieces.
bool ProfileDocument::Remove(std::string_view section, std::string_view key) {
    const auto first = Lookup(Kind::Key, section, key);
    if (!first) {
        return false;
    }
    std::vector<Piece> kept;
    kept.reserve(m_pieces.size());
    std::vector<uint32_t> newIndexOf(m_pieces.size(), 0);
    for (uint32_t i = 0; i < m_pieces.size(); ++i) {
        if (i >= *first && Matches(i, Kind::Key, section, key)) {
            continue; // an owned piece's bytes simply stay unused in m_owned
        }
        newIndexOf[i] = static_cast<uint32_t>(kept.size());
        kept.push_back(m_pieces[i]);
        if (kept.back().kind == Kind::Key) {
            kept.back().header = newIndexOf[kept.back().header]; // headers are never taken
        }
    }
    m_pieces = std::move(kept);
    // Positions have shifted, and a probed table cannot simply lose an entry: emptying its slot
    // could cut Lookup off from names stored past it.
    Reindex();
    return true;
}

void ProfileDocument::Reindex() {
    std::size_t slots = 64;
    while (slots < 2 * m_pieces.size()) {
        slots *= 2;
    }
    m_index.assign(slots, 0);
    m_indexed = 0;
    for (uint32_t i = 0; i < m_pieces.size(); ++i) {
        if (m_pieces[i].kind != Kind::Other) {
            Index(i);
        }
    }
}

// Lists the keys of all sections with that name in file order, duplicates included, so the first
// of equal names is the one Find answers with.
std::vector<std::pair<std::string, std::string>>
ProfileDocument::Entries(std::string_view section) const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Piece& piece : m_pieces) {
        if (piece.kind == Kind::Key &&
            SameProfileName(*SectionName(Line(m_pieces[piece.header])), section)) {
            const auto keyValue = KeyValue(Line(piece));
            entries.emplace_back(std::string(keyValue->first), DecodeValue(keyValue->second));
        }
    }
    return entries;
}

std::string ProfileDocument::Text() const {
    std::size_t size = m_byteOrderMark ? UTF8_BOM.size() : 0;
    for (const Piece& piece : m_pieces) {
        size += Bytes(piece).size();
    }
    std::string out;
    out.reserve(size);
    if (m_byteOrderMark) {
        out += UTF8_BOM;
    }
    for (const Piece& piece : m_pieces) {
        out += Bytes(piece);
    }
    return out;
}

int ProfileDocument::WriteTo(int fd) const {
    // Many short lines go out in blocks, long runs as they are.
    std::string block;
    block.reserve(1u << 16);
    if (m_byteOrderMark) {
        block += UTF8_BOM;
    }
    for (const Piece& piece : m_pieces) {
        const std::string_view bytes = Bytes(piece);
        // What is waiting goes out before a piece that does not fit, so the order holds; a piece
        // as large as the whole block is then written directly instead of being copied.
        if (block.size() + bytes.size() > block.capacity()) {
            if (const int error = WriteAll(fd, block.data(), block.size())) {
                return error;
            }
            block.clear();
        }
        if (bytes.size() >= block.capacity()) {
            if (const int error = WriteAll(fd, bytes.data(), bytes.size())) {
                return error;
            }
        } else {
            block += bytes;
        }
    }
    return WriteAll(fd, block.data(), block.size());
}

// The fallback serves for a file that cannot be loaded as well as for a missing key, but a key
// with an empty value gives empty text. Value and fallback are both cut to maxLength.
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view fallback, std::size_t maxLength,
                              const std::string& path) {
    std::optional<std::string> value;
    if (auto doc = ProfileDocument::Load(path)) {
        value = doc->Find(section, key);
    }
    return std::string(CutUtf8(value ? std::string_view(*value) : fallback, maxLength));
}

bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::string& path) {
    return StoreProfileChanges(
        path, {ProfileChange{std::string(section), std::string(key), std::string(value)}});
}

// Does not ask for the type, so a folder counts as existing; any failure of stat, not just a
// missing file, gives false.
bool ProfileFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Folds a change into the newest one for the same name: x=1 and then x=2 leave one entry with 2. A
// set after a removal is appended instead, and a further set then meets that entry first, because
// the search runs from the back.
void AddProfileChange(std::vector<ProfileChange>& changes, ProfileChange change) {
    for (auto held = changes.rbegin(); held != changes.rend(); ++held) {
        if (SameProfileName(held->section, change.section) &&
            SameProfileName(held->key, change.key)) {
            // A key removed and set again goes to its section's end, as in memory.
            if (held->remove && !change.remove) {
                break;
            }
            held->key = std::move(change.key);
            held->value = std::move(change.value);
            held->remove = change.remove;
            return;
        }
    }
    changes.push_back(std::move(change));
}

ProfileRead ReadProfileFile(const std::string& path) {
    ProfileRead out;
    const std::optional<std::string> target = FollowTrustedLinks(path);
    if (!target) {
        out.result = errno == EACCES ? ProfileRead::UntrustedLink : ProfileRead::Unreadable;
        return out;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer; a link put in place
    // since it was looked at is not followed.
    const int fd =
        ::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        out.result = errno == ENOENT ? ProfileRead::Missing : ProfileRead::Unreadable;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        out.result = ProfileRead::Unreadable;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        out.result = ProfileRead::NotRegular;
        return out;
    }
    if (static_cast<std::size_t>(st.st_size) > PROFILE_MAX_BYTES) {
        ::close(fd);
        out.result = ProfileRead::TooLarge;
        return out;
    }
    // One read for the size the file has, a last one to see its end; more if it grew meanwhile.
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == out.bytes.size()) {
            if (have > PROFILE_MAX_BYTES) { // grew while being read
                ::close(fd);
                out.bytes.clear();
                out.result = ProfileRead::TooLarge;
                return out;
            }
            // The limit lies one byte past PROFILE_MAX_BYTES: filling that byte proves the file
            // too large, while a file of exactly the maximum is still accepted.
            out.bytes.resize(std::min(have * 2, PROFILE_MAX_BYTES + 1));
        }
        const ssize_t n = ::read(fd, out.bytes.data() + have, out.bytes.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            out.bytes.clear();
            out.result = ProfileRead::Unreadable;
            return out;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.bytes.resize(have);
    // Lines of UTF-16 text are no lines to us: appending ours would mix the two.
    if (out.bytes.size() >= 2 && ((out.bytes[0] == '\xFF' && out.bytes[1] == '\xFE') ||
                                  (out.bytes[0] == '\xFE' && out.bytes[1] == '\xFF'))) {
        out.bytes.clear();
        out.result = ProfileRead::Utf16;
        return out;
    }
    out.result = ProfileRead::Read;
    return out;
}

namespace {

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An exclusive lock on a folder, for the read, change and replacement of a file in it. The
// folder itself is locked, so no lock file is left beside the settings. A lock that stays taken
// (a writer stopped in a debugger) is waited for a while, then gone without: a stopped writer
// must not keep this one from saving at all.
class FolderLock {
public:
    // The lock belongs to the opened descriptor, and each FolderLock opens its own, so two threads
    // of this program exclude each other just as two processes do.
    explicit FolderLock(const std::string& folder)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // Up to 400 tries 5 ms apart, about two seconds. An error other than "taken" or
        // "interrupted" ends the wait at once, and a folder that cannot be opened means no lock;
        // the caller is not told.
        for (int waited = 0; m_fd >= 0 && waited < 2000; waited += 5) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) {
                return;
            }
            ::usleep(5000);
        }
    }
    ~FolderLock() {
        if (m_fd >= 0) {
            ::close(m_fd); // and the lock with it
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

// Builds the new content in a temporary file beside the target and renames it into place, so
// whoever opens the path gets the old or the new file, not half of one. The same folder is used
// because rename cannot cross file systems. fill gets the descriptor and returns 0 or an errno.
template <typename Fill> bool ReplaceWith(const std::string& path, Fill&& fill) {
    const std::optional<std::string> target = FollowTrustedLinks(path);
    if (!target) {
        return false;
    }
    struct stat st {};
    const bool exists = ::lstat(target->c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        return false;
    }
    if (exists) {
        // Only the user's own regular file, and only when it may be written: a file another
        // user owns (or one made read-only) is left alone, also by root.
        if (const int refused = MayWriteForUser(*target, st)) {
            errno = refused;
            return false;
        }
    }
    // mkostemp makes the file with O_EXCL: a link planted under its name is not followed.
    std::string temp = DirectoryOf(*target) + "/." + NameOf(*target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const int error = fill(fd);
    bool ok = error == 0;
    if (!ok) {
        errno = error;
    }
    // Keep the rights and the group of the file being replaced; a new file gets the usual ones.
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    // Group before mode, because changing the owner or group can clear the set-user and set-group
    // bits, which fchmod then restores. A user outside that group may not be allowed to hand the
    // file to it; the save goes on all the same.
    if (exists && st.st_gid != ::getegid()) {
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    // The data has to reach the disk before the rename, or a crash could leave the name on a file
    // without its content.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs after a failure too.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target->c_str()) == 0;
    if (!ok) {
        const int failure = errno;
        ::unlink(temp.c_str());
        errno = failure;
    }
    return ok;
}

} // namespace

// The lock spans reading, changing and replacing: two writers starting from the same text would
// otherwise each save their own version, and the later rename would drop the other's changes.
// Reading afresh lays just the listed changes over what the file holds now. A missing file counts
// as empty and is created once a key is set.
bool StoreProfileChanges(const std::string& path, const std::vector<ProfileChange>& changes) {
    const std::optional<std::string> target = FollowTrustedLinks(path);
    if (!target) {
        return false;
    }
    const FolderLock lock(DirectoryOf(*target));
    ProfileRead read = ReadProfileFile(*target);
    if (read.result != ProfileRead::Read && read.result != ProfileRead::Missing) {
        errno = read.result == ProfileRead::Unreadable ? errno : EINVAL;
        return false; // never replace what could not be read
    }
    ProfileDocument doc(std::move(read.bytes));
    bool changed = false;
    for (const ProfileChange& change : changes) {
        // The call stands left of the || so that a change is applied even when changed is already
        // true.
        changed = (change.remove ? doc.Remove(change.section, change.key)
                                 : doc.Set(change.section, change.key, change.value)) ||
                  changed;
    }
    if (!changed) {
        return true; // the file holds every value already
    }
    return ReplaceWith(*target, [&doc](int fd) { return doc.WriteTo(fd); });
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    return ReplaceWith(path, [bytes](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
}

// Clears away what ReplaceWith leaves when the program ends before its rename or unlink. The age
// test spares the file of a writer still at work: with maxAgeSeconds 3600, one changed 3599
// seconds ago stays. Failures are passed over, and the number removed is returned.
int RemoveStaleTemporaries(const std::string& path, int maxAgeSeconds) {
    int removed = 0;
    const std::optional<std::string> target = FollowTrustedLinks(path);
    if (!target) {
        return 0;
    }
    const std::string dir = DirectoryOf(*target);
    const std::string prefix = "." + NameOf(*target) + ".";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return 0;
    }
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        // Exactly the names mkostemp makes from the pattern: the prefix and six characters.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string file = dir + "/" + name;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
            now - st.st_mtime < maxAgeSeconds) {
            continue;
        }
        if (::unlink(file.c_str()) == 0) {
            ++removed;
        }
    }
    ::closedir(d);
    return removed;
}
