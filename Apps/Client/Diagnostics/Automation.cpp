/*
 * Hangs scripted test runs onto the client model. automateRun() wraps the environment's
 * besideModel hook; when the hook is called with the model, it starts the tests that the switches
 * ask for and returns one object that owns them. The tests defined here hold the model weakly and
 * work in small steps, from timers on the main queue and from observers of the model's parts, and
 * those callbacks hold the test weakly too. Letting go of the returned object therefore ends the
 * tests, and what they find is told as log lines.
 */
#include "Client/Diagnostics/Automation.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Diagnostics/AppWindowsTest.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/Files/FileBrowserState.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Features/Terminal/TerminalLink.hpp"
#include "Client/Features/Terminal/Terminals.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane::client {

namespace {

// What each test holds: the model (weakly), its main queue and the steps it scheduled there, each of which
// runs only while the test and the model live.
template <class Test> class ModelSteps : public std::enable_shared_from_this<Test> {
protected:
    using Step = std::function<void(Test&, ClientModel&)>;

    // The model must already be owned by a shared_ptr here: weak_from_this() gives an empty
    // pointer otherwise, and then no step would run and no line would be logged.
    explicit ModelSteps(ClientModel& model) : model_(model.weak_from_this()), main_(model.mainQueue()) {}

    // Call this once the test itself is in its shared_ptr, not from its constructor, where
    // weak_from_this() is still empty and the step would never run. That is why the tests are made
    // by static start functions.
    void after(double seconds, Step step) {
        steps_.push_back(main_->asyncAfter(platform::seconds(seconds), bound(std::move(step))));
    }
    // Nothing here stops a repeating step, so one that has finished its work must notice that
    // itself and return at once, as the browse test does with its step 2.
    void every(double seconds, Step step) {
        steps_.push_back(main_->repeating(platform::seconds(seconds), bound(std::move(step))));
    }
    void say(const std::string& line) const {
        if (const auto model = model_.lock()) model->log(line);
    }

    std::weak_ptr<ClientModel> model_;
    std::shared_ptr<platform::DispatchQueue> main_;

private:
    // Both pointers are locked for the length of the step, so neither the test nor the model can
    // go away halfway through it. If one is gone already, the step is silently dropped.
    std::function<void()> bound(Step step) {
        return [weak = this->weak_from_this(), step = std::move(step)] {
            const auto self = weak.lock();
            const auto model = self ? static_cast<ModelSteps&>(*self).model_.lock() : nullptr;
            if (model) step(*self, *model);
        };
    }

    // Handles gather here for the whole life of the test; those of steps that have run are not
    // taken out.
    std::vector<platform::TimerHandle> steps_;
};

// The session's host, else the first saved one; empty without either.
std::string sessionHost(const ClientModel& model) {
    if (const auto& session = model.connection()->session()) return session->hostName();
    const auto& paired = model.savedHosts()->paired();
    return paired.empty() ? std::string() : paired.front().name;
}

// The terminal test: its steps run on the model's main queue while the test lives.
class TerminalTest : public ModelSteps<TerminalTest> {
public:
    // Each delay counts from the step that schedules it, not from the start. The terminal is
    // opened at 8 s, the line typed at 12 s, the flood sent at 14 s and the bytes counted at 21 s.
    static constexpr double openSeconds = 8;
    static constexpr double typeSeconds = 4;
    static constexpr double floodSeconds = 2;
    static constexpr double countSeconds = 9;
    static constexpr double shownSeconds = 0.5;
    // What a remote program printed: a sane length in the log.
    static constexpr std::size_t mostShown = 4000;

    static std::shared_ptr<TerminalTest> start(ClientModel& model, std::optional<std::string> typed,
                                               bool flood) {
        auto test = std::shared_ptr<TerminalTest>(new TerminalTest(model, std::move(typed), flood));
        test->after(openSeconds, [](TerminalTest& self, ClientModel& model) { self.open(model); });
        return test;
    }

private:
    TerminalTest(ClientModel& model, std::optional<std::string> typed, bool flood)
        : ModelSteps(model), typed_(std::move(typed)), flood_(flood) {}

    // Looked up afresh for each use, so a terminal closed or replaced between two steps is not
    // held on to; null when there is none.
    std::shared_ptr<TerminalLink> terminal() const {
        const auto model = model_.lock();
        return model ? model->terminals()->terminal() : nullptr;
    }
    void type(const std::string& text) const {
        if (const auto link = terminal()) link->type(Bytes(text.begin(), text.end()));
    }

    void open(ClientModel& model) {
        const auto host = sessionHost(model);
        if (host.empty()) return say("terminal-test: no host to ask");
        // The typing is scheduled without waiting for the terminal to open. typeLine() looks for
        // the link itself and logs the state it finds.
        model.terminals()->openTerminal(host, true);
        after(typeSeconds, [](TerminalTest& self, ClientModel&) { self.typeLine(); });
    }
    void typeLine() {
        const auto link = terminal();
        if (!link) return;
        say("terminal-test: " + link->state().describe() + "; typing");
        // The newline is added to a given line as well as to the default, so an empty given line
        // still sends a bare return. In the default, the far printf turns \303\251 into the two
        // UTF-8 bytes of an accented e, which tests text beyond ASCII though the typed line is
        // plain ASCII.
        type(typed_.value_or("echo terminal-test $TERM_PROGRAM $(tty) $(stty size); uname -sm; ls /usr/lib "
                             "| head -6; printf '\\033[1;32mgreen\\033[0m caf\\303\\251\\n'") +
             "\n");
        if (flood_)
            after(floodSeconds, [](TerminalTest& self, ClientModel&) {
                self.type("seq 1 400000 | tail -2; echo flood-done\n");
                // Sent without waiting for the line before it. That one works through 400000
                // numbers but prints just the last two and its mark; this one prints all 300000,
                // about 2 MB of digits and newlines, for the terminal to show.
                self.type("seq 1 300000\n");
            });
        watchShown();
        // Counted from the typing, so with the flood on this comes 7 s after it was sent. The
        // figures are those of that moment; output may still be arriving.
        after(countSeconds, [](TerminalTest& self, ClientModel&) {
            const auto link = self.terminal();
            if (!link) return;
            self.say("terminal-test: " + link->state().describe() + ", " + std::to_string(link->bytesIn()) +
                     " bytes in, " + std::to_string(link->bytesOut()) + " out");
        });
    }
    // What the terminal shows, logged every half second while it changes.
    void watchShown() {
        every(shownSeconds, [](TerminalTest& self, ClientModel& model) {
            const auto& shown = model.terminals()->shownText;
            // shownText is a function that may not be set yet, and calling an empty std::function
            // throws, so the tick is let pass until there is both a terminal and a way to read it.
            if (!self.terminal() || !shown) return;
            auto text = shown();
            // Line breaks become bars so that a whole screen stays one log line.
            std::replace(text.begin(), text.end(), '\n', '|');
            // The end is kept, where the newest output is: of 4010 bytes the first 10 are dropped.
            if (text.size() > mostShown) text = text.substr(text.size() - mostShown);
            // Compared after the cut, so a change confined to the dropped part is not logged. As
            // saidShown_ begins empty, a blank terminal at the start is not logged either.
            if (text == self.saidShown_) return;
            self.saidShown_ = text;
            self.say("terminal-test: screen shows: " + text);
        });
    }

    std::optional<std::string> typed_;
    bool flood_ = false;
    std::string saidShown_;
};

// The file tests: their steps run on the model's main queue while they live.
class FileTests : public ModelSteps<FileTests> {
public:
    static constexpr double startSeconds = 8;
    static constexpr double watchSeconds = 0.25;
    static constexpr double placesSeconds = 3;

    static std::shared_ptr<FileTests> start(ClientModel& model, const AutomationSwitches& switches) {
        auto tests = std::shared_ptr<FileTests>(new FileTests(model));
        // Zero is accepted and makes an empty file, while a negative count is passed over. The
        // file list test below needs at least 1, since zero ended batches would be reached before
        // anything was sent.
        if (switches.sendTestFile && *switches.sendTestFile >= 0) tests->sendTestFile(*switches.sendTestFile);
        if (switches.browseTest) tests->browse();
        if (switches.fileListTest && *switches.fileListTest > 0) tests->watchFileList(*switches.fileListTest);
        if (switches.getTestFile) tests->getTestFile(*switches.getTestFile);
        return tests;
    }

private:
    explicit FileTests(ClientModel& model) : ModelSteps(model) {}

    void sendTestFile(std::int64_t blocks) {
        after(startSeconds, [blocks](FileTests& self, ClientModel& model) {
            const std::string name = "quorvane-test-" + std::to_string(blocks) + "MB.bin";
            const auto place = FileTransfers::outboxPlace(name);
            if (!place) return;
            std::vector<char> block(1 << 20);
            // A pattern in which neighbouring stretches of 1024 bytes differ: byte 0 is 0, byte 1
            // is 7, and byte 1024 is 1, because 7 * 1024 is a multiple of 256 and i / 1024 adds
            // one. It repeats after 256 such stretches.
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = char((7 * i + i / 1024) % 256);
            {
                // The inner scope closes the stream, and so writes out what it still buffers,
                // before sendFiles() is given the path.
                std::ofstream out(*place, std::ios::binary);
                for (std::int64_t n = 0; n < blocks; ++n)
                    out.write(block.data(), std::streamsize(block.size()));
            }
            self.say("send-test-file: made " + name);
            model.files()->sendFiles({*place}, true);
        });
    }

    // Opened once the session's host has said what it offers; the last place opened 3 s after the places
    // came.
    void browse() {
        every(watchSeconds, [](FileTests& self, ClientModel& model) {
            auto& files = *model.files();
            // Step 0 waits for the host's offer, step 1 for the places to be listed, and step 2 is
            // the end, after which the ticks do nothing.
            if (self.browseStep_ == 2) return;
            if (self.browseStep_ == 0) {
                // The host's answer to the hello has come: it says what it offers.
                const auto& session = model.connection()->session();
                if (!session || !session->hostCapabilities().contains(Capabilities::filesFromHost)) return;
                files.openFileBrowser();
                // The step moves on only if the browser really opened; otherwise the next tick, a
                // quarter of a second later, tries again.
                if (files.browsingFiles()) self.browseStep_ = 1;
                return;
            }
            auto& browser = *files.browser();
            const auto& listing = browser.listing();
            if (!listing || listing->entries.empty()) return;
            const auto now = self.main_->now();
            // Set at the first listing with entries and not again, so a later change of the
            // listing does not restart the 3 s. The place is opened on the first tick after they
            // have passed.
            if (!self.placesAt_) self.placesAt_ = now;
            if (now - *self.placesAt_ < platform::seconds(placesSeconds)) return;
            self.browseStep_ = 2;
            if (browser.isSearching()) browser.clearSearch();
            browser.openFolder(listing->entries.back());
        });
    }

    // The File List opens once `batches` batches have ended; what it shows is logged each time it changes,
    // a cut line per row.
    void watchFileList(std::int64_t batches) {
        const auto model = model_.lock();
        if (!model) return;
        batchesWatch_ = model->files()->observe([weak = weak_from_this(), batches] {
            const auto self = weak.lock();
            const auto model = self ? self->model_.lock() : nullptr;
            // With `batches` 2, changes told at 0 or 1 ended batches are passed over and the list
            // opens at 2. The flag is set before setShowFileList(), which may itself tell this
            // observer, and keeps the list from being opened again later.
            if (!model || self->fileListOpened_ || model->files()->batchesEnded() < batches) return;
            self->fileListOpened_ = true;
            model->files()->setShowFileList(true);
        });
        every(watchSeconds, [](FileTests& self, ClientModel& model) {
            const auto& files = *model.files();
            if (!files.showFileList() || !files.shownFileList) return;
            std::string text;
            for (const auto& row : files.shownFileList())
                text += (text.empty() ? "" : " | ") + row.substr(0, 200);
            // An empty list is neither logged nor remembered, so the same rows coming back after
            // an empty moment are not logged twice.
            if (text.empty() || text == self.saidFileList_) return;
            self.saidFileList_ = text;
            self.say("file-list-test: shows: " + text);
        });
    }

    void getTestFile(const std::string& path) {
        after(startSeconds, [path](FileTests& self, ClientModel& model) {
            const std::string host = sessionHost(model);
            if (host.empty()) return;
            const auto describe = [](const FileListing& listing) {
                return listing.note ? " (" + *listing.note + ")" : std::string();
            };
            const auto queue = model.files()->queue();
            std::weak_ptr<FileTests> weak = self.weak_from_this();
            // The callbacks hold the queue weakly because they are handed to that same queue: a
            // strong pointer in a waiting callback could keep the queue alive through itself.
            std::weak_ptr<FileSendQueue> weakQueue = queue;
            // Two listings are asked one inside the other, then the file. The first answer is only
            // logged; nesting the second in it keeps the log lines in order.
            queue->list(
                "", host, nullptr,
                [weak, weakQueue, path, host, describe](std::shared_ptr<const FileListing> shown) {
                    const auto& places = *shown;
                    const auto self = weak.lock();
                    const auto queue = weakQueue.lock();
                    if (!self || !queue) return;
                    std::string names;
                    for (const auto& e : places.entries)
                        names += (names.empty() ? "" : ", ") + e.name;
                    self->say("get-test-file: the computer's starting places: " + names + describe(places));
                    // For "/tmp/a.txt" this is "/tmp". A bare file name has no parent and gives an
                    // empty string, the same request as the starting places above.
                    const auto folder = std::filesystem::path(path).parent_path().string();
                    queue->list(
                        folder, host, nullptr,
                        [weak, weakQueue, path, host, describe](std::shared_ptr<const FileListing> shown) {
                            const auto& listing = *shown;
                            const auto self = weak.lock();
                            const auto queue = weakQueue.lock();
                            if (!self || !queue) return;
                            self->say("get-test-file: " + std::to_string(listing.entries.size()) +
                                      " things in " + listing.path + describe(listing));
                            // Built from the given path rather than picked from the listing, so
                            // the file is asked for even when the listing does not show it.
                            FileEntry entry;
                            entry.name = std::filesystem::path(path).filename().string();
                            entry.path = path;
                            queue->get({entry}, host);
                        });
                });
        });
    }

    int browseStep_ = 0;
    // A reading of the main queue's clock, comparable only with that queue's now(); empty until
    // places have been listed.
    std::optional<platform::Duration> placesAt_;
    Observers::Subscription batchesWatch_;
    bool fileListOpened_ = false;
    std::string saidFileList_;
};

// The soak test: every session that connects gets a round of what a long day does with one (the viewport
// asked for at other sizes and back, a terminal that answers a line and is closed, a test file sent to the
// host and, given a path, a file of the host's fetched), each step logged with the round's number, so that
// a script that cuts the connection again and again can count what each session still did. A round's steps
// are let go when the next round begins, so a long run holds no more of them than one round's.
class SoakTest : public std::enable_shared_from_this<SoakTest> {
public:
    // Delays count from the start of a round: viewports at 3, 5, 7 and 9 s, the terminal opened at
    // 3 s and the files at 5 s. The terminal may take until 43 s, so its wait overlaps the rest.
    static constexpr double startSeconds = 3;
    static constexpr double viewportSeconds = 2;
    static constexpr double fileSeconds = 5;
    static constexpr double watchSeconds = 0.25;
    // A login shell on a busy machine takes many seconds to start.
    static constexpr double terminalSeconds = 40;
    static constexpr std::size_t fileBytes = 1 << 20;

    static std::shared_ptr<SoakTest> start(ClientModel& model, std::string fetch) {
        auto test = std::shared_ptr<SoakTest>(new SoakTest(model, std::move(fetch)));
        test->sessionWatch_ = model.connection()->observe([weak = test->weak_from_this()] {
            const auto self = weak.lock();
            const auto model = self ? self->model_.lock() : nullptr;
            if (!model) return;
            const auto& connection = *model->connection();
            // The connection tells of many changes, so a round begins only when the connected
            // session differs from the one the last round was for. Once that session is gone,
            // lock() gives null, which no live session equals.
            if (!connection.connected() || connection.session() == self->session_.lock()) return;
            self->session_ = connection.session();
            self->round(*model);
        });
        return test;
    }

private:
    using Work = std::function<void(SoakTest&, ClientModel&)>;

    SoakTest(ClientModel& model, std::string fetch)
        : model_(model.weak_from_this()), main_(model.mainQueue()), fetch_(std::move(fetch)) {}

    void say(const std::string& line) const {
        if (const auto model = model_.lock()) model->log(line);
    }
    // Work of round `n`, run only while that round's session is the one connected.
    std::function<void()> bound(int n, Work work) {
        // The number stops a step of an earlier round even if its timer still fires. A step that
        // falls due while the connection is down is skipped, not put off.
        return [weak = weak_from_this(), n, work = std::move(work)] {
            const auto self = weak.lock();
            const auto model = self ? self->model_.lock() : nullptr;
            if (model && n == self->round_ && model->connection()->connected()) work(*self, *model);
        };
    }
    void after(int n, double seconds, Work work) {
        steps_.push_back(main_->asyncAfter(platform::seconds(seconds), bound(n, std::move(work))));
    }

    void round(ClientModel& model) {
        // The old round's timers are cancelled before the number goes up and new ones are added,
        // so steps_ holds one round's at most. The terminal's repeating timer has its own handle
        // and is cancelled apart.
        for (const auto& step : steps_)
            step.cancel();
        steps_.clear();
        terminal_.cancel();
        const int n = ++round_;
        const auto host = sessionHost(model);
        say(fmt::format("soak: round {} with {}", n, host));
        constexpr std::array<std::pair<std::int64_t, std::int64_t>, 4> sizes{
            {{1600, 900}, {1024, 768}, {720, 1280}, {1280, 800}}};
        // The index sets the time: 1600x900 at 3 s, 1024x768 at 5 s, 720x1280 at 7 s and 1280x800
        // at 9 s, which then stands for the rest of the round.
        for (std::size_t i = 0; i < sizes.size(); ++i)
            after(n, startSeconds + viewportSeconds * double(i),
                  [n, size = sizes[i]](SoakTest& self, ClientModel& model) {
                      self.say(fmt::format("soak: round {}: viewport {}x{}", n, size.first, size.second));
                      model.connection()->session()->send(Viewport{size.first, size.second, 1.0, 100});
                  });
        after(n, startSeconds,
              [n, host](SoakTest& self, ClientModel& model) { self.openTerminal(n, model, host); });
        after(n, fileSeconds,
              [n, host](SoakTest& self, ClientModel& model) { self.sendAndFetch(n, model, host); });
    }

    // Opens a terminal, types a line once the shell is there, and closes it once the answer shows (or the
    // time is up).
    void openTerminal(int n, ClientModel& model, const std::string& host) {
        model.terminals()->openTerminal(host, true);
        // The limit is fixed when the terminal is asked for, so time spent waiting for the shell
        // to open counts against the answer too.
        const auto until = main_->now() + platform::seconds(terminalSeconds);
        terminal_ = main_->repeating(
            platform::seconds(watchSeconds),
            bound(n, [n, until, typed = false](SoakTest& self, ClientModel& model) mutable {
                const auto link = model.terminals()->terminal();
                const auto& shown = model.terminals()->shownText;
                // The product is looked for, not the line typed. Round 3 types "soak-$((3*7))",
                // which the terminal echoes as it is; only a shell that ran it prints "soak-21".
                const bool answered =
                    typed && shown && shown().find(fmt::format("soak-{}", n * 7)) != std::string::npos;
                if (answered || self.main_->now() > until) {
                    self.say(fmt::format("soak: round {}: the terminal {}", n,
                                         answered ? "answered"
                                         : typed  ? "did not answer"
                                                  : "did not open"));
                    // The timer is stopped by hand, since bound() would go on letting it through
                    // for as long as this round lasts.
                    self.terminal_.cancel();
                    model.terminals()->closeTerminal();
                    return;
                }
                // Typing waits until the link is open and happens once; after that the ticks only
                // look for the answer or the end of the time.
                if (typed || !link || link->state().kind != TerminalLink::State::Kind::open) return;
                const std::string line = fmt::format("echo soak-$(({}*7))\n", n);
                link->type(Bytes(line.begin(), line.end()));
                typed = true;
            }));
    }

    void sendAndFetch(int n, ClientModel& model, const std::string& host) {
        const std::string name = fmt::format("quorvane-soak-{}.bin", n);
        const auto place = FileTransfers::outboxPlace(name);
        if (!place) return say(fmt::format("soak: round {}: no outbox", n));
        {
            std::ofstream out(*place, std::ios::binary);
            // One letter fills the whole file and changes with the round, "b" in round 1 and "c"
            // in round 2, starting over after 26, so files of neighbouring rounds differ in
            // content and not just in name.
            const std::string block(fileBytes, char('a' + n % 26));
            out.write(block.data(), std::streamsize(block.size()));
        }
        say(fmt::format("soak: round {}: sending {}", n, name));
        model.files()->sendFiles({*place}, true);
        // Without a path the round only sends. With one, the fetch is asked for at once, without
        // waiting for the sending to end.
        if (fetch_.empty()) return;
        FileEntry entry;
        entry.name = std::filesystem::path(fetch_).filename().string();
        entry.path = fetch_;
        entry.gettable = true;
        say(fmt::format("soak: round {}: fetching {}", n, entry.name));
        model.files()->queue()->get({entry}, host);
    }

    const std::weak_ptr<ClientModel> model_;
    const std::shared_ptr<platform::DispatchQueue> main_;
    const std::string fetch_;
    Observers::Subscription sessionWatch_;
    // Held weakly, so that remembering which session had its round does not keep an ended one
    // alive.
    std::weak_ptr<ClientSession> session_;
    int round_ = 0;
    std::vector<platform::TimerHandle> steps_;
    platform::TimerHandle terminal_;
};

// The Dock as one log line of the Dock test: the step's label, whether the host offers it, the counts, the
// ids not running, the first six names (front "*", running "+") and the state of the app `id`.
std::string dockReport(const RemoteDock& dock, std::string_view label, const std::string& id) {
    const auto& apps = dock.apps();
    std::size_t running = 0, withIcons = 0;
    std::string stopped, first, state = "not listed";
    bool found = false;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const auto& app = apps[i];
        if (app.running) ++running;
        // Counted per app, so two apps that share an icon key count twice.
        if (dock.icon(app.iconKey)) ++withIcons;
        if (!app.running) stopped += (stopped.empty() ? "" : " ") + app.id;
        // Being in front wins over running: a front app, a running one and a stopped one read "A*,
        // B+, C".
        if (i < 6) first += (i ? ", " : "") + app.name + (app.front ? "*" : app.running ? "+" : "");
        // The first app with the id settles the state; a second entry with the same id would not
        // change it.
        if (!found && app.id == id) {
            found = true;
            state = app.running ? "running" : "listed, not running";
        }
    }
    return fmt::format(
        "dock-test {}: host has a Dock {}; {} apps, {} running, icons for {}; not running: {}; "
        "first: {}; {} is {}",
        label, dock.offered(), apps.size(), running, withIcons, stopped, first, id, state);
}

// The Dock test: from the first session made, the bar shown, then the app opened and quit on the host, with
// the Dock logged at each step.
class DockTest : public ModelSteps<DockTest> {
public:
    static std::shared_ptr<DockTest> start(ClientModel& model, std::string id) {
        auto test = std::shared_ptr<DockTest>(new DockTest(model, std::move(id)));
        test->sessionWatch_ = model.connection()->observe([weak = test->weak_from_this()] {
            const auto self = weak.lock();
            const auto model = self ? self->model_.lock() : nullptr;
            // The flag makes this a single run: later changes, and later sessions after a
            // reconnect, do not start it again.
            if (!model || self->started_ || !model->connection()->session()) return;
            self->started_ = true;
            self->run();
        });
        return test;
    }

private:
    DockTest(ClientModel& model, std::string id)
        : ModelSteps(model), app_{id, id, true, false, "", std::nullopt} {}

    // All four delays count from this call, not from one another. That leaves the host 3 s after
    // the open and again after the quit before the Dock is logged.
    void run() {
        after(4, [](DockTest&, ClientModel& model) { model.dock()->setShown(true); });
        after(6, [](DockTest& self, ClientModel& model) {
            // The report comes before the request, so it shows the Dock as it was before the app
            // was opened.
            model.log(dockReport(*model.dock(), "at first", self.app_.id));
            model.dock()->dock(self.app_, DockAction::open);
        });
        after(9, [](DockTest& self, ClientModel& model) {
            model.log(dockReport(*model.dock(), "after open", self.app_.id));
            model.dock()->dock(self.app_, DockAction::quit);
        });
        after(12, [](DockTest& self, ClientModel& model) {
            model.log(dockReport(*model.dock(), "after quit", self.app_.id));
            model.dock()->setShown(false);
        });
    }

    const DockApp app_;
    Observers::Subscription sessionWatch_;
    bool started_ = false;
};

// The status test: every ended probe logged with what its host said of itself; unless a session is asked
// for, the hosts asked 1.5 s on, their statuses logged 6 s later and the program ended.
class StatusTest : public ModelSteps<StatusTest> {
public:
    static constexpr double askSeconds = 1.5;
    static constexpr double logSeconds = 6;

    static std::shared_ptr<StatusTest> start(ClientModel& model) {
        auto test = std::shared_ptr<StatusTest>(new StatusTest(model));
        // The counts so far are taken before observing begins, so probes that ended earlier are
        // not logged as new.
        test->ended_ = model.probes()->probesEnded();
        test->probesWatch_ = model.probes()->observe([weak = test->weak_from_this()] {
            if (const auto self = weak.lock()) self->logEnded();
        });
        test->after(askSeconds, [](StatusTest& self, ClientModel& model) {
            // With a host to connect to by itself the run is left going: nothing is asked here and
            // the program is not ended, though ended probes are still logged.
            if (model.autoHost()) return;
            model.probes()->refreshHostStatus();
            // Scheduled from inside the first step, so the statuses are logged 7.5 s after the
            // start.
            self.after(logSeconds, [](StatusTest&, ClientModel& model) {
                // std::map keeps the ids in plain ascending order.
                std::vector<std::string> entries;
                for (const auto& [id, line] : model.probes()->hostStatus())
                    entries.push_back(id + " " + line);
                model.log(fmt::format("status: {}", fmt::join(entries, "; ")));
                if (model.quit) model.quit(0);
            });
        });
        return test;
    }

private:
    explicit StatusTest(ClientModel& model) : ModelSteps(model) {}

    void logEnded() {
        const auto model = model_.lock();
        if (!model) return;
        const auto& probes = *model->probes();
        for (const auto& [id, count] : probes.probesEnded()) {
            // An id not met before starts at 0, so its first ended probe is logged. A count that
            // went from 2 to 4 between two calls gives one line, not two.
            auto& seen = ended_[id];
            if (count == seen) continue;
            seen = count;
            std::string text = "nothing of how it is doing";
            if (const auto reading = probes.macStatus().find(id); reading != probes.macStatus().end())
                text = fmt::format("{}",
                                   fmt::join(MacStatusText::card(reading->second.status, 0).figures, ", "));
            model->log("status: " + id + " says " + text);
        }
    }

    std::map<std::string, std::uint64_t> ended_;
    Observers::Subscription probesWatch_;
};

} // namespace

void automateRun(ClientModel::Environment& env, const AutomationSwitches& switches) {
    if (!switches.any()) return;
    // The hook already set is moved into the new one before the assignment replaces it, so hooks
    // are chained and none is lost. The switches are copied, as the hook may run after the
    // caller's are gone.
    env.besideModel = [before = std::move(env.besideModel),
                       switches](ClientModel& model) -> std::shared_ptr<void> {
        struct Running {
            // Declared first and so destroyed last: the tests are let go before whatever the
            // earlier hook returned.
            std::shared_ptr<void> earlier;
            std::shared_ptr<TerminalTest> terminal;
            std::shared_ptr<FileTests> files;
            std::shared_ptr<DockTest> dock;
            std::shared_ptr<StatusTest> status;
            std::shared_ptr<AppWindowsTest> windowBar;
            std::shared_ptr<SoakTest> soak;
        };
        auto running = std::make_shared<Running>();
        running->earlier = before ? before(model) : nullptr;
        if (switches.terminalTest)
            running->terminal = TerminalTest::start(model, switches.terminalType, switches.terminalFlood);
        // Made whichever switch is set; without a file switch it schedules nothing.
        running->files = FileTests::start(model, switches);
        if (switches.dockTest) running->dock = DockTest::start(model, *switches.dockTest);
        if (switches.statusTest) running->status = StatusTest::start(model);
        if (switches.soakTest) running->soak = SoakTest::start(model, *switches.soakTest);
        // This test is handed the model's parts themselves, but its log function holds the model
        // weakly, so lines told after the model is gone are dropped.
        if (switches.windowBarTest)
            running->windowBar = AppWindowsTest::start(
                {model.connection(), model.remoteApps(), model.windowBar(), *switches.windowBarTest,
                 [weak = model.weak_from_this()](std::string_view line) {
                     if (const auto model = weak.lock()) model->log(line);
                 }});
        return running;
    };
}

} // namespace quorvane::client
