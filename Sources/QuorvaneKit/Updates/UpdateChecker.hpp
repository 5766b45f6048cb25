#pragma once

#include "Platform/Defaults.hpp"
#include "Platform/Dispatch.hpp"
#include "Platform/Fetch/Fetcher.hpp"
#include "QuorvaneKit/Updates/UpdateCheck.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

// Asks the maker's version feed at most once a day (and at once when the user asks), and turns the answer
// into an offer and a one-line note. The last feed read is kept so that an offer outlives a restart.
// Nothing is downloaded or installed: the views open the offer's link in the browser.
//
// Main queue only: the feed is read or fetched on the background queue, and the outcome comes back to the
// main queue, where `onChange` is called after every change of `offer` or `note`.
class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
public:
    using WallTime = UpdateCheck::WallTime;
    static constexpr double timerSeconds = 3600;
    static constexpr double requestSeconds = 15;
    static constexpr double resourceSeconds = 20;
    static constexpr const char* enabledKey = "updateCheck";
    static constexpr const char* checkedAtKey = "updateCheckedAt";
    static constexpr const char* feedKey = "updateFeed";

    // What the checker stands on; the program passes the real services, tests fakes.
    struct Services {
        std::shared_ptr<platform::DispatchQueue> main;
        // Where the feed is fetched or read (a blocking wait of up to 20 s).
        std::shared_ptr<platform::DispatchQueue> background;
        std::shared_ptr<platform::Fetcher> fetcher;
        // The standard defaults; used only when there is no test feed.
        std::shared_ptr<platform::Defaults> standard;
        // This program's version ("0" when empty) and the running system.
        std::string running;
        SystemRelease system;
        // The wall clock; none: the system's.
        std::function<WallTime()> now;
        // The short local time of a check ("10:42"); none: hours and minutes in local time.
        std::function<std::string(WallTime)> shortTime;
        // None: the process log.
        std::function<void(const std::string&)> log;
    };

    // The test feed named after "--update-feed": a value beginning with "/" is a file, anything else an
    // address; an address that does not parse gives none.
    static std::optional<platform::WebAddress> testFeed(const std::optional<std::string>& value);

    // Asks nothing and calls nothing until started.
    static std::shared_ptr<UpdateChecker>
    make(UpdateCheck::Platform platform, std::optional<platform::WebAddress> testFeed, Services services);
    ~UpdateChecker();

    // The user's choice ("updateCheck", on when absent; always on with a test feed). Turning it on checks
    // when due; turning it off drops the offer, the note and the kept feed. `onChange` follows either way.
    bool enabled() const;
    void setEnabled(bool on);

    // Checks when due now, then looks again every hour.
    void start();
    void checkIfDue();
    // Asks now, whenever the last check was; nothing while a check is under way.
    void check();

    std::function<void()> onChange;
    const std::optional<UpdateCheck::Offer>& offer() const { return offer_; }
    const std::string& note() const { return note_; }
    bool asking() const { return asking_; }
    UpdateCheck::Platform platform() const { return platform_; }
    const std::string& running() const { return running_; }
    const std::string& system() const { return system_.version; }
    // The running system's name, as the offer's sentence words it.
    const std::string& systemName() const { return system_.name; }
    std::string sentence(const UpdateCheck::Offer& offer) const;
    const platform::WebAddress& feedURL() const { return feed_; }
    bool hasStore() const { return defaults_ != nullptr; }

private:
    struct Outcome {
        std::optional<Bytes> bytes;
        std::optional<std::string> failure;
        bool answered = false;
        WallTime start;
    };

    UpdateChecker(UpdateCheck::Platform platform, std::optional<platform::WebAddress> testFeed,
                  Services services);
    WallTime now() const;
    void take(const Outcome& outcome);
    void changed();
    std::optional<WallTime> checkedAt() const;
    static Outcome fetch(platform::Fetcher& fetcher, const std::string& url, WallTime start);
    static Outcome readFile(const std::string& path, WallTime start);

    UpdateCheck::Platform platform_;
    std::string running_;
    SystemRelease system_;
    platform::WebAddress feed_;
    std::shared_ptr<platform::Defaults> defaults_;
    Services services_;
    platform::TimerHandle timer_;
    bool asking_ = false;
    std::optional<UpdateCheck::Offer> offer_;
    std::string note_;
};

} // namespace quorvane
