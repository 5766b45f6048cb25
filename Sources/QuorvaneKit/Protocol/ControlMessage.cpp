/*
 * Turns messages into length-prefixed frames and a received byte stream back into messages. The
 * variant index of a payload picks its code from one table, and the same table leads from a
 * received code back to the type. Compile-time branches then choose raw bytes, a type's own binary
 * form or JSON, and the encoding and decoding branches must stay matched. File pieces have a
 * separate path that reuses the block they lie in. The framer keeps incomplete frames between
 * calls and remembers its first error.
 */
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace quorvane {

// Position is what links a code to its type: FileData is at index 19 of Payload and so has code
// 31. Insert a new case at the same place in both lists. A list one entry short would still
// compile, with a 0 filling the end.
const std::array<std::uint16_t, std::variant_size_v<ControlMessage::Payload>> ControlMessage::codeOf = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  20, 21, 22, 23, 24, 25, 26, 27, 28,
    30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 61, 46,
    47, 48, 49, 51, 50, 60, 52, 53, 54, 55, 56, 57, 58, 63, 80, 0,  62};

// Moving stays as cheap and as safe as the payload's own: a vector of messages still moves them when it grows.
static_assert(std::is_nothrow_move_constructible_v<ControlMessage::Payload> &&
              std::is_nothrow_move_assignable_v<ControlMessage::Payload>);
ControlMessage::ControlMessage(const ControlMessage& other) = default;
ControlMessage::ControlMessage(ControlMessage&& other) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage& other) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&& other) noexcept = default;
ControlMessage::~ControlMessage() = default;

namespace {

// Adding a case ahead of UnknownMessage shifts this index; the assertion then stops the build
// until the number is updated.
constexpr std::size_t unknownIndex = 51;
static_assert(
    std::is_same_v<std::variant_alternative_t<unknownIndex, ControlMessage::Payload>, UnknownMessage>);

// The result type of decode is left open, so types whose decode returns an optional match too.
// That is why decodeAs handles InputEvent and ClipboardContent before it tests this concept.
template <class T>
concept BinaryPayload = requires(const T& t, ByteView b) {
    { t.encoded() } -> std::same_as<Bytes>;
    T::decode(b);
};

[[noreturn]] void badLength(std::uint64_t length) {
    throw WireError("bad control message length " + std::to_string(length));
}

// The last branch takes whatever the others do not, so a new type without a matching encoded and
// decode pair is written as JSON.
template <class T> Bytes payloadOf(const T& value) {
    if constexpr (std::is_same_v<T, UnknownMessage>)
        return value.payload;
    else if constexpr (std::is_same_v<T, TermInput> || std::is_same_v<T, TermOutput>)
        return value.bytes.bytes;
    else if constexpr (std::is_same_v<T, TermClose>)
        return {};
    else if constexpr (BinaryPayload<T>)
        return value.encoded();
    else
        return json::encodePayload(value);
}

template <class T> ControlMessage decodeAs(std::uint16_t type, ByteView payload) {
    if constexpr (std::is_same_v<T, InputEvent> || std::is_same_v<T, ClipboardContent>) {
        // Something of a kind this side does not know is ignored, not an error.
        if (auto known = T::decode(payload)) return std::move(*known);
        return UnknownMessage{type, Bytes(payload.begin(), payload.end())};
    } else if constexpr (std::is_same_v<T, TermInput> || std::is_same_v<T, TermOutput>) {
        return T{TermBytes::decode(payload)};
    } else if constexpr (std::is_same_v<T, TermClose>) {
        // Bytes that came with this code are dropped, so encoding the message again gives an empty
        // payload.
        return TermClose{};
    } else if constexpr (std::is_same_v<T, UnknownMessage>) {
        // Never chosen at run time, but decodeByCode instantiates this template for every index,
        // this one included.
        return UnknownMessage{type, Bytes(payload.begin(), payload.end())};
    } else if constexpr (BinaryPayload<T>) {
        return T::decode(payload);
    } else {
        return json::decodePayload<T>(payload);
    }
}

template <std::size_t... I>
ControlMessage decodeByCode(std::uint16_t type, ByteView payload, std::index_sequence<I...>) {
    // The fold tries the indexes in order and stops at the first match: code 31 fails for 0 to 18
    // and decodes as FileData at 19. Leaving out unknownIndex keeps a received code 0 from
    // matching the table's placeholder. The optional is needed because ControlMessage has no
    // default constructor.
    std::optional<ControlMessage> out;
    (void)((I != unknownIndex && ControlMessage::codeOf[I] == type
                ? (out.emplace(
                       decodeAs<std::variant_alternative_t<I, ControlMessage::Payload>>(type, payload)),
                   true)
                : false) ||
           ...);
    if (out) return std::move(*out);
    return UnknownMessage{type, Bytes(payload.begin(), payload.end())};
}

} // namespace

std::uint16_t ControlMessage::typeCode() const {
    if (const auto* unknown = as<UnknownMessage>()) return unknown->type;
    return codeOf[payload.index()];
}

Bytes ControlMessage::encodedPayload() const {
    return std::visit([](const auto& value) { return payloadOf(value); }, payload);
}

Bytes ControlMessage::encoded(std::size_t front, std::size_t back) const {
    // Payloads that are bytes already go straight into the frame: a 4 MiB clipboard or a file's piece is
    // copied once.
    auto frameOf = [this, front, back](std::size_t size, auto&& write) {
        // The length field counts the 2-byte code and the payload but not its own 4 bytes: a
        // 10-byte payload gives length 12 and a 16-byte frame. The sum is 64-bit so that the limit
        // is tested before the value is narrowed.
        const std::uint64_t length = std::uint64_t{2} + size;
        if (length > ControlFramer::maxMessage) badLength(length);
        ByteWriter writer(front + ControlFramer::headerSize + size + back);
        for (std::size_t i = 0; i < front; ++i)
            writer.u8(0);
        writer.u32(static_cast<std::uint32_t>(length));
        writer.u16(typeCode());
        write(writer);
        Bytes out = std::move(writer).data();
        out.resize(out.size() + back);
        return out;
    };
    return std::visit(
        [&](const auto& value) -> Bytes {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, UnknownMessage>) {
                return frameOf(value.payload.size(), [&](ByteWriter& w) { w.bytes(value.payload); });
            } else if constexpr (std::is_same_v<T, TermInput> || std::is_same_v<T, TermOutput>) {
                return frameOf(value.bytes.bytes.size(), [&](ByteWriter& w) { w.bytes(value.bytes.bytes); });
            } else if constexpr (std::is_same_v<T, ClipboardContent>) {
                // The clipboard's own layout: its kind byte, then the data.
                return frameOf(1 + value.data.size(), [&](ByteWriter& w) {
                    w.u8(static_cast<std::uint8_t>(value.kind));
                    w.bytes(value.data);
                });
            } else if constexpr (std::is_same_v<T, FileData>) {
                // The size is announced before the fields are written, so the 4-byte id and 8-byte
                // offset must add up to exactly FileData::headerSize.
                return frameOf(FileData::headerSize + value.bytes.size(), [&](ByteWriter& w) {
                    w.u32(value.id);
                    w.u64(value.offset);
                    w.bytes(value.bytes);
                });
            } else {
                const Bytes body = payloadOf(value);
                return frameOf(body.size(), [&](ByteWriter& w) { w.bytes(body); });
            }
        },
        payload);
}

Bytes ControlMessage::encodedInPlace(std::size_t front, std::size_t back) && {
    if (auto* piece = std::get_if<FileData>(&payload)) {
        const std::size_t size = piece->bytes.size();
        const std::uint64_t length = std::uint64_t{2} + FileData::headerSize + size;
        // Tested before the block is taken, so an oversized piece throws with its bytes still in
        // place.
        if (length > ControlFramer::maxMessage) badLength(length);
        const std::size_t before = front + ControlFramer::headerSize + FileData::headerSize;
        // Asks for room before the data for the caller's front, the frame header and the file
        // header. Without a block to reuse, control falls to the ordinary encoding at the end.
        if (auto block = piece->bytes.takeBlock(before, back)) {
            Bytes& out = *block;
            // The room may hold leftover bytes; clearing it gives the same zeros as encoded().
            std::fill_n(out.begin(), front, std::uint8_t(0));
            std::fill_n(out.end() - static_cast<std::ptrdiff_t>(back), back, std::uint8_t(0));
            std::size_t at = front;
            // Writes the most significant byte first: put(31, 2) stores 0, then 31.
            const auto put = [&](std::uint64_t value, int bytes) {
                for (int i = bytes - 1; i >= 0; --i)
                    out[at++] = static_cast<std::uint8_t>(value >> (8 * i));
            };
            put(length, 4);
            put(typeCode(), 2);
            put(piece->id, 4);
            put(piece->offset, 8);
            return std::move(*block);
        }
    }
    return encoded(front, back);
}

ControlMessage ControlMessage::decode(std::uint16_t type, ByteView payload) {
    return decodeByCode(type, payload, std::make_index_sequence<std::variant_size_v<Payload>>());
}

ControlMessage ControlMessage::decodeInPlace(std::uint16_t type, const HeldBytes& payload) {
    // Looked up through the variant index once, so it follows codeOf if the table changes.
    static const std::uint16_t fileData = codeOf[Payload(FileData{}).index()];
    if (type == fileData) return FileData::decodeInPlace(payload);
    return decode(type, payload.view());
}

std::size_t ControlFramer::cut(ByteView bytes, const HeldBytes* held, std::vector<ControlMessage>& out) {
    ByteReader reader(bytes);
    std::size_t used = 0;
    while (reader.remaining() >= 4) {
        const std::uint32_t length = reader.u32();
        // Checked before waiting for the body; otherwise a bad length would leave the framer
        // collecting bytes for a frame that cannot be accepted.
        if (length < 2 || length > maxMessage) badLength(length);
        // The length just read is not counted in used, so the next call reads it again with the
        // rest of the frame.
        if (reader.remaining() < length) break;
        const std::uint16_t type = reader.u16();
        // The offset is relative to bytes, so when held is given, bytes must be the view of that
        // same block.
        const std::size_t at = reader.offset();
        const ByteView payload = reader.view(length - 2);
        if (held)
            out.push_back(ControlMessage::decodeInPlace(type, held->slice(at, payload.size())));
        else
            out.push_back(ControlMessage::decode(type, payload));
        used = reader.offset();
    }
    return used;
}

std::vector<ControlMessage> ControlFramer::feed(ByteView bytes) {
    return feed(bytes, nullptr);
}

std::vector<ControlMessage> ControlFramer::feedInPlace(const HeldBytes& bytes) {
    return feed(bytes.view(), &bytes);
}

std::vector<ControlMessage> ControlFramer::feed(ByteView bytes, const HeldBytes* held) {
    // After an error the position of the next frame is not known, so the stream cannot be resumed.
    if (failure_) std::rethrow_exception(failure_);
    std::vector<ControlMessage> out;
    try {
        if (buffered() == 0) {
            // The usual case, one whole frame per record: cut straight from the input, keep only a remainder.
            const std::size_t used = cut(bytes, held, out);
            buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
            start_ = 0;
        } else {
            // An earlier remainder comes first, so new input is joined to it to keep the stream in
            // order.
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            // Frames pieced together here are copies; the buffer is used again.
            start_ += cut(ByteView(buffer_).subspan(start_), nullptr, out);
            if (start_ == buffer_.size()) {
                buffer_.clear();
                start_ = 0;
            } else if (start_ > buffer_.size() / 2) {
                // Dropping used bytes only past the halfway mark means fewer bytes are moved than
                // freed: with 100 buffered and 60 used, 40 move; with 40 used, nothing moves yet.
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
                start_ = 0;
            }
        }
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
    return out;
}

} // namespace quorvane
