/*
 * Adds a value to the list stored beside its key and leaves the key's own entry untouched.
 */
#include "QuorvaneKit/Base/KeptAside.hpp"

#include "QuorvaneKit/Base/Json.hpp"

namespace quorvane {

bool keepAside(platform::Defaults& defaults, const std::string& key, const nlohmann::json& unreadable) {
    const std::string asideKey = key + "Unreadable";
    nlohmann::json list = nlohmann::json::array();
    if (auto old = defaults.value(asideKey)) {
        // An older entry that is no list becomes the first element, so it is kept too.
        if (old->is_array())
            list = std::move(*old);
        else
            list.push_back(std::move(*old));
    }
    list.push_back(unreadable);
    return defaults.set(asideKey, std::move(list));
}

} // namespace quorvane
