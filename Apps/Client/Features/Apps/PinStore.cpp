/*
 * Holds the pins in memory and writes them back whole after a real change. Edits go through
 * update(), including those follow() makes when a paired host disappears.
 */
#include "Client/Features/Apps/PinStore.hpp"

#include "Client/Core/SavedHosts.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/KeptAside.hpp"

namespace quorvane::client {

PinStore::PinStore(std::shared_ptr<platform::Defaults> store, std::shared_ptr<platform::DispatchQueue> main)
    : store_(std::move(store)), changed_(std::move(main)) {
    if (!store_) return;
    const auto stored = store_->value(key);
    if (!stored) return;
    try {
        all_ = AppPins::fromJson(*stored);
    } catch (const std::exception&) {
        // Copied aside before the key is removed, so the unreadable value is not lost.
        keepAside(*store_, key, *stored);
        store_->remove(key);
    }
}

void PinStore::update(const std::function<void(AppPins&)>& change) {
    AppPins next = all_;
    change(next);
    if (next == all_) return;
    all_ = std::move(next);
    if (store_) store_->set(key, all_.toJson());
    changed_.notify();
}

void PinStore::follow(const std::shared_ptr<SavedHosts>& hosts) {
    // Held weakly, so the observer does not keep the host list alive.
    const auto keys = [weak = std::weak_ptr<SavedHosts>(hosts)] {
        std::set<std::string> out;
        if (const auto h = weak.lock())
            for (const auto& host : h->paired())
                out.insert(host.id());
        return out;
    };
    paired_ = keys();
    hostsWatch_ = hosts->observe([this, keys] {
        auto now = keys();
        // Compared with the set last seen: pins of a host already unpaired when follow() was
        // called stay.
        for (const auto& gone : paired_)
            if (!now.count(gone)) update([&gone](AppPins& pins) { pins.forget(gone); });
        paired_ = std::move(now);
    });
}

} // namespace quorvane::client
