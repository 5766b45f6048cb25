// The file messages a peer sends on a "files" connection, and the file receiver that takes them into a
// folder: any names, ids, offsets and sizes, pieces out of order, files never ended or ended twice.
//
// Input: records (a 16-bit big-endian length and its bytes, FuzzSupport.hpp), each a message: its first byte
// picks the code among the file messages (30 to 39), the rest is its payload.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Files/FileReceiver.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

#include <filesystem>
#include <map>
#include <stdlib.h>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// One folder for the process, with the receiving folder inside it: nothing may appear beside that.
const fs::path& base() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "quorvane-fuzz-files-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return made;
}

bool isPartial(const std::string& name) {
    return name.size() > 9 && name[0] == '.' && name.ends_with(".partial");
}

// What a decoded message writes decodes to the same message.
void roundTrips(const ControlMessage& message) {
    Bytes payload;
    if (!fuzz::refusesCleanly([&] { payload = message.encodedPayload(); })) return;
    ControlMessage back = ControlMessage::decode(message.typeCode(), payload);
    FUZZ_CHECK(back.encodedPayload() == payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path folder = base() / "in";
    std::map<fs::path, std::uint64_t> saved;
    std::size_t sent = 0;
    {
        // Free space of 1 GiB: larger offers are refused before anything is written.
        FileReceiver receiver(folder, [] { return std::optional<std::int64_t>(std::int64_t{1} << 30); });
        receiver.send = [&](const ControlMessage& message) {
            ++sent;
            roundTrips(message);
        };
        receiver.onSaved = [&](const fs::path& file, std::uint64_t bytes) { saved[file] = bytes; };
        for (const ByteView record : fuzz::records(ByteView(data, size))) {
            if (record.empty()) continue;
            const std::uint16_t code = 30 + record[0] % 10;
            ControlMessage message(Ping{});
            if (!fuzz::refusesCleanly([&] { message = ControlMessage::decode(code, record.subspan(1)); }))
                continue;
            roundTrips(message);
            receiver.handle(message);
        }
        // What is in the folder: the files saved, each of the size it was announced with, and at most one
        // hidden partial file for each file still arriving.
        std::size_t partials = 0;
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (isPartial(name)) {
                    ++partials;
                    continue;
                }
                const auto it = saved.find(entry.path());
                FUZZ_CHECK(it != saved.end());
                FUZZ_CHECK(entry.is_regular_file() && !entry.is_symlink());
                FUZZ_CHECK(entry.file_size() == it->second);
            }
        FUZZ_CHECK(partials <= FileReceiver::most);
        for (const auto& [file, bytes] : saved)
            FUZZ_CHECK(file.parent_path() == folder && fs::exists(file));
        receiver.close();
    }
    // Whatever arrived, nothing half-written stays behind and nothing was made outside the folder.
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            FUZZ_CHECK(!isPartial(entry.path().filename().string()));
    for (const auto& entry : fs::directory_iterator(base()))
        FUZZ_CHECK(entry.path().filename() == "in");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
