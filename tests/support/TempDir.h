#pragma once
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A small tmpfs mounted on dir for the lifetime of the object, for a disk that fills up; not
// mounted where the test may not mount.
class TmpfsMount {
public:
    TmpfsMount(const std::filesystem::path& dir, const char* size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    std::filesystem::path m_dir;
    bool m_mounted = false;
};

// Makes a temporary directory the working directory for the lifetime of the object.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

    const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    std::filesystem::path m_previous;
};

// Makes a directory refuse new files for the lifetime of the object, for root too (with the
// immutable flag); Effective() tells whether that worked for this user.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::filesystem::path& dir);
    ~ReadOnlyDir();
    ReadOnlyDir(const ReadOnlyDir&) = delete;
    ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;
    bool Effective() const;

private:
    std::filesystem::path m_dir;
    int m_fd = -1;
    bool m_immutable = false;
};

// A small tmpfs mounted on a fresh directory and filled to the last block, so that writes into
// it fail with ENOSPC as on a full disk. Mounting needs root (CI runs as root); Mounted() tells
// whether it worked, for a clean skip elsewhere.
class FullTmpfs {
public:
    FullTmpfs();
    ~FullTmpfs();
    FullTmpfs(const FullTmpfs&) = delete;
    FullTmpfs& operator=(const FullTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }
    std::string File(const std::string& name) const { return m_dir.File(name); }

private:
    TempDir m_dir;
    bool m_mounted = false;
};

// An empty tmpfs of the given size ("256k", "2m") mounted on a fresh directory: writes go in
// until it is full, then fail with ENOSPC. Needs root, as FullTmpfs.
class SmallTmpfs {
public:
    explicit SmallTmpfs(const std::string& size);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::filesystem::path& Path() const { return m_dir.Path(); }

private:
    TempDir m_dir;
    bool m_mounted = false;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

} // namespace testsupport
