// The input-event decoder: arbitrary payloads, and decode(encode(x)) for whatever decodes.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<InputEvent> event;
    if (!fuzz::refusesCleanly([&] { event = InputEvent::decode(ByteView(data, size)); }) || !event) return 0;
    Bytes encoded = event->encoded();
    auto back = InputEvent::decode(encoded);
    FUZZ_CHECK(back.has_value());
    // Bytes, not values: a float field may hold NaN.
    FUZZ_CHECK(back->encoded() == encoded);
    FUZZ_CHECK(back->kind.index() == event->kind.index());
    return 0;
}
