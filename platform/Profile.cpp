#include "platform/Profile.h"

#include "platform/Files.h"
#include "platform/Text.h"

#include <cerrno>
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
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        return std::nullopt;
    }
    return ProfileDocument(bytes);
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

bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) == 0;
    // Keep the rights of the file being replaced; a new file gets the usual ones.
    struct stat st {};
    mode_t mode = 0644;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode = 0666 & ~CurrentUmask();
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}
