/*
 * Keeps a scanned table of installed apps and, beside it, the desktop entries the table was built
 * from, joined by app id. A request is posted to the queue, where ids from the device are looked
 * up in that table, so only a listed app can be opened or have its icon sent. A listing refreshes
 * the table once it is too old, while lookups by id use the table at hand. The table, entries and
 * icon cache have no lock, so the private steps must run on that queue.
 */
#include "Host/Apps/AppCatalog.hpp"

#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <fmt/format.h>

#include <set>

namespace quorvane::host {

namespace {

// This host is a Linux computer: the device's sentences name it so.
std::string hostWord() {
    return HostKind::word(std::string(HostKind::pc));
}

// An id as it came from the device, for a log line: its first 32 characters as a quoted literal.
std::string quotedID(const std::string& id) {
    std::string out = "\"";
    for (const char c : id.substr(0, 32)) {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass
        // the test for control characters and be escaped.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (u < 0x20 || u == 0x7F)
            out += fmt::format("\\u{{{:x}}}", u);
        else
            out += c;
    }
    return out + "\"";
}

} // namespace

std::shared_ptr<AppCatalog> AppCatalog::make(std::shared_ptr<platform::DispatchQueue> queue, AppSource source,
                                             Log log) {
    // The constructor is private, so make_shared cannot reach it. A shared owner is needed because
    // answer and open call weak_from_this.
    return std::shared_ptr<AppCatalog>(new AppCatalog(std::move(queue), std::move(source), std::move(log)));
}

AppCatalog::AppCatalog(std::shared_ptr<platform::DispatchQueue> queue, AppSource source, Log log)
    : q_(std::move(queue)), source_(std::move(source)), log_(std::move(log)),
      key_(platform::SymmetricKey::random()) {}

const AppTable& AppCatalog::current() {
    const auto now = q_->now();
    // A table younger than 30 seconds is returned without a scan. The reference stays good only
    // until the table is replaced or dropped.
    if (table_ && lookedAt_ && now - *lookedAt_ < reuseTime) return *table_;
    const auto started = std::chrono::steady_clock::now();
    const auto found = source_.scan ? source_.scan() : std::vector<platform::DesktopApp>{};
    std::vector<InstalledApp> apps;
    apps.reserve(found.size());
    for (const auto& app : found)
        apps.push_back(AppScanner::installedApp(app));
    AppTable built(apps, key_);
    std::map<std::string, platform::DesktopApp> entries;
    for (const auto& app : found) {
        // Made with the same key as the table, so that an id found there also finds its entry
        // here. If two entries give the same id, the first is kept.
        const auto id = AppTable::id(app.entry.string(), key_);
        entries.emplace(id, app);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!table_ || table_->apps.size() != built.apps.size())
        log_(fmt::format("apps: {} installed apps found in {} ms", built.apps.size(), ms.count()));
    table_ = std::move(built);
    entries_ = std::move(entries);
    lookedAt_ = now;
    return *table_;
}

const AppTable& AppCatalog::table() {
    // Age is ignored here: an id from a list sent minutes ago is still looked up in that list. A
    // scan runs only when there is no table.
    return table_ ? *table_ : current();
}

void AppCatalog::answer(AppListRequest request, std::function<void(AppListReply)> send) {
    // The weak reference lets the catalog go while work is queued; the request is then dropped and
    // send is not called.
    q_->async([weak = weak_from_this(), request = std::move(request), send = std::move(send)] {
        auto self = weak.lock();
        if (!self) return;
        AppListReply reply;
        // The list comes first, so icons asked for in the same request are looked up in the table
        // just refreshed.
        if (request.list) reply.apps = self->current().apps;
        if (!request.icons.empty()) reply.icons = self->icons(request.icons);
        if (reply.apps || reply.icons) send(std::move(reply));
    });
}

std::vector<AppIcon> AppCatalog::icons(const std::vector<std::string>& ids) {
    const AppTable& apps = table();
    std::vector<AppIcon> out;
    std::size_t budget = iconBytesPerReply;
    std::set<std::string> served;
    for (std::size_t i = 0; i < ids.size() && i < idsPerRequest; ++i) {
        const auto app = apps.app(ids[i]);
        // Apps that share an icon key get one icon per reply. The key is marked before the icon is
        // read, so a failed one is not tried again in this loop.
        if (!app || !served.insert(app->iconKey).second) continue;
        const auto entry = entries_.find(app->id);
        if (entry == entries_.end()) continue;
        auto png = iconPNG(entry->second);
        // An icon too big for what is left is passed over, not the end of the reply: after
        // 1,500,000 of the 2,000,000 bytes, one of 600,000 is skipped and a later one of 400,000
        // still fits.
        if (!png || png->size() > budget) continue;
        budget -= png->size();
        out.push_back(AppIcon{app->iconKey, std::move(*png)});
    }
    return out;
}

std::optional<Bytes> AppCatalog::iconPNG(const platform::DesktopApp& app) {
    const auto key = AppScanner::installedApp(app).iconKey;
    if (const auto cached = icons_.find(key); cached != icons_.end()) return cached->second;
    std::optional<Bytes> png;
    if (source_.iconPNG) png = source_.iconPNG(app, iconPixels);
    // The cache is emptied whole, not trimmed. The test comes before the insert, so it can reach
    // 201 icons. An icon that could not be made is not remembered and is tried again next time.
    if (icons_.size() > iconCacheSize) icons_.clear();
    if (png) icons_.insert_or_assign(key, *png);
    return png;
}

std::vector<platform::DesktopApp> AppCatalog::desktopApps() {
    std::vector<platform::DesktopApp> apps;
    for (const auto& listed : current().apps)
        if (const auto entry = entries_.find(listed.id); entry != entries_.end())
            apps.push_back(entry->second);
    return apps;
}

std::optional<std::string> AppCatalog::launch(const platform::DesktopApp& app) {
    if (!source_.launch) return std::string("no way to start programs");
    return source_.launch(app.command);
}

std::optional<platform::DesktopApp> AppCatalog::entry(const std::string& listID) {
    const auto app = table().app(listID);
    if (!app) return std::nullopt;
    const auto it = entries_.find(app->id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void AppCatalog::open(std::string id, std::function<void(std::string)> failed) {
    q_->async([weak = weak_from_this(), id = std::move(id), failed = std::move(failed)] {
        auto self = weak.lock();
        if (!self) return;
        const auto app = self->table().app(id);
        const auto entry = app ? self->entries_.find(app->id) : self->entries_.end();
        if (!app || entry == self->entries_.end()) {
            self->log_("apps: refused to open " + quotedID(id) +
                       ": not an app in the list this computer made");
            return failed("That app is not on the " + hostWord() + "'s list any more.");
        }
        // The table may be older than the disk, so the entry is read again before anything starts.
        // When it is gone, table and entries are dropped together and the next lookup scans anew.
        const auto now = self->source_.reread ? self->source_.reread(entry->second) : std::nullopt;
        if (!now) {
            self->log_("apps: " + app->name + " is no longer at " + app->path);
            self->table_.reset();
            self->entries_.clear();
            return failed(app->name + " is no longer on the " + hostWord() + ".");
        }
        self->log_("apps: opening " + app->name + " (" + (app->bundleID.empty() ? app->path : app->bundleID) +
                   ")");
        // The entry as it reads now: its command may have changed since the list was made.
        const auto error = self->source_.launch ? self->source_.launch(now->command)
                                                : std::optional<std::string>("no way to start programs");
        if (error) {
            self->log_("apps: " + app->name + ": opening failed: " + *error);
            failed(app->name + " could not be opened.");
        }
    });
}

} // namespace quorvane::host
