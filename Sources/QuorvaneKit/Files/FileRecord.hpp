#pragma once

// One ended transfer in the viewer's file history, with its JSON form (dates in seconds since 2001).

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

struct FileRecord {
    static constexpr std::size_t most = 200;
    static constexpr double secondsFrom1970To2001 = 978307200;

    std::string id; // an upper-case UUID
    std::string name;
    std::uint64_t size = 0;
    std::string host;
    bool incoming = false;
    double date = 0; // seconds since 2001-01-01 00:00 UTC
    std::optional<std::string> savedAs = {};
    std::optional<std::string> failure = {};
    std::optional<std::string> remotePath = {};
    // Where the sent file was (its path as bytes), to send it again.
    std::optional<Bytes> source = {};

    bool canRetry() const { return failure && (remotePath || source); }
    bool stopped() const { return failure == "cancelled"; }

    static std::string newID();
    static double now();

    json::Value toJson() const;
    static FileRecord fromJson(const json::Value& v);
    // A whole history; nothing when any record cannot be read.
    static Bytes encodeList(const std::vector<FileRecord>& records);
    static std::optional<std::vector<FileRecord>> decodeList(ByteView bytes);
    bool operator==(const FileRecord&) const = default;
};

} // namespace quorvane
