#pragma once
// A settings file held in memory and written behind: a change costs the caller only the edit of
// the in-memory text and a note of the key; a worker thread stores the keys changed, once the
// changes of the last moments have gathered, into the file as it is then (StoreProfileChanges:
// read again, only these keys replaced, atomically, under a lock on the folder), so that a hand
// edit or another program writing the same file keeps what it wrote. Flush or the destructor
// write what is still pending. A killed process leaves the last whole file written; a power loss
// can also lose the changes of the last delay and whatever the file system had not yet
// committed of the last replacement, never part of a file.

#include "platform/Profile.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ProfileStore {
public:
    explicit ProfileStore(std::string path,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(200));
    ~ProfileStore();
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    // Reads the file. Writes stay off unless it was read or is missing: what could not be read
    // (not a regular file, too large, UTF-16, behind a link not followed, unreadable) is never
    // replaced.
    ProfileRead::Result Load();
    // Keeps every change in memory from now on.
    void StopWriting();

    // What the file held at the load, with this store's changes.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;
    // Changes one key in memory and has it written behind; a value equal to the one held
    // changes nothing. False when writing is off.
    bool Set(std::string_view section, std::string_view key, std::string_view value);
    // Takes the key's lines away in memory and has that written behind; an absent key changes
    // nothing. False when writing is off.
    bool Remove(std::string_view section, std::string_view key);
    // The section as held: keys as written and their values, in order.
    std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
    // Writes what is pending and waits until it is on disk (or the write failed).
    void Flush();
    bool Writable() const;

    const std::string& Path() const { return m_path; }

private:
    void Run();
    // Notes a change made to m_doc (under m_lock) and has the worker write it.
    void Pending(ProfileChange change);

    const std::string m_path;
    const std::chrono::milliseconds m_delay;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;    // the worker: changes, a flush or the end
    std::condition_variable m_written; // Flush: a write finished
    ProfileDocument m_doc;
    // Keys changed and not yet in the file, in the order of their first change; a failed write
    // keeps them for the next one.
    std::vector<ProfileChange> m_pending;
    bool m_writable = true;
    bool m_stop = false;
    bool m_hurry = false;
    uint64_t m_changes = 0; // changes made
    uint64_t m_saved = 0;   // changes the last finished write covered
    std::thread m_worker;   // started with the first change
};
