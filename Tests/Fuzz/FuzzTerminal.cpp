// The terminal: its messages from any payload, and the emulator fed any output at any window size.

#include "FuzzSupport.hpp"
#include "Platform/Vterm/TermEmulator.hpp"
#include "QuorvaneKit/Protocol/ControlMessage.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    ByteView input(data + 3, size - 3);

    // Every terminal message code with this payload: refused cleanly or decoded.
    for (const std::uint16_t code : {40, 41, 42, 43, 44, 45, 61, 62})
        fuzz::refusesCleanly([&] { (void)ControlMessage::decode(code, input); });

    // Output of a program that can send anything, at a size that may be anything, resized midway.
    platform::TermEmulator screen(data[0] % 70, data[1] % 250);
    std::size_t answered = 0;
    screen.onInput = [&](Bytes bytes) { answered += bytes.size(); };
    const std::size_t cut = input.empty() ? 0 : data[2] % (input.size() + 1);
    screen.feed(input.first(cut));
    screen.resize(data[1] % 90, data[0] % 300);
    screen.feed(input.subspan(cut));
    FUZZ_CHECK(screen.rows() >= 1 && screen.columns() >= 1);
    FUZZ_CHECK(screen.scrollback() <= platform::TermEmulator::scrollbackLimit);
    for (int row = -int(screen.scrollback()); row < screen.rows(); ++row)
        for (int column = 0; column < screen.columns(); ++column)
            FUZZ_CHECK(screen.cell(row, column).text.size() <= 6);
    (void)screen.text(-int(screen.scrollback()), 0, screen.rows() - 1, screen.columns());
    return 0;
}
