// The control framer and every message decoder behind it: arbitrary stream bytes, cut at an arbitrary point.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

using namespace quorvane;

namespace {

std::optional<std::vector<ControlMessage>> feedAll(ByteView first, ByteView second) {
    ControlFramer framer;
    std::vector<ControlMessage> all;
    bool ok = fuzz::refusesCleanly([&] {
        for (auto part : {first, second})
            for (auto& m : framer.feed(part))
                all.push_back(std::move(m));
    });
    if (!ok) return std::nullopt;
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteView input(data + 1, size - 1);
    std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);

    auto whole = feedAll(input, {});
    auto split = feedAll(input.first(cut), input.subspan(cut));
    // Where the stream is cut into reads must not change what it means.
    FUZZ_CHECK(whole.has_value() == split.has_value());
    if (!whole) return 0;
    FUZZ_CHECK(whole->size() == split->size());

    for (const auto& message : *whole) {
        Bytes frame;
        if (!fuzz::refusesCleanly([&] { frame = message.encoded(); })) continue;
        // What we decoded, written again, decodes to a message that writes the same bytes.
        ControlFramer again;
        auto back = again.feed(frame);
        FUZZ_CHECK(back.size() == 1);
        FUZZ_CHECK(back[0].typeCode() == message.typeCode());
        FUZZ_CHECK(back[0].encoded() == frame);
        FUZZ_CHECK(again.buffered() == 0);
    }
    return 0;
}
