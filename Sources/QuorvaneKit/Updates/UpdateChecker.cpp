/*
 * Runs one update check at a time. A check begins on the main queue, reads a file or fetches an
 * address on the background queue, and returns to the main queue, where take() turns the outcome
 * into the offer, the note and the stored state. The background work gets copies of what it needs
 * and holds the checker weakly, so the checker may be destroyed while a check is under way. A null
 * defaults_ marks a run without a store: it is always switched on, each look asks again, and
 * nothing is remembered.
 */
#include "QuorvaneKit/Updates/UpdateChecker.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/TimeOfDay.hpp"

#include <cmath>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace quorvane {

namespace {

// Dates in the defaults are seconds since 2001, as every stored date of this system.
constexpr double secondsFrom1970To2001 = 978307200.0;

// The reverse of the sum in checkedAt(): 978307260 seconds since 1970 are stored as 60.
double storedDate(UpdateCheck::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - secondsFrom1970To2001;
}

} // namespace

// Searching backwards from position 0 can match only at the very start. check() later chooses
// between readFile() and fetch() by the address's filePath.
std::optional<platform::WebAddress> UpdateChecker::testFeed(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    if (value->rfind('/', 0) == 0) return platform::WebAddress::file(*value);
    return platform::WebAddress::parse(*value);
}

std::shared_ptr<UpdateChecker> UpdateChecker::make(UpdateCheck::Platform platform,
                                                   std::optional<platform::WebAddress> testFeed,
                                                   Services services) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required: start() and check() rely on weak_from_this(), which would be empty without it.
    return std::shared_ptr<UpdateChecker>(
        new UpdateChecker(platform, std::move(testFeed), std::move(services)));
}

// running_ and system_ are copied out of the parameter before services_ takes it by move. Members
// are initialised in the order of their declaration, so services_ must stay declared after those
// two.
UpdateChecker::UpdateChecker(UpdateCheck::Platform platform, std::optional<platform::WebAddress> testFeed,
                             Services services)
    : platform_(platform), running_(services.running.empty() ? "0" : services.running),
      system_(services.system), services_(std::move(services)) {
    if (!services_.main) throw std::invalid_argument("the update checker needs the main queue it answers on");
    // With a single queue the blocking fetch holds up the main queue for as long as it lasts.
    if (!services_.background) services_.background = services_.main;
    if (!services_.log) services_.log = [](const std::string& line) { qlog(line); };
    if (!services_.shortTime) services_.shortTime = timeOfDay;
    if (testFeed) {
        feed_ = std::move(*testFeed);
    } else {
        feed_ = platform::WebAddress::parse(UpdateCheck::feedURL).value();
        // The one place that sets the store; a test feed therefore leaves the user's stored
        // choice, time and feed untouched.
        defaults_ = services_.standard;
    }
    // The last feed read gives the offer until the next answer, measured against this run's version, so an
    // offer the program has caught up with is gone.
    if (defaults_ && enabled())
        if (const auto bytes = defaults_->data(feedKey))
            if (const auto feed = UpdateFeed::parse(*bytes))
                offer_ = UpdateCheck::offer(*feed, platform_, running_, system_.version);
}

UpdateChecker::~UpdateChecker() {
    timer_.cancel();
}

UpdateChecker::WallTime UpdateChecker::now() const {
    return services_.now ? services_.now() : std::chrono::system_clock::now();
}

bool UpdateChecker::enabled() const {
    if (!defaults_) return true;
    const auto value = defaults_->value(enabledKey);
    // Only a stored false switches the check off; a value of another type counts as absent.
    return !value || !value->is_boolean() || value->get<bool>();
}

// The choice is stored first, because checkIfDue() and the take() of a check already under way
// read it back through enabled().
void UpdateChecker::setEnabled(bool on) {
    if (defaults_) defaults_->set(enabledKey, on);
    if (on) {
        checkIfDue();
    } else {
        offer_.reset();
        note_.clear();
        // The time of the last check stays, so switching off and on again within a day does not
        // ask the website anew.
        if (defaults_) defaults_->remove(feedKey);
    }
    changed();
}

void UpdateChecker::start() {
    checkIfDue();
    // Cancelling first lets start() be called again without leaving two timers. With a store an
    // hourly look mostly just compares times.
    timer_.cancel();
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    timer_ = services_.main->repeating(platform::seconds(timerSeconds), [weak] {
        if (auto self = weak.lock()) self->checkIfDue();
    });
}

// None means never checked, so a missing or non-numeric value makes a check due instead of holding
// it off.
std::optional<UpdateChecker::WallTime> UpdateChecker::checkedAt() const {
    const auto value = defaults_ ? defaults_->value(checkedAtKey) : std::nullopt;
    if (!value || !value->is_number()) return std::nullopt;
    const double seconds = value->get<double>();
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e11) return std::nullopt;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::duration<double>(seconds + secondsFrom1970To2001)));
}

void UpdateChecker::checkIfDue() {
    if (!defaults_) {
        check();
        return;
    }
    if (!enabled()) return;
    if (UpdateCheck::isDue(checkedAt(), now())) check();
}

void UpdateChecker::check() {
    // A request during a check is dropped, not queued; the outcome on its way serves both.
    if (asking_) return;
    asking_ = true;
    const WallTime start = now();
    std::weak_ptr<UpdateChecker> weak = weak_from_this();
    // The work waiting on the background queue holds the main queue weakly: the two may be one queue, which
    // must not keep itself alive through a task it never ran.
    const std::weak_ptr<platform::DispatchQueue> main = services_.main;
    // Runs on the background queue and only posts the outcome. If the main queue or the checker is
    // gone by then, the outcome is dropped silently.
    const auto hand = [weak, main](Outcome outcome) {
        if (const auto queue = main.lock())
            queue->async([weak, outcome = std::move(outcome)] {
                if (auto self = weak.lock()) self->take(outcome);
            });
    };
    if (const auto& path = feed_.filePath) {
        services_.background->async([path = *path, start, hand] { hand(readFile(path, start)); });
        return;
    }
    auto fetcher = services_.fetcher;
    services_.background->async([fetcher, url = feed_.text, start, hand] {
        // The failure takes the usual way through hand(), so that take() clears asking_ and writes
        // the note. It does not count as answered, so the next hourly look tries again.
        if (!fetcher) {
            Outcome none;
            none.failure = "this program cannot reach the web";
            none.start = start;
            hand(std::move(none));
            return;
        }
        hand(fetch(*fetcher, url, start));
    });
}

UpdateChecker::Outcome UpdateChecker::readFile(const std::string& path, WallTime start) {
    Outcome out;
    out.start = start;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    if (in) {
        // One byte past the largest feed is enough to know the file is not one.
        bytes.resize(UpdateFeed::maxBytes + 1);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        bytes.resize(std::size_t(in.gcount()));
        // A file shorter than the buffer ends the read with the end and fail bits set, which is no
        // error here, so they are cleared; a real read error is kept as a failure.
        if (in.bad())
            in.setstate(std::ios::failbit);
        else
            in.clear();
    }
    if (!in) {
        out.failure = "the file could not be read";
        return out;
    }
    out.bytes = std::move(bytes);
    out.answered = true;
    return out;
}

UpdateChecker::Outcome UpdateChecker::fetch(platform::Fetcher& fetcher, const std::string& url,
                                            WallTime start) {
    platform::FetchRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Quorvane"}, {"Accept", "application/json"}};
    request.idleTimeout = platform::seconds(requestSeconds);
    request.totalTimeout = platform::seconds(resourceSeconds);
    request.maxBytes = UpdateFeed::maxBytes;
    const platform::FetchAnswer answer = fetcher.get(request);
    Outcome out;
    out.start = start;
    if (answer.error) {
        out.failure = *answer.error;
    } else if (answer.status != 200) {
        // A refusal such as 404 still counts as answered: take() stores the time and the next
        // automatic check waits a day. A transport error stores no time.
        out.failure = "the website answered " + std::to_string(answer.status);
        out.answered = true;
    } else {
        out.bytes = answer.body;
        out.answered = true;
    }
    return out;
}

void UpdateChecker::take(const Outcome& outcome) {
    // Cleared before the early return below; otherwise an answer dropped while switched off would
    // block all later checks.
    asking_ = false;
    const std::string time = services_.shortTime(outcome.start);
    // Switched off while asking: the answer is dropped whole.
    if (!enabled()) return;
    const auto feed = outcome.bytes ? UpdateFeed::parse(*outcome.bytes) : std::nullopt;
    // An unusable answer changes the note but leaves the earlier offer and kept feed as they were.
    if (!feed) {
        if (outcome.answered && defaults_) defaults_->set(checkedAtKey, storedDate(outcome.start));
        note_ =
            "Could not ask the website at " + time +
            (outcome.failure ? " (" + *outcome.failure + ")" : " (what came back was not the version file)");
        services_.log("update: " + note_);
    } else {
        if (defaults_) {
            defaults_->set(checkedAtKey, storedDate(outcome.start));
            // The raw bytes are kept, not the offer, so the constructor can measure them again
            // against whichever version runs next.
            defaults_->setData(feedKey, *outcome.bytes);
        }
        // Assigned even when there is none, so an offer the feed no longer makes disappears.
        offer_ = UpdateCheck::offer(*feed, platform_, running_, system_.version);
        note_ = offer_ ? "Asked at " + time : "No newer version (asked at " + time + ")";
        services_.log(
            "update: this is " + running_ + "; " +
            (offer_ ? sentence(*offer_) + " Link: " + offer_->link : "the website names nothing newer"));
    }
    changed();
}

std::string UpdateChecker::sentence(const UpdateCheck::Offer& offer) const {
    return UpdateCheck::sentence(offer, system_.name);
}

void UpdateChecker::changed() {
    if (onChange) onChange();
}

} // namespace quorvane
