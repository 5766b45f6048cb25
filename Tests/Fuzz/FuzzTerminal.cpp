// The viewer's terminal emulator fed what a shell can print: any bytes, cut anywhere, at several window sizes
// with resizes in between, as a shell's output arrives and the person resizes the window.
//
// Input: the first two bytes pick the starting size; then steps, each a byte whose low two bits say what it
// is (0 to 2: output, 3: a resize to the sizes in the next two bytes) and, for output, a 16-bit big-endian
// length and that many bytes (a short last step takes what is left).

#include "FuzzSupport.hpp"
#include "Platform/Vterm/TermEmulator.hpp"

using namespace quorvane;

namespace {

void checkScreen(const platform::TermEmulator& screen) {
    FUZZ_CHECK(screen.rows() >= 1 && screen.columns() >= platform::TermEmulator::minColumns);
    FUZZ_CHECK(screen.cursorRow() >= 0 && screen.cursorRow() < screen.rows());
    FUZZ_CHECK(screen.cursorColumn() >= 0 && screen.cursorColumn() < screen.columns());
    FUZZ_CHECK(screen.scrollback() <= platform::TermEmulator::scrollbackLimit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    platform::TermEmulator screen(data[0] % 70, data[1] % 250);
    std::size_t answered = 0;
    screen.onInput = [&](Bytes bytes) { answered += bytes.size(); };
    std::size_t at = 2;
    while (at < size) {
        const std::uint8_t step = data[at++];
        if ((step & 3) == 3) {
            if (at + 2 > size) break;
            screen.resize(data[at] % 90, data[at + 1] % 300);
            at += 2;
        } else {
            std::size_t length = 0;
            if (at + 2 <= size) length = (std::size_t{data[at]} << 8) | data[at + 1];
            at = std::min(at + 2, size);
            length = std::min(length, size - at);
            screen.feed(ByteView(data + at, length));
            at += length;
        }
        checkScreen(screen);
    }
    for (int row = -int(screen.scrollback()); row < screen.rows(); ++row)
        for (int column = 0; column < screen.columns(); ++column)
            FUZZ_CHECK(screen.cell(row, column).text.size() <= 6);
    (void)screen.text(-int(screen.scrollback()), 0, screen.rows() - 1, screen.columns());
    return 0;
}
