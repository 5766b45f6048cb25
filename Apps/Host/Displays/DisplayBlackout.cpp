// The black-out of the host's own screens during a session on a virtual display: every other CRTC's gamma
// is set to put out zero and set again every 2 s, so a monitor plugged in meanwhile goes dark too. The ramps
// are kept in a file before they are changed, so a run that ends during a black-out is undone at the next
// start.

#include "Host/Displays/DisplayManager.hpp"

#include <nlohmann/json.hpp>

namespace quorvane::host {

namespace {

constexpr std::size_t maxRampSize = 65536;

std::string encodeRamps(const std::map<std::uint32_t, platform::GammaRamp>& ramps) {
    auto array = nlohmann::json::array();
    for (const auto& [id, r] : ramps)
        array.push_back({{"display", id}, {"red", r.red}, {"green", r.green}, {"blue", r.blue}});
    return array.dump();
}

std::optional<std::vector<platform::GammaRamp>> decodeRamps(const std::string& text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array() || doc.size() > 64) return std::nullopt;
    std::vector<platform::GammaRamp> ramps;
    for (const auto& o : doc) {
        if (!o.is_object() || !o.contains("display") || !o["display"].is_number_unsigned())
            return std::nullopt;
        platform::GammaRamp r;
        if (o["display"].get<std::uint64_t>() > 0xffffffffULL) return std::nullopt;
        r.display = o["display"].get<std::uint32_t>();
        for (auto [key, channel] : {std::pair{"red", &r.red}, {"green", &r.green}, {"blue", &r.blue}}) {
            const auto it = o.find(key);
            if (it == o.end() || !it->is_array() || it->size() > maxRampSize) return std::nullopt;
            for (const auto& v : *it) {
                if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffff) return std::nullopt;
                channel->push_back(v.get<std::uint16_t>());
            }
        }
        if (r.red.size() != r.green.size() || r.red.size() != r.blue.size()) return std::nullopt;
        ramps.push_back(std::move(r));
    }
    return ramps;
}

} // namespace

void DisplayManager::setBlackout(bool on) {
    const bool wasRunning = blackoutRunning();
    blackoutTimer_.cancel();
    blackoutTimer_ = {};
    blackoutApply_ = nullptr;
    blackoutHeld_ = false;
    if (display_ && use_ == Use::secondDisplay) {
        if (wasRunning) restoreGamma();
        if (on) log("second display: this computer's screens are not blacked out");
        return;
    }
    if (display_ && on) {
        const auto spared = *display_;
        std::weak_ptr<DisplayManager> weak = weak_from_this();
        blackoutApply_ = [weak, spared] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& d : self->setup_.server->online()) {
                if (d.id == spared) continue;
                self->recordGamma(d.id);
                self->setup_.server->darken(d.id);
            }
        };
        blackoutApply_();
        blackoutTimer_ = setup_.main->repeating(platform::seconds(2.0), [weak] {
            auto self = weak.lock();
            if (self && self->blackoutApply_) self->blackoutApply_();
        });
        return;
    }
    restoreGamma();
}

void DisplayManager::recordGamma(std::uint32_t id) {
    if (darkened_.count(id)) return;
    auto ramp = setup_.server->gamma(id);
    if (!ramp) return;
    darkened_[id] = std::move(*ramp);
    DisplayRecordFile::write(setup_.gammaRecordPath, encodeRamps(darkened_));
}

// Puts back every ramp a black-out darkened, in this run or in one that ended during a black-out. The record
// stays until every ramp is back, so screens left dark when the X server could not be reached are lit at the
// next try, at the latest at the next start.
void DisplayManager::restoreGamma() {
    if (darkened_.empty()) {
        const auto text = DisplayRecordFile::read(setup_.gammaRecordPath);
        if (!text) return;
        bool back = true;
        if (const auto ramps = decodeRamps(*text)) {
            for (const auto& r : *ramps)
                back = setup_.server->setGamma(r) && back;
            if (back) log("black-out: screens lit again after the last run ended during a black-out");
        }
        if (back) DisplayRecordFile::remove(setup_.gammaRecordPath);
        return;
    }
    for (auto it = darkened_.begin(); it != darkened_.end();)
        it = setup_.server->setGamma(it->second) ? darkened_.erase(it) : std::next(it);
    if (darkened_.empty()) DisplayRecordFile::remove(setup_.gammaRecordPath);
}

} // namespace quorvane::host
