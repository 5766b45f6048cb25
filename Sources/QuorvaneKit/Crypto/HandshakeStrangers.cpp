/*
 * Keeps a fixed ring of slots, each a caller's tag and a key, in memory and in a file. The slots
 * are the record itself; a set of keys answers lookups and a map lists the slots of each caller,
 * and the three change together. Loading comes before a lookup or a record: it compares the file's
 * device, inode and generation with what memory last saw and rereads the file when they differ.
 * Recording then writes one slot in place, or the whole file when memory is not in step with it.
 */
#include "QuorvaneKit/Crypto/HandshakeStrangers.hpp"

#include "Platform/AtomicFile.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace AtomicFile = platform::AtomicFile;

namespace {

// "QVS1", generation (u64, raised by every write so that other guards on the file know to read it again),
// the next slot of the ring (u32), then the slots: the first 8 bytes of the caller's key and the entry's 32.
constexpr std::array<std::uint8_t, 4> strangersMagic = {'Q', 'V', 'S', '1'};
// 4 bytes of magic, 8 of generation and 4 of next slot make 16.
constexpr std::size_t strangersHeader = 16;
constexpr std::size_t strangerSlot = 40;
constexpr std::size_t mostStrangerSlots = 1 << 20;

// An all-zero key marks an empty slot, both in memory and in the file.
bool blank(const HandshakeStrangers::Key& key) {
    return std::all_of(key.begin(), key.end(), [](auto b) { return b == 0; });
}

} // namespace

// Both sizes are clamped to at least 1, so the ring is never empty and the modulo by its size is
// always defined. A share larger than the ring is cut to the ring's size.
HandshakeStrangers::HandshakeStrangers(std::filesystem::path file, std::size_t entries, std::size_t perCaller)
    : file_(std::move(file)),
      perCaller_(std::clamp<std::size_t>(perCaller, 1, std::max<std::size_t>(entries, 1))),
      slots_(std::clamp<std::size_t>(entries, 1, mostStrangerSlots)) {}

// Callers whose keys begin with the same 8 bytes get one tag, and so one list and one share.
HandshakeStrangers::Tag HandshakeStrangers::tagOf(const Key& caller) {
    Tag tag;
    std::copy_n(caller.begin(), tag.size(), tag.begin());
    return tag;
}

// Replaces one slot and keeps both indexes true to it. The old key is erased through find(), which
// removes a single copy, so a key that also stands in another slot is still found. A blank entry
// just empties the slot.
void HandshakeStrangers::take(std::size_t slot, const Slot& entry) {
    Slot& old = slots_[slot];
    if (!blank(old.key)) {
        seen_.erase(seen_.find(old.key));
        const auto owner = byCaller_.find(old.tag);
        if (owner != byCaller_.end()) {
            std::erase(owner->second, slot);
            if (owner->second.empty()) byCaller_.erase(owner);
        }
    }
    old = entry;
    if (blank(entry.key)) return;
    seen_.insert(entry.key);
    byCaller_[entry.tag].push_back(slot);
}

// Rebuilds memory from the file's bytes. Whole slots are collected even under a bad header: 146
// bytes hold 16 of header, 3 slots and 10 left over, which counts as damaged but still yields the
// 3.
void HandshakeStrangers::adopt(const Bytes& bytes, bool& damaged) {
    std::vector<Slot> found;
    std::size_t next = 0;
    if (bytes.size() >= strangersHeader) {
        for (std::size_t at = strangersHeader; at + strangerSlot <= bytes.size(); at += strangerSlot) {
            Slot slot;
            std::copy_n(bytes.begin() + static_cast<long>(at), slot.tag.size(), slot.tag.begin());
            std::copy_n(bytes.begin() + static_cast<long>(at + slot.tag.size()), slot.key.size(),
                        slot.key.begin());
            found.push_back(slot);
        }
        ByteReader header(ByteView(bytes).first(strangersHeader));
        const bool ours = std::equal(strangersMagic.begin(), strangersMagic.end(), header.view(4).begin());
        generation_ = header.u64();
        next = header.u32();
        damaged = !ours || (bytes.size() - strangersHeader) % strangerSlot != 0 || next >= found.size();
        // Whatever the header says, the slots are where they always are.
        if (next >= found.size()) next = 0;
    } else {
        damaged = !bytes.empty();
    }
    // Emptying every slot first also clears the indexes, so nothing from before the read stays
    // behind.
    for (std::size_t i = 0; i < slots_.size(); ++i)
        take(i, Slot{});
    next_ = 0;
    if (!damaged && found.size() == slots_.size()) {
        // Slot for slot, so that later writes of single slots keep the file and memory alike.
        for (std::size_t i = 0; i < found.size(); ++i)
            take((next + i) % found.size(), found[(next + i) % found.size()]);
        next_ = next;
        return;
    }
    // Oldest first, so that a smaller ring keeps the newest and each caller's list stays in order.
    for (std::size_t i = 0; i < found.size(); ++i) {
        // With 4 filled slots, next = 2 and a ring of 3, the order read is 2, 3, 0, 1. The last
        // one lands in slot 0 over the first one read, and next_ ends at 1.
        const Slot& slot = found[(next + i) % found.size()];
        if (blank(slot.key)) continue;
        take(next_, slot);
        next_ = (next_ + 1) % slots_.size();
    }
}

bool HandshakeStrangers::load(std::string& why) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // No file yet: made at the first stranger's call (or now, for what memory holds).
        if (errno == ENOENT) {
            // With nothing remembered, a missing file is no failure. Otherwise the entries in
            // memory are written to a new one.
            inStep_.reset();
            return seen_.empty() || writeAll(why);
        }
        why = errno == ELOOP ? std::string("it is a link")
                             : std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::uint8_t header[strangersHeader] = {};
    // A replaced file shows in its inode, while a slot written in place shows only in the
    // generation at offset 4, so both must match before the read is skipped.
    const bool unchanged = plain && inStep_ && inStep_->first == st.st_dev && inStep_->second == st.st_ino &&
                           ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                           ByteReader(ByteView(header, sizeof header).subspan(4, 8)).u64() == generation_;
    ::close(fd);
    if (!plain) {
        why = "it is not a plain file";
        return false;
    }
    if (unchanged) return true;
    const auto bytes = AtomicFile::read(file_, strangersHeader + mostStrangerSlots * strangerSlot);
    if (!bytes) {
        why = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    bool damaged = false;
    adopt(*bytes, damaged);
    if (damaged)
        qlog("handshake replay guard: " + file_.string() + " was damaged; kept the " +
             std::to_string(seen_.size()) + " entries it still held");
    // A ring of 8192 slots takes 16 + 8192 * 40 = 327696 bytes. Any other size means another ring
    // size, and writing single slots at this ring's offsets needs the file laid out anew.
    if (damaged || bytes->size() != strangersHeader + slots_.size() * strangerSlot) return writeAll(why);
    inStep_ = std::pair(st.st_dev, st.st_ino);
    return true;
}

// Memory changes before the file does. A failed write leaves inStep_ empty, so the next load does
// not take memory as current.
bool HandshakeStrangers::record(const Key& caller, const Key& key, std::string& why) {
    const Tag tag = tagOf(caller);
    std::size_t slot = next_;
    if (const auto mine = byCaller_.find(tag); mine != byCaller_.end() && mine->second.size() >= perCaller_) {
        // A caller with its share already makes room among its own.
        slot = mine->second.front();
    } else {
        next_ = (next_ + 1) % slots_.size();
    }
    take(slot, Slot{tag, key});
    // A single slot may only be written into a file whose other slots match memory.
    if (!inStep_) return writeAll(why);
    ++generation_;
    return writeSlot(slot, why);
}

std::vector<HandshakeStrangers::Key> HandshakeStrangers::of(const Key& caller) const {
    std::vector<Key> out;
    if (const auto mine = byCaller_.find(tagOf(caller)); mine != byCaller_.end())
        for (const auto slot : mine->second)
            out.push_back(slots_[slot].key);
    return out;
}

bool HandshakeStrangers::writeAll(std::string& why) {
    ++generation_;
    ByteWriter out(strangersHeader + slots_.size() * strangerSlot);
    out.bytes(strangersMagic);
    out.u64(generation_);
    out.u32(static_cast<std::uint32_t>(next_));
    for (const auto& slot : slots_) {
        out.bytes(slot.tag);
        out.bytes(slot.key);
    }
    // Cleared before the write, so a failure cannot leave memory marked as in step.
    inStep_.reset();
    if (!AtomicFile::write(file_, out.data())) {
        why = std::string("cannot write it: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // If this fails the write still counts, and the next load reads the file again.
    if (::lstat(file_.c_str(), &st) == 0) inStep_ = std::pair(st.st_dev, st.st_ino);
    return true;
}

// Slot 2 goes to offset 16 + 2 * 40 = 96. The header's 12 bytes go to offset 4, past the magic,
// and only after the entry was written, so a failed entry never raises the file's generation.
bool HandshakeStrangers::writeSlot(std::size_t slot, std::string& why) {
    ByteWriter entry(strangerSlot);
    entry.bytes(slots_[slot].tag);
    entry.bytes(slots_[slot].key);
    ByteWriter header(12);
    header.u64(generation_);
    header.u32(static_cast<std::uint32_t>(next_));
    // Not synced: a stranger's entry lost to a power cut costs little, and a flood of strangers must not
    // cost a disk flush each.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok =
        fd >= 0 &&
        AtomicFile::writeAt(fd, entry.data(), static_cast<off_t>(strangersHeader + slot * strangerSlot)) &&
        AtomicFile::writeAt(fd, header.data(), 4);
    // Saved first because close() may change errno.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
        why = std::string("cannot write it: ") + std::strerror(error);
        inStep_.reset();
    }
    return ok;
}

} // namespace quorvane
