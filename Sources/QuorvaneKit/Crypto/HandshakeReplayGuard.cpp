#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"

#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// File: "QVRG", capacity (u32), next slot (u32), then `capacity` slots of 32 bytes (all zero when empty).
constexpr std::array<std::uint8_t, 4> magic = {'Q', 'V', 'R', 'G'};
constexpr std::size_t headerSize = 12;

bool isEmpty(const HandshakeReplayGuard::Key& key) {
    return std::all_of(key.begin(), key.end(), [](auto b) { return b == 0; });
}

} // namespace

HandshakeReplayGuard::HandshakeReplayGuard(fs::path file, std::size_t capacity)
    : file_(std::move(file)), capacity_(std::max<std::size_t>(capacity, 1)), ring_(capacity_) {
    load();
}

fs::path HandshakeReplayGuard::defaultFile() {
    return platform::Paths::applicationSupport() / "Quorvane" / "handshake-replay";
}

void HandshakeReplayGuard::load() {
    std::error_code ec;
    const bool exists = fs::exists(file_, ec);
    if (exists) {
        std::ifstream in;
        Bytes bytes;
        if (fs::is_regular_file(file_, ec)) {
            try {
                in.open(file_, std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::exception&) {
                in.setstate(std::ios::badbit);
            }
        } else {
            in.setstate(std::ios::badbit);
        }
        if (!in.good() && !in.eof()) {
            qlog("handshake replay guard: cannot read " + file_.string() + "; remembering in memory only");
            writable_ = false;
            return;
        }
        if (bytes.size() >= headerSize && std::equal(magic.begin(), magic.end(), bytes.begin())) {
            ByteReader header(ByteView(bytes).subspan(4, 8));
            const std::size_t storedCapacity = header.u32();
            const std::size_t storedNext = header.u32();
            // Keep the newest entries when the capacity changed: walk the stored ring from its oldest slot.
            std::vector<Key> stored;
            for (std::size_t i = 0; i < storedCapacity; ++i) {
                const std::size_t slot = (storedNext + i) % std::max<std::size_t>(storedCapacity, 1);
                const std::size_t at = headerSize + slot * 32;
                if (at + 32 > bytes.size()) continue;
                Key key;
                std::memcpy(key.data(), bytes.data() + at, 32);
                if (!isEmpty(key)) stored.push_back(key);
            }
            const std::size_t skip = stored.size() > capacity_ ? stored.size() - capacity_ : 0;
            for (std::size_t i = skip; i < stored.size(); ++i) {
                ring_[next_] = stored[i];
                seen_.insert(stored[i]);
                next_ = (next_ + 1) % capacity_;
            }
        }
    }
    // Rewrite the file in this guard's own layout, then keep it open for slot updates.
    if (!platform::Paths::ensureFolder(file_.parent_path())) {
        writable_ = false;
        qlog("handshake replay guard: cannot create " + file_.parent_path().string() +
             "; remembering in memory only");
        return;
    }
    ByteWriter out(headerSize + capacity_ * 32);
    out.bytes(magic);
    out.u32(static_cast<std::uint32_t>(capacity_));
    out.u32(static_cast<std::uint32_t>(next_));
    for (const auto& key : ring_)
        out.bytes(key);
    const fs::path temp = fs::path(file_) += ".new";
    {
        std::ofstream fresh(temp, std::ios::binary | std::ios::trunc);
        fresh.write(reinterpret_cast<const char*>(out.data().data()),
                    static_cast<std::streamsize>(out.data().size()));
        fresh.flush();
        if (!fresh) writable_ = false;
    }
    if (writable_) fs::rename(temp, file_, ec);
    if (!writable_ || ec) {
        writable_ = false;
        fs::remove(temp, ec);
        qlog("handshake replay guard: cannot write " + file_.string() + "; remembering in memory only");
        return;
    }
    stream_.open(file_, std::ios::binary | std::ios::in | std::ios::out);
    writable_ = stream_.is_open();
}

void HandshakeReplayGuard::store(std::size_t slot) {
    if (!writable_) return;
    ByteWriter header(4);
    header.u32(static_cast<std::uint32_t>(next_));
    stream_.seekp(static_cast<std::streamoff>(headerSize + slot * 32));
    stream_.write(reinterpret_cast<const char*>(ring_[slot].data()), 32);
    stream_.seekp(8);
    stream_.write(reinterpret_cast<const char*>(header.data().data()), 4);
    stream_.flush();
    if (!stream_) {
        writable_ = false;
        qlog("handshake replay guard: cannot write " + file_.string() + "; remembering in memory only");
    }
}

bool HandshakeReplayGuard::admit(ByteView ephemeralKey) {
    if (ephemeralKey.size() != 32) return false;
    Key key;
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    if (seen_.contains(key)) return false;
    const std::size_t slot = next_;
    if (!isEmpty(ring_[slot])) seen_.erase(ring_[slot]);
    ring_[slot] = key;
    seen_.insert(key);
    next_ = (next_ + 1) % capacity_;
    store(slot);
    return true;
}

bool HandshakeReplayGuard::hasSeen(ByteView ephemeralKey) const {
    if (ephemeralKey.size() != 32) return false;
    Key key;
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    return seen_.contains(key);
}

} // namespace quorvane
