/*
 * Keeps the desktop entry in step with the paired computers and sends files for links that ask for
 * it. Installing hooks the object into the model: changes to the saved hosts or to the probe
 * results lead to writeEntry(), which builds the whole text anew and writes it only if it differs
 * from the file. The entry's actions start the program again with an action command. A send looks
 * up the host, queues the files and gathers their results until the last one is in, then shows one
 * sentence for the whole batch.
 */
#include "Client/Actions/ViewerActions.hpp"

#include "Client/Actions/ActionReach.hpp"
#include "Client/Actions/LinkHandler.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Entry.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sstream>

namespace quorvane::client::actions {

namespace {

// Counted in bytes, so a name with accented or Asian letters is cut after fewer characters.
constexpr std::size_t longestShownName = 64;

// A name from a peer, fit for one line of a desktop entry: no control characters, cut on a character.
std::string cleaned(const std::string& name) {
    std::string out;
    for (unsigned char c : name)
        if (c >= 0x20 && c != 0x7f) out += char(c);
    if (out.size() > longestShownName) {
        std::size_t cut = longestShownName;
        // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With 63
        // ASCII letters and then "é", byte 64 is the second half of the letter, so the cut moves
        // to 63 and the whole letter goes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// One argument of an Exec line: quoted, with the characters the quoting rules reserve escaped, and "%"
// doubled so it is not a field code.
std::string execArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Two backslashes because the line is unescaped twice, first as a string value and then as
        // a quoted argument: a $ is stored as \\$, read as \$ and ends as a plain $.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out + "\"";
}

// A value of a key in a desktop entry: backslashes escaped.
std::string value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

} // namespace

std::filesystem::path ViewerActions::defaultEntryFile() {
    return platform::Paths::applicationSupport() / "applications" / "quorvane.desktop";
}

std::shared_ptr<ViewerActions> ViewerActions::install(const std::shared_ptr<ClientModel>& model,
                                                      std::filesystem::path program,
                                                      std::filesystem::path entryFile,
                                                      std::function<void(std::string_view)> log) {
    auto actions = std::shared_ptr<ViewerActions>(
        new ViewerActions(model, std::move(program), std::move(entryFile), std::move(log)));
    // The model keeps these callbacks, and a strong pointer in them would keep this object alive
    // with it. The caller has to hold the returned pointer, or sends and updates quietly do
    // nothing.
    const std::weak_ptr<ViewerActions> weak = actions;
    model->entry().sendFiles = [weak](const std::string& host, const std::vector<std::string>& files) {
        if (const auto self = weak.lock()) self->sendFiles(host, files);
    };
    actions->pairedWatch_ = model->savedHosts()->observe([weak] {
        if (const auto self = weak.lock()) self->writeEntry();
    });
    // What the hosts answer may take a Lock action away or give it back.
    actions->lockWatch_ = model->probes()->observe([weak] {
        if (const auto self = weak.lock()) self->writeEntry();
    });
    // Written once now, so the entry is current without waiting for the first change.
    actions->writeEntry();
    return actions;
}

// The sections are collected apart because the Actions key must stand in the main group, ahead of
// any action group. The text from LinkHandler therefore has to end inside that main group.
std::string ViewerActions::desktopEntry(const std::filesystem::path& program,
                                        const std::vector<SavedHost>& hosts,
                                        const std::set<std::string>& cannotLock) {
    const std::string exec = execArgument(program.string());
    // The one entry the links and the files open too, with the actions after it.
    std::ostringstream entry;
    entry << LinkHandler::entry(program);
    std::vector<std::string> ids;
    std::ostringstream sections;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string name = cleaned(hosts[i].name);
        // A name made up only of control characters leaves nothing to show, so that host gets no
        // actions.
        if (name.empty()) continue;
        const struct {
            const char* verb;
            std::string title;
        } kinds[] = {{"connect", "Connect to " + name},
                     {"lock", "Lock " + name},
                     {"status", "How is " + name + " doing?"}};
        for (const auto& kind : kinds) {
            // Only the lock action is left out for a host that refuses it; connect and status
            // stay.
            if (kind.verb == std::string_view("lock") && cannotLock.contains(hosts[i].id())) continue;
            // The number is the place in the host list, not a running count. If the second of
            // three hosts is skipped, the ids are connect-1 and connect-3, and they stay unique
            // whatever the names are.
            const std::string id = fmt::format("{}-{}", kind.verb, i + 1);
            ids.push_back(id);
            sections << "\n[Desktop Action " << id << "]\nName=" << value(kind.title) << "\nExec=" << exec
                     << " action " << kind.verb << " " << execArgument(name) << "\n";
        }
    }
    // The key is left out altogether when no host gave an action.
    if (!ids.empty()) {
        entry << "Actions=";
        for (const auto& id : ids)
            entry << id << ";";
        entry << "\n";
    }
    return entry.str() + sections.str();
}

// The program path is part of the Exec lines, so a new path calls for a new entry.
void ViewerActions::setProgram(std::filesystem::path program) {
    program_ = std::move(program);
    writeEntry();
}

// True means the file is as wanted or no file was asked for. False means the model is gone, or the
// folder or the file could not be written.
bool ViewerActions::writeEntry() {
    const auto model = model_.lock();
    if (!model) return false;
    if (entry_.empty()) return true;
    const std::string text =
        desktopEntry(program_, model->savedHosts()->paired(), model->probes()->hostsRefusingLock());
    std::ifstream in(entry_);
    std::stringstream now;
    now << in.rdbuf();
    // The watches can fire without changing the text, and an equal file is then left untouched. A
    // missing file fails the stream test and is written.
    if (in && now.str() == text) return true;
    if (!platform::Paths::ensureFolder(entry_.parent_path())) return false;
    if (!platform::AtomicFile::write(entry_, Bytes(text.begin(), text.end()), 0644)) {
        log("actions: could not write the desktop entry " + entry_.string());
        return false;
    }
    return true;
}

// One lost file is enough to make the batch a failure, and the sentence then leads with the first
// loss. With "a.txt" lost to "disk full" and two sent to Studio, it reads: "a.txt" did not arrive
// at Studio: disk full. 2 others did.
std::string ViewerActions::outcome(const std::vector<Sent>& ended, const std::string& host, bool& failed) {
    std::vector<const Sent*> sent;
    std::vector<const Sent*> lost;
    for (const auto& item : ended)
        (item.sent ? sent : lost).push_back(&item);
    failed = !lost.empty();
    if (!lost.empty()) {
        const Sent& first = *lost.front();
        // The host's reason is a phrase ("there is not enough space on the computer"): which computer it
        // means is said before it, and the sentence gets its full stop before the next one starts.
        std::string reason = first.failure;
        const auto ends = [&](std::string_view tail) { return std::string_view(reason).ends_with(tail); };
        // A reason that already ends a sentence, such as "it was stopped.", gets no second full
        // stop.
        if (!ends(".") && !ends("!") && !ends("?") && !ends("\u2026")) reason += ".";
        const std::string at = host.empty() ? "" : " at " + host;
        std::string text = lost.size() == 1 ? "\"" + first.name + "\" did not arrive" + at + ": " + reason
                                            : fmt::format("{} files did not arrive{}. The first, \"{}\": {}",
                                                          lost.size(), at, first.name, reason);
        if (sent.size() == 1) text += " One other did.";
        if (sent.size() > 1) text += fmt::format(" {} others did.", sent.size());
        return text;
    }
    if (sent.size() == 1)
        return "Sent \"" + sent.front()->name + "\" to " + host +
               ": it is in Downloads, in the Quorvane folder.";
    return fmt::format("Sent {} files to {}: they are in Downloads, in the Quorvane folder.", sent.size(),
                       host);
}

void ViewerActions::sendFiles(const std::string& host, const std::vector<std::string>& files) {
    const auto model = model_.lock();
    if (!model || files.empty()) return;
    const SavedHost* saved = ActionReach::pick(model->savedHosts()->paired(), host);
    if (!saved) {
        model->notices()->setMessage("No paired computer is called " + cleaned(host) + ".");
        return;
    }
    // The saved spelling is used from here on, so a link asking for "studio" reports on "Studio".
    const std::string name = saved->name;
    log(fmt::format("action: {} file(s) to send to {}", files.size(), name));
    std::vector<std::filesystem::path> paths(files.begin(), files.end());
    // Shared because the callback runs once per file after this function has returned, and the
    // results must add up in one list.
    auto ended = std::make_shared<std::vector<Sent>>();
    const std::size_t count = files.size();
    // A transfer can outlast the window, so the callback holds neither the model nor this object
    // and skips whichever is gone.
    const std::weak_ptr<ClientModel> weakModel = model;
    const std::weak_ptr<ViewerActions> weak = weak_from_this();
    model->files()->sendFiles(
        paths, false, name, [ended, count, name, weakModel, weak](const FileSendQueue::Item& item) {
            const bool ok = item.state == FileSendQueue::Item::State::sent;
            std::string why = item.outcome == "cancelled" ? "it was stopped." : item.outcome;
            ended->push_back({item.name, ok, why});
            // The sentence waits for the last file, which requires the queue to report each file
            // once, cancelled ones included.
            if (ended->size() != count) return;
            bool failed = false;
            const std::string sentence = outcome(*ended, name, failed);
            if (const auto self = weak.lock()) self->log("action: " + sentence);
            if (const auto m = weakModel.lock()) {
                // A failure is set as a message and a success as a notice, so the two are
                // presented through different calls.
                if (failed)
                    m->notices()->setMessage(sentence);
                else
                    m->notices()->showNotice(sentence);
            }
        });
}

} // namespace quorvane::client::actions
