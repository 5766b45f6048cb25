#include "Platform/Allocator.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace quorvane;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_OWN_ALLOCATOR 1
#endif
#endif

// Blocks the size of file pieces and socket reads come from the heap and, freed, stay there for the next one:
// no mapping of their own, and the heap is not cut back under them.
TEST(Allocator, FreedPiecesStayForTheNextBlock) {
#ifdef QUORVANE_OWN_ALLOCATOR
    GTEST_SKIP() << "a sanitizer build brings its own allocator";
#else
    ASSERT_TRUE(platform::reuseFreedBlocks());
    constexpr std::size_t blockSize = 600 * 1024; // a socket read's block: above the C library's own 128 KiB
    constexpr int count = 20;                     // 12 MiB: under the kept 16 MiB
    const auto before = ::mallinfo2();
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    for (int i = 0; i < count; ++i) {
        blocks.emplace_back(new std::uint8_t[blockSize]);
        std::memset(blocks.back().get(), i, blockSize);
    }
    EXPECT_EQ(::mallinfo2().hblks, before.hblks) << "a block became a mapping of its own";
    blocks.clear();
    const auto after = ::mallinfo2();
    EXPECT_GE(after.fordblks, before.fordblks + count * blockSize * 9 / 10) << "the freed blocks went back";
#endif
}
