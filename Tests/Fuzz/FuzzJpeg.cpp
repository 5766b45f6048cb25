// The viewer's reader of the pictures a host sends of its windows (and of anything else it shows as a JPEG):
// the size a file declares, read before anything is decoded, and the decode straight to about the size it
// is shown at, within the most a picture may declare. Whatever the bytes, a decoded picture is no larger
// than the file declared nor than the bound, covers the place it is shown in where the file is large
// enough, and its pixels are exactly its rows.
//
// What it covers: the project's wrapper (Platform/Image/Jpeg: the header read, the scale chosen, the bounds and
// the pixels it hands on), instrumented. The decoder under it is the system's libjpeg-turbo (libturbojpeg0),
// which is not rebuilt here and carries neither coverage hooks nor the sanitizers: its paths do not guide the
// fuzzer and its memory is not checked, though a crash in it, or a picture that breaks the checks below,
// still ends the run as a finding. Its decoder is Debian's to mend and is fuzzed where it is made; building it
// here (an assembler and a CMake project of its own) would add more to the fuzz build than the wrapper's few
// paths gain.
//
// Input: one byte that picks the place's size, then the file.

#include "FuzzSupport.hpp"
#include "Platform/Image/Jpeg.hpp"

using namespace quorvane;
using platform::jpeg::Size;

namespace {

// The window bar's tile and bound, and a few other places and bounds a picture may be shown in.
constexpr Size fits[] = {{160, 100}, {1, 1}, {48, 48}, {480, 300}};
constexpr Size bounds[] = {{480, 1920}, {64, 64}, {4096, 4096}, {1, 1}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Size fit = fits[data[0] % 4];
    const Size most = bounds[(data[0] >> 2) % 4];
    const ByteView file(data + 1, size - 1);

    const auto declared = platform::jpeg::declaredSize(file);
    if (declared) FUZZ_CHECK(declared->width > 0 && declared->height > 0);
    const auto picture = platform::jpeg::decodeFitting(file, fit, most);
    if (!picture) return 0;
    FUZZ_CHECK(declared.has_value());
    FUZZ_CHECK(declared->width <= most.width && declared->height <= most.height);
    FUZZ_CHECK(picture->width > 0 && picture->height > 0);
    FUZZ_CHECK(picture->width <= declared->width && picture->height <= declared->height);
    FUZZ_CHECK(picture->width >= std::min(fit.width, declared->width) &&
               picture->height >= std::min(fit.height, declared->height));
    FUZZ_CHECK(picture->pixels.size() == std::size_t(picture->width) * std::size_t(picture->height) * 4);
    return 0;
}
