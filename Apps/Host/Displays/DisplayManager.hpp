#pragma once

// The one object that makes the virtual display of a session or of a second display on the host's X server,
// sizes it, arranges it among the host's own displays, keeps it for a grace period after a device drops off,
// lets it go again with the recorded arrangement put back, and darkens the host's own screens on request.
// Everything runs on the main queue.

#include "Host/Displays/DisplayState.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Displays/DisplayServer.hpp"
#include "QuorvaneKit/Base/OneAtATime.hpp"
#include "QuorvaneKit/Desktop/DisplaySizing.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvane::host {

class DisplayManager : public std::enable_shared_from_this<DisplayManager> {
public:
    enum class Use { session, secondDisplay };

    // Why an acquire gave no display. `noLongerWanted` tells the caller to do nothing further.
    struct Failure {
        enum class Kind { noLongerWanted, error };
        Kind kind = Kind::error;
        std::string description;
    };
    using Result = std::variant<std::uint32_t, Failure>;

    struct Setup {
        std::shared_ptr<platform::DisplayServer> server;
        std::shared_ptr<platform::DispatchQueue> main;
        std::filesystem::path recordPath;
        // Where the gamma ramps darkened by a black-out are kept until it is lifted.
        std::filesystem::path gammaRecordPath;
        std::function<void(const std::string&)> log;
    };

    // `setup.main` is required: the queue every step runs on.
    static std::shared_ptr<DisplayManager> make(Setup setup);
    // Makes the process's one manager, over the X server that DISPLAY names, living on `main` (the program's
    // assembly does, once, before anything uses it); later calls give the one made.
    static std::shared_ptr<DisplayManager> makeShared(std::shared_ptr<platform::DispatchQueue> main);
    // The one made by makeShared.
    static std::shared_ptr<DisplayManager> shared();

    // Answers on the main queue, once, with the identifier of a virtual display showing the plan at `fps`,
    // arranged for `use`. `owner` is compared by identity only.
    void acquire(const DisplayPlan& plan, int fps, const void* owner, Use use,
                 std::function<bool()> stillWanted, std::function<void(Result)> done);
    void release(double seconds, const void* owner, bool holdBlackout);
    // Lets a kept session display go at once.
    void putAwaySessionDisplay(std::function<void()> done = {});

    // The black-out of the host's own screens.
    void setBlackout(bool on);
    bool blackoutRunning() const { return static_cast<bool>(blackoutTimer_); }
    bool blackoutHeld() const { return blackoutHeld_; }

    // At launch: puts back gamma left dark and an arrangement recorded before a session the last run did not
    // finish.
    void recoverAfterCrash();

    // The display-sleep end action: puts the screens to sleep after `deviceName`'s session.
    void sleepDisplay(const std::string& deviceName);

    // Logs where a new second display stands.
    void noteSecondDisplay(std::uint32_t id);

    bool isHolding() const { return isHolding_; }
    std::optional<std::uint32_t> display() const { return display_; }
    Use use() const { return use_; }
    std::function<void(bool)> onHoldingChanged;
    std::function<void()> onRearranged;

    ~DisplayManager();

private:
    struct AcquireJob;
    struct Wait;
    using Ack = std::function<void(std::optional<std::string> error, bool changed)>;

    explicit DisplayManager(Setup setup);

    void log(const std::string& line) const;
    std::uint64_t nowMicros() const;

    void acquireGated(const std::shared_ptr<AcquireJob>& job);
    void acquireMake(const std::shared_ptr<AcquireJob>& job);
    void acquireSetUp(const std::shared_ptr<AcquireJob>& job);
    void finish(const std::shared_ptr<AcquireJob>& job, Result result);

    void apply(const DisplayPlan& plan, int fps, Ack ack);
    void applyAccepted(const DisplayPlan& plan, int fps, bool before, const Ack& ack);
    bool modeMatches(const DisplayPlan& plan, int fps, bool anyRate) const;
    bool sizedAtTheOnlyRate(const DisplayPlan& plan, int fps) const;
    void arrange(bool force, Ack ack);
    bool arranged() const;

    void teardown();
    void restoreRecord();
    void checkAfterTeardown(const std::optional<std::vector<DisplayState>>& before, std::uint64_t start);

    void watchDisplays();
    void serverChanged();
    void displaysChanged(std::uint32_t id, bool added);
    void scheduleRearrange(double seconds);
    void rearrangeAfterChange();

    // Tests `condition` now, again whenever the displays change, and a last time when `limit` passes; `then`
    // hears whether it held.
    void waitUntil(std::function<bool()> condition, double limit, std::function<void(bool)> then);

    void restoreGamma();
    void recordGamma(std::uint32_t id);
    bool isOnline(std::uint32_t id) const;
    void setHolding(bool on);

    Setup setup_;
    Use use_ = Use::session;
    std::optional<std::uint32_t> display_;
    OneAtATime turns_;
    std::optional<DisplayPlan> plan_;
    std::optional<std::vector<DisplayState>> before_;
    platform::TimerHandle pendingRelease_;
    const void* owner_ = nullptr;
    platform::TimerHandle blackoutTimer_;
    std::function<void()> blackoutApply_;
    bool blackoutHeld_ = false;
    std::map<std::uint32_t, platform::GammaRamp> darkened_;
    bool isHolding_ = false;
    bool watching_ = false;
    bool changing_ = false;
    platform::TimerHandle rearrangeWork_;
    int appliedFPS_ = 0;
    std::set<std::uint32_t> lastOnline_;
    std::vector<std::shared_ptr<Wait>> waits_;
};

} // namespace quorvane::host
