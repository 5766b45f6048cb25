/*
 * Translates the file transfer and browsing messages between structs and their wire form. Control
 * messages are JSON objects tied together by an id, while the file's contents travel in binary
 * pieces, each with its own id and offset. A piece can be read by copying or as a part of the
 * block it arrived in. The file also turns a peer's modification time into a timespec.
 */
#include "QuorvaneKit/Protocol/FileMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

// Rounds down rather than towards zero, so the nanoseconds are never negative, as a timespec
// requires. For example, -1.25 becomes -2 seconds and 750,000,000 nanoseconds.
std::optional<struct timespec> FileTransfer::fileTime(double seconds) {
    // NaN needs the isfinite test, because comparing it with the limit is false. The limit must be
    // checked before the cast to time_t, which is undefined for values that do not fit.
    if (!std::isfinite(seconds) || std::abs(seconds) > 1e12) return std::nullopt;
    const double whole = std::floor(seconds);
    struct timespec out {};
    out.tv_sec = std::time_t(whole);
    // The cap catches rounding: for -1e-20 the floor is -1 and the difference rounds to exactly
    // 1.0, which would give 1,000,000,000 nanoseconds, one more than a timespec may hold.
    out.tv_nsec = std::min(long((seconds - whole) * 1e9), 999999999L);
    return out;
}

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

Value FileOffer::toJson() const {
    return ObjectWriter().set("id", id).set("name", name).set("size", size).set("modified", modified).done();
}
FileOffer FileOffer::fromJson(const Value& v) {
    ObjectReader r(v);
    // Not cut here: the receiver's safe-name rule shortens a long name and keeps its extension.
    return {r.required<std::uint32_t>("id"), r.required<std::string>("name"),
            r.required<std::uint64_t>("size"), r.optional<double>("modified")};
}

Bytes FileData::encoded() const {
    // The id and offset take 4 + 8 = 12 bytes, which is headerSize. decodeInPlace cuts at that
    // constant, so a change to the header must change both.
    ByteWriter w(headerSize + bytes.size());
    w.u32(id);
    w.u64(offset);
    w.bytes(bytes);
    return w.take();
}
FileData FileData::decode(ByteView payload) {
    ByteReader r(payload);
    FileData d;
    d.id = r.u32();
    d.offset = r.u64();
    // May be empty when the payload is just the header. No length is sent; the piece runs to the
    // end of the payload.
    d.bytes = r.rest();
    return d;
}
FileData FileData::decodeInPlace(const HeldBytes& payload) {
    ByteReader r(payload.view());
    FileData d;
    d.id = r.u32();
    d.offset = r.u64();
    // The two reads above must come first: they throw on a payload shorter than the header, so
    // this unsigned subtraction cannot wrap around. Slicing keeps the block alive through the
    // piece instead of copying its bytes.
    d.bytes = payload.slice(headerSize, payload.size() - headerSize);
    return d;
}

Value FileEnd::toJson() const {
    return ObjectWriter().set("id", id).done();
}
FileEnd FileEnd::fromJson(const Value& v) {
    return {ObjectReader(v).required<std::uint32_t>("id")};
}

Value FileAck::toJson() const {
    return ObjectWriter().set("id", id).set("received", received).done();
}
FileAck FileAck::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("id"), r.required<std::uint64_t>("received")};
}

Value FileResult::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("status", status)
        .set("detail", detail)
        .set("savedAs", savedAs)
        .done();
}
FileResult FileResult::fromJson(const Value& v) {
    ObjectReader r(v);
    // A status outside the known words is not rejected here, so whoever acts on it must expect
    // others.
    return {r.required<std::uint32_t>("id"), cutPeerText(r.required<std::string>("status")),
            cutPeerText(r.optional<std::string>("detail")), r.optional<std::string>("savedAs")};
}

Value FileCancel::toJson() const {
    return ObjectWriter().set("id", id).done();
}
FileCancel FileCancel::fromJson(const Value& v) {
    return {ObjectReader(v).required<std::uint32_t>("id")};
}

Value FileListRequest::toJson() const {
    return ObjectWriter().set("id", id).set("path", path).done();
}
FileListRequest FileListRequest::fromJson(const Value& v) {
    ObjectReader r(v);
    // An empty path is valid and has a meaning of its own, but the key must be present.
    return {r.required<std::uint32_t>("id"), r.required<std::string>("path")};
}

Value FileEntry::toJson() const {
    return ObjectWriter()
        .set("name", name)
        .set("path", path)
        .set("folder", folder)
        .set("size", size)
        .set("modified", modified)
        .set("gettable", gettable)
        .done();
}
FileEntry FileEntry::fromJson(const Value& v) {
    ObjectReader r(v);
    // The name goes through cutPeerText but the path does not: it is the entry's identity, and a
    // shortened path would name another item or none.
    return {cutPeerText(r.required<std::string>("name")),
            r.required<std::string>("path"),
            r.required<bool>("folder"),
            r.optional<std::uint64_t>("size"),
            r.optional<double>("modified"),
            r.required<bool>("gettable")};
}

Value FileListing::toJson() const {
    return ObjectWriter()
        .set("id", id)
        .set("path", path)
        .set("name", name)
        .set("entries", entries)
        .set("note", note)
        .done();
}
FileListing FileListing::fromJson(const Value& v) {
    ObjectReader r(v);
    // One entry that cannot be read fails the whole listing, as the entries are read as a single
    // required field.
    return {r.required<std::uint32_t>("id"), r.required<std::string>("path"), r.required<std::string>("name"),
            r.required<std::vector<FileEntry>>("entries"), cutPeerText(r.optional<std::string>("note"))};
}

Value FileGet::toJson() const {
    return ObjectWriter().set("id", id).set("path", path).done();
}
FileGet FileGet::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("id"), r.required<std::string>("path")};
}

Value FileSearchRequest::toJson() const {
    return ObjectWriter().set("id", id).set("query", query).done();
}
FileSearchRequest FileSearchRequest::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::uint32_t>("id"), r.required<std::string>("query")};
}

} // namespace quorvane
