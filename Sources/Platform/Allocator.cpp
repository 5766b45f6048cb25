#include "Platform/Allocator.hpp"

#include <climits>
#include <malloc.h>

namespace quorvane::platform {

bool reuseFreedBlocks(AllocatorReuse reuse) {
    const auto asInt = [](std::size_t bytes) { return bytes > std::size_t{INT_MAX} ? INT_MAX : int(bytes); };
    // Either setting alone turns off the allocator's own adjustment of the other, so both are set.
    const bool mapping = ::mallopt(M_MMAP_THRESHOLD, asInt(reuse.ownMappingFrom)) == 1;
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, asInt(reuse.keptFree)) == 1;
    return mapping && trim;
}

} // namespace quorvane::platform
