/*
 * Joins the window list with the catalog's desktop entries to tell which apps run, orders them by
 * recent use and sends the result to the sessions that asked. look() gathers the picture,
 * remember() folds it into recency_, list() makes the rows from both, and push() sends them
 * through the session's icon book. While a session watches, a timer compares the summaries of
 * successive looks and a change leads to a delayed push. Actions take a fresh look and work on its
 * windows and pids. The shared state has no lock: it is touched on the catalog's queue, to which
 * the public calls hop.
 */
#include "Host/Apps/DockProvider.hpp"
#include "Host/Server/ScratchRun.hpp"

#include "Host/Apps/AppScanner.hpp"
#include "Platform/Defaults.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

std::string folded(std::string text) {
    // Byte by byte; the cast matters because tolower is undefined for negative char values.
    for (auto& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The identity by which this code compares apps. It goes through installedApp so that it equals
// the identifier put in the lists, which a device sends back in an action.
std::string bundleID(const platform::DesktopApp& app) {
    return AppScanner::installedApp(app).bundleID;
}

// A device's id in a log line: cut short, control characters dropped.
std::string logged(const std::string& text) {
    std::string out;
    // The cut to 80 bytes comes before the filter, so the result may be shorter. Without the
    // filter a line break in the id would split the log line.
    for (const char c : text.substr(0, 80))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

std::optional<std::string> pathOf(const std::string& url) {
    static constexpr std::string_view scheme = "file://";
    if (url.starts_with("/")) return url;
    if (!url.starts_with(scheme)) return std::nullopt;
    // Percent-escapes undone; a URL with a host part names no file here.
    const std::string rest = url.substr(scheme.size());
    if (!rest.starts_with("/")) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A percent sign without two hex digits after it stays as it is; the bound on i + 2 keeps
        // both digits inside the string, so a trailing "%2" is copied literally.
        if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            out += char(std::stoi(rest.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

} // namespace

std::vector<DockProvider::Kept> DockProvider::keptFrom(const std::optional<nlohmann::json>& value) {
    std::vector<Kept> kept;
    if (!value || !value->is_array()) return kept;
    for (const auto& item : *value) {
        // An item that is no object voids the whole list, unlike an object without a usable tile,
        // which is just skipped.
        if (!item.is_object()) return {};
        const auto tile = item.find("tile-data");
        if (tile == item.end() || !tile->is_object()) continue;
        const auto id = tile->find("bundle-identifier");
        if (id == tile->end() || !id->is_string() || id->get<std::string>().empty()) continue;
        Kept entry{id->get<std::string>(), std::nullopt};
        // The item is kept even when its file is unusable: with no entry set, keptApps() looks the
        // id up in the catalog instead.
        if (const auto file = tile->find("file-data"); file != tile->end() && file->is_object())
            if (const auto url = file->find("_CFURLString"); url != file->end() && url->is_string())
                if (const auto path = pathOf(url->get<std::string>()); path && fs::exists(*path))
                    entry.entry = *path;
        kept.push_back(std::move(entry));
    }
    return kept;
}

DockProvider::Source DockProvider::Source::desktop(std::shared_ptr<platform::HostWindows> windows) {
    Source source;
    // This callback, activate and close each hold the shared pointer, so the window connection
    // lives as long as the Source does.
    source.windows = [windows] { return windows->windows(); };
    source.program = [](std::int32_t pid) -> std::optional<std::string> {
        std::error_code error;
        // Reading the link fails when the process is gone or may not be inspected; match() then
        // has no program to go by and falls back on the window's class.
        const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error);
        if (error) return std::nullopt;
        return exe.string();
    };
    source.commandLine = [](std::int32_t pid) {
        std::vector<std::string> args;
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
        std::string arg;
        // The arguments are separated by NUL bytes. At most 16 are read, the program's own name
        // among them as the first.
        while (args.size() < 16 && std::getline(in, arg, '\0'))
            args.push_back(arg);
        return args;
    };
    source.resolve = [](const std::string& name) -> std::optional<std::string> {
        const auto program = platform::DesktopApps::programPath(name);
        if (!program) return std::nullopt;
        std::error_code error;
        // /proc/<pid>/exe names the real file, so links must be resolved here too: an entry naming
        // a link in /usr/bin would otherwise not equal the path of its own process.
        const auto real = fs::canonical(*program, error);
        return error ? std::nullopt : std::optional<std::string>(real.string());
    };
    source.activate = [windows](std::uint32_t id) { return windows->activate(id); };
    source.close = [windows](std::uint32_t id) { return windows->close(id); };
    source.kill = [](std::int32_t pid) {
        // Only this user's own processes: the owner of /proc/<pid> is the process's real user.
        struct stat info {};
        // kill() takes 0 and negative numbers as process groups and 1 is the init process, so
        // these are refused before anything is looked up.
        if (pid <= 1 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
        if (info.st_uid != ::getuid()) return false;
        return ::kill(pid, SIGKILL) == 0;
    };
    source.kept = [] {
        const auto dock = platform::Defaults::open(ScratchRun::named("dock"));
        dock->reload();
        return keptFrom(dock->value(keptKey));
    };
    source.readEntry = [](const std::string& entry,
                          const std::string& id) -> std::optional<platform::DesktopApp> {
        // Kept ids lack the suffix; adding it back makes bundleID() of the app read here equal the
        // kept id again.
        return platform::DesktopApps::read(entry, id + ".desktop", platform::DesktopApps::currentDesktops());
    };
    return source;
}

std::shared_ptr<DockProvider> DockProvider::make(Parts parts) {
    // The constructor is private, which rules out make_shared; the shared owner is needed because
    // queued work and timers take weak_from_this().
    return std::shared_ptr<DockProvider>(new DockProvider(std::move(parts)));
}

// p_ is declared before q_ and so is initialised first; the queue is read from the moved-in parts.
// The catalog must not be null.
DockProvider::DockProvider(Parts parts) : p_(std::move(parts)), q_(p_.catalog->queue()) {}

void DockProvider::log(const std::string& line) const {
    if (p_.log) p_.log(line);
}

std::optional<std::size_t> DockProvider::match(const platform::HostWindow& window,
                                               const std::vector<platform::DesktopApp>& apps,
                                               const std::vector<std::optional<std::string>>& programs,
                                               const std::optional<std::string>& program,
                                               const std::vector<std::string>& commandLine) {
    const auto cls = folded(window.app);
    // Without a class both class rules are skipped, as an empty class says nothing about the app.
    if (!cls.empty())
        for (std::size_t i = 0; i < apps.size(); ++i)
            if (!apps[i].wmClass.empty() && folded(apps[i].wmClass) == cls) return i;
    if (program) {
        std::vector<std::size_t> same;
        // programs runs parallel to apps, index for index; an entry whose program could not be
        // resolved takes no part in this rule.
        for (std::size_t i = 0; i < apps.size() && i < programs.size(); ++i)
            if (programs[i] && *programs[i] == *program) same.push_back(i);
        if (same.size() == 1) return same.front();
        // An interpreter or a launcher shared by several entries: the one whose arguments the process has.
        for (const auto i : same) {
            const auto& command = apps[i].command;
            if (command.size() < 2) continue;
            bool all = true;
            // Starts at 1 because argument 0 is the program itself. Each argument must occur
            // somewhere, in any order, and extra ones do no harm: an entry "python3 /opt/a.py"
            // matches a process "python3 /opt/a.py --debug".
            for (std::size_t a = 1; a < command.size() && all; ++a)
                all = std::find(commandLine.begin(), commandLine.end(), command[a]) != commandLine.end();
            if (all) return i;
        }
        // No entry's arguments fit, so the first one that starts the program bare stands for it.
        // If all of them carry arguments, the class rules below decide.
        if (!same.empty()) {
            for (const auto i : same)
                if (apps[i].command.size() < 2) return i;
        }
    }
    if (cls.empty()) return std::nullopt;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const auto id = folded(bundleID(apps[i]));
        // Lets class "bar" match the id "org.foo.Bar" by its last part; an id without a dot can
        // match only as a whole or through its program's file name.
        const auto dot = id.rfind('.');
        const auto name =
            apps[i].command.empty() ? std::string() : folded(fs::path(apps[i].command.front()).filename());
        if (id == cls || (dot != std::string::npos && id.substr(dot + 1) == cls) || name == cls) return i;
    }
    return std::nullopt;
}

std::optional<DockProvider::AppWindows> DockProvider::windowsOf(const std::string& id) {
    std::optional<AppWindows> out;
    // Capturing by reference is sound because sync returns only after the block has run.
    q_->sync([&] {
        auto app = p_.catalog->entry(id);
        if (!app)
            for (const auto& a : p_.catalog->desktopApps())
                if (bundleID(a) == id) {
                    app = a;
                    break;
                }
        if (!app) return;
        out = AppWindows{app->name, {}};
        // Compared by Dock identifier, since the id passed in may be one of the catalog's own. An
        // app that is not running still returns its name, with no windows.
        const auto wanted = bundleID(*app);
        for (const auto& r : look().running)
            if (bundleID(r.app) == wanted) out->windows = r.windows;
    });
    return out;
}

// The running apps now, with their windows; windows of no known app, and the host's own, are left out.
DockProvider::Look DockProvider::look() {
    Look seen;
    const auto windows = p_.source.windows ? p_.source.windows() : std::nullopt;
    // When the windows cannot be read the look is empty, the same as with no app running.
    if (!windows) return seen;
    const auto apps = p_.catalog->desktopApps();
    std::vector<std::optional<std::string>> programs;
    programs.reserve(apps.size());
    // Bounds the cache as commands come and go: with 100 apps it is emptied above 464 names, at
    // the cost of resolving the names in use once more.
    if (resolved_.size() > 4 * apps.size() + 64) resolved_.clear();
    for (const auto& app : apps) {
        if (app.command.empty() || !p_.source.resolve) {
            // The placeholder keeps programs aligned with apps, which match() indexes together.
            programs.push_back(std::nullopt);
            continue;
        }
        const auto& name = app.command.front();
        auto it = resolved_.find(name);
        // Failures are cached as well, so that frequent looks do not search PATH again for a
        // missing program.
        if (it == resolved_.end()) it = resolved_.emplace(name, p_.source.resolve(name)).first;
        programs.push_back(it->second);
    }
    std::map<std::int32_t, std::pair<std::optional<std::string>, std::vector<std::string>>> processes;
    for (const auto& w : *windows) {
        // Pid 0 marks a window that names no process; the first test keeps an ownPid left at 0
        // from hiding all of those.
        if (w.pid != 0 && w.pid == p_.ownPid) continue;
        // Read once per process and look, however many windows the process has.
        if (w.pid > 0 && !processes.count(w.pid))
            processes[w.pid] = {p_.source.program ? p_.source.program(w.pid) : std::nullopt,
                                p_.source.commandLine ? p_.source.commandLine(w.pid)
                                                      : std::vector<std::string>{}};
        static const std::pair<std::optional<std::string>, std::vector<std::string>> none;
        const auto& process = w.pid > 0 ? processes[w.pid] : none;
        const auto found = match(w, apps, programs, process.first, process.second);
        if (!found) continue;
        const auto id = bundleID(apps[*found]);
        // Windows of one app merge into one Running. The first window met sets its place, which
        // preserves the stacking order among apps.
        auto it = std::find_if(seen.running.begin(), seen.running.end(),
                               [&](const Running& r) { return bundleID(r.app) == id; });
        if (it == seen.running.end()) {
            seen.running.push_back(Running{apps[*found], {}, {}, {}, false});
            it = seen.running.end() - 1;
        }
        // windows and windowPids must grow together: act() takes index i in both as the same
        // window. pids holds each number once.
        it->windows.push_back(w.id);
        it->windowPids.push_back(w.pid);
        if (std::find(it->pids.begin(), it->pids.end(), w.pid) == it->pids.end()) it->pids.push_back(w.pid);
        if (w.focused && !w.minimized) {
            it->front = true;
            seen.front = id;
        }
    }
    return seen;
}

// Keeps the order in which apps were last in front: a new app goes last, the front one first, gone ones go.
void DockProvider::remember(const Look& seen) {
    // With recency_ at a, b, c and the apps b, c, d running with d in front, a is dropped, d is
    // appended and then moved to the head: d, b, c.
    std::erase_if(recency_, [&](const std::string& id) {
        return std::none_of(seen.running.begin(), seen.running.end(),
                            [&](const Running& r) { return bundleID(r.app) == id; });
    });
    for (const auto& r : seen.running) {
        const auto id = bundleID(r.app);
        if (std::find(recency_.begin(), recency_.end(), id) == recency_.end()) recency_.push_back(id);
    }
    if (seen.front) {
        std::erase(recency_, *seen.front);
        recency_.insert(recency_.begin(), *seen.front);
    }
}

std::vector<platform::DesktopApp> DockProvider::keptApps(const std::vector<platform::DesktopApp>& catalog) {
    std::vector<platform::DesktopApp> out;
    const auto kept = p_.source.kept ? p_.source.kept() : std::vector<Kept>{};
    for (const auto& k : kept) {
        std::optional<platform::DesktopApp> app;
        // The entry file named by the Dock comes first, so an app outside the catalog can still be
        // shown; one found in neither place is left out.
        if (k.entry && p_.source.readEntry) app = p_.source.readEntry(*k.entry, k.id);
        if (!app)
            for (const auto& c : catalog)
                if (bundleID(c) == k.id) app = c;
        if (app) out.push_back(std::move(*app));
    }
    return out;
}

std::vector<DockApp> DockProvider::list(const Look& seen,
                                        std::map<std::string, platform::DesktopApp>& entries) {
    std::vector<const Running*> running;
    for (const auto& r : seen.running)
        running.push_back(&r);
    // The position in recency_, or its size for an unknown id, which sorts last. push() calls
    // remember() beforehand, so the running apps have a place by then.
    const auto rank = [&](const Running* r) {
        const auto it = std::find(recency_.begin(), recency_.end(), bundleID(r->app));
        return std::size_t(it - recency_.begin());
    };
    std::stable_sort(running.begin(), running.end(),
                     [&](const Running* a, const Running* b) { return rank(a) < rank(b); });
    std::vector<DockApp> apps;
    std::set<std::string> listed;
    const auto add = [&](const platform::DesktopApp& app, bool runs, bool front) {
        const auto installed = AppScanner::installedApp(app);
        // The first entry of an identifier wins. Running apps are added first, so a kept app that
        // also runs appears once, marked as running.
        if (!listed.insert(installed.bundleID).second) return;
        entries[installed.iconKey] = app;
        apps.push_back(
            DockApp{installed.bundleID, installed.name, runs, front, installed.iconKey, std::nullopt});
    };
    for (const auto* r : running)
        add(r->app, true, seen.front && *seen.front == bundleID(r->app));
    for (const auto& app : keptApps(p_.catalog->desktopApps()))
        add(app, false, false);
    return apps;
}

void DockProvider::push(Session session, std::optional<std::string> note) {
    const auto feed = feeds_.find(session);
    // The feed may be gone by the time a delayed push arrives, for instance after remove().
    if (feed == feeds_.end()) return;
    if (feed->second.feed.allowed && !feed->second.feed.allowed()) {
        // Erasing ends the use of the iterator, hence the return; the timer is checked because
        // this may have been the last watcher.
        feeds_.erase(feed);
        updateTimer();
        return;
    }
    const auto seen = look();
    // Must come before list(), which ranks by recency_: otherwise an app just brought to the front
    // would still show in its old place.
    remember(seen);
    lastSeen_ = summary(seen);
    std::map<std::string, platform::DesktopApp> entries;
    auto apps = list(seen, entries);
    auto sent = feed->second.book.list(
        std::move(apps),
        [&](const DockApp& app) -> std::optional<Bytes> {
            // The icon key leads back to the very entry list() used for that row, including kept
            // apps that the catalog does not hold.
            const auto entry = entries.find(app.iconKey);
            if (entry == entries.end()) return std::nullopt;
            return p_.catalog->iconPNG(entry->second);
        },
        std::move(note));
    if (feed->second.feed.send) feed->second.feed.send(std::move(sent));
}

void DockProvider::request(DockRequest request, Session session, Feed feed) {
    // The weak pointer means that queued work does not keep the provider alive; once it is gone
    // the request is dropped.
    q_->async([weak = weak_from_this(), request = std::move(request), session, feed = std::move(feed)] {
        const auto self = weak.lock();
        if (!self) return;
        // Creates the state at a session's first request. Later ones replace the feed but keep the
        // book, and with it the record of icons already sent.
        auto& state = self->feeds_[session];
        state.feed = feed;
        if (state.book.request(request)) self->push(session, std::nullopt);
        self->updateTimer();
    });
}

void DockProvider::remove(Session session) {
    q_->async([weak = weak_from_this(), session] {
        const auto self = weak.lock();
        if (!self) return;
        self->feeds_.erase(session);
        self->updateTimer();
    });
}

// Looks at the windows only while someone watches.
void DockProvider::updateTimer() {
    const bool watched =
        std::any_of(feeds_.begin(), feeds_.end(), [](const auto& f) { return f.second.book.watching(); });
    if (!watched) {
        ticking_.cancel();
        ticking_ = {};
        // Forgotten so that a later watch does not compare its first look with a stale one.
        lastSeen_.reset();
        return;
    }
    // A running timer is left alone; starting it anew at each request would keep putting off the
    // next look.
    if (ticking_ && !ticking_.isCancelled()) return;
    ticking_ = q_->repeating(lookEvery, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->watchTick();
    });
}

std::string DockProvider::summary(const Look& seen) {
    // With b in front of a this gives "b|b,a,". Only apps and their order count, so a further
    // window of b right behind its first is no change, while raising a is.
    std::string out = seen.front.value_or("") + "|";
    for (const auto& r : seen.running)
        out += bundleID(r.app) + ",";
    return out;
}

void DockProvider::watchTick() {
    const auto now = summary(look());
    // Without an earlier summary the tick just records one, as there is nothing to compare with.
    if (lastSeen_ && *lastSeen_ != now) schedulePush();
    lastSeen_ = now;
}

void DockProvider::schedulePush() {
    // Each change restarts the wait: changes seen at 0, 250 and 500 ms make one push at about 800
    // ms.
    pending_.cancel();
    pending_ = q_->asyncAfter(settle, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->pushToWatchers();
    });
}

void DockProvider::pushToWatchers() {
    // The sessions are copied out first because push() may erase from feeds_, which would
    // invalidate the iterator of a loop over it.
    std::vector<Session> watching;
    for (const auto& [session, state] : feeds_)
        if (state.book.watching()) watching.push_back(session);
    for (const auto session : watching)
        push(session, std::nullopt);
}

void DockProvider::perform(DockAction action, Session session, std::function<void(std::string)> done) {
    q_->async([weak = weak_from_this(), action = std::move(action), session, done = std::move(done)] {
        const auto self = weak.lock();
        if (!self) return;
        const auto line = self->act(action, session);
        // Runs on the catalog's queue, so it must not call windowsOf(), which waits for that
        // queue.
        if (done) done(line);
    });
}

std::string DockProvider::act(const DockAction& action, Session session) {
    const auto id = logged(action.id);
    const auto what = logged(action.action);
    // A fresh look, as windows and pids may have changed since the device got its list. Apps are
    // compared by the raw action.id; the shortened id serves for text.
    const auto seen = look();
    const Running* running = nullptr;
    // Points into seen, which stays unchanged until this method returns.
    for (const auto& r : seen.running)
        if (bundleID(r.app) == action.id) running = &r;
    std::optional<platform::DesktopApp> kept;
    if (!running)
        for (const auto& app : keptApps(p_.catalog->desktopApps()))
            if (bundleID(app) == action.id) kept = app;
    if (!running && !kept)
        return "dock: " + what + " refused for " + id + ": not an app in this computer's Dock or running";
    if (action.action == DockAction::open) {
        if (running) {
            // There is always a first window, since look() adds a Running together with one; being
            // first, it is the app's frontmost.
            if (p_.source.activate) p_.source.activate(running->windows.front());
            return "dock: opening " + id;
        }
        if (const auto error = p_.catalog->launch(*kept)) log("dock: " + id + ": opening failed: " + *error);
        return "dock: opening " + id;
    }
    const bool quit = action.action == DockAction::quit;
    // From here on the action is either quit or forceQuit.
    if (!quit && action.action != DockAction::forceQuit) return "dock: unknown action " + what;
    if (!running) return fmt::format("dock: asked {} to quit (0 of 0)", id);
    std::size_t accepted = 0;
    if (quit) {
        // Each process of the app is asked through the window manager to close all its windows, as their
        // close buttons would; an app that asks something first stays.
        for (const auto pid : running->pids) {
            bool all = true;
            for (std::size_t i = 0; i < running->windows.size(); ++i)
                if (running->windowPids[i] == pid)
                    all = (p_.source.close && p_.source.close(running->windows[i])) && all;
            if (all) ++accepted;
        }
        const std::string name = running->app.name.empty() ? id : running->app.name;
        // Copies of the ids and the name go along, as action and seen are gone when this runs. The
        // check goes by app, so one remaining window of it is enough for the note.
        q_->asyncAfter(quitCheck, [weak = weak_from_this(), appID = action.id, id, name, session] {
            const auto self = weak.lock();
            if (!self) return;
            const auto now = self->look();
            if (std::none_of(now.running.begin(), now.running.end(),
                             [&](const Running& r) { return bundleID(r.app) == appID; }))
                return;
            self->log("dock: " + id + " has not quit after 3 s");
            // Goes to the session that asked, whether or not it watches, provided its feed still
            // exists and is allowed.
            self->push(session, DockList::notQuitNote(name));
        });
        return fmt::format("dock: asked {} to quit ({} of {})", id, accepted, running->pids.size());
    }
    for (const auto pid : running->pids)
        if (pid > 0 && p_.source.kill && p_.source.kill(pid)) ++accepted;
    return fmt::format("dock: force-quit {} ({} of {})", id, accepted, running->pids.size());
}

} // namespace quorvane::host
