#include "platform/Profile.h"

#include "platform/Files.h"
#include "platform/Text.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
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
        return 022;
    }
    return static_cast<mode_t>(std::stoul(text.substr(at + 6), nullptr, 8));
}

} // namespace

ProfileDocument::ProfileDocument(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        Line line;
        if (nl == std::string_view::npos) {
            line.text = std::string(text.substr(pos));
            pos = text.size();
        } else {
            line.text = std::string(text.substr(pos, nl - pos));
            line.eol = "\n";
            pos = nl + 1;
        }
        if (!line.eol.empty() && !line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.eol = "\r\n";
        }
        m_lines.push_back(std::move(line));
    }
}

std::optional<ProfileDocument> ProfileDocument::Load(const std::string& path) {
    ProfileRead read = ReadProfileFile(path);
    switch (read.result) {
    case ProfileRead::Read:
        return ProfileDocument(read.bytes);
    case ProfileRead::Missing:
        errno = ENOENT;
        break;
    case ProfileRead::NotRegular:
        errno = EINVAL;
        break;
    case ProfileRead::TooLarge:
        errno = EFBIG;
        break;
    case ProfileRead::Unreadable:
        break; // errno from the failed open or read
    }
    return std::nullopt;
}

std::optional<std::size_t> ProfileDocument::FindSection(std::string_view section,
                                                        std::size_t from) const {
    for (std::size_t i = from; i < m_lines.size(); ++i) {
        auto name = SectionName(m_lines[i].text);
        if (name && SameName(*name, section)) {
            return i + 1;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> ProfileDocument::FindKey(std::string_view section,
                                                    std::string_view key) const {
    for (auto start = FindSection(section, 0); start; start = FindSection(section, *start)) {
        for (std::size_t i = *start; i < m_lines.size() && !SectionName(m_lines[i].text); ++i) {
            auto kv = KeyValue(m_lines[i].text);
            if (kv && SameName(kv->first, key)) {
                return i;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> ProfileDocument::Find(std::string_view section,
                                                 std::string_view key) const {
    auto index = FindKey(section, key);
    if (!index) {
        return std::nullopt;
    }
    return DecodeValue(KeyValue(m_lines[*index].text)->second);
}

std::string ProfileDocument::NewLineEnding() const {
    for (const Line& line : m_lines) {
        if (!line.eol.empty()) {
            return line.eol;
        }
    }
    return "\n";
}

void ProfileDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    std::string text = std::string(key) + "=" + EncodeValue(value);
    if (auto index = FindKey(section, key)) {
        m_lines[*index].text = std::move(text);
        return;
    }
    const std::string eol = NewLineEnding();
    if (!m_lines.empty() && m_lines.back().eol.empty()) {
        m_lines.back().eol = eol;
    }
    if (auto start = FindSection(section, 0)) {
        // After the section's last non-blank line.
        std::size_t insert = *start;
        for (std::size_t i = *start; i < m_lines.size() && !SectionName(m_lines[i].text); ++i) {
            if (!Trim(m_lines[i].text).empty()) {
                insert = i + 1;
            }
        }
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insert),
                       Line{std::move(text), eol});
        return;
    }
    m_lines.push_back(Line{"[" + std::string(section) + "]", eol});
    m_lines.push_back(Line{std::move(text), eol});
}

std::string ProfileDocument::Text() const {
    std::string out;
    for (const Line& line : m_lines) {
        out += line.text;
        out += line.eol;
    }
    return out;
}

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
    ProfileDocument doc;
    if (auto existing = ProfileDocument::Load(path)) {
        doc = std::move(*existing);
    } else if (errno != ENOENT) {
        return false; // unreadable: never replace what we could not read
    }
    doc.Set(section, key, value);
    return ReplaceFileAtomically(path, doc.Text());
}

bool ProfileFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

ProfileRead ReadProfileFile(const std::string& path) {
    ProfileRead out;
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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
    out.bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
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
        out.bytes.append(chunk, static_cast<std::size_t>(n));
        if (out.bytes.size() > PROFILE_MAX_BYTES) { // grew while being read
            ::close(fd);
            out.bytes.clear();
            out.result = ProfileRead::TooLarge;
            return out;
        }
    }
    ::close(fd);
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

} // namespace

std::string ProfileWriteTarget(const std::string& path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) { // the kernel's own limit on nested links
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return target;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n <= 0) {
            return target;
        }
        link.resize(static_cast<std::size_t>(n));
        target = link.front() == '/' ? link : DirectoryOf(target) + "/" + link;
    }
    return target;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    const std::string target = ProfileWriteTarget(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && (st.st_mode & 0222) == 0) {
        errno = EACCES; // the user made it read-only; root would otherwise replace it
        return false;
    }
    const std::string dir = DirectoryOf(target);
    std::string temp = dir + "/." + NameOf(target) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) == 0;
    // Keep the rights (and, for root, the owner) of the file being replaced; a new file gets
    // the usual ones.
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (exists && ::geteuid() == 0) {
        [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
    }
    return ok;
}

int RemoveStaleTemporaries(const std::string& path, int maxAgeSeconds) {
    int removed = 0;
    const std::string target = ProfileWriteTarget(path);
    const std::string dir = DirectoryOf(target);
    const std::string prefix = "." + NameOf(target) + ".";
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
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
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
