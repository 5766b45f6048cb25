#pragma once

#include "Platform/Dispatch.hpp"
#include "Platform/Session/TextFocusSource.hpp"
#include "QuorvaneKit/Desktop/TextFocusTap.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvane::host {

// Looks at the keyboard focus during a session: whether a text field has it, where its caret is, whether it
// takes a password, and whether the device's own click or key put it there. Tells `onChange` whenever that
// picture changes, on the watcher's queue.
class TextFocusWatcher : public std::enable_shared_from_this<TextFocusWatcher> {
public:
    using Source = platform::TextFocusSource;
    using Element = Source::ElementRef;

    static constexpr double firstLookSeconds = 0.2;
    static constexpr std::int64_t everyMillis = 300;
    static constexpr double soonSeconds = 0.12;
    static constexpr double answerSeconds = 0.25;
    // Polls in a row that keep the last picture while the app in front does not answer.
    static constexpr int unansweredKept = 6;
    static constexpr int spotKept = 5;
    static constexpr std::size_t mostAsked = 200;

    using OnChange =
        std::function<void(bool focused, std::optional<ScreenPoint> spot, bool tapped, bool secure)>;

    // `queue` the host's accessibility queue; `frontmost` the process id of the app in front.
    static std::shared_ptr<TextFocusWatcher> make(std::shared_ptr<Source> source,
                                                  std::function<std::optional<std::int32_t>()> frontmost,
                                                  std::shared_ptr<platform::DispatchQueue> queue,
                                                  std::function<void(const std::string&)> log);

    // Set before start().
    void setOnChange(OnChange onChange) { onChange_ = std::move(onChange); }
    void start();
    void stop();
    // Looks again shortly (after the device let a button go).
    void checkSoon();
    // What the device just did; callable from any thread.
    void noted(const TextFocusTap::Doing& doing);

    static const std::set<std::string>& textRoles();

private:
    TextFocusWatcher(std::shared_ptr<Source> source, std::function<std::optional<std::int32_t>()> frontmost,
                     std::shared_ptr<platform::DispatchQueue> queue,
                     std::function<void(const std::string&)> log);

    struct Focus {
        bool focused = false;
        std::optional<ScreenPoint> spot;
        Element element;
        bool secure = false;
    };

    std::uint64_t nowMicros() const;
    void check();
    // None: the app in front did not answer in time.
    std::optional<Focus> focusedText();
    std::optional<ScreenPoint> spot(const Element& element);
    std::optional<ScreenRect> frame(const Element& element);
    std::optional<ScreenRect> windowFrame(const Element& element);
    bool tappedNow(bool focused, const Element& element, std::uint64_t at);
    TextFocusTap::Hit hit(ScreenPoint point, const Element& focused);
    void askFrontAppToExposeItsText(std::optional<std::int32_t> pid);
    void sayFrameless(const Element& element);
    void log(const std::string& line) const;

    OnChange onChange_;
    std::shared_ptr<Source> source_;
    std::function<std::optional<std::int32_t>()> frontmost_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::function<void(const std::string&)> log_;
    // On the queue only.
    bool running_ = false;
    platform::TimerHandle first_;
    platform::TimerHandle timer_;
    std::optional<bool> last_;
    std::optional<ScreenPoint> lastSpot_;
    bool lastSecure_ = false;
    Element lastElement_;
    int unanswered_ = 0;
    int spotMissing_ = 0;
    TextFocusTap::Doings doings_;
    std::set<std::string> framelessSaid_;
    std::set<std::int32_t> asked_;
};

} // namespace quorvane::host
