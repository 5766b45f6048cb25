#pragma once

#include "Client/Core/Observers.hpp"
#include "Platform/Dispatch.hpp"
#include "QuorvaneKit/Media/LinkStrain.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
struct ClientStats;
}

namespace quorvane::client {

class Connection;
class Notices;

// Watches the live session's statistics once a second for a link that has not kept up for most of the last
// seconds, and offers the user a data saver for this session (or says that even the data saver does not
// help); the notice goes when the link keeps up again. The judgement of each second is LinkStrain's. Main
// queue only.
class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
public:
    enum class Notice { offer, taken, evenSaving };
    static constexpr double offerSeconds = 15;
    static constexpr double noticeSeconds = 8;
    // Whole seconds in a row with no datagram at all from the host before the picture is said to be frozen:
    // a host sends a keep-alive several times a second even when its screen is still, so a quiet second is
    // a link that has stopped, well before the session gives it up (5 s) and reconnects.
    static constexpr std::int64_t quietShown = 2;

    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Notices> notices;
        // "--strained-link": 6 s into a fresh session the link is taken as strained.
        bool testStrain = false;
        std::function<void(std::string_view)> log;
    };
    // Follows the connection's sessions and statistics from the start.
    static std::shared_ptr<LinkWatch> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }
    const std::optional<Notice>& notice() const { return notice_; }
    // Seconds in a row in which nothing came from the connected session's host (after its first picture);
    // 0 while something comes.
    std::int64_t quietSeconds() const { return quiet_; }
    // What the picture says while it is frozen so: none below `quietShown`.
    std::optional<std::string> quietSentence() const;

    // The viewer's buttons: take the offer, undo it, close the notice.
    void useDataSaver();
    void stopSavingDataForSession();
    void close();

    void watch(const ClientStats& stats);
    void begins(const std::string& host, bool carriesOn);
    void notKeepingUp(const std::string& reason);
    void show(Notice notice, double seconds);

private:
    explicit LinkWatch(Setup setup);
    void sessionMaybeChanged();
    void setQuiet(std::int64_t seconds);

    Setup setup_;
    Observers changed_;
    std::vector<Observers::Subscription> followed_;
    const void* session_ = nullptr;
    std::optional<Notice> notice_;
    std::uint64_t serial_ = 0;
    platform::TimerHandle hide_;
    platform::TimerHandle testWork_;
    LinkStrain strain_;
    std::int64_t freezesSeen_ = 0;
    double settlingUntil_ = 0;
    bool awaitsPicture_ = true;
    std::int64_t quiet_ = 0;
    std::vector<std::int64_t> shape_;
    std::optional<std::string> host_;
};

} // namespace quorvane::client
