/*
 * Test doubles for the HostSystem and ServerControl interfaces, with no real machine or server
 * behind them. Actions mostly append a short line to a list of strings the test owns, which both
 * fakes can share, while some are counted or kept in fields instead. Questions are answered from
 * public fields the test sets beforehand. Callbacks handed in are only stored, so nothing happens
 * later until the test invokes them.
 */
#pragma once

#include "Host/App/HostModel.hpp"

#include <string>
#include <vector>

namespace quorvane::host::testing {

// Records every call, in one list shared with the fake server, so orders can be compared.
class FakeSystem final : public HostSystem {
public:
    // Keeps a reference, so the list must outlive the fake. Plain questions such as isAgent add no
    // entry to it.
    explicit FakeSystem(std::vector<std::string>& calls) : calls_(calls) {}
    // The defaults describe an untroubled start: no other copy, the single-copy claim succeeds,
    // both permissions are granted and nothing is left over from an earlier run.
    bool agent = false;
    bool other = false;
    bool free = true;
    bool silenced = false;
    bool trusted = true;
    bool recording = true;
    LoginItemStatus login = LoginItemStatus::notRegistered;
    std::optional<std::string> loginNote;
    // Empty until watchDisplayHolding is called; invoking it before then throws
    // std::bad_function_call.
    std::function<void(bool, bool)> holding;
    int terminations = 0;
    // The serving copy's link answers a later copy's knock; the serving copy's handler of knocks.
    bool servingCopyAnswers = false;
    std::function<void()> knocked;
    // An earlier run left the desktop's panel changed.
    bool dockChanged = false;

    void openLog(const std::filesystem::path& path) override { calls_.push_back("log " + path.string()); }
    std::filesystem::path defaultLogPath() const override { return "/logs/host.log"; }
    LoginItemStatus loginItemStatus() override { return login; }
    // Records the wish but leaves the login field alone, so loginItemStatus goes on giving what
    // the test set. The note is returned for on and off alike.
    std::optional<std::string> setLoginItem(bool on) override {
        calls_.push_back(on ? "login on" : "login off");
        return loginNote;
    }
    bool isAgent() const override { return agent; }
    bool otherCopyRunning() override { return other; }
    // Independent of the field behind otherCopyRunning, so a test can have the claim fail while no
    // other copy is reported.
    bool claimSingleCopy() override { return free; }
    void markWaiting(bool waiting) override { calls_.push_back(waiting ? "waiting" : "not waiting"); }
    bool askServingCopyToShow() override {
        calls_.push_back("knock");
        return servingCopyAnswers;
    }
    // The test plays a later copy's knock by calling the stored handler.
    void listenForLaterCopies(std::function<void()> show) override { knocked = std::move(show); }
    std::string osDescription() override { return "Debian GNU/Linux 12 (bookworm)"; }
    std::optional<std::string> tailscaleCLI() override { return cli; }
    std::optional<std::string> cli;
    void dockLetGo() override { calls_.push_back("dock let go"); }
    void recoverDisplays() override { calls_.push_back("recover displays"); }
    bool speakersLeftSilenced() override { return silenced; }
    // Does not clear the silenced field, so speakersLeftSilenced keeps its answer until the test
    // changes it.
    void restoreSpeakers() override { calls_.push_back("restore speakers"); }
    void watchDisplayHolding(std::function<void(bool, bool)> onHolding) override {
        holding = std::move(onHolding);
    }
    void setHoldBackSecrets(bool on) override { calls_.push_back(on ? "hold back on" : "hold back off"); }
    void startWatchers() override { calls_.push_back("watchers"); }
    void applyReachableSetting() override { calls_.push_back("reachable"); }
    std::string lidMode() override { return lid; }
    // The entry is added before the outcome is decided, so a refused change is listed too. With
    // lidWrites false the mode stays "plugged" and the caller gets false.
    bool setLidMode(const std::string& mode) override {
        calls_.push_back("lid " + mode);
        if (lidWrites) lid = mode;
        return lidWrites;
    }
    bool isLaptop() override { return laptop; }
    std::optional<std::string> lidModeUnavailable() override { return lidUnavailable; }
    std::string lid = "plugged";
    bool lidWrites = true;
    bool laptop = false;
    std::optional<std::string> lidUnavailable;
    bool accessibilityTrusted() override { return trusted; }
    bool screenRecordingGranted() override { return recording; }
    void requestPermissions() override { calls_.push_back("prompts"); }
    // The cast drops the fraction, so 2.9 seconds is listed as "windows 2".
    void putBackWindows(double seconds) override {
        calls_.push_back("windows " + std::to_string(int(seconds)));
    }
    void releaseDisplays() override { calls_.push_back("release displays"); }
    bool putBackDock() override {
        calls_.push_back("dock back");
        return dockChanged;
    }
    // Only counts, so the test process carries on and can check how often an exit was asked for.
    void terminate() override { ++terminations; }

private:
    std::vector<std::string>& calls_;
};

class FakeServer final : public ServerControl {
public:
    explicit FakeServer(std::vector<std::string>& calls) : calls_(calls) {}
    std::function<void(const HostStatus&)> onStatus;
    // This and the two settings below stay empty until their setter is called, which tells "never
    // set" apart from false or 0.
    std::optional<bool> loopback;
    std::optional<double> drop;
    std::optional<EncoderChoice> encoder;
    // Requests wait here unanswered. The test calls an entry to deliver its result, as late as it
    // likes or in another order.
    std::vector<CodeDone> codeRequests;
    std::vector<std::pair<int, bool>> answers;
    int cancels = 0;
    // Tells the two kinds of request apart: after two for the window and one given out,
    // codeRequests holds three entries and this is 1.
    int codesGivenOut = 0;

    void setOnStatus(std::function<void(const HostStatus&)> f) override { onStatus = std::move(f); }
    void setLoopbackTest(bool on) override { loopback = on; }
    void setDropPercent(double percent) override { drop = percent; }
    void setEncoderPreference(EncoderChoice choice) override { encoder = choice; }
    // Adds the entry and nothing more; a status reaches the model only when the test calls
    // onStatus.
    void start() override { calls_.push_back("server start"); }
    void stop() override { calls_.push_back("server stop"); }
    // Codes for the window and codes given out land in one list, in the order asked.
    void pairingCodeForWindow(CodeDone done) override { codeRequests.push_back(std::move(done)); }
    void givePairingCodeOut(CodeDone done) override {
        ++codesGivenOut;
        codeRequests.push_back(std::move(done));
    }
    void cancelPairing() override { ++cancels; }
    void answerPairRequest(int id, bool allow) override { answers.emplace_back(id, allow); }
    void pairingsChanged() override { calls_.push_back("pairings changed"); }
    void disconnectClient() override { calls_.push_back("disconnect"); }
    void reachPreferenceChanged() override { calls_.push_back("reach changed"); }
    void blackoutPreferenceChanged(bool on) override {
        calls_.push_back(on ? "blackout on" : "blackout off");
    }
    void speakerPreferenceChanged() override { calls_.push_back("speakers changed"); }
    void terminalKeepTurnedOff() override { calls_.push_back("terminals hung up"); }
    void endTerminals() override { calls_.push_back("end terminals"); }

private:
    std::vector<std::string>& calls_;
};

} // namespace quorvane::host::testing
