/*
 * Answers the display interface as a host without displays would: lists come back empty, requests
 * that need an output are refused, and the rest do nothing. The object holds no state, so calls
 * may come in any order.
 */
#include "Platform/Displays/DisplayServer.hpp"

#include <cerrno>

namespace quorvane::platform {
namespace {

class NoDisplayServer final : public DisplayServer {
public:
    std::vector<DisplayInfo> online() override { return {}; }
    std::vector<DisplayMode> modes(std::uint32_t) override { return {}; }
    std::optional<std::uint32_t> createVirtual(const VirtualDisplayDescriptor&) override {
        return std::nullopt;
    }
    bool applySettings(std::uint32_t, bool, int, int, double) override { return false; }
    void destroyVirtual(std::uint32_t) override {}
    int configure(const DisplayConfiguration&) override { return ENODEV; }
    std::optional<GammaRamp> gamma(std::uint32_t) override { return std::nullopt; }
    void darken(std::uint32_t) override {}
    // True, since false would tell the caller that a ramp is still to be put back.
    bool setGamma(const GammaRamp&) override { return true; }
    std::optional<std::string> sleepDisplays() override { return "there is no X display"; }
    void setOnChange(std::function<void()>) override {}
};

} // namespace

std::shared_ptr<DisplayServer> noDisplayServer() {
    return std::make_shared<NoDisplayServer>();
}

} // namespace quorvane::platform
