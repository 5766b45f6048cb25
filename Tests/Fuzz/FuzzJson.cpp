// The strict JSON helper: parsing, writing back, and the typed object reader.

#include "FuzzSupport.hpp"

#include <string>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json::Value value;
    if (!fuzz::refusesCleanly([&] { value = json::parse(ByteView(data, size)); })) return 0;
    Bytes written;
    // A parsed value may still be one we refuse to write (numbers out of range); that is a clean refusal.
    if (fuzz::refusesCleanly([&] { written = json::write(value); })) {
        auto again = json::parse(written);
        FUZZ_CHECK(json::write(again) == written);
    }
    fuzz::refusesCleanly([&] {
        json::ObjectReader reader(value);
        (void)reader.optional<std::string>("s");
        (void)reader.optional<std::int64_t>("i");
        (void)reader.optional<std::uint32_t>("u");
        (void)reader.optional<std::uint8_t>("b");
        (void)reader.optional<double>("d");
        (void)reader.optional<bool>("t");
        (void)reader.optional<Bytes>("x");
        (void)reader.optional<std::vector<std::string>>("l");
        (void)reader.required<std::int64_t>("r");
    });
    return 0;
}
