/*
 * Edits a settings document in memory while one worker thread carries the edits to the file. Set
 * and Remove change m_doc and queue the change under one lock, then wake Run, which swaps the
 * queue out and stores it with the lock released. Two counters join the sides: m_changes rises
 * with each queued change, and m_saved catches up when a write finishes, which is what Flush waits
 * for.
 */
#include "platform/ProfileStore.h"

#include "platform/ThreadName.h"

ProfileStore::ProfileStore(std::string path, std::chrono::milliseconds delay)
    : m_path(std::move(path)), m_delay(delay) {}

ProfileStore::~ProfileStore() {
    {
        // Without the lock the worker could test its condition, miss the flag and then sleep
        // through the notification.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable()) {
        m_worker.join(); // it writes what is pending first
    }
}

ProfileRead::Result ProfileStore::Load() {
    ProfileRead read = ReadProfileFile(m_path);
    const ProfileRead::Result result = read.result;
    ProfileDocument doc =
        result == ProfileRead::Read ? ProfileDocument(std::move(read.bytes)) : ProfileDocument();
    // Reading and parsing are done by now, so other callers wait only for the move.
    std::lock_guard<std::mutex> guard(m_lock);
    m_doc = std::move(doc);
    m_writable = result == ProfileRead::Read || result == ProfileRead::Missing;
    return result;
}

void ProfileStore::StopWriting() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_writable = false;
    m_pending.clear();
}

std::optional<std::string> ProfileStore::Find(std::string_view section,
                                              std::string_view key) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_doc.Find(section, key);
}

bool ProfileStore::Writable() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_writable;
}

bool ProfileStore::Set(std::string_view section, std::string_view key, std::string_view value) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_writable) {
            return false;
        }
        const std::optional<std::string> held = m_doc.Find(section, key);
        if (held && *held == value) {
            return true;
        }
        m_doc.Set(section, key, value);
        Pending(ProfileChange{std::string(section), std::string(key), std::string(value)});
    }
    m_wake.notify_all();
    return true;
}

bool ProfileStore::Remove(std::string_view section, std::string_view key) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_writable) {
            return false;
        }
        if (!m_doc.Remove(section, key)) {
            return true;
        }
        Pending(ProfileChange{std::string(section), std::string(key), {}, true});
    }
    m_wake.notify_all();
    return true;
}

void ProfileStore::Pending(ProfileChange change) {
    AddProfileChange(m_pending, std::move(change));
    ++m_changes;
    if (!m_worker.joinable()) {
        // Run begins by taking m_lock, which the caller still holds, so it finds the change
        // already counted.
        m_worker = std::thread([this] { Run(); });
        NameThread(m_worker, "ini-writer");
    }
}

std::vector<std::pair<std::string, std::string>>
ProfileStore::Entries(std::string_view section) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_doc.Entries(section);
}

void ProfileStore::Flush() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_saved == m_changes) {
        return;
    }
    m_hurry = true;
    m_wake.notify_all();
    // Later changes do not prolong the wait: with m_changes at 5 it ends once m_saved is 5, or 7
    // if the write took in two more.
    const uint64_t wanted = m_changes;
    m_written.wait(lock, [&] { return m_saved >= wanted; });
}

void ProfileStore::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_hurry || m_saved != m_changes; });
        // Stopping is honoured only here, with nothing left to write.
        if (m_saved == m_changes) {
            m_hurry = false;
            if (m_stop) {
                return;
            }
            continue;
        }
        // Let the changes of the next moments join this write (typing, a restore).
        m_wake.wait_for(lock, m_delay, [&] { return m_stop || m_hurry; });
        m_hurry = false;
        // Read under the same lock as the swap, so the count matches the batch; a change made
        // during the write leaves m_changes above it and brings another round.
        const uint64_t covered = m_changes;
        std::vector<ProfileChange> batch;
        batch.swap(m_pending);
        lock.unlock();
        // A failed write (read-only directory or file, full disk, a file that became unreadable)
        // is not reported: the values stay in memory and the next change tries again with them.
        const bool stored = StoreProfileChanges(m_path, batch);
        lock.lock();
        if (!stored && m_writable) {
            // The queue is newer than the batch, so it goes on top: a key with 1 in the batch and
            // 2 in the queue ends as 2.
            for (ProfileChange& change : m_pending) {
                AddProfileChange(batch, std::move(change));
            }
            m_pending = std::move(batch);
        }
        // Raised after a failure too, or a lasting one would keep the loop retrying and Flush
        // waiting.
        m_saved = covered;
        m_written.notify_all();
    }
}
