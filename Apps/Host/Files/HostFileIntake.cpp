/*
 * Serves one device's file connection: it takes in offered files, lists folders, runs name
 * searches and sends files the device fetches. Messages arrive through handle(), which posts them
 * to the intake's queue, where route() passes each to a handler, a running send or the receiver.
 * Sends, the search and the receiver are touched on that queue alone, so they have no lock; search
 * answers and outside events such as a lock are posted there too. Replies leave through emit() and
 * the outbox, which keeps their order. Slow work is judged by the permissions before it starts and
 * again before its result leaves.
 */
#include "Host/Files/HostFileIntake.hpp"

#include "Platform/Paths.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Files/FileBrowser.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"
#include "QuorvaneKit/Files/FileReach.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <chrono>
#include <unistd.h>

namespace quorvane::host {

namespace {

const KindText thisKind = std::string(HostKind::pc);

// A listing without entries for the folder a device asked for: under its resolved path (the asked one when it
// does not resolve) and the name it was asked by.
FileListing emptyListing(std::uint32_t id, const std::string& asked, std::string note) {
    // For a link /home/u/work that leads to /home/u/Documents, the path becomes /home/u/Documents
    // and the name stays "work". A resolved path that is not valid UTF-8 is given up for the asked
    // one, as it could not be sent as text.
    FileListing listing;
    listing.id = id;
    std::error_code error;
    const auto resolved = std::filesystem::canonical(asked, error);
    listing.path = error || !platform::Text::isValidUtf8(resolved.string()) ? asked : resolved.string();
    listing.name = PathText::lastComponent(asked);
    listing.note = std::move(note);
    return listing;
}

} // namespace

std::string HostFileIntake::sendSentence() {
    return DeviceRules::sentence(DevicePermissions::Kind::filesToMac, thisKind);
}
std::string HostFileIntake::getSentence() {
    return DeviceRules::sentence(DevicePermissions::Kind::filesFromMac, thisKind);
}

// Leaves `sendQueue`, `hostName`, `log` and the test aids unset, for the caller to fill in before
// the setup goes to maker() or make().
HostFileIntake::Setup HostFileIntake::standard(std::shared_ptr<platform::DispatchQueue> queue,
                                               std::shared_ptr<DevicePermissionStore> permissions,
                                               std::shared_ptr<platform::DispatchQueue> searchQueue) {
    Setup setup;
    setup.queue = std::move(queue);
    setup.searchQueue = std::move(searchQueue);
    setup.permissions = std::move(permissions);
    const auto downloads = platform::Paths::downloads();
    setup.folder = downloads / std::string(FileTransfer::folderName);
    setup.home = platform::Paths::home();
    const char* user = ::getenv("USER");
    // With USER unset or empty, `disks` stays an empty path.
    if (user && *user) setup.disks = std::filesystem::path("/media") / user;
    // Files are written into the Quorvane folder, which may be a volume of its own: its free space counts
    // (the nearest folder that exists, while it is not made yet).
    setup.freeSpace = [folder = setup.folder] { return FileReceiver::freeSpaceAt(folder); };
    setup.list = [](std::uint32_t id, const std::string& path) { return FileBrowser::list(id, path); };
    return setup;
}

FileIntakeMaker HostFileIntake::maker(Setup setup) {
    // The setup is captured by value and copied for each connection, so intakes share the queues
    // and the permission store but not the struct itself.
    return [setup](std::shared_ptr<ControlChannel> channel, const std::string& device, const std::string& id,
                   std::function<void(std::string)> onSaved) -> std::shared_ptr<FileIntake> {
        return make(setup, std::move(channel), device, id, std::move(onSaved));
    };
}

std::shared_ptr<HostFileIntake> HostFileIntake::make(Setup setup, std::shared_ptr<ControlChannel> channel,
                                                     std::string device, std::string deviceID,
                                                     std::function<void(std::string)> onSaved) {
    std::shared_ptr<HostFileIntake> intake(new HostFileIntake(
        std::move(setup), std::move(channel), std::move(device), std::move(deviceID), std::move(onSaved)));
    // Separate from the constructor because start() calls weak_from_this(), which gives an empty
    // pointer until a shared_ptr owns the object.
    intake->start();
    return intake;
}

// `outbox_` reads `setup_`, not the parameter that was just moved from; this holds because
// `setup_` is declared before it in the class and so is initialized first.
HostFileIntake::HostFileIntake(Setup setup, std::shared_ptr<ControlChannel> channel, std::string device,
                               std::string deviceID, std::function<void(std::string)> onSaved)
    : setup_(std::move(setup)), outbox_(setup_.sendQueue), channel_(channel), device_(std::move(device)),
      deviceID_(std::move(deviceID)), onSaved_(std::move(onSaved)) {}

void HostFileIntake::start() {
    // A received file's pieces are opened where they were read.
    if (const auto channel = channel_.lock()) channel->keepRecordsWhole();
    receiver_ = std::make_unique<FileReceiver>(setup_.folder, setup_.freeSpace);
    if (const auto name = setup_.hostName ? setup_.hostName() : std::string(); !name.empty())
        receiver_->setPlace(name);
    // The intake owns the receiver and the receiver owns these callbacks: a strong pointer in them
    // would form a cycle and keep both alive for good.
    std::weak_ptr<HostFileIntake> weak = weak_from_this();
    receiver_->send = [weak](const ControlMessage& m) {
        if (auto self = weak.lock()) self->emit(m);
    };
    receiver_->onNote = [weak](const std::string& note) {
        if (auto self = weak.lock()) self->log("files from " + self->device_ + ": " + note);
    };
    receiver_->onSaved = [weak](const std::filesystem::path& at, std::uint64_t) {
        if (auto self = weak.lock())
            if (self->onSaved_) self->onSaved_(at.filename().string());
    };
}

void HostFileIntake::log(const std::string& line) const {
    if (setup_.log)
        setup_.log(line);
    else
        qlog(line);
}

// For callers that hold a message they may not give away: it is copied once, then takes the same
// path as a moved one.
void HostFileIntake::emit(const ControlMessage& message) {
    emit(ControlMessage(message));
}

void HostFileIntake::emit(ControlMessage&& message) {
    // Handed over whole: a fetched file's piece is sealed where it was read.
    outbox_.put(std::move(message), [weak = channel_](ControlMessage&& m) {
        if (const auto channel = weak.lock()) channel->send(std::move(m));
    });
}

void HostFileIntake::hangUp(std::string reason) {
    // Queued behind the messages already in the outbox, so a refusal emitted just before is handed
    // to the channel ahead of the close.
    outbox_.after([weak = channel_, reason = std::move(reason)] {
        if (const auto channel = weak.lock()) channel->close(reason);
    });
}

// Asked of the store each time and never cached, so a switch changed during a long listing or
// search counts at the next check.
DeviceVerdict HostFileIntake::verdict(DeviceAct act) const {
    return setup_.permissions->verdict(act, deviceID_);
}

void HostFileIntake::handle(const ControlMessage& message) {
    handle(ControlMessage(message));
}

void HostFileIntake::handle(ControlMessage&& message) {
    // A file's piece is large: it moves to the intake's queue, never copied.
    asyncWeak(*setup_.queue, weak_from_this(),
              [message = std::move(message)](HostFileIntake& self) { self.route(message); });
}

void HostFileIntake::route(const ControlMessage& message) {
    if (const auto* m = message.as<FileOffer>()) return offer(*m, message);
    if (const auto* m = message.as<FileListRequest>()) return listFolder(*m);
    if (const auto* m = message.as<FileGet>()) return fetch(*m);
    if (const auto* m = message.as<FileSearchRequest>()) return search(*m);
    // Looks a send up by the id its request gave it. The raw pointer stays good through the
    // handle() call even if the send settles there, since its onDone puts off the release to a
    // later turn.
    const auto toSend = [&](std::uint32_t id) -> FileSendOperation* {
        const auto it = sends_.find(id);
        return it == sends_.end() ? nullptr : it->second.get();
    };
    // An acknowledgement or a result for an id with no running send is dropped: the send may have
    // ended while the message was under way.
    if (const auto* m = message.as<FileAck>()) {
        if (auto* send = toSend(m->id)) send->handle(message);
        return;
    }
    if (const auto* m = message.as<FileResult>()) {
        if (auto* send = toSend(m->id)) send->handle(message);
        return;
    }
    // Either direction can be cancelled. A cancel for id 7 goes to the send with id 7 if there is
    // one, and otherwise falls through to the receiver.
    if (const auto* m = message.as<FileCancel>()) {
        if (auto* send = toSend(m->id)) return send->handle(message);
    }
    receiver_->handle(message);
}

void HostFileIntake::offer(const FileOffer& offer, const ControlMessage& message) {
    // Any verdict but allowed refuses the offer, and the receiver never hears of it.
    if (verdict(DeviceAct::filesToMac) != DeviceVerdict::allowed) {
        log("files from " + device_ + ": \"" + cutPeerText(offer.name, 80) +
            "\" refused: this device may not send files here");
        emit(FileResult{offer.id, std::string(FileResult::refused), sendSentence(), std::nullopt});
        return;
    }
    receiver_->handle(message);
}

// Turns a verdict into the sentence the device is shown; no value means that the act may go ahead.
std::optional<std::string> HostFileIntake::refusal(DeviceVerdict v) const {
    if (v == DeviceVerdict::notAllowed) return getSentence();
    if (v == DeviceVerdict::locked) return std::string(lockedText);
    return std::nullopt;
}

void HostFileIntake::listFolder(const FileListRequest& request) {
    if (const auto no = refusal(verdict(DeviceAct::filesFromMac)))
        return emit(emptyListing(request.id, request.path, *no));
    if (!request.path.empty() && setup_.holdListings > 0) {
        // A hold of 0.5 lists the folder half a second later. The request is captured by value, as
        // the caller's message is gone by then, and list() judges the permissions again after the
        // wait.
        const auto hold = std::chrono::duration_cast<platform::Duration>(
            std::chrono::duration<double>(setup_.holdListings));
        setup_.queue->asyncAfter(hold, [weak = weak_from_this(), request] {
            if (const auto self = weak.lock()) self->list(request);
        });
        return;
    }
    list(request);
}

void HostFileIntake::list(const FileListRequest& request) {
    FileListing listing;
    if (request.path.empty()) {
        listing = FileBrowser::places(request.id, setup_.home, setup_.disks);
    } else if (const auto inside = FileReach(setup_.home, setup_.disks).confine(request.path, true)) {
        // The confined path is what gets listed, not the one the device sent, so the folder read
        // is the one that was checked.
        listing = setup_.list(request.id, *inside);
        // A link is listed as its target, under the name the device knows it by.
        listing.name = PathText::lastComponent(request.path);
    } else {
        log("files to " + device_ + ": \"" + cutPeerText(request.path, 200) +
            "\" not listed: outside the folders it may see");
        listing = emptyListing(request.id, request.path, std::string(outsideNote));
    }
    // A listing can take long: a lock or a withdrawn permission meanwhile keeps its entries at home.
    if (const auto no = refusal(verdict(DeviceAct::filesFromMac)))
        return emit(emptyListing(request.id, request.path, *no));
    emit(listing);
}

void HostFileIntake::search(const FileSearchRequest& request) {
    // Comes before the checks on the new request: a search that is then refused or has too short a
    // query has still ended the one before it.
    endSearch(FileSearch::replacedNote());
    if (const auto no = refusal(verdict(DeviceAct::filesFromMac)))
        return emit(FileSearch::noted(request.id, *no));
    const auto words = FileSearch::words(request.query);
    if (!words) return emit(FileSearch::noted(request.id, FileSearch::shortNote()));
    if (FileSearch::pieces(*words).empty())
        return emit(FileSearch::noted(request.id, FileSearch::noLettersNote()));
    std::weak_ptr<HostFileIntake> weak = weak_from_this();
    // The answer must name the searcher it came from, yet the searcher is built from the setup
    // that holds this answer. An empty holder is captured first and filled after make(), before
    // start() can lead to an answer. It holds a weak pointer, as a strong one would make the
    // searcher own itself.
    auto searcher = std::make_shared<std::weak_ptr<FileSearcher>>();
    FileSearcher::Setup setup;
    setup.id = request.id;
    setup.words = *words;
    setup.home = setup_.home;
    setup.disks = setup_.disks;
    setup.queue = setup_.searchQueue ? setup_.searchQueue : setup_.queue;
    setup.limitQueue = setup_.queue;
    setup.log = setup_.log;
    setup.answer = [weak, searcher](FileListing listing) {
        const auto self = weak.lock();
        if (!self) return;
        // The searcher may answer from the search queue, while `searching_` and the sends belong
        // to this one, so the answer is handled on a turn of its own.
        self->setup_.queue->async([weak, searcher, listing = std::move(listing)] {
            auto self = weak.lock();
            if (self) self->searched(searcher->lock(), listing);
        });
    };
    searching_ = FileSearcher::make(std::move(setup));
    *searcher = searching_;
    searching_->start();
}

void HostFileIntake::searched(const std::shared_ptr<FileSearcher>& from, FileListing listing) {
    // An answer already on its way when a newer search began must not clear that newer one. `from`
    // is null when its searcher is gone, and then nothing is cleared either.
    if (from && from == searching_) searching_.reset();
    // The walk can take seconds: the answer is judged as it leaves.
    if (const auto no = refusal(verdict(DeviceAct::filesFromMac)))
        return emit(FileSearch::noted(listing.id, *no));
    emit(listing);
}

void HostFileIntake::endSearch(const std::string& note) {
    auto running = std::move(searching_);
    searching_.reset();
    // The note goes out only if stop() came before the answer. If the searcher had already
    // answered, its listing is on its way and a note would be a second reply to the same request.
    if (running && running->stop()) emit(FileSearch::noted(running->id(), note));
}

void HostFileIntake::refuseFetch(const FileGet& request, const std::string& reason) {
    log("files to " + device_ + ": \"" + cutPeerText(request.path, 200) + "\" not sent: " + reason);
    emit(FileResult{request.id, std::string(FileResult::refused), reason, std::nullopt});
}

void HostFileIntake::fetch(const FileGet& request) {
    const auto answerLocked = [&] {
        emit(FileResult{request.id, std::string(FileResult::locked), std::string(lockedText), std::nullopt});
    };
    const auto first = verdict(DeviceAct::filesFromMac);
    // A lock is answered with a status of its own, apart from a refusal, so the device can tell a
    // passing state from a missing permission.
    if (first == DeviceVerdict::locked) return answerLocked();
    if (first != DeviceVerdict::allowed) return refuseFetch(request, getSentence());
    if (setup_.pretendsLocked && setup_.pretendsLocked()) return answerLocked();
    // A second request with a running send's id would replace that send in the map. With
    // `mostSends` at 4, a fifth fetch is turned away while four are running.
    if (sends_.count(request.id) || sends_.size() >= mostSends)
        return refuseFetch(request, "Too many files at once.");
    const auto inside = FileReach(setup_.home, setup_.disks).confine(request.path, false);
    if (!inside) return refuseFetch(request, "The computer could not open it (not a file it shares).");
    std::unique_ptr<FileSendOperation> op;
    try {
        // Offered under the name it was asked by: a link's own name, not its target's.
        op = std::make_unique<FileSendOperation>(request.id, *inside, PathText::lastComponent(request.path));
    } catch (const WireError& e) {
        return refuseFetch(request, "The computer could not open it (" + e.description() + ").");
    } catch (const std::exception& e) {
        return refuseFetch(request, "The computer could not open it (" + std::string(e.what()) + ").");
    }
    // Opening can take long too; the lock counts as much as the switch.
    const auto again = verdict(DeviceAct::filesFromMac);
    // The operation has no callbacks yet, so ending it here sends nothing through the intake; the
    // reply to the device is the one emitted below.
    if (again == DeviceVerdict::locked) {
        op->connectionLost("locked");
        return answerLocked();
    }
    if (again != DeviceVerdict::allowed) {
        op->connectionLost("not allowed");
        return refuseFetch(request, getSentence());
    }
    std::weak_ptr<HostFileIntake> weak = weak_from_this();
    op->send = [weak](ControlMessage&& m) {
        if (auto self = weak.lock()) self->emit(std::move(m));
    };
    const std::uint32_t id = request.id;
    // Name and size are copied for the closure, which thus needs no pointer back to the operation
    // that owns it.
    const std::string name = op->name();
    const std::uint64_t size = op->size();
    op->onDone = [weak, id, name, size](const FileSendOperation::Outcome& outcome) {
        auto self = weak.lock();
        if (!self) return;
        // Settling runs inside the operation's own call: it is released on a later turn.
        if (auto it = self->sends_.find(id); it != self->sends_.end()) {
            // Leaving the map at once frees the id and the slot for the next fetch. The empty task
            // holds the last reference, so the operation is destroyed after its own call has
            // returned.
            std::shared_ptr<FileSendOperation> done(std::move(it->second));
            self->sends_.erase(it);
            self->setup_.queue->async([done] {});
        }
        self->log("files to " + self->device_ + ": \"" + name + "\", " + std::to_string(size) +
                  " bytes: " + FileSendOperation::describe(outcome));
    };
    log("files to " + device_ + ": sending \"" + name + "\", " + std::to_string(size) + " bytes");
    // Stored before it is started: if start() settles at once, onDone must find the entry in
    // `sends_` to remove it. The raw pointer is taken because `op` is empty after the move.
    auto* started = op.get();
    sends_[id] = std::move(op);
    started->start();
}

// `reason` is told to the device and `why` goes to the log. Each send leaves the map before
// cancel() runs, so an onDone called from there finds no entry to erase, and the loop begins
// afresh from whatever is left. The local pointer keeps the operation alive until the end of its
// round.
void HostFileIntake::stopSends(std::string_view status, const std::string& reason, const std::string& why) {
    while (!sends_.empty()) {
        auto it = sends_.begin();
        std::shared_ptr<FileSendOperation> op(std::move(it->second));
        sends_.erase(it);
        log("files to " + device_ + ": \"" + op->name() + "\" stopped: " + why);
        emit(FileResult{op->id(), std::string(status), reason, std::nullopt});
        op->cancel();
    }
}

void HostFileIntake::close() {
    // Held until it has run: the server lets go of the intake as soon as it has asked.
    setup_.queue->async([keep = shared_from_this()] {
        HostFileIntake& self = *keep;
        // With the connection gone there is no one to tell: sends end through connectionLost() and
        // the search through stop(), with no FileResult or note emitted here.
        self.receiver_->close();
        while (!self.sends_.empty()) {
            auto it = self.sends_.begin();
            std::shared_ptr<FileSendOperation> op(std::move(it->second));
            self.sends_.erase(it);
            op->connectionLost("the connection closed");
        }
        if (self.searching_) self.searching_->stop();
        self.searching_.reset();
    });
}

void HostFileIntake::permissionsChanged() {
    asyncWeak(*setup_.queue, weak_from_this(), [](HostFileIntake& self) {
        // The three checks stand apart, as one change can withdraw several permissions. Only
        // notAllowed counts: a locked verdict stops nothing here, since lockedAtTheMac() deals
        // with locks. The hang-up comes last, so the reasons emitted by the first two go out ahead
        // of it.
        if (self.verdict(DeviceAct::filesToMac) == DeviceVerdict::notAllowed && self.receiver_->receiving()) {
            self.log("files from " + self.device_ +
                     ": stopped, as this device may no longer send files here");
            self.receiver_->stopAll(sendSentence());
        }
        if (self.verdict(DeviceAct::filesFromMac) == DeviceVerdict::notAllowed) {
            self.stopSends(FileResult::refused, getSentence(), getSentence());
            self.endSearch(getSentence());
        }
        if (self.verdict(DeviceAct::filesConnection) == DeviceVerdict::notAllowed) {
            self.log("files: hung up on " + self.device_ + ", which may no longer send or get files");
            self.hangUp("this device may no longer send or get files");
        }
    });
}

void HostFileIntake::lockedAtTheMac() {
    asyncWeak(*setup_.queue, weak_from_this(), [](HostFileIntake& self) {
        // A lock ends what reads this computer's files, the sends and the search; files being
        // received go on and the connection stays open.
        self.stopSends(FileResult::locked, std::string(lockedText),
                       "this computer was locked at the computer");
        self.endSearch(std::string(lockedText));
    });
}

void HostFileIntake::endUnpaired() {
    asyncWeak(*setup_.queue, weak_from_this(), [](HostFileIntake& self) {
        const std::string reason = "This device is no longer paired with the computer.";
        // No verdict is asked: the pairing itself is gone, so transfers in both directions stop
        // whatever the switches say. The hang-up waits in the outbox behind the results just
        // emitted.
        self.receiver_->stopAll(reason);
        self.stopSends(FileResult::refused, reason, reason);
        self.hangUp("the device was removed");
    });
}

} // namespace quorvane::host
