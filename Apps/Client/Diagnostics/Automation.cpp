#include "Client/Diagnostics/Automation.hpp"

#include "Client/Model/Connection.hpp"
#include "Client/Model/SavedHosts.hpp"
#include "Client/Model/TerminalLink.hpp"
#include "Client/Model/Terminals.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane::client {

namespace {

// The terminal test: its steps run on the model's main queue while the test lives.
class TerminalTest : public std::enable_shared_from_this<TerminalTest> {
public:
    static constexpr double openSeconds = 8;
    static constexpr double typeSeconds = 4;
    static constexpr double floodSeconds = 2;
    static constexpr double countSeconds = 9;
    static constexpr double shownSeconds = 0.5;
    // What a remote program printed: a sane length in the log.
    static constexpr std::size_t mostShown = 4000;

    static std::shared_ptr<TerminalTest> start(ClientModel& model, std::optional<std::string> typed, bool flood) {
        auto test = std::shared_ptr<TerminalTest>(new TerminalTest(model, std::move(typed), flood));
        test->after(openSeconds, [](TerminalTest& self) { self.open(); });
        return test;
    }

private:
    TerminalTest(ClientModel& model, std::optional<std::string> typed, bool flood)
        : model_(model.weak_from_this()), main_(model.mainQueue()), typed_(std::move(typed)), flood_(flood) {}

    void after(double seconds, void (*step)(TerminalTest&)) {
        steps_.push_back(main_->asyncAfter(platform::seconds(seconds), [weak = weak_from_this(), step] {
            if (const auto self = weak.lock()) step(*self);
        }));
    }
    void say(const std::string& line) const {
        if (const auto model = model_.lock()) model->log(line);
    }
    std::shared_ptr<TerminalLink> terminal() const {
        const auto model = model_.lock();
        return model ? model->terminals()->terminal() : nullptr;
    }
    void type(const std::string& text) const {
        if (const auto link = terminal()) link->type(Bytes(text.begin(), text.end()));
    }

    void open() {
        const auto model = model_.lock();
        if (!model) return;
        std::string host;
        if (const auto& session = model->connection()->session())
            host = session->hostName();
        else if (!model->savedHosts()->paired().empty())
            host = model->savedHosts()->paired().front().name;
        if (host.empty()) return say("terminal-test: no host to ask");
        model->terminals()->openTerminal(host, true);
        after(typeSeconds, [](TerminalTest& self) { self.typeLine(); });
    }
    void typeLine() {
        const auto link = terminal();
        if (!link) return;
        say("terminal-test: " + link->state().describe() + "; typing");
        type(typed_.value_or("echo terminal-test $TERM_PROGRAM $(tty) $(stty size); uname -sm; ls /usr/lib "
                             "| head -6; printf '\\033[1;32mgreen\\033[0m caf\\303\\251\\n'") +
             "\n");
        if (flood_)
            after(floodSeconds, [](TerminalTest& self) {
                self.type("seq 1 400000 | tail -2; echo flood-done\n");
                self.type("seq 1 300000\n");
            });
        watchShown();
        after(countSeconds, [](TerminalTest& self) {
            const auto link = self.terminal();
            if (!link) return;
            self.say("terminal-test: " + link->state().describe() + ", " + std::to_string(link->bytesIn()) +
                     " bytes in, " + std::to_string(link->bytesOut()) + " out");
        });
    }
    // What the terminal shows, logged every half second while it changes.
    void watchShown() {
        steps_.push_back(main_->repeating(platform::seconds(shownSeconds), [weak = weak_from_this()] {
            const auto self = weak.lock();
            const auto model = self ? self->model_.lock() : nullptr;
            if (!model || !self->terminal()) return;
            const auto& shown = model->terminals()->shownText;
            if (!shown) return;
            auto text = shown();
            std::replace(text.begin(), text.end(), '\n', '|');
            if (text.size() > mostShown) text = text.substr(text.size() - mostShown);
            if (text == self->saidShown_) return;
            self->saidShown_ = text;
            self->say("terminal-test: screen shows: " + text);
        }));
    }

    std::weak_ptr<ClientModel> model_;
    std::shared_ptr<platform::DispatchQueue> main_;
    std::optional<std::string> typed_;
    bool flood_ = false;
    std::vector<platform::TimerHandle> steps_;
    std::string saidShown_;
};

} // namespace

void automateRun(ClientModel::Environment& env, const AutomationSwitches& switches) {
    if (!switches.terminalTest) return;
    env.besideModel = [before = std::move(env.besideModel), switches](ClientModel& model) -> std::shared_ptr<void> {
        auto earlier = before ? before(model) : nullptr;
        auto test = TerminalTest::start(model, switches.terminalType, switches.terminalFlood);
        return std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<TerminalTest>>>(
            std::move(earlier), std::move(test));
    };
}

} // namespace quorvane::client
