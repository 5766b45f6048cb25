#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Updates/UpdateChecker.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::client {

// The viewer's update check: the model's one checker, the offer and note it last gave, the user's switch,
// and the answer to a check asked for from the menu. Main queue only.
class Updates : public std::enable_shared_from_this<Updates> {
public:
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        UpdateChecker::Services services;
        // The value after "--update-feed", when given.
        std::optional<std::string> feedSwitch;
        bool scratch = false;
    };
    static std::shared_ptr<Updates> make(Setup setup);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    // Follows the checker from now on and starts it, except in a scratch run without a test feed.
    void setUp();

    const std::optional<UpdateCheck::Offer>& offer() const { return offer_; }
    const std::string& note() const { return note_; }
    bool lookForUpdates() const { return lookForUpdates_; }
    void setLookForUpdates(bool on);
    // "Check Now": asks the feed now.
    void checkNow();
    // "Check for Updates…": false when the check is switched off (nothing is asked); else asks, and
    // `menuCheckAnswered` runs once when the answer is in.
    bool checkFromMenu();
    bool checkAsked() const { return checkAsked_; }
    // Told once after a check the user asked for from the menu was answered (the window shows the answer).
    std::function<void()> menuCheckAnswered;

    const UpdateChecker& checker() const { return *checker_; }
    std::string sentence(const UpdateCheck::Offer& offer) const { return checker_->sentence(offer); }

private:
    explicit Updates(Setup setup);
    void updatesChanged();

    Setup setup_;
    Observers changed_;
    std::shared_ptr<UpdateChecker> checker_;
    std::optional<UpdateCheck::Offer> offer_;
    std::string note_;
    bool lookForUpdates_ = true;
    bool checkAsked_ = false;
};

} // namespace quorvane::client
