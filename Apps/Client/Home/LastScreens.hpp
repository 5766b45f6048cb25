#pragma once

// One small picture per paired host: the last screen seen of it and when. Off until the user turns it on;
// while on, the pictures are also kept as JPEG files so they survive a restart, and turning it off deletes
// them. Shrinking and file work run on a serial work queue; state lives on the main queue.

#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/PixelBuffer.hpp"
#include "QuorvaneKit/Protocol/MacStatus.hpp"

#include <QImage>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::client::home {

class LastScreens : public std::enable_shared_from_this<LastScreens> {
public:
    struct Shot {
        QImage image;
        WallClock::time_point taken;
    };

    static constexpr const char* defaultsKey = "showLastScreens";
    static constexpr int widest = 1200;
    static constexpr int jpegQuality = 70;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // "quorvane.last-screens"
        std::shared_ptr<platform::DispatchQueue> work;
        std::shared_ptr<platform::Defaults> defaults;
        bool onDisk = true;
        // The "Last screens" folder.
        std::filesystem::path folder;
        std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
        // Staged pictures of these host ids (first two), nothing read or stored.
        std::vector<std::string> pretend;
    };
    static std::shared_ptr<LastScreens> make(Setup setup);

    // Called on the main queue after `shots` or `enabled` changed.
    std::function<void()> changed;

    const std::map<std::string, Shot>& shots() const { return shots_; }
    bool enabled() const { return enabled_; }
    std::int64_t generation() const { return generation_; }
    void setEnabled(bool on);
    void keep(platform::PixelBufferRef picture, const std::string& hostID,
              std::function<bool(const std::string&)> stillWanted);
    void forget(const std::string& hostID);

    // Type-wide steps.
    static std::optional<QImage> shrink(const platform::PixelBuffer& picture);
    static std::string fileName(const std::string& hostID);
    static bool write(const QImage& image, WallClock::time_point taken, const std::filesystem::path& file);
    static QImage drawnDesktop(double hue);

private:
    explicit LastScreens(Setup setup);
    void forgetAll();
    void load();
    void notify() const {
        if (changed) changed();
    }

    Setup setup_;
    std::map<std::string, Shot> shots_;
    bool enabled_ = false;
    std::int64_t generation_ = 0;
};

} // namespace quorvane::client::home
