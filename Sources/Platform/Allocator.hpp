#pragma once

#include <cstddef>

namespace quorvane::platform {

// How the C library's allocator hands blocks back to the kernel. By default a block over 128 KiB is a mapping
// of its own, unmapped when freed, and a thread's heap is cut back as soon as its free end passes a few
// hundred KiB: a stream of file pieces (128 KiB each) and socket reads (a few hundred KiB) then pays for
// fresh, zeroed pages at every block. These keep blocks up to `ownMappingFrom` in the heaps and let each heap
// hold up to `keptFree` freed bytes for the next block.
struct AllocatorReuse {
    std::size_t ownMappingFrom = 1u << 20;
    std::size_t keptFree = 16u << 20;
};

// Sets the above for the whole process; call it first in main, before any thread. False when the C library
// refused a setting.
bool reuseFreedBlocks(AllocatorReuse reuse = {});

} // namespace quorvane::platform
