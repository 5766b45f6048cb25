// The pairing-code text a user pastes or scans.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Crypto/PairingCode.hpp"

#include <string_view>

using namespace quorvane;

// Text that read refuses is a normal result. Text it accepts must survive a round trip: the code
// read back is equal and encodes to the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto code = PairingCode::read(text);
    if (!code) return 0;
    auto back = PairingCode::read(code->encoded());
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *code);
    FUZZ_CHECK(back->encoded() == code->encoded());
    return 0;
}
