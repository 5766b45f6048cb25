#pragma once

// The set-up guide: what this computer really has for the host (probed each time the guide opens or is asked
// to look again), what to do about what is missing, and the first pairing.

#include "Host/Windows/HostWindow.hpp"

#include <string>
#include <vector>

class QScrollArea;

namespace quorvane::host::windows {

// What the guide found; each probe answers true when this computer has it.
struct MachineFacts {
    bool display = false;
    bool xtest = false;
    bool randr = false;
    bool sound = false;
    bool uhid = false;
    bool logind = false;
    std::string displayWhyNot;
    // GNOME's Wayland desktop, shared through its compositor's own interfaces (the display, input and
    // display steps above then say whether those answer).
    bool wayland = false;
};

struct GuideStep {
    std::string title;
    bool done = false;
    // "Ready", "Missing", "Not available here"
    std::string word;
    std::string why;
    // What to do; empty when done.
    std::string advice;
    // Sharing works without it (game controllers, locking): on a headless or minimal desktop its absence
    // is said as not available here, not as a fault.
    bool optional = false;
};
// The probed steps, in order (on a Wayland desktop one more: what its compositor lets no program do).
std::vector<GuideStep> guideSteps(const MachineFacts& facts);
// What devices cannot have on a Wayland desktop, and why; said in the guide and the panel.
extern const char* const waylandLimits;

// Probes this computer; blocks (X and sound server connections), so it runs off the main thread. The sound
// server's connection reports on `events` while it lives.
MachineFacts probeMachine(const std::shared_ptr<platform::DispatchQueue>& events);

class SetupGuide : public HostWindow {
public:
    struct Environment {
        ModelBridge* bridge = nullptr;
        std::shared_ptr<platform::DispatchQueue> main;
        std::shared_ptr<platform::DispatchQueue> background;
        std::function<MachineFacts()> probe;
        std::function<void()> pair;
    };
    explicit SetupGuide(Environment environment);
    // Probes and shows it; `activate`: the user asked, so it takes the keyboard.
    void open(bool activate = true);
    void refresh();
    // Runs the probes again; the answer redraws the steps.
    void lookAgain();
    const std::optional<MachineFacts>& facts() const { return facts_; }

protected:
    // As tall as its steps, up to what the primary screen has room for.
    void fitToScreens() override;

private:
    void build();
    // Fits the window to its lines again once they show.
    void refit();

    Environment env_;
    std::optional<MachineFacts> facts_;
    QVBoxLayout* steps_;
    QVBoxLayout* pairing_;
    QScrollArea* scroll_;
    std::string pairingShown_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quorvane::host::windows
