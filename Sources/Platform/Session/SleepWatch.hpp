#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvane::platform {

// Follows the machine's sleep through logind's PrepareForSleep signal on the system bus (or on the bus at
// `address`, for tests): `onChange(true)` as the machine is about to sleep, `onChange(false)` once it woke,
// on a thread of the watch's own. The watch lasts as long as the returned token is held; null, with one log
// line, when there is no bus to follow.
std::shared_ptr<void> watchSleep(std::function<void(bool sleeping)> onChange,
                                 const std::string& address = {});

} // namespace quorvane::platform
