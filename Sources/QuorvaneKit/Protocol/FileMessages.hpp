#pragma once

#include "Platform/Bytes.hpp"
#include "Platform/HeldBytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// Numbers both apps use for transfers.
namespace FileTransfer {
inline constexpr std::int64_t chunk = 0x20000;           // largest piece in one fileData
inline constexpr std::uint64_t window = 0x200000;        // most unacknowledged bytes in flight
inline constexpr std::int64_t spaceToLeave = 0x1F400000; // free space left after an offered file
inline constexpr std::string_view folderName = "Quorvane";
// The room a sender leaves around a piece it reads from a file, so that the piece becomes its sealed record
// where it lies: the record's length, the frame's header and the piece's own header before it, the seal's
// tag after it.
inline constexpr std::size_t recordRoomBefore = 4 + 6 + 12;
inline constexpr std::size_t recordRoomAfter = 16;
// A modification time a peer gave (seconds since 1970) as whole seconds and nanoseconds; none for a value no
// file can have (not finite, or some 30,000 years either way), which would not survive the conversion.
std::optional<struct timespec> fileTime(double seconds);
} // namespace FileTransfer

// A file about to be sent. The name is the sender's wish; the receiver makes it safe before using it.
struct FileOffer {
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::optional<double> modified = {}; // seconds since 1970

    json::Value toJson() const;
    static FileOffer fromJson(const json::Value& v);
    bool operator==(const FileOffer&) const = default;
};

// One piece of a file: a 12-byte header (id, offset) and the bytes. The bytes stay in the block they arrived
// in (the opened record's), which the piece keeps alive until it is written.
struct FileData {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    HeldBytes bytes;

    static constexpr std::size_t headerSize = 12;

    Bytes encoded() const;
    // Throws WireError when fewer than 12 bytes arrive. From a view the bytes are copied; from held bytes
    // the piece is a part of the same block.
    static FileData decode(ByteView payload);
    static FileData decodeInPlace(const HeldBytes& payload);
    bool operator==(const FileData&) const = default;
};

struct FileEnd {
    std::uint32_t id = 0;

    json::Value toJson() const;
    static FileEnd fromJson(const json::Value& v);
    bool operator==(const FileEnd&) const = default;
};

struct FileAck {
    std::uint32_t id = 0;
    std::uint64_t received = 0;

    json::Value toJson() const;
    static FileAck fromJson(const json::Value& v);
    bool operator==(const FileAck&) const = default;
};

struct FileResult {
    std::uint32_t id = 0;
    std::string status; // one of the words below; others are carried as they are
    std::optional<std::string> detail = {};
    std::optional<std::string> savedAs = {};

    static constexpr std::string_view saved = "saved";
    static constexpr std::string_view refused = "refused";
    static constexpr std::string_view failed = "failed";
    static constexpr std::string_view locked = "locked";

    json::Value toJson() const;
    static FileResult fromJson(const json::Value& v);
    bool operator==(const FileResult&) const = default;
};

struct FileCancel {
    std::uint32_t id = 0;

    json::Value toJson() const;
    static FileCancel fromJson(const json::Value& v);
    bool operator==(const FileCancel&) const = default;
};

// Asks for one host folder; the empty path asks for the standard places.
struct FileListRequest {
    std::uint32_t id = 0;
    std::string path;

    json::Value toJson() const;
    static FileListRequest fromJson(const json::Value& v);
    bool operator==(const FileListRequest&) const = default;
};

// One item of a listing, known by its path.
struct FileEntry {
    std::string name;
    std::string path;
    bool folder = false;
    std::optional<std::uint64_t> size = {};
    std::optional<double> modified = {};
    bool gettable = true;

    const std::string& identity() const { return path; }

    json::Value toJson() const;
    static FileEntry fromJson(const json::Value& v);
    bool operator==(const FileEntry&) const = default;
};

struct FileListing {
    std::uint32_t id = 0;
    std::string path;
    std::string name;
    std::vector<FileEntry> entries;
    std::optional<std::string> note = {};

    json::Value toJson() const;
    static FileListing fromJson(const json::Value& v);
    bool operator==(const FileListing&) const = default;
};

struct FileGet {
    std::uint32_t id = 0;
    std::string path;

    json::Value toJson() const;
    static FileGet fromJson(const json::Value& v);
    bool operator==(const FileGet&) const = default;
};

// A search of host file names; answered with a FileListing of the same id.
struct FileSearchRequest {
    std::uint32_t id = 0;
    std::string query;

    json::Value toJson() const;
    static FileSearchRequest fromJson(const json::Value& v);
    bool operator==(const FileSearchRequest&) const = default;
};

} // namespace quorvane
