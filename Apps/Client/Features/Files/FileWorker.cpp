/*
 * Carries files and folder listings over one connection at a time, to one computer at a time.
 * Public calls hop onto the worker's queue, then go through withChannel, which reuses the
 * connection, joins a dial under way, dials anew or parks the request. Incoming messages hop back
 * and received() passes them to the send, fetch or listing with that id. Every dial has a number,
 * and outcomes, messages and closings that carry an old one are dropped. The connection and dialer
 * are driven on channelQueue, while the worker's own state belongs to its queue. Whatever ends a
 * piece of work calls serveParkedSoon, or parked requests would stay parked.
 */
#include "Client/Features/Files/FileWorker.hpp"

#include "Client/Core/ViewerKind.hpp"
#include "Platform/Text.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Files/FileSearch.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/Permissions.hpp"

namespace quorvane::client {

// Turns a bare reason into a sentence: "disk full" becomes "Disk full.". The first character may
// take several bytes, so its own size says where the rest begins: for "é" in UTF-8 that is byte 2,
// not 1. An empty reason is returned as it is, since it has no first character to take.
std::string sentenceOf(const std::string& reason) {
    if (reason.empty()) return reason;
    const auto characters = platform::Text::characters(reason);
    return platform::Text::uppercased(characters.front()) + reason.substr(characters.front().size()) + ".";
}

std::shared_ptr<FileWorker> FileWorker::make(Setup setup) {
    return std::shared_ptr<FileWorker>(new FileWorker(std::move(setup)));
}

// Without a channelQueue everything runs on the worker's queue. The choice is made twice because
// outbox_ is initialised before the body fills in setup_.channelQueue.
FileWorker::FileWorker(Setup setup)
    : setup_(std::move(setup)), outbox_(setup_.channelQueue ? setup_.channelQueue : setup_.queue) {
    if (!setup_.channelQueue) setup_.channelQueue = setup_.queue;
}

void FileWorker::log(const std::string& line) const {
    if (setup_.log)
        setup_.log(line);
    else
        qlog(line);
}

// Lets a progress call through only when more than progressSpacing has passed since the last one
// let through. Calls at 0, 0.5 and 1.5 spacings pass, drop and pass. A dropped count is not
// delivered later, so the last count may be missing and the end must be taken from the finished
// callback. The time sits behind a shared pointer so that copies of the function share it.
FileWorker::Progress FileWorker::thinned(Progress progress) {
    auto last = std::make_shared<std::optional<platform::Duration>>();
    auto queue = setup_.queue;
    return [progress = std::move(progress), last, queue](std::uint64_t bytes) {
        const auto now = queue->now();
        if (*last && now - **last <= platform::seconds(progressSpacing)) return;
        *last = now;
        if (progress) progress(bytes);
    };
}

// MARK: the channel

void FileWorker::withChannel(const std::string& host, const FileLine& line, bool forItem, Then then) {
    // Calls `then` with nothing once the connection to the host is up, or with a text for the user
    // when it cannot be had. That can happen before this returns, so callers register their work
    // first. A new request also calls off the idle closing, which would otherwise cut the
    // connection under it.
    closing_.cancel();
    if (channel_ && channelHost_ == host) return then(std::nullopt);
    if (dialer_ && dialingHost_ == host) {
        waiting_.push_back(std::move(then));
        return;
    }
    // One host at a time. Another host's work that would be cut goes first: a file on its way holds off a
    // look, and a look awaiting its answer (or a dial others wait on) holds off a file.
    const bool behindLook = forItem && ((channel_ && channelHost_ != host && !listings_.empty()) ||
                                        (dialer_ && dialingHost_ != host && !waiting_.empty()));
    const bool behindFile = !forItem && workHost_ && *workHost_ != host;
    if (behindLook || behindFile) {
        log("files: a request for " + host + " waits its turn behind " +
            (forItem ? std::string("a look into another computer's folders") : "a file for " + *workHost_));
        parked_.push_back(Parked{host, line, forItem, std::move(then)});
        return;
    }
    // What is left here may be cut. With no file on its way, a look at B replaces a dial to A, and
    // those who waited for A are told that it was stopped.
    hangUp("going to another computer");
    if (dialer_) {
        stopDial();
        auto stopped = std::move(waiting_);
        waiting_.clear();
        for (auto& w : stopped)
            w(std::string("Stopped: another computer was asked for."));
    }
    waiting_ = {std::move(then)};
    // Starts afresh with every dial. Only the progress of a file sets it, and lost() uses it to
    // choose between "was lost" and "may be too old".
    acknowledged_ = false;
    dialingHost_ = host;
    HandshakeRequest request;
    request.intent = HandshakeIntent::files;
    request.name = line.clientName;
    request.kind = viewerKind();
    std::weak_ptr<FileWorker> weak = weak_from_this();
    // The number ties later events to this dial. Without it, a late message or closing from an
    // earlier connection would be taken for one of the present connection.
    const std::uint64_t dial = ++dials_;
    dialer_ = Dialer::make(
        line.routes, setup_.connector, setup_.links, line.deviceKey, line.hostKey, std::move(request),
        setup_.channelQueue, false, [weak, host, dial, queue = setup_.queue](Dialer::Outcome outcome) {
            // On the connection's queue. A connection that stays is wired to the worker here, so nothing it
            // reads meanwhile finds no one to take it; the worker hears of it on its own queue.
            std::optional<std::string> status;
            if (const auto* answered = std::get_if<Dialer::Answered>(&outcome)) {
                if (const auto reply = answered->channel->reply()) status = reply->status.text();
                if (status == "ok") wire(*answered->channel, weak, queue, dial);
            }
            asyncWeak(*queue, weak,
                      [dial, host, status, outcome = std::move(outcome)](FileWorker& self) mutable {
                          self.dialled(dial, host, std::move(outcome), status);
                      });
        });
    // The dialer is started and cancelled on channelQueue. The lambda holds it, so it lives
    // through its start even if stopDial lets go of it meanwhile.
    setup_.channelQueue->async([dialer = dialer_] { dialer->start(dialSeconds); });
}

void FileWorker::wire(ControlChannel& channel, std::weak_ptr<FileWorker> worker,
                      std::shared_ptr<platform::DispatchQueue> queue, std::uint64_t dial) {
    // A fetched file's pieces are opened where they were read.
    channel.keepRecordsWhole();
    // The handlers hold the worker weakly and do nothing but hop to its queue, so the worker's
    // state is not touched from the connection's queue.
    channel.setOnMessage([worker, queue, dial](ControlMessage&& message) {
        // A file's piece moves over whole, never copied.
        asyncWeak(*queue, worker,
                  [dial, message = std::move(message)](FileWorker& self) { self.received(dial, message); });
    });
    channel.setOnClose([worker, queue, dial](const ChannelEnd&) {
        asyncWeak(*queue, worker, [dial](FileWorker& self) { self.lost(dial); });
    });
}

// Without a connection the message is dropped silently, so callers need a connection before they
// send anything that matters. The connection is captured with the message: one still waiting in
// the outbox goes to the connection it was meant for, never to the next.
void FileWorker::toChannel(ControlMessage message) {
    if (!channel_) return;
    outbox_.put(std::move(message),
                [channel = channel_](ControlMessage&& m) { channel->send(std::move(m)); });
}

void FileWorker::shut(std::shared_ptr<ControlChannel> channel, std::string reason) {
    if (!channel) return;
    setup_.channelQueue->async([channel = std::move(channel), reason = std::move(reason)]() mutable {
        // The handlers go before the close, so a connection closed on purpose does not report
        // itself as lost.
        channel->setOnMessage(nullptr);
        channel->setOnClose(nullptr);
        channel->close(std::move(reason));
    });
}

// An outcome may already be on its way to the worker's queue when this runs. dialled() recognises
// it by the empty dialer_ or the newer number.
void FileWorker::stopDial() {
    if (!dialer_) return;
    setup_.channelQueue->async([dialer = std::move(dialer_)] { dialer->cancel(); });
    dialer_.reset();
    dialingHost_.reset();
}

void FileWorker::serveParkedSoon() {
    if (parked_.empty()) return;
    // On a later turn, because callers are often still inside a callback or halfway through their
    // own changes. The list is taken out first, so requests that must wait again land in a fresh
    // one and are not met twice in this pass.
    asyncWeak(*setup_.queue, weak_from_this(), [](FileWorker& self) {
        auto parked = std::move(self.parked_);
        self.parked_.clear();
        // Oldest first; one that still has to wait is parked again, in the same order.
        for (auto& request : parked)
            self.withChannel(request.host, request.line, request.forItem, std::move(request.then));
    });
}

void FileWorker::dialled(std::uint64_t dial, const std::string& host, Dialer::Outcome outcome,
                         const std::optional<std::string>& status) {
    // The first test catches a dial that was stopped with none after it, the second one that was
    // replaced: if dial 4 is stopped and 5 begins, 4's late outcome does not match 5. A connection
    // it brought must still be closed, as nobody else holds it.
    if (!dialer_ || dial != dials_) {
        // A dial stopped after it had answered: its connection is not wanted.
        if (auto* answered = std::get_if<Dialer::Answered>(&outcome))
            shut(std::move(answered->channel), "not wanted any more");
        return;
    }
    // Let go of where it ran.
    setup_.channelQueue->async([dialer = std::move(dialer_)] {});
    dialer_.reset();
    dialingHost_.reset();
    // The dial's state is cleared before any waiter is told, so a waiter that asks again does not
    // join a dial that has ended.
    auto waiters = std::move(waiting_);
    waiting_.clear();
    const auto tell = [&](const std::optional<std::string>& text) {
        for (auto& w : waiters)
            w(text);
    };
    if (std::holds_alternative<Dialer::Failed>(outcome)) {
        tell("No answer from " + host + ".");
        return serveParkedSoon();
    }
    auto& answered = std::get<Dialer::Answered>(outcome);
    if (status == "ok") {
        log("files: connected to " + host + " by " + answered.route);
        // The connection must be in place before the waiters are told, because they send at once
        // and toChannel drops messages without one. Parked requests are not served here: they are
        // for other computers and wait until this one's work ends.
        channel_ = std::move(answered.channel);
        channelDial_ = dial;
        channelHost_ = host;
        return tell(std::nullopt);
    }
    // The computer answered but said no, so the connection is closed and the waiters get a text by
    // status. A status not known here is quoted as it came.
    shut(std::move(answered.channel), "refused");
    if (status == DeviceRules::filesRefused)
        tell(host +
             " does not let this device send or get files. That is set in Quorvane Host's menu there.");
    else if (status == "not-paired")
        tell(host + " no longer has this device on its list. Pair with it again.");
    else
        tell(host + " refused the connection (" + status.value_or("no reason given") + ").");
    serveParkedSoon();
}

void FileWorker::lost(std::uint64_t dial) {
    // A closing may have been posted just before the connection was hung up or replaced; it is
    // ignored here, so it cannot end the work of the next one.
    if (!channel_ || dial != channelDial_) return;
    const std::string host = channelHost_.value_or("The computer");
    // Let go of where it ran.
    setup_.channelQueue->async([channel = std::move(channel_)] {});
    channel_.reset();
    channelHost_.reset();
    const std::string text = acknowledged_
                                 ? "The connection to " + host + " was lost."
                                 : host + " did not answer about files. Its Quorvane Host may be too old: "
                                          "update it.";
    // A copy, because a send that ends takes itself out of sends_ through onDone, which would
    // upset a loop over the map itself.
    auto sends = sends_;
    for (auto& [id, op] : sends)
        op->connectionLost(text);
    if (receiver_) receiver_->close();
    if (fetch_) endFetch(fetch_->id, FileSendOperation::Failed{text}, std::nullopt);
    // Taken out before any reply runs, since a reply may lead to a new request. The time limits
    // are left running: one that fires finds no listing and merely serves the parked requests.
    auto awaited = std::move(listings_);
    listings_.clear();
    for (auto& [id, reply] : awaited) {
        FileListing listing;
        listing.id = id;
        listing.note = text;
        reply(listing);
    }
    serveParkedSoon();
}

// Closes without telling anyone, unlike lost(). A listing still awaited on that connection gets
// its "No answer" from the time limit set in ask().
void FileWorker::hangUp(const std::string& reason) {
    if (!channel_) return;
    shut(std::move(channel_), reason);
    channel_.reset();
    channelHost_.reset();
}

// Restarts the wait for closing an unused connection. The check is made when the time is up, not
// now: with a send or fetch under way the connection stays, and it takes another call of idle() to
// set the timer again.
void FileWorker::idle(double seconds) {
    asyncWeak(*setup_.queue, weak_from_this(), [seconds](FileWorker& self) {
        self.closing_.cancel();
        std::weak_ptr<FileWorker> weak = self.weak_from_this();
        self.closing_ = self.setup_.queue->asyncAfter(platform::seconds(seconds), [weak] {
            auto self = weak.lock();
            if (self && self->sends_.empty() && !self->fetch_) self->hangUp("nothing more to do");
        });
    });
}

// MARK: requests

void FileWorker::send(std::uint32_t id, std::filesystem::path file, std::string name, std::string host,
                      FileLine line, Progress progress, Finished finished, std::function<void()> handedOver) {
    asyncWeak(*setup_.queue, weak_from_this(),
              [id, file = std::move(file), name = std::move(name), host = std::move(host),
               line = std::move(line), progress = std::move(progress), finished = std::move(finished),
               handedOver = std::move(handedOver)](FileWorker& self) mutable {
                  std::shared_ptr<FileSendOperation> op;
                  try {
                      // Making the operation can throw, for instance when the file cannot be
                      // opened. It then ends through `finished` before anything is registered, so
                      // there is nothing to undo.
                      op = std::make_shared<FileSendOperation>(id, file, name);
                  } catch (const WireError& e) {
                      return finished(
                          FileSendOperation::Failed{"This file could not be sent: " + e.description() + "."});
                  } catch (const std::exception&) {
                      return finished(FileSendOperation::Failed{"This file could not be opened."});
                  }
                  std::weak_ptr<FileWorker> weak = self.weak_from_this();
                  auto thin = self.thinned(std::move(progress));
                  op->onProgress = [weak, thin](std::uint64_t acked) {
                      // Set before the thinning, which may drop this very call; the host has shown
                      // that it handles files either way.
                      if (auto self = weak.lock()) self->acknowledged_ = true;
                      thin(acked);
                  };
                  // A plain pointer, because the operation owns this callback and a shared one
                  // would keep it alive for ever. It is only compared, so that an operation does
                  // not remove another one registered under the same id.
                  FileSendOperation* raw = op.get();
                  op->onDone = [weak, raw, id, finished](const Outcome& outcome) {
                      if (auto self = weak.lock()) {
                          const auto it = self->sends_.find(id);
                          if (it != self->sends_.end() && it->second.get() == raw) {
                              // Released on a later turn: this runs inside the operation's own call.
                              auto done = std::move(it->second);
                              self->sends_.erase(it);
                              // With two sends under way, the first to end leaves workHost_ set
                              // and the second clears it. That must come before serveParkedSoon,
                              // or looks at other computers would be parked again.
                              if (self->sends_.empty() && !self->fetch_) self->workHost_.reset();
                              self->setup_.queue->async([done] {});
                              self->serveParkedSoon();
                          }
                      }
                      finished(outcome);
                  };
                  // Registered before the connection is asked for: withChannel may call back at
                  // once, and cancel() must find the send while it still waits for a dial.
                  self.sends_[id] = op;
                  self.workHost_ = host;
                  self.withChannel(host, line, true, [weak, op, handedOver](std::optional<std::string> text) {
                      auto self = weak.lock();
                      if (text) return op->connectionLost(*text);
                      op->send = [weak, handedOver](ControlMessage&& m) {
                          // Read before the message is moved away. handedOver runs once the end of
                          // the file has gone to toChannel, which does not mean it has arrived;
                          // that is told by `finished`.
                          const bool end = m.is<FileEnd>();
                          if (auto self = weak.lock()) self->toChannel(std::move(m));
                          if (handedOver && end) handedOver();
                      };
                      op->start();
                  });
              });
}

void FileWorker::get(std::uint32_t id, std::string path, std::string host, FileLine line,
                     std::filesystem::path into, Progress progress, Fetched finished) {
    asyncWeak(
        *setup_.queue, weak_from_this(),
        [id, path = std::move(path), host = std::move(host), line = std::move(line), into = std::move(into),
         progress = std::move(progress), finished = std::move(finished)](FileWorker& self) mutable {
            // There is one place for a fetch, so the next get must come after the previous one has
            // finished. It is filled before the connection is there, so the fetch can be cancelled
            // during the dial.
            self.fetch_ = Fetch{id, self.thinned(std::move(progress)), std::move(finished)};
            self.workHost_ = host;
            std::weak_ptr<FileWorker> weak = self.weak_from_this();
            self.withChannel(host, line, true, [weak, id, path, host, into](std::optional<std::string> text) {
                auto self = weak.lock();
                // The fetch may have been cancelled while the connection was being made. Its
                // outcome has then been told already, and no request goes out.
                if (!self || !self->fetch_ || self->fetch_->id != id) return;
                if (text) return self->endFetch(id, FileSendOperation::Failed{*text}, std::nullopt);
                const auto volume = into.parent_path();
                auto receiver = std::make_unique<FileReceiver>(
                    into, [volume] { return FileReceiver::freeSpaceAt(volume); });
                receiver->setPlace("this computer");
                receiver->send = [weak](const ControlMessage& m) {
                    if (auto self = weak.lock()) self->toChannel(m);
                };
                receiver->onProgress = [weak](std::uint32_t file, std::uint64_t bytes) {
                    auto self = weak.lock();
                    if (!self || !self->fetch_ || self->fetch_->id != file) return;
                    self->acknowledged_ = true;
                    self->fetch_->progress(bytes);
                };
                receiver->savedByID = [weak](std::uint32_t file, const std::filesystem::path& at) {
                    if (auto self = weak.lock())
                        self->endFetch(file, FileSendOperation::Saved{at.filename().string()}, at);
                };
                receiver->onFailed = [weak](std::uint32_t file, const std::string& why) {
                    if (auto self = weak.lock())
                        self->endFetch(file, FileSendOperation::Failed{sentenceOf(why)}, std::nullopt);
                };
                // The host cannot push files unasked: while file 7 is being fetched, an offer of 7
                // is taken and an offer of 8 is refused and logged. After the fetch has ended, all
                // offers are refused.
                receiver->askedFor = [weak, host](std::uint32_t file) {
                    auto self = weak.lock();
                    if (self && self->fetch_ && self->fetch_->id == file) return true;
                    if (self)
                        self->log("files: an offer of file " + std::to_string(file) + " from " + host +
                                  ", which was not asked for, refused");
                    return false;
                };
                // The receiver is in place before the request leaves, so the offer that answers it
                // finds someone to take it.
                self->receiver_ = std::move(receiver);
                self->toChannel(FileGet{id, path});
            });
        });
}

// All ends of a fetch meet here: saved, failed, refused, cancelled or connection lost. The id
// check and the emptied fetch_ make sure `finished` is called once, even when two of them come one
// after the other.
void FileWorker::endFetch(std::uint32_t id, const Outcome& outcome, std::optional<std::filesystem::path> at) {
    if (!fetch_ || fetch_->id != id) return;
    auto fetch = std::move(*fetch_);
    fetch_.reset();
    workHost_.reset();
    if (receiver_) {
        // Released on a later turn: this can run inside one of the receiver's own calls.
        std::shared_ptr<FileReceiver> receiver(std::move(receiver_));
        // Cleared before discardAll, so that throwing away the unfinished file cannot report a
        // second outcome.
        receiver->onFailed = nullptr;
        receiver->savedByID = nullptr;
        receiver->discardAll();
        setup_.queue->async([receiver] {});
    }
    fetch.finished(outcome, std::move(at));
    serveParkedSoon();
}

void FileWorker::list(std::string path, std::string host, FileLine line, Waiting waiting, Reply reply) {
    ask(std::move(path), std::nullopt, std::move(host), std::move(line), std::move(waiting),
        std::move(reply));
}

void FileWorker::search(std::string query, std::string host, FileLine line, Waiting waiting, Reply reply) {
    ask(std::string(), std::move(query), std::move(host), std::move(line), std::move(waiting),
        std::move(reply));
}

// Folder listings and searches share this path. A search is told by `query` being set, not by its
// text, so an empty query still counts as a search.
void FileWorker::ask(std::string path, std::optional<std::string> query, std::string host, FileLine line,
                     Waiting waiting, Reply reply) {
    asyncWeak(
        *setup_.queue, shared_from_this(),
        [path = std::move(path), query = std::move(query), host = std::move(host), line = std::move(line),
         waiting = std::move(waiting), reply = std::move(reply)](FileWorker& self) mutable {
            const std::uint32_t id = self.nextListing_++;
            if (query) {
                // The older search's answer is dropped when it comes.
                if (self.searching_) {
                    // Only the latest search counts. The older one is forgotten together with its
                    // time limit, and its reply is never called.
                    self.listings_.erase(*self.searching_);
                    if (auto limit = self.listingLimits_.find(*self.searching_);
                        limit != self.listingLimits_.end()) {
                        limit->second.cancel();
                        self.listingLimits_.erase(limit);
                    }
                }
                self.searching_ = id;
            }
            // Said before withChannel parks the request, so the user learns at once why no folders
            // appear yet.
            if (self.workHost_ && *self.workHost_ != host && waiting)
                waiting("A file for " + *self.workHost_ + " is still on its way. " +
                        (query ? "The search of " + host + " comes when it is done."
                               : host + "'s folders come when it is done."));
            std::weak_ptr<FileWorker> weak = self.weak_from_this();
            self.withChannel(
                host, line, false, [weak, id, path, query, host, reply](std::optional<std::string> text) {
                    auto self = weak.lock();
                    if (!self) return;
                    // A newer search may have begun while this one was parked or waiting for a
                    // dial; it then ends without a reply, like one replaced after it was sent.
                    if (query && self->searching_ != id) return;
                    if (text) {
                        FileListing failed;
                        failed.id = id;
                        failed.path = path;
                        failed.note = *text;
                        return reply(failed);
                    }
                    // Stored before the request is sent, so the answer finds it. From here until
                    // it is removed, it also keeps files for other computers waiting.
                    self->listings_[id] = reply;
                    if (query)
                        self->toChannel(FileSearchRequest{id, *query});
                    else
                        self->toChannel(FileListRequest{id, path});
                    // A search gets the host's searching time on top of the usual wait for an
                    // answer.
                    const double limit = query ? FileSearch::patience + listSeconds : listSeconds;
                    self->listingLimits_[id] = self->setup_.queue->asyncAfter(
                        platform::seconds(limit), [weak, id, path, query, host] {
                            auto self = weak.lock();
                            if (!self) return;
                            self->listingLimits_.erase(id);
                            const auto it = self->listings_.find(id);
                            // The listing can be gone already, when the connection was lost and
                            // its reply was given there.
                            if (it == self->listings_.end()) return self->serveParkedSoon();
                            auto late = std::move(it->second);
                            self->listings_.erase(it);
                            FileListing none;
                            none.id = id;
                            none.path = path;
                            none.note = query ? "No answer from " + host + "."
                                              : "No answer from " + host +
                                                    ". Its Quorvane Host may be too old to show its files: "
                                                    "update it.";
                            late(none);
                            self->serveParkedSoon();
                        });
                });
        });
    // Posted after the request's own turn on the same queue. The other way round, withChannel
    // would cancel the timer just set, and the connection would stay open after the look.
    idle(lookIdleSeconds);
}

// Sends are searched first, then the fetch, so the two must not share an id. An id that is
// neither, such as one already finished, is ignored.
void FileWorker::cancel(std::uint32_t id) {
    asyncWeak(*setup_.queue, weak_from_this(), [id](FileWorker& self) {
        if (const auto it = self.sends_.find(id); it != self.sends_.end()) {
            // A copy of the pointer, since ending the operation removes its entry from sends_
            // while its own call is still running.
            const auto op = it->second;
            return op->cancel();
        }
        if (!self.fetch_ || self.fetch_->id != id) return;
        if (self.receiver_) self.receiver_->cancel(id);
        // If the connection is not there yet, this message is dropped, but the fetch still ends
        // below and the waiting callback finds it gone.
        self.toChannel(FileCancel{id});
        self.endFetch(id, FileSendOperation::Failed{std::string(FileSendOperation::cancelled)}, std::nullopt);
    });
}

void FileWorker::received(std::uint64_t dial, const ControlMessage& message) {
    if (!channel_ || dial != channelDial_) return;
    // Offers, pieces and ends belong to a fetch, the one direction in which the host sends files.
    // Without a receiver they are dropped, as happens to pieces still coming in after a cancel.
    if (message.is<FileOffer>() || message.is<FileData>() || message.is<FileEnd>()) {
        if (receiver_) receiver_->handle(message);
        return;
    }
    const auto sendOf = [this](std::uint32_t id) -> std::shared_ptr<FileSendOperation> {
        const auto it = sends_.find(id);
        return it == sends_.end() ? nullptr : it->second;
    };
    if (const auto* ack = message.as<FileAck>()) {
        if (const auto op = sendOf(ack->id)) op->handle(message);
        return;
    }
    if (const auto* result = message.as<FileResult>()) {
        if (const auto op = sendOf(result->id)) return op->handle(message);
        if (!fetch_ || fetch_->id != result->id) return;
        // "Saved" ends a fetch only when the receiver says so through savedByID, which also knows
        // where the file is.
        if (result->status == FileResult::saved) return;
        if (receiver_) receiver_->cancel(result->id);
        // A marker instead of a sentence, passed on unchanged so that the caller can tell this
        // case from other failures.
        if (result->status == FileResult::locked)
            return endFetch(result->id, FileSendOperation::Failed{std::string(lockedMarker)}, std::nullopt);
        return endFetch(
            result->id,
            FileSendOperation::Failed{result->detail.value_or("The computer did not send the file.")},
            std::nullopt);
    }
    if (const auto* cancel = message.as<FileCancel>()) {
        if (const auto op = sendOf(cancel->id)) return op->handle(message);
        if (receiver_) receiver_->handle(message);
        return;
    }
    if (const auto* listing = message.as<FileListing>()) {
        const auto it = listings_.find(listing->id);
        // The answer of a replaced search or one past its time limit ends here. Parked requests
        // get another try, as this listing may have been what held them.
        if (it == listings_.end()) return serveParkedSoon();
        // Entry, search mark and time limit are cleared before the reply runs, so the reply may
        // ask for the next folder and the limit cannot answer a second time.
        auto reply = std::move(it->second);
        listings_.erase(it);
        if (searching_ == listing->id) searching_.reset();
        if (auto limit = listingLimits_.find(listing->id); limit != listingLimits_.end()) {
            limit->second.cancel();
            listingLimits_.erase(limit);
        }
        reply(*listing);
        serveParkedSoon();
    }
}

} // namespace quorvane::client
