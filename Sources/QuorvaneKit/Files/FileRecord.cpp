/*
 * Makes ids and timestamps for history records and carries records to JSON and back. encodeList
 * and decodeList do this for a whole history by calling toJson and fromJson on each record, so
 * both must agree on every key. An exception from one unreadable record ends in decodeList, which
 * then gives up the whole list.
 */
#include "QuorvaneKit/Files/FileRecord.hpp"

#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <chrono>
#include <fmt/format.h>

namespace quorvane {

std::string FileRecord::newID() {
    Bytes b = platform::Crypto::randomBytes(16);
    // Byte 6 gets version 4 in its high half and byte 8 gets the variant bits 10 at its top, as a
    // random UUID needs: 0xFF becomes 0x4F in the first and 0xBF in the second.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02X}", b[i]);
    }
    return out;
}

double FileRecord::now() {
    const auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return since1970.count() - secondsFrom1970To2001;
}

json::Value FileRecord::toJson() const {
    return json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("size", size)
        .set("host", host)
        .set("incoming", incoming)
        .set("date", date)
        .set("savedAs", savedAs)
        .set("failure", failure)
        .set("remotePath", remotePath)
        .set("source", source)
        .done();
}

FileRecord FileRecord::fromJson(const json::Value& v) {
    json::ObjectReader r(v);
    FileRecord out;
    out.id = r.required<std::string>("id");
    out.name = r.required<std::string>("name");
    out.size = r.required<std::uint64_t>("size");
    out.host = r.required<std::string>("host");
    out.incoming = r.required<bool>("incoming");
    out.date = r.required<double>("date");
    out.savedAs = r.optional<std::string>("savedAs");
    out.failure = r.optional<std::string>("failure");
    out.remotePath = r.optional<std::string>("remotePath");
    out.source = r.optional<Bytes>("source");
    return out;
}

Bytes FileRecord::encodeList(const std::vector<FileRecord>& records) {
    json::Value list = json::Value::array();
    for (const auto& r : records)
        list.push_back(r.toJson());
    return json::write(list);
}

std::optional<std::vector<FileRecord>> FileRecord::decodeList(ByteView bytes) {
    try {
        const json::Value list = json::parse(bytes);
        // Valid JSON of another shape is refused too; an empty array is a readable, empty history.
        if (!list.is_array()) return std::nullopt;
        std::vector<FileRecord> out;
        for (const auto& item : list)
            out.push_back(fromJson(item));
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quorvane
