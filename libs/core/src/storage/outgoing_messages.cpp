/*
 * Keeps the queue of outgoing messages and decides which process may send each one. Each process
 * has a random owner name. When the store has a key file, the process also holds an exclusive
 * flock on an owner lock file beside it. A record whose owner's lock is free counts as abandoned
 * and can be claimed. An in-process set of ids keeps two threads of this process off the same
 * record: recording or claiming a record adds its id, and deleting or releasing it removes the id.
 */
#include "pelso/storage/store.hpp"

#include "pelso/support/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

namespace pelso {

namespace {

namespace fs = std::filesystem;

// The owner name of this process and the lock files it holds, one per data directory it sends from.
struct OwnerTable {
    std::mutex lock;
    std::string owner = Uuid::new_v4().to_string();
    // Maps each directory to an open descriptor. Nothing here closes these descriptors or removes
    // entries, so each flock stays held until the process exits.
    std::map<fs::path, int> held;
    // Records this process is sending or filing right now.
    std::set<std::string, std::less<>> in_flight;
};

OwnerTable& owners() {
    static OwnerTable table;
    return table;
}

fs::path owner_lock_path(const fs::path& directory, std::string_view owner) {
    return directory / ("outgoing-" + std::string(owner) + ".lock");
}

// Held for the process's whole life: the kernel releases it when the process ends, however it ends.
void hold_owner_lock(const fs::path& directory) {
    auto& table = owners();
    std::lock_guard guard(table.lock);
    // Each directory is locked at most once. A second flock on a fresh descriptor of the same file
    // would fail against this process's own lock.
    if (table.held.contains(directory)) return;
    const fs::path path = owner_lock_path(directory, table.owner);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // With LOCK_NB, a lock held by another process fails at once and becomes an I/O error instead
    // of a wait.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        throw Error(std::string("cannot lock ") + text::utf8_lossy(path.native()) + ": " +
                        std::generic_category().message(code),
                    ErrorKind::io);
    }
    table.held.emplace(directory, fd);
}

// Whether a process still holds `owner`'s lock file in `directory`. A file that is gone or free belongs to
// a process that has ended; its file is removed on the way.
bool owner_alive(const fs::path& directory, std::string_view owner) {
    const fs::path path = owner_lock_path(directory, owner);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The lock can be taken only when no process holds it, so success means the owner has ended.
    // The file is then unlinked, and closing the descriptor drops the lock just taken.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) ::unlink(path.c_str());
    ::close(fd);
    return !free;
}

bool mark_in_flight(std::string_view id) {
    auto& table = owners();
    std::lock_guard guard(table.lock);
    // Returns false when the id is already in the set, meaning another thread of this process is
    // working on that record.
    return table.in_flight.emplace(id).second;
}

void unmark_in_flight(std::string_view id) {
    auto& table = owners();
    std::lock_guard guard(table.lock);
    if (auto it = table.in_flight.find(id); it != table.in_flight.end()) table.in_flight.erase(it);
}

OutgoingMessage read_outgoing(db::Statement& st) {
    OutgoingMessage m;
    m.id = st.get<std::string>("id");
    auto account = Uuid::parse(st.get<std::string>("account_id"));
    if (!account) throw Error("stored outgoing message has an invalid account id", ErrorKind::invalid_input);
    m.account_id = *account;
    m.state = st.get<std::string>("state");
    m.owner = st.get<std::string>("owner");
    m.message_id = st.get<std::string>("message_id");
    m.subject = st.get<std::string>("subject");
    auto raw = st.get_blob(st.column_index("raw"));
    m.raw.assign(raw.begin(), raw.end());
    // A created_at that does not parse becomes a default Timestamp instead of failing the read.
    m.created_at = parse_rfc3339(st.get<std::string>("created_at")).value_or(Timestamp{});
    return m;
}

}  // namespace

std::string Store::outgoing_owner() const {
    // A store around a key in memory has no directory: its records are only ever seen by this process.
    if (!vault_key_path_.empty()) hold_owner_lock(vault_key_path_.parent_path());
    return owners().owner;
}

void Store::record_outgoing_message(const OutgoingMessage& message) const {
    const std::string owner = outgoing_owner();
    const std::string now = format_store_time(now_utc());
    // The return value is ignored. After a successful insert the mark stays, so this process keeps
    // the record until delete_outgoing_message or release_outgoing_message. The mark is dropped
    // here only if the insert throws.
    mark_in_flight(message.id);
    try {
        auto conn = pool().acquire();
        auto st = conn->prepare(
            "INSERT INTO outgoing_messages(id, account_id, state, owner, message_id, subject, raw, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind_all(message.id, message.account_id.to_string(), message.state, owner, message.message_id,
                    message.subject);
        st.bind_blob(7, std::span(reinterpret_cast<const std::uint8_t*>(message.raw.data()), message.raw.size()));
        st.bind(8, format_store_time(message.created_at));
        st.bind(9, now);
        st.run();
    } catch (...) {
        unmark_in_flight(message.id);
        throw;
    }
}

void Store::set_outgoing_message_state(std::string_view id, std::string_view state) const {
    auto conn = pool().acquire();
    conn->prepare("UPDATE outgoing_messages SET state = ?, updated_at = ? WHERE id = ?")
        .bind_all(state, format_store_time(now_utc()), id)
        .run();
}

void Store::delete_outgoing_message(std::string_view id) const {
    {
        auto conn = pool().acquire();
        conn->prepare("DELETE FROM outgoing_messages WHERE id = ?").bind_all(id).run();
    }
    // The row is deleted and the connection goes back to the pool before the id leaves the
    // in-flight set.
    unmark_in_flight(id);
}

void Store::release_outgoing_message(std::string_view id) const { unmark_in_flight(id); }

std::vector<OutgoingMessage> Store::outgoing_messages() const {
    auto conn = pool().acquire();
    auto st = conn->prepare(
        "SELECT id, account_id, state, owner, message_id, subject, raw, created_at FROM outgoing_messages "
        "ORDER BY created_at, id");
    std::vector<OutgoingMessage> out;
    while (st.step()) out.push_back(read_outgoing(st));
    return out;
}

bool Store::claim_outgoing_message(const OutgoingMessage& message) const {
    const std::string me = outgoing_owner();
    // A record owned by another process whose lock is still held is left alone. A store without a
    // key path skips the liveness test.
    if (message.owner != me && !vault_key_path_.empty() &&
        owner_alive(vault_key_path_.parent_path(), message.owner))
        return false;
    // Fails when another thread of this process already has the record.
    if (!mark_in_flight(message.id)) return false;
    bool taken = false;
    try {
        auto conn = pool().acquire();
        // The "owner = ?" condition makes this a compare-and-set. If another process changed the
        // owner after the record was read, no row matches, run() returns 0, and the mark is
        // dropped.
        auto st = conn->prepare("UPDATE outgoing_messages SET owner = ?, updated_at = ? WHERE id = ? AND owner = ?");
        taken = st.bind_all(me, format_store_time(now_utc()), message.id, message.owner).run() == 1;
    } catch (...) {
        unmark_in_flight(message.id);
        throw;
    }
    if (!taken) unmark_in_flight(message.id);
    return taken;
}

}  // namespace pelso
