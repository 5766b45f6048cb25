/*
 * Remembers the ephemeral keys of admitted handshakes, in memory and on disk, so that a message
 * sent again is refused while its entry still stands. admit keeps a ring for each caller in file_,
 * admitStranger records in the separate strangers_ store, and becamePaired copies a caller's
 * entries from there into a ring. Each of the three takes mutex_, then the store lock, then brings
 * memory in step with the files before it looks or writes. A handshake counts as admitted only
 * once its record is written; when writing file_ fails, inStep_ is dropped, so the next call reads
 * the file afresh.
 */
#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace fs = std::filesystem;
namespace AtomicFile = platform::AtomicFile;

namespace {

// The present file: "QVR2", generation (u64, raised by every write so that other guards on the file know to
// read it again), group count (u32), then per caller: its static key (32 bytes), capacity (u32), next slot
// (u32), the generation of its last admission (u64), and `capacity` slots of 32 bytes (all zero when empty).
constexpr std::array<std::uint8_t, 4> magic = {'Q', 'V', 'R', '2'};
constexpr std::size_t headerSize = 16;
// Owner 32, capacity 4, next slot 4 and stamp 8 bytes make 48; writeSlot relies on these offsets.
constexpr std::size_t groupHeaderSize = 48;
// The file of earlier versions, one ring for every caller: "QVRG", capacity (u32), next slot (u32), then
// `capacity` slots of 32 bytes.
constexpr std::array<std::uint8_t, 4> oldMagic = {'Q', 'V', 'R', 'G'};
constexpr std::size_t oldHeaderSize = 12;

// Large enough for every caller at the largest capacity next to one old ring.
constexpr std::size_t largestFile = headerSize + (HandshakeReplayGuard::mostCallers + 1) * groupHeaderSize +
                                    2 * HandshakeReplayGuard::largestCapacity * 32;

using Key = HandshakeReplayGuard::Key;

// An all-zero key marks a free slot, in memory as in the file.
bool isEmpty(const Key& key) {
    return std::all_of(key.begin(), key.end(), [](auto b) { return b == 0; });
}

Key keyAt(const Bytes& bytes, std::size_t at) {
    Key key;
    std::memcpy(key.data(), bytes.data() + at, key.size());
    return key;
}

// The entries of a ring from its oldest to its newest.
std::vector<Key> inOrder(const std::vector<Key>& slots, std::size_t next) {
    std::vector<Key> out;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const auto& key = slots[(next + i) % slots.size()];
        if (!isEmpty(key)) out.push_back(key);
    }
    return out;
}

} // namespace

// Capacity is clamped to at least 1, as the slot arithmetic divides by it. A failure here does not
// throw: the guard is built, and later admissions try the lock and the files again.
HandshakeReplayGuard::HandshakeReplayGuard(fs::path file, std::size_t capacity, std::size_t strangerEntries)
    : file_(std::move(file)), capacity_(std::clamp<std::size_t>(capacity, 1, largestCapacity)),
      strangers_(file_.string() + "-strangers", strangerEntries,
                 std::max<std::size_t>(1, strangerEntries / strangerShare)) {
    std::lock_guard lock(mutex_);
    platform::StoreLock storeLock(file_);
    if (!storeLock.held()) {
        // Without the lock nothing is written and inStep_ stays unset, so the next call that gets
        // the lock reads the file again.
        failing(std::string("cannot lock it: ") + std::strerror(errno));
        // What the files hold still guards, read as it is.
        if (const auto bytes = AtomicFile::read(file_, largestFile))
            if (auto loaded = parse(*bytes, capacity_)) adopt(std::move(*loaded));
        std::string why;
        strangers_.load(why);
        return;
    }
    // Leave the files in this guard's own layout.
    if (loadLocked() == Disk::rewrite) writeAll();
    // The result can be dropped here, since each admission loads the strangers' file again; a
    // failure has been logged.
    strangersLoaded();
}

fs::path HandshakeReplayGuard::defaultFile() {
    return platform::Paths::applicationSupport() / "Quorvane" / "handshake-replay";
}

// Logs only the first failure of a row; failing_ stays set until recovered() clears it after a
// successful record, so repeated refusals do not flood the log.
void HandshakeReplayGuard::failing(const std::string& why) {
    if (failing_) return;
    failing_ = true;
    qlog("handshake replay guard: " + file_.string() + ": " + why +
         "; handshakes are refused until they can be recorded");
}

void HandshakeReplayGuard::recovered() {
    if (!failing_) return;
    failing_ = false;
    qlog("handshake replay guard: " + file_.string() + " records handshakes again");
}

// Reads either layout. No result means the contents contradict themselves; complete is false when
// the file merely ends too early, and what came before the end is still returned. present is false
// when the file must be written again, because it has the earlier layout, another capacity or a
// missing end.
std::optional<HandshakeReplayGuard::Loaded> HandshakeReplayGuard::parse(const Bytes& bytes,
                                                                        std::size_t capacity) {
    Loaded out;
    if (bytes.size() >= oldHeaderSize && std::equal(oldMagic.begin(), oldMagic.end(), bytes.begin())) {
        ByteReader header(ByteView(bytes).subspan(4, 8));
        const std::size_t stored = header.u32();
        const std::size_t next = header.u32();
        // The bounds are checked before anything is allocated or indexed by them. A file longer
        // than its capacity allows is damaged, while a shorter one is only cut short.
        if (stored == 0 || stored > largestCapacity || next >= stored ||
            bytes.size() > oldHeaderSize + stored * 32)
            return std::nullopt;
        // Counts whole slots only. A ring of 4 needs 12 + 4 * 32 = 140 bytes; with 100 bytes
        // present, (100 - 12) / 32 gives 2 slots and the ring is not complete.
        const std::size_t present = (bytes.size() - oldHeaderSize) / 32;
        out.complete = present == stored && bytes.size() == oldHeaderSize + stored * 32;
        out.present = false;
        std::vector<Key> slots(stored);
        for (std::size_t slot = 0; slot < present; ++slot)
            slots[slot] = keyAt(bytes, oldHeaderSize + slot * 32);
        // The earlier layout names no caller, so its entries go into one group without an owner,
        // already in order from oldest to newest.
        Group old;
        old.slots = inOrder(slots, next);
        if (!old.slots.empty()) out.groups.push_back(std::move(old));
        return out;
    }
    if (bytes.size() < headerSize || !std::equal(magic.begin(), magic.end(), bytes.begin()))
        return std::nullopt;
    ByteReader reader(bytes);
    reader.view(4);
    out.generation = reader.u64();
    const std::size_t count = reader.u32();
    // One more than mostCallers, to leave room for the group without an owner.
    if (count > mostCallers + 1) return std::nullopt;
    std::set<Key> owners;
    for (std::size_t g = 0; g < count; ++g) {
        if (reader.remaining() < groupHeaderSize) {
            out.complete = false;
            break;
        }
        Group group;
        const auto owner = reader.view(32);
        std::copy(owner.begin(), owner.end(), group.owner.begin());
        const std::size_t stored = reader.u32();
        group.next = reader.u32();
        group.stamp = reader.u64();
        // A second group with the same owner is refused too: groupOf finds only the first, so the
        // other would never be used as that caller's ring.
        if (stored == 0 || stored > largestCapacity || group.next >= stored ||
            !owners.insert(group.owner).second)
            return std::nullopt;
        group.slots.resize(stored);
        // A group cut off in the middle keeps the slots that are there; the rest stay free and the
        // loop ends below.
        const std::size_t present = std::min(stored, reader.remaining() / 32);
        for (std::size_t slot = 0; slot < present; ++slot) {
            const auto key = reader.view(32);
            std::copy(key.begin(), key.end(), group.slots[slot].begin());
        }
        // A caller's ring of another size asks for a rewrite, as adopt will resize it. The group
        // without an owner may have any size up to the largest.
        if (!isEmpty(group.owner) && stored != capacity) out.present = false;
        out.groups.push_back(std::move(group));
        if (present < stored) {
            out.complete = false;
            break;
        }
    }
    // Bytes after the last announced group mean the count cannot be right, so the file is treated
    // as damaged.
    if (out.complete && reader.remaining() != 0) return std::nullopt;
    if (!out.complete) out.present = false;
    return out;
}

HandshakeReplayGuard::Loaded HandshakeReplayGuard::salvage(const Bytes& bytes) {
    // Entries stand 16 bytes past a multiple of 32 from the start in every group of the present layout (its
    // header and each group's are 16 and 48 bytes), and 12 past in the earlier one: whatever header is
    // damaged, a flipped byte moves none of them. What else is read as an entry never matches a message.
    Loaded out;
    out.complete = false;
    out.present = false;
    Group all;
    std::set<Key> taken;
    // The first pass steps by 16 because groups differ in alignment: the first group's slots start
    // at 16 + 48 = 64, and with one slot there the second group's start at 64 + 32 + 48 = 144.
    // Steps of 32 from 16 would reach 144 but miss 64. The second pass reads the earlier layout at
    // 12, 44, 76 and so on.
    for (const std::size_t first : {std::size_t{16}, std::size_t{12}})
        for (std::size_t at = first; at + 32 <= bytes.size() && all.slots.size() < largestCapacity;
             at += first == 16 ? 16 : 32) {
            const Key key = keyAt(bytes, at);
            // The set keeps a key found by both passes, or standing twice in the file, from taking
            // two slots.
            if (!isEmpty(key) && taken.insert(key).second) all.slots.push_back(key);
        }
    if (!all.slots.empty()) out.groups.push_back(std::move(all));
    return out;
}

// Replaces all rings in memory with those of the file, so entries other guards wrote are known
// here too, and seen_ is counted anew.
void HandshakeReplayGuard::adopt(Loaded loaded) {
    groups_.clear();
    seen_.clear();
    generation_ = loaded.generation;
    for (auto& group : loaded.groups) {
        // A caller's ring of another capacity keeps its newest entries.
        if (!isEmpty(group.owner) && group.slots.size() != capacity_) {
            // For a capacity of 4, a full ring of 6 loses its 2 oldest entries and next becomes 4
            // % 4 = 0, the oldest one kept. A full ring of 2 keeps both, and next becomes 2, the
            // first free slot.
            auto kept = inOrder(group.slots, group.next);
            if (kept.size() > capacity_) kept.erase(kept.begin(), kept.end() - static_cast<long>(capacity_));
            group.next = kept.size() % capacity_;
            kept.resize(capacity_);
            group.slots = std::move(kept);
        }
        for (const auto& key : group.slots)
            if (!isEmpty(key)) remember(key);
        groups_.push_back(std::move(group));
    }
}

// Counts rather than flags, because the same key can stand in two rings; forget drops it only when
// the last copy goes.
void HandshakeReplayGuard::remember(const Key& key) {
    ++seen_[key];
}

void HandshakeReplayGuard::forget(const Key& key) {
    const auto it = seen_.find(key);
    if (it != seen_.end() && --it->second == 0) seen_.erase(it);
}

// Brings memory in step with the file; the caller holds the store lock. current means both agree,
// rewrite that memory holds what should be in the file and the caller must use writeAll before
// relying on it, and unusable that nothing may be recorded now. The failure is then already noted.
HandshakeReplayGuard::Disk HandshakeReplayGuard::loadLocked() {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file does not clear the rings in memory; the rewrite puts them into a new
        // file.
        if (errno == ENOENT) {
            inStep_.reset();
            return Disk::rewrite;
        }
        // A link in its place is not ours to follow or move.
        failing(errno == ELOOP ? std::string("it is a link")
                               : std::string("cannot read it: ") + std::strerror(errno));
        return Disk::unusable;
    }
    struct stat st {};
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::uint8_t header[headerSize] = {};
    // Same device, same inode and same generation at bytes 4 to 11 mean nobody wrote since this
    // guard last did or read, so the full read is skipped. The inode alone would not do, because
    // writeSlot changes the file in place.
    const bool unchanged = plain && inStep_ && inStep_->first == st.st_dev && inStep_->second == st.st_ino &&
                           ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                           ByteReader(ByteView(header, sizeof header).subspan(4, 8)).u64() == generation_;
    ::close(fd);
    if (!plain) {
        // A folder in its place is not ours to move.
        failing("it is not a plain file");
        return Disk::unusable;
    }
    if (unchanged) return Disk::current;

    const auto bytes = AtomicFile::read(file_, largestFile);
    // A file over the size limit is not a read failure: it goes on without bytes and is moved
    // aside below.
    if (!bytes && errno != EFBIG) {
        failing(std::string("cannot read it: ") + std::strerror(errno));
        return Disk::unusable;
    }
    auto loaded = bytes ? parse(*bytes, capacity_) : std::nullopt;
    const bool cutShort = loaded && !loaded->complete;
    if (!loaded && bytes && bytes->size() >= oldHeaderSize) loaded = salvage(*bytes);
    if (!loaded || !loaded->complete) {
        // Never written over and never trusted beyond what still reads: kept for a look by hand.
        const auto aside = AtomicFile::keepAside(file_);
        if (!aside) {
            // The damaged file still stands in its place, so no rewrite may follow. What could be
            // read is adopted all the same, so that repeats of it are recognised.
            failing(std::string("it could not be read, nor moved aside: ") + std::strerror(errno));
            if (loaded) adopt(std::move(*loaded));
            return Disk::unusable;
        }
        if (loaded) {
            std::size_t entries = 0;
            for (const auto& group : loaded->groups)
                entries += inOrder(group.slots, group.next).size();
            qlog("handshake replay guard: " + file_.string() +
                 (cutShort ? " was cut short" : " was damaged") + "; kept the " + std::to_string(entries) +
                 " entries it still held, and the file as " + aside->filename().string());
            adopt(std::move(*loaded));
        } else {
            qlog("handshake replay guard: " + file_.string() + " could not be read; kept as " +
                 aside->filename().string() + ", starting empty");
        }
        inStep_.reset();
        return Disk::rewrite;
    }
    // Taken before the move, since loaded is no longer to be used after adopt.
    const bool present = loaded->present;
    adopt(std::move(*loaded));
    if (!present) {
        inStep_.reset();
        return Disk::rewrite;
    }
    inStep_ = std::pair(st.st_dev, st.st_ino);
    return Disk::current;
}

// The lock is placed in the caller's variable so that it is held past this call, through the
// lookup and the write, until the caller returns.
HandshakeReplayGuard::Disk HandshakeReplayGuard::lockAndLoad(std::optional<platform::StoreLock>& lock) {
    lock.emplace(file_);
    if (lock->held()) return loadLocked();
    failing(std::string("cannot lock it: ") + std::strerror(errno));
    return Disk::unusable;
}

// Finds the caller's ring or makes an empty one. Either adding or evicting a group shifts
// positions in the file, so layoutChanged tells the caller that a single slot write is not enough.
// The reference is valid only until groups_ changes again.
HandshakeReplayGuard::Group& HandshakeReplayGuard::groupOf(const Key& owner, bool& layoutChanged) {
    for (auto& group : groups_)
        if (group.owner == owner) return group;
    layoutChanged = true;
    if (groups_.size() >= mostCallers) {
        // The stamp is the generation of a ring's last admission, so the smallest belongs to the
        // caller quiet for longest. Its keys leave seen_ along with it.
        const auto oldest = std::min_element(groups_.begin(), groups_.end(),
                                             [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
        for (const auto& key : oldest->slots)
            if (!isEmpty(key)) forget(key);
        groups_.erase(oldest);
    }
    Group group;
    group.owner = owner;
    group.slots.resize(capacity_);
    groups_.push_back(std::move(group));
    return groups_.back();
}

bool HandshakeReplayGuard::writeAll() {
    std::size_t size = headerSize;
    for (const auto& group : groups_)
        size += groupHeaderSize + group.slots.size() * 32;
    ByteWriter out(size);
    out.bytes(magic);
    out.u64(generation_);
    out.u32(static_cast<std::uint32_t>(groups_.size()));
    for (const auto& group : groups_) {
        out.bytes(group.owner);
        out.u32(static_cast<std::uint32_t>(group.slots.size()));
        out.u32(static_cast<std::uint32_t>(group.next));
        out.u64(group.stamp);
        for (const auto& key : group.slots)
            out.bytes(key);
    }
    if (!AtomicFile::write(file_, out.data())) {
        failing(std::string("cannot write it: ") + std::strerror(errno));
        inStep_.reset();
        return false;
    }
    // Looked up after the write, as replacing a file can give it a new inode. If the lookup fails,
    // the next call simply reads the file again.
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0)
        inStep_ = std::pair(st.st_dev, st.st_ino);
    else
        inStep_.reset();
    return true;
}

// Writes one admission in place, for when the rings in the file stand exactly as in memory;
// writeAll would cost the whole file. For slot 2 of the first group the entry goes to 16 + 48 + 2
// * 32 = 128.
bool HandshakeReplayGuard::writeSlot(std::size_t group, std::size_t slot) {
    std::size_t at = headerSize;
    for (std::size_t g = 0; g < group; ++g)
        at += groupHeaderSize + groups_[g].slots.size() * 32;
    const auto& written = groups_[group];
    ByteWriter position(12);
    position.u32(static_cast<std::uint32_t>(written.next));
    position.u64(written.stamp);
    ByteWriter generation(8);
    generation.u64(generation_);
    const int fd = ::open(file_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // The entry goes first and the generation last, so a write that fails on the way leaves the
    // old generation in the header. Offset 36 within a group skips owner and capacity and lands on
    // next slot and stamp, 12 bytes together. fdatasync has to succeed before the handshake may be
    // admitted.
    const bool ok =
        fd >= 0 &&
        AtomicFile::writeAt(fd, written.slots[slot], static_cast<off_t>(at + groupHeaderSize + slot * 32)) &&
        AtomicFile::writeAt(fd, position.data(), static_cast<off_t>(at + 36)) &&
        AtomicFile::writeAt(fd, generation.data(), 4) && ::fdatasync(fd) == 0;
    // Saved first, because close may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        failing(std::string("cannot write it: ") + std::strerror(error));
        inStep_.reset();
    }
    return ok;
}

HandshakeReplayGuard::Verdict HandshakeReplayGuard::admit(ByteView callerKey, ByteView ephemeralKey) {
    // A key of the wrong length cannot be recorded, so it is refused with the same verdict as a
    // repeat.
    if (callerKey.size() != 32 || ephemeralKey.size() != 32) return Verdict::seenBefore;
    Key owner, key;
    std::copy(callerKey.begin(), callerKey.end(), owner.begin());
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    std::optional<platform::StoreLock> storeLock;
    const Disk disk = lockAndLoad(storeLock);
    const bool strangersUsable = disk != Disk::unusable && strangersLoaded();
    // Asked before the disk state is judged: a known key is reported as a repeat even when the
    // files cannot be used.
    if (seen(key)) return Verdict::seenBefore;
    if (!strangersUsable) return Verdict::notRecorded;

    bool layoutChanged = disk == Disk::rewrite;
    Group& group = groupOf(owner, layoutChanged);
    ++generation_;
    const std::size_t slot = group.next;
    // The entry being overwritten leaves seen_ in the same step, so memory and ring stay in
    // agreement. In a ring of 4 with next 3, slot 3 is replaced and next wraps to 0.
    if (!isEmpty(group.slots[slot])) forget(group.slots[slot]);
    group.slots[slot] = key;
    remember(key);
    group.next = (slot + 1) % group.slots.size();
    group.stamp = generation_;
    // On failure the key stays in memory for now, but writeAll and writeSlot have reset inStep_,
    // so the next load takes the state from the file.
    const bool written =
        layoutChanged ? writeAll() : writeSlot(static_cast<std::size_t>(&group - groups_.data()), slot);
    if (!written) return Verdict::notRecorded;
    recovered();
    return Verdict::admitted;
}

bool HandshakeReplayGuard::strangersLoaded() {
    std::string why;
    if (strangers_.load(why)) return true;
    failing("the strangers' file " + strangers_.file().filename().string() + ": " + why);
    return false;
}

HandshakeReplayGuard::Verdict HandshakeReplayGuard::admitStranger(ByteView callerKey, ByteView ephemeralKey) {
    if (callerKey.size() != 32 || ephemeralKey.size() != 32) return Verdict::seenBefore;
    Key caller, key;
    std::copy(callerKey.begin(), callerKey.end(), caller.begin());
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    std::optional<platform::StoreLock> storeLock;
    const Disk disk = lockAndLoad(storeLock);
    const bool usable = disk != Disk::unusable && strangersLoaded();
    if (seen(key)) return Verdict::seenBefore;
    if (!usable) return Verdict::notRecorded;
    // A rewrite still owed to the main file is done first; if it fails, the handshake is not
    // recorded among the strangers either.
    if (disk == Disk::rewrite && !writeAll()) return Verdict::notRecorded;
    std::string why;
    if (!strangers_.record(caller, key, why)) {
        failing("the strangers' file " + strangers_.file().filename().string() + ": " + why);
        return Verdict::notRecorded;
    }
    recovered();
    return Verdict::admitted;
}

// Copies the keys a caller used as a stranger into a ring of its own, so they no longer depend on
// the strangers' file alone to be recognised. Failure is not returned, only noted, and a caller
// with no entries there gets no ring.
void HandshakeReplayGuard::becamePaired(ByteView callerKey) {
    if (callerKey.size() != 32) return;
    Key caller;
    std::copy(callerKey.begin(), callerKey.end(), caller.begin());
    std::lock_guard lock(mutex_);
    std::optional<platform::StoreLock> storeLock;
    const Disk disk = lockAndLoad(storeLock);
    if (disk == Disk::unusable || !strangersLoaded()) return;
    const auto sent = strangers_.of(caller);
    if (sent.empty()) return;
    bool layoutChanged = disk == Disk::rewrite;
    Group& group = groupOf(caller, layoutChanged);
    ++generation_;
    group.stamp = generation_;
    for (const auto& key : sent) {
        // Keys already in the ring are skipped, so a second call for the same caller pushes no
        // older entries out.
        if (std::find(group.slots.begin(), group.slots.end(), key) != group.slots.end()) continue;
        if (!isEmpty(group.slots[group.next])) forget(group.slots[group.next]);
        group.slots[group.next] = key;
        remember(key);
        group.next = (group.next + 1) % group.slots.size();
    }
    // Several slots may have changed, and writeSlot covers only one, so the whole file is written.
    if (writeAll()) recovered();
}

} // namespace quorvane
