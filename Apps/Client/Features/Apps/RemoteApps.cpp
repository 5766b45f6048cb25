/*
 * Keeps the connected host's app list and its icons, and sends the requests to list, fetch icons
 * and open. open() asks for the list, appListReceived() takes it in, and rows that appear ask for
 * missing icons in batches. Icons live in a bounded memory cache backed by a folder of PNG files,
 * which is trimmed now and then on the disk queue. A new session clears the list and what was
 * asked for but leaves the icons, which are found by key. Changes are told through notify().
 */
#include "Client/Features/Apps/RemoteApps.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Image/Image.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Session/ClientSession.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::client {

namespace {

// Judged by its header before anything decodes it: a PNG of an icon's size, in an icon's bytes.
bool looksLikePNG(const Bytes& data) {
    const auto size = platform::png::declaredSize(data);
    return size && data.size() <= RemoteApps::mostIconBytes && size->width >= 1 && size->height >= 1 &&
           size->width <= RemoteApps::mostIconSide && size->height <= RemoteApps::mostIconSide;
}

// What the host names is shown in rows and logged: cut to a sane length.
InstalledApp cutApp(InstalledApp app) {
    app.name = cutPeerText(std::move(app.name));
    app.path = cutPeerText(std::move(app.path), 1024);
    app.bundleID = cutPeerText(std::move(app.bundleID));
    app.iconKey = cutPeerText(std::move(app.iconKey));
    return app;
}

} // namespace

RemoteApps::Link RemoteApps::linkTo(std::shared_ptr<Connection> connection) {
    Link link{SessionFeatureLink::to(connection, Capabilities::appList)};
    link.hostName = [connection]() -> std::optional<std::string> {
        if (const auto& session = connection->session()) return session->hostName();
        return std::nullopt;
    };
    link.ask = [session = SessionFeatureLink::sessionOf(connection)](const AppListRequest& request) {
        if (const auto s = session()) s->send(request);
    };
    link.open = [session = SessionFeatureLink::sessionOf(connection)](const AppOpen& open) {
        if (const auto s = session()) s->send(open);
    };
    link.hostLocked = [connection] { return connection->hostSays().locked(); };
    link.observeHost = [connection](std::function<void()> observer) {
        return connection->hostSays().observe(std::move(observer));
    };
    link.hostKeyID = [connection] { return connection->sessionKeyID(); };
    // No value until the session is connected, which lets noteListsApps() tell "not known yet"
    // from "does not list".
    link.listsApps = [connection]() -> std::optional<bool> {
        const auto& session = connection->session();
        if (!connection->connected() || !session) return std::nullopt;
        return session->hostCapabilities().contains(Capabilities::appList);
    };
    return link;
}

// The watches need a weak reference to the finished object, which a constructor cannot give, so
// they are set up here.
std::shared_ptr<RemoteApps> RemoteApps::make(Setup setup) {
    auto apps = std::shared_ptr<RemoteApps>(new RemoteApps(std::move(setup)));
    std::weak_ptr<RemoteApps> weak = apps;
    apps->connectionWatch_ = apps->s_.link.watchSession(apps, &RemoteApps::sessionMayHaveChanged);
    // Read before the trim, which may run later on the disk queue. A key whose file the trim
    // removes stays in the set until icon() fails to read it.
    for (auto& key : apps->iconKeysHeld())
        apps->inFolder_.insert(std::move(key));
    apps->trimIconFolder();
    if (apps->s_.pins)
        apps->pinsWatch_ = apps->s_.pins->observe([weak] {
            if (auto self = weak.lock()) self->notify();
        });
    // The host locked or unlocked: whoever shows the list says so (or no longer does).
    if (apps->s_.link.observeHost)
        apps->hostWatch_ = apps->s_.link.observeHost([weak] {
            auto self = weak.lock();
            // Reports that leave the lock state as last told are passed over, so they cause no
            // redraw.
            if (!self || self->hostLocked() == self->lockTold_) return;
            self->lockTold_ = self->hostLocked();
            self->notify();
        });
    return apps;
}

RemoteApps::RemoteApps(Setup setup) : s_(std::move(setup)), changed_(s_.main) {}

std::filesystem::path RemoteApps::defaultIconFolder() {
    return platform::Paths::caches() / "app.quorvane.client" / "dock-icons";
}

// Characters outside the plain set become percent escapes, so "a/b" gives "a%2Fb.png" and stays
// one file name in the folder. The percent sign is escaped as well (%25), which lets
// iconKeysHeld() turn a name back into its key.
std::string RemoteApps::iconFileName(std::string_view key) {
    std::string name;
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '.' || c == '-' || c == '@' || c == '_')
            name += c;
        else
            name += fmt::format("%{:02X}", u);
    }
    return name + ".png";
}

void RemoteApps::log(std::string_view line) const {
    if (s_.log)
        s_.log(line);
    else
        qlog(line);
}

bool RemoteApps::hostHasAppList() const {
    return s_.link.offered && s_.link.offered();
}

bool RemoteApps::hostLocked() const {
    return s_.link.hostLocked && s_.link.hostLocked();
}

// A new session (or none) closes the sheet and forgets the last host's list.
void RemoteApps::sessionMayHaveChanged() {
    // Comes before the check for an unchanged session: a session can be here before it is
    // connected, and what it lists is noted at a later report of the same one.
    noteListsApps();
    const void* now = s_.link.session ? s_.link.session() : nullptr;
    if (now == lastSession_) return;
    lastSession_ = now;
    // With no sheet, list or asked icons there is nothing to forget, so nobody is told.
    if (!shown_ && !apps_ && asked_.empty()) return;
    shown_ = false;
    reset();
    notify();
}

void RemoteApps::send(const AppListRequest& request) const {
    if (s_.link.ask) s_.link.ask(request);
}

void RemoteApps::showAppList() {
    const auto host = s_.link.hostName ? s_.link.hostName() : std::nullopt;
    if (!hostHasAppList() || !host) return;
    open(*host);
    shown_ = true;
    notify();
}

void RemoteApps::hideAppList() {
    if (!shown_) return;
    shown_ = false;
    notify();
}

void RemoteApps::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    notify();
}

std::vector<InstalledApp> RemoteApps::matches() const {
    auto found = AppSearch::filter(apps_.value_or(std::vector<InstalledApp>{}), query_);
    // A search keeps the order the filter gave. Past this line canPin() has held, so apps_ and the
    // host's key id both have values.
    if (!query_.empty() || !canPin()) return found;
    const auto& all = *apps_;
    std::vector<InstalledApp> ordered;
    std::set<std::string> first;
    // Pinned apps come first, in pin order. With pins C and A, and A, B, C, D found, the result is
    // C, A, B, D. The set of ids drops a second pin that finds the same app and keeps pinned apps
    // from being repeated below.
    for (const auto& pin : s_.pins->all().pins(*s_.link.hostKeyID()))
        if (const auto app = pin.find(all); app && first.insert(app->id).second) ordered.push_back(*app);
    for (auto& app : found)
        if (!first.count(app.id)) ordered.push_back(std::move(app));
    return ordered;
}

// At each connect: whether the host lists its apps is kept beside its pins.
void RemoteApps::noteListsApps() {
    const void* now = s_.link.session ? s_.link.session() : nullptr;
    if (!now || now == notedSession_ || !s_.pins || !s_.link.listsApps || !s_.link.hostKeyID) return;
    const auto lists = s_.link.listsApps();
    const auto mac = s_.link.hostKeyID();
    // notedSession_ is set after this, so a session whose answer or key id is still missing is
    // tried again at the next report.
    if (!lists || !mac) return;
    notedSession_ = now;
    s_.pins->update([&](AppPins& pins) { pins.noteListsApps(*lists, *mac); });
}

// The guard for the pin methods here: where it holds, the store, the list and the host's key id
// can be dereferenced.
bool RemoteApps::canPin() const {
    return s_.pins && apps_ && s_.link.hostKeyID && s_.link.hostKeyID();
}

bool RemoteApps::pinned(const InstalledApp& app) const {
    return canPin() && s_.pins->all().isPinned(app, *s_.link.hostKeyID(), *apps_);
}

std::set<std::string> RemoteApps::pinnedIDs() const {
    if (!canPin()) return {};
    return s_.pins->all().pinnedIDs(*s_.link.hostKeyID(), *apps_);
}

void RemoteApps::setPinned(const InstalledApp& app, bool on) {
    if (!canPin()) return;
    const auto mac = *s_.link.hostKeyID();
    const auto& shown = *apps_;
    log(fmt::format("apps: {} {}", on ? "pinned" : "unpinned", app.name));
    // No notify() is needed here: a real change reaches the observers through pinsWatch_, and one
    // that changes nothing tells nobody.
    s_.pins->update([&](AppPins& pins) {
        if (on)
            pins.pin(app, mac, shown);
        else
            pins.unpin(app, mac, shown);
    });
}

void RemoteApps::open(const std::string& hostName) {
    // For the same host the old list stays on show while the new one is fetched; another host's
    // list and requests are dropped first.
    if (hostName != host_) {
        reset();
        host_ = hostName;
    }
    query_.clear();
    noAnswer_ = false;
    answerWait_ = after<RemoteApps>(*s_.main, answerSeconds, shared_from_this(), [](RemoteApps& self) {
        // A list already here, even an older one of this host, means there is something to show,
        // so no failure is reported.
        if (self.apps_) return;
        self.noAnswer_ = true;
        self.notify();
    });
    ++listsAsked_;
    send(AppListRequest{true, {}});
    notify();
}

void RemoteApps::askAgain() {
    open(host_);
}

// flushing_ is left alone: a flush already scheduled still runs, clears it and sends whatever is
// wanted by then, or nothing.
void RemoteApps::reset() {
    apps_.reset();
    asked_.clear();
    wanted_.clear();
    query_.clear();
    noAnswer_ = false;
    answerWait_.cancel();
}

void RemoteApps::rowAppeared(const InstalledApp& app) {
    if (icon(app.iconKey)) return;
    // Each app id is asked for once until reset(), even if its icon never comes, so scrolling back
    // and forth sends no repeats.
    if (!asked_.insert(app.id).second) return;
    wanted_.push_back(app.id);
    // The first row starts the timer and rows that appear before it fires join the same batch.
    if (flushing_) return;
    flushing_ = true;
    after<RemoteApps>(*s_.main, flushSeconds, shared_from_this(), [](RemoteApps& self) { self.flush(); });
}

void RemoteApps::flush() {
    flushing_ = false;
    while (!wanted_.empty()) {
        // With a limit of n ids, 2n + 1 wanted ones go out as three requests of n, n and 1.
        const auto count = std::min(wanted_.size(), idsPerRequest);
        send(AppListRequest{false, std::vector<std::string>(wanted_.begin(), wanted_.begin() + long(count))});
        wanted_.erase(wanted_.begin(), wanted_.begin() + long(count));
    }
}

// Asks at once instead of waiting for a batch. The id is marked as asked so that a row for the
// same app does not ask again, though an earlier request does not stop this one.
void RemoteApps::fetchIcon(const InstalledApp& app) {
    if (icon(app.iconKey)) return;
    asked_.insert(app.id);
    send(AppListRequest{false, {app.id}});
}

void RemoteApps::openApp(const InstalledApp& app) {
    shown_ = false;
    log(fmt::format("apps: open {} ({})", app.name, app.id));
    if (s_.link.open) s_.link.open(AppOpen{app.id});
    s_.notices->showNotice("Opening " + app.name, Notices::noticeSeconds);
    notify();
    // Called last, after the sheet is marked closed and observers are told.
    if (opened) opened();
}

std::optional<Bytes> RemoteApps::icon(const std::string& key) {
    if (const auto it = icons_.find(key); it != icons_.end()) return it->second;
    // Only a key known to have a file is looked for on disk: rows waiting for their icons ask again at every
    // arrival, and the folder is busy with the writes of a flood.
    if (s_.iconFolder.empty() || !inFolder_.count(key)) return std::nullopt;
    auto data = platform::AtomicFile::read(s_.iconFolder / iconFileName(key), mostIconBytes);
    // The file was trimmed away or is no icon. With its key forgotten, later calls skip the disk
    // and the row can ask the host instead.
    if (!data || !looksLikePNG(*data)) {
        inFolder_.erase(key);
        return std::nullopt;
    }
    // The next call for this key is answered from memory, at the price of perhaps pushing out the
    // oldest icon.
    hold(key, *data);
    return data;
}

void RemoteApps::hold(const std::string& key, Bytes png) {
    // A replaced icon's bytes are taken off first; otherwise the total would count both and push
    // icons out too early.
    if (const auto it = icons_.find(key); it != icons_.end()) iconBytesHeld_ -= it->second.size();
    iconBytesHeld_ += png.size();
    // Only a new key joins the order, so a replaced icon keeps its old place. Icons leave by when
    // they first came in, not by when they were last used.
    if (icons_.insert_or_assign(key, std::move(png)).second) iconOrder_.push_back(key);
    // With a, b and c held in that order, a goes first, then b if a bound is still passed. The
    // last one stays even if it alone is over the byte bound, so the loop ends.
    while ((icons_.size() > mostIconsHeld || iconBytesHeld_ > mostIconBytesHeld) && iconOrder_.size() > 1) {
        if (const auto it = icons_.find(iconOrder_.front()); it != icons_.end()) {
            iconBytesHeld_ -= it->second.size();
            icons_.erase(it);
        }
        iconOrder_.pop_front();
    }
}

bool RemoteApps::listed(const std::string& key) const {
    if (!apps_) return false;
    return std::any_of(apps_->begin(), apps_->end(),
                       [&](const InstalledApp& app) { return app.iconKey == key; });
}

void RemoteApps::onDisk(std::function<void()> work) const {
    if (s_.disk)
        s_.disk->async(std::move(work));
    else
        work();
}

void RemoteApps::trimIconFolder() {
    writtenSinceTrim_ = 0;
    if (s_.iconFolder.empty()) return;
    // Takes copies of the folder and the log function instead of this object, which may be gone by
    // the time the queue gets to the work.
    onDisk([folder = s_.iconFolder, log = s_.log] {
        trimFolder(
            folder, log ? log : [](std::string_view line) { qlog(line); });
    });
}

void RemoteApps::trimFolder(const std::filesystem::path& folder,
                            const std::function<void(std::string_view)>& log) {
    struct File {
        std::filesystem::path path;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type written;
    };
    std::vector<File> files;
    std::uintmax_t total = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code statError;
        if (!it->is_regular_file(statError) || it->path().extension() != ".png") continue;
        File file{it->path(), it->file_size(statError), it->last_write_time(statError)};
        if (statError) continue;
        total += file.size;
        files.push_back(std::move(file));
    }
    // Both bounds must hold, the number of files and their total size; passing either one starts
    // the removal.
    if (files.size() <= mostIconFiles && total <= mostIconFolderBytes) return;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.written < b.written; });
    std::size_t removed = 0;
    // Goes from the oldest written and stops as soon as both bounds hold: three files too many,
    // with the bytes in bounds, cost the three oldest. A file that cannot be removed is not
    // counted, so a newer one goes in its place.
    for (const auto& file : files) {
        if (files.size() - removed <= mostIconFiles && total <= mostIconFolderBytes) break;
        std::error_code removeError;
        if (std::filesystem::remove(file.path, removeError)) {
            ++removed;
            total -= file.size;
        }
    }
    log(fmt::format("apps: the icon folder held {} icons; the {} written longest ago were removed",
                    files.size(), removed));
}

std::vector<std::string> RemoteApps::iconKeysHeld() const {
    std::vector<std::string> keys;
    for (const auto& [key, png] : icons_)
        keys.push_back(key);
    if (s_.iconFolder.empty()) return keys;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(s_.iconFolder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.ends_with(".png")) continue;
        // The file name's percent-escapes undone; a name that does not decode is no key of ours.
        std::string key;
        bool good = true;
        const std::size_t end = name.size() - 4;
        for (std::size_t i = 0; i < end && good; ++i) {
            if (name[i] != '%') {
                key += name[i];
                continue;
            }
            // Two hex digits must follow before the ".png". In "a%2Fb.png" they give "/" and the
            // key "a/b"; in "a%2.png" the second is missing and the name is refused.
            good = i + 2 < end && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(name[i + 2]));
            if (good) key += char(std::stoi(name.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        // Encoding the key again must give the same name. "a%2fb.png" also decodes to "a/b", but
        // icon() would look for "a%2Fb.png", so it is left out. Keys already in memory were added
        // above.
        if (good && iconFileName(key) == name && !icons_.count(key)) keys.push_back(std::move(key));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

void RemoteApps::keepIcon(const Bytes& png, const std::string& key) {
    if (!looksLikePNG(png) || png.size() > mostIconBytes) return;
    hold(key, png);
    if (s_.iconFolder.empty()) return;
    // A cache: a failure leaves the icon in memory only. Written off the window's thread: a flood of icons
    // costs the disk, not the window.
    onDisk([file = s_.iconFolder / iconFileName(key), png] { platform::AtomicFile::write(file, png, 0600); });
    // Keys of files the trims removed go once a read misses them, or past a bound by a look at the folder.
    if (inFolder_.size() >= 4 * mostIconFiles) {
        inFolder_.clear();
        // Includes the icons held in memory, whose writes may still be waiting on the disk queue.
        for (auto& held : iconKeysHeld())
            inFolder_.insert(std::move(held));
    }
    inFolder_.insert(key);
    // The folder may pass its bounds between trims, since only the 32nd icon kept since the last
    // one starts another. trimIconFolder() sets the count back to 0.
    if (++writtenSinceTrim_ >= 32) trimIconFolder();
}

void RemoteApps::appListReceived(const AppListReply& reply) {
    // The list is taken in before the icons, because listed() checks them against it; one reply
    // may carry both.
    if (reply.apps) {
        std::vector<InstalledApp> apps;
        for (std::size_t i = 0; i < reply.apps->size() && i < mostApps; ++i)
            apps.push_back(cutApp((*reply.apps)[i]));
        // An empty list also counts as an answer and ends the wait.
        apps_ = AppSearch::sorted(std::move(apps));
        noAnswer_ = false;
        answerWait_.cancel();
    }
    if (reply.icons && !reply.icons->empty()) {
        std::size_t unasked = 0;
        for (const auto& icon : *reply.icons) {
            // Cut the same way as the keys in cutApp(); an overlong key would otherwise never
            // match its app.
            const auto key = cutPeerText(icon.key);
            if (listed(key))
                keepIcon(icon.png, key);
            else
                ++unasked;
        }
        // Said the first time and then every thousandth, so a flood of them does not fill the log.
        if (unasked && (unaskedIcons_ == 0 || (unaskedIcons_ + unasked) / 1000 > unaskedIcons_ / 1000))
            log(fmt::format("apps: {} icons came for no app of the list; not kept", unaskedIcons_ + unasked));
        // Added after the check above, which compares the count before and after this reply: 990
        // before and 20 now make 1010, which crosses a thousand and is logged.
        unaskedIcons_ += unasked;
        iconsArrived_ += reply.icons->size();
    }
    if (reply.note) {
        const auto note = cutPeerText(*reply.note);
        log("apps: " + note);
        s_.notices->showNotice(note, Notices::noticeSeconds);
    }
    notify();
    // Comes last, so the receiver finds the new list already in apps_. It is given the reply as it
    // came, with its texts uncut.
    if (replyTaken) replyTaken(reply);
}

} // namespace quorvane::client
