/*
 * Keeps one terminal on a host alive across dropped connections. Each dial gets a new attempt
 * number; channel callbacks run on the link's queue and post to the main queue, where anything
 * bearing an older number is dropped. Once a channel and a screen size are both there, the opening
 * message goes out, for a new shell or for the kept one from its last offset. Output is counted in
 * when it arrives and out when the screen reports it taken, which drives both the acknowledgements
 * and the hold on reading. A lost connection is retried if the shell can be resumed; otherwise the
 * link ends.
 */
#include "Client/Features/Terminal/TerminalLink.hpp"

#include "Client/Core/ViewerKind.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Protocol/TermKeeping.hpp"
#include "QuorvaneKit/Terminal/TermFlow.hpp"

#include <atomic>
#include <chrono>

namespace quorvane::client {

using Kind = TerminalLink::State::Kind;

// Counted on the link's queue as messages are read, and on the main queue as the screen takes output. Past
// readAhead the channel stops reading; it reads on once the screen is back within it. Each side checks
// again after it changes the hold, so neither can leave it held with nothing left to take.
struct TerminalLink::ReadGate {
    // Weak, because the channel's message callback holds this gate: a strong pointer back would
    // keep both alive for good. It is set on the link's queue before the callbacks are.
    std::weak_ptr<ControlChannel> channel;
    std::atomic<std::uint64_t> arrived{0};
    std::atomic<std::uint64_t> taken{0};

    // Both counts only grow, so their difference is what the screen has yet to take. The test is
    // strict: exactly readAhead bytes waiting do not stop the channel.
    bool over() const { return arrived.load() - std::min(arrived.load(), taken.load()) > readAhead; }
    void read(std::uint64_t count) {
        arrived += count;
        if (!over()) return;
        const auto held = channel.lock();
        if (!held) return;
        held->holdReads(true);
        // The screen may take everything between the first check and the hold. Its release then
        // comes before the hold, and with nothing left to take no other would follow, so the hold
        // is lifted here.
        if (!over()) held->holdReads(false);
    }
    void take(std::uint64_t count) {
        taken += count;
        if (over()) return;
        if (const auto held = channel.lock()) held->holdReads(false);
    }
};

std::string TerminalLink::State::describe() const {
    switch (kind) {
    case Kind::connecting:
        return "connecting";
    case Kind::open:
        return "open";
    case Kind::reconnecting:
        return "reconnecting";
    case Kind::detached:
        return "detached(" + text + ")";
    case Kind::ended:
        return "ended(" + text + ", " + (canStartNew ? "true" : "false") + ")";
    }
    return "";
}

std::shared_ptr<TerminalLink> TerminalLink::make(Setup setup, std::string host, HostLine line,
                                                 std::optional<std::string> kept) {
    return std::shared_ptr<TerminalLink>(
        new TerminalLink(std::move(setup), std::move(host), std::move(line), std::move(kept)));
}

TerminalLink::TerminalLink(Setup setup, std::string host, HostLine line, std::optional<std::string> kept)
    : setup_(std::move(setup)), changed_(setup_.main), host_(std::move(host)), line_(std::move(line)),
      track_(std::move(kept)), started_(now()) {}

// The work posted here holds the dialer and the channel but not this object, which is gone by the
// time it runs. Dial callbacks have weak pointers only, so an attempt under way does not delay
// this.
TerminalLink::~TerminalLink() {
    retry_.cancel();
    auto dialer = std::move(dialer_);
    auto channel = std::move(channel_);
    if (dialer || channel)
        setup_.queue->async([dialer, channel] {
            if (dialer) dialer->cancel();
            if (channel) channel->close("terminal let go of");
        });
}

double TerminalLink::now() const {
    return std::chrono::duration<double>(setup_.main->now()).count();
}

void TerminalLink::log(const std::string& line) const {
    if (setup_.log) setup_.log(line);
}

// An equal state is not announced. A caller that changed something outside the state has to notify
// for itself, as received() does after a kept message.
void TerminalLink::setState(State state) {
    if (state == state_) return;
    state_ = std::move(state);
    changed_.notify();
}

std::string TerminalLink::noAnswer() const {
    std::vector<std::string> labels;
    for (const auto& route : line_.routes)
        labels.push_back(route.label);
    return HostReach::noAnswer(host_, labels, setup_.tailscaleUp && setup_.tailscaleUp(),
                               setup_.tailscaleInstalled && setup_.tailscaleInstalled());
}

// Starts a new attempt. Raising the number makes every callback of earlier dials stale, so an old
// channel can neither deliver output nor report its loss. The state must already be connecting or
// reconnecting, or connected() will turn the new channel away.
void TerminalLink::dial() {
    retry_.cancel();
    const int attempt = ++attempt_;
    opened_ = false;
    HandshakeRequest request;
    request.intent = HandshakeIntent::terminal;
    request.name = line_.clientName;
    request.kind = viewerKind();
    std::weak_ptr<TerminalLink> weak = weak_from_this();
    auto main = setup_.main;
    // Output of an earlier connection that the screen has yet to take is acknowledged on none.
    staleUntaken_ += std::exchange(untaken_, 0);
    // Each dial gets its own gate, so bytes left over from an earlier connection cannot hold back
    // the new channel.
    const auto gate = std::make_shared<ReadGate>();
    gate_ = gate;
    auto dialer = Dialer::make(
        line_.routes, setup_.connector, LinkJudge::system(), line_.deviceKey, line_.hostKey,
        std::move(request), setup_.queue, false, [weak, main, attempt, gate](Dialer::Outcome result) {
            // Callbacks go in place on this queue before the main queue hears of the
            // channel, so no message of it can come first.
            auto* answered = std::get_if<Dialer::Answered>(&result);
            // Only an accepted channel gets callbacks. A refused one is dealt with in outcome(),
            // and its closing must not be taken for a lost connection.
            if (answered && answered->channel->reply() &&
                answered->channel->reply()->status == HandshakeStatus::ok) {
                gate->channel = answered->channel;
                answered->channel->setOnMessage([weak, main, attempt, gate](ControlMessage&& m) {
                    // Counted here, ahead of the main queue, so that reading stops even while the
                    // main queue is busy and blocks pile up for it. Other kinds of message do not
                    // count.
                    if (const auto* output = m.as<TermOutput>()) gate->read(output->bytes.bytes.size());
                    main->async([weak, attempt, m = std::move(m)] {
                        if (const auto self = weak.lock()) self->received(attempt, m);
                    });
                });
                answered->channel->setOnClose([weak, main, attempt](const ChannelEnd&) {
                    main->async([weak, attempt] {
                        if (const auto self = weak.lock()) self->lost(attempt);
                    });
                });
            }
            main->async([weak, attempt, result = std::move(result)]() mutable {
                const auto self = weak.lock();
                if (self) return self->outcome(attempt, std::move(result));
                // With the link gone nobody else would close a channel that was just opened.
                if (auto* a = std::get_if<Dialer::Answered>(&result)) a->channel->close("no longer wanted");
            });
        });
    dialer_ = dialer;
    setup_.queue->async([dialer] { dialer->start(dialTimeLimit); });
}

// Sorts the result of a dial on the main queue. The heard callback gets any reply, even that of an
// outdated attempt, since it tells something about the host and not about this terminal.
void TerminalLink::outcome(int attempt, Dialer::Outcome result) {
    if (std::holds_alternative<Dialer::Failed>(result)) return couldNotConnect(attempt, noAnswer());
    auto& answered = std::get<Dialer::Answered>(result);
    const auto reply = answered.channel->reply();
    if (setup_.heard && reply) setup_.heard(reply, line_.hostKey);
    if (!reply || reply->status != HandshakeStatus::ok) {
        log("terminal: " + host_ + " refused the connection: " +
            (reply ? cutPeerText(reply->status.text()) : std::string("no reason given")));
        auto channel = answered.channel;
        // The refused channel is closed whatever its attempt, but only the current attempt may end
        // the link.
        setup_.queue->async([channel] { channel->close("refused"); });
        if (attempt == attempt_) refused(attempt, reply);
        return;
    }
    connected(attempt, answered.channel, answered.route);
}

// A refusal ends the link without further tries, even where a shell is kept, as trying again would
// meet the same answer. The kept name is not cleared here.
void TerminalLink::refused(int, const std::optional<HandshakeReply>& reply) {
    std::string text = host_ + " refused the connection. Check that Quorvane Host is up to date there.";
    if (reply && reply->status == HandshakeStatus::notPaired)
        text = host_ + " no longer has this device on its list. Pair with it again.";
    else if (reply && reply->status == HandshakeStatus::terminalOff)
        text =
            host_ + " does not let this device open a terminal. That is set in Quorvane Host's menu there.";
    end(text, false);
}

// A failed dial is tried again when there is a shell to get back to; a first connection that fails
// ends the link with the sentence given.
void TerminalLink::couldNotConnect(int attempt, const std::string& sentence) {
    if (attempt != attempt_ || state_.kind == Kind::ended) return;
    dialer_.reset();
    if (track_.resumable()) return reconnect("no answer");
    end(sentence, false);
}

void TerminalLink::connected(int attempt, std::shared_ptr<ControlChannel> channel, const std::string& route) {
    // An answer may come after the link was closed, detached or dialled anew. Its channel is then
    // unwanted and has to be closed here, as nothing else refers to it.
    if (attempt != attempt_ || (state_.kind != Kind::connecting && state_.kind != Kind::reconnecting)) {
        setup_.queue->async([channel] { channel->close("no longer wanted"); });
        return;
    }
    log("terminal: connected to " + host_ + " by " + route);
    dialer_.reset();
    channel_ = std::move(channel);
    openIfReady();
    std::weak_ptr<TerminalLink> weak = weak_from_this();
    // A screen that never tells its size would leave the shell unopened, so after sizeWait a
    // fallback size is used. On a reconnect the earlier size is still known and the opening has
    // already gone out.
    setup_.main->asyncAfter(platform::seconds(sizeWait), [weak, attempt] {
        const auto self = weak.lock();
        if (self && attempt == self->attempt_ && !self->opened_ && !self->size_)
            self->viewSize(fallbackColumns, fallbackRows);
    });
}

// Called both when the channel arrives and when the size does, as either may come first. The flag
// lets one opening message through per connection; dial() and letGo() reset it.
void TerminalLink::openIfReady() {
    if (opened_ || !channel_ || !size_) return;
    opened_ = true;
    const auto open = track_.opening(size_->first, size_->second);
    if (track_.id)
        log("terminal: asking " + host_ + " for the kept shell " + track_.id->substr(0, 6) +
            "… from offset " + std::to_string(track_.offset));
    send(open);
}

void TerminalLink::send(ControlMessage message) {
    // The posted work holds its own pointer, so the channel stays alive until the message is
    // handed over even if the link lets go of it meanwhile. Without a channel the message is
    // dropped.
    auto channel = channel_;
    if (!channel) return;
    setup_.queue->async([channel, message = std::move(message)] { channel->send(message); });
}

// Before the opening a size is only remembered, for the opening message to carry. After it, just a
// change is sent: 80 by 24 told twice goes out once. Sizes of zero or less are ignored, so a view
// not laid out yet does no harm.
void TerminalLink::viewSize(std::int64_t columns, std::int64_t rows) {
    if (columns <= 0 || rows <= 0) return;
    const bool changed = !size_ || size_->first != columns || size_->second != rows;
    size_ = std::pair(columns, rows);
    if (!opened_) return openIfReady();
    if (changed) send(TermSize{columns, rows});
}

void TerminalLink::type(const Bytes& bytes) {
    if (state_.kind != Kind::open || bytes.empty()) return;
    bytesOut_ += bytes.size();
    // Long input goes out in order in pieces of at most TermFlow::piece bytes: two pieces' worth
    // and 5 bytes more make three messages, the last of 5 bytes.
    for (std::size_t at = 0; at < bytes.size(); at += TermFlow::piece) {
        const auto end = std::min(bytes.size(), at + TermFlow::piece);
        send(TermInput{
            TermBytes{Bytes(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(end))}});
    }
}

void TerminalLink::received(int attempt, const ControlMessage& message) {
    // Messages already waiting on the main queue when a channel is let go of still arrive here;
    // the number tells them apart.
    if (attempt != attempt_) return;
    if (const auto* output = message.as<TermOutput>()) {
        // Output proves that the shell is there, even if no kept message came before it.
        if (state_.kind != Kind::open) attached();
        const auto& bytes = output->bytes.bytes;
        bytesIn_ += bytes.size();
        track_.arrived(bytes.size());
        // Must come before show(): a plain output callback counts the bytes as taken at once, and
        // taken() accepts no more than untaken_ holds. The other way round they would never be
        // acknowledged.
        untaken_ += bytes.size();
        show(bytes, bytes.size());
    } else if (const auto* kept = message.as<TermKept>()) {
        const auto result = track_.kept(*kept);
        if (const auto* resumed = std::get_if<TermClientTrack::Resumed>(&result)) {
            std::string line =
                "terminal: back in the kept shell on " + host_ + " from offset " + std::to_string(kept->from);
            if (resumed->lost) line += " (" + std::to_string(resumed->lost) + " bytes were not kept)";
            log(line);
            if (resumed->lost) note("[some output was not kept]");
        } else {
            log("terminal: the shell on " + host_ + " is kept for " + TermKeeping::words(kept->seconds) +
                " if the connection drops");
        }
        if (onKeptName) onKeptName(kept->id);
        attached();
        // Kept or not, the screen offers what it may: leaving the shell running needs a host that keeps it.
        changed_.notify();
    } else if (const auto* ended = message.as<TermEnd>()) {
        // Read before track_.ended(), which may change these fields. It marks a shell known by its
        // id alone, which this link has not yet been told is kept.
        const bool remembered = track_.id && !track_.keptHere && !track_.everKept;
        const auto result = track_.ended(*ended);
        if (const auto* kept = std::get_if<TermClientTrack::KeptOn>(&result)) {
            letGo();
            // Dated back so that keepTimeLeft() agrees with the host: with 600 s in all and 540 s
            // left, the drop is put 60 s ago, which gives 540 again.
            droppedAt_ = now() - double(track_.seconds - kept->seconds);
            // Lets cameToFront() try again by itself after a lock. A shell taken over elsewhere
            // waits until the person asks, so that two devices do not keep taking it from each
            // other.
            detachedForLock_ = kept->reason == TermEnd::locked;
            const auto words = TermKeeping::words(kept->seconds);
            log("terminal on " + host_ + ": detached (" + kept->reason + "), kept for " + words);
            std::string text = ended->sentence(host_);
            if (kept->reason == TermEnd::locked)
                text = host_ + " was locked. Your shell is kept for " + words + "; it comes back once " +
                       host_ + " is unlocked.";
            else if (kept->reason == TermEnd::takenOver)
                text = "This shell was opened elsewhere.";
            setState({Kind::detached, text, false});
        } else if (std::holds_alternative<TermClientTrack::Gone>(result)) {
            if (onKeptName) onKeptName(std::nullopt);
            // The person opened a terminal and never saw the old shell in it, so a new one is
            // started straight away. Had they been using the shell, the link ends below and offers
            // the new one instead.
            if (remembered) {
                letGo();
                log("terminal on " + host_ + ": the remembered shell is gone; starting a new one");
                note("The kept shell had ended; this is a new one.");
                setState({Kind::connecting, {}, false});
                return dial();
            }
            end("The shell on " + host_ +
                    " is no longer there: it ended while this device was away, or was kept "
                    "longer than " +
                    host_ + " keeps one.",
                true);
        } else {
            if (onKeptName) onKeptName(std::nullopt);
            end(ended->sentence(host_), false);
        }
    }
}

// Reached with every sign of a working shell. Clearing the tries and the time of the drop makes
// the next loss start from the first delay and a fresh keep time.
void TerminalLink::attached() {
    if (state_.kind != Kind::open) log("terminal: the shell on " + host_ + " is there");
    tries_ = 0;
    droppedAt_.reset();
    detachedForLock_ = false;
    setState({Kind::open, {}, false});
}

// Hands output to whoever is there. A paced receiver reports through taken() when it is done; a
// plain one counts as done on return; with neither, the block waits in early_. The count is
// separate from the size because the link's own notes are shown but never came from the host.
void TerminalLink::show(Bytes bytes, std::uint64_t counted) {
    if (onPacedOutput) return onPacedOutput(Block{std::move(bytes), counted});
    if (onOutput) {
        onOutput(bytes);
        return taken(counted);
    }
    early_.push_back(Block{std::move(bytes), counted});
}

// Counts the waiting blocks as taken at once. takeEarlyBlocks() does not: its caller has to report
// each block's count through taken().
std::vector<Bytes> TerminalLink::takeEarly() {
    std::vector<Bytes> blocks;
    std::uint64_t counted = 0;
    for (auto& block : std::exchange(early_, {})) {
        counted += block.counted;
        blocks.push_back(std::move(block.bytes));
    }
    taken(counted);
    return blocks;
}

std::vector<TerminalLink::Block> TerminalLink::takeEarlyBlocks() {
    return std::exchange(early_, {});
}

void TerminalLink::taken(std::uint64_t counted) {
    // Blocks are taken in the order they came, so bytes of earlier connections are used up first
    // and are not acknowledged. With 300 stale and 500 current bytes waiting, taken(400) clears
    // the 300 and acknowledges 100, leaving 400.
    const auto stale = std::min(counted, staleUntaken_);
    staleUntaken_ -= stale;
    const auto current = std::min(counted - stale, untaken_);
    if (current == 0) return;
    untaken_ -= current;
    if (gate_) gate_->take(current);
    if (channel_)
        if (const auto ack = track_.consumed(current)) send(*ack);
}

// Shows a dimmed line of the link's own among the output. Its count of 0 keeps it out of the
// acknowledgements, and it does not move the offset a resume starts from.
void TerminalLink::note(const std::string& text) {
    const std::string line = "\r\n\x1b[2m" + text + "\x1b[0m\r\n";
    show(Bytes(line.begin(), line.end()), 0);
}

// A close the link asked for itself does not get past the first test, because letting go raises
// the attempt number.
void TerminalLink::lost(int attempt) {
    if (attempt != attempt_ || state_.kind == Kind::ended || state_.kind == Kind::detached) return;
    if (!track_.resumable()) return end("The connection to " + host_ + " was lost.", false);
    letGo();
    // Kept from the first loss through all failed tries, as the host's keep time runs from then
    // and not from the latest try.
    if (!droppedAt_) droppedAt_ = now();
    reconnect("the connection dropped");
}

// Gets back to the kept shell, waiting longer or giving up as TermReconnect::delay() says for the
// number of tries so far. Callers that want a fresh start set tries_ to 0 first.
void TerminalLink::reconnect(const std::string& reason) {
    setState({Kind::reconnecting, {}, false});
    // No timer is set in the background; cameToFront() finds the reconnecting state and goes on
    // from there.
    if (inBackground_) {
        log("terminal on " + host_ + ": " + reason + "; getting back in once the app is in front");
        return;
    }
    const auto wait = TermReconnect::delay(tries_);
    if (!wait) {
        log("terminal on " + host_ + ": could not get back in after " + std::to_string(tries_) + " tries");
        std::string text = noAnswer();
        if (const auto left = keepTimeLeft()) text += " Your shell is kept there for " + *left + ".";
        // Out of tries, the link is detached and not ended, so reconnectAsked() can still bring
        // the shell back.
        return setState({Kind::detached, text, false});
    }
    ++tries_;
    log("terminal on " + host_ + ": " + reason + "; getting back in (try " + std::to_string(tries_) + ")");
    if (*wait == 0) return dial();
    std::weak_ptr<TerminalLink> weak = weak_from_this();
    retry_ = setup_.main->asyncAfter(platform::seconds(*wait), [weak] {
        const auto self = weak.lock();
        // The link may have been closed or sent to the background during the wait, so both are
        // checked again before dialling.
        if (self && self->state_.kind == Kind::reconnecting && !self->inBackground_) self->dial();
    });
}

std::optional<std::string> TerminalLink::keepTimeLeft() const {
    if (track_.seconds <= 0 || !droppedAt_) return std::nullopt;
    // Part seconds are cut off: with 600 s of keeping and a drop 90.7 s ago, 510 s are left.
    // Nothing is returned once the time is up or when no drop is known.
    const auto left = track_.seconds - std::int64_t(now() - *droppedAt_);
    if (left <= 0) return std::nullopt;
    return TermKeeping::words(left);
}

// Drops the connection without ending the link; the caller sets the next state. No hang-up is
// sent, so a host that keeps shells goes on keeping this one. Untaken output stays counted until
// the next dial moves it to the stale count.
void TerminalLink::letGo() {
    ++attempt_;
    retry_.cancel();
    auto dialer = std::move(dialer_);
    auto channel = std::move(channel_);
    dialer_.reset();
    channel_.reset();
    opened_ = false;
    setup_.queue->async([dialer, channel] {
        if (dialer) dialer->cancel();
        if (channel) channel->close("terminal let go of");
    });
}

// The one who ends first wins: a later call changes neither the text nor the offer of a new shell.
// The log is written before letting go, and only newShell() leads out of this state.
void TerminalLink::end(const std::string& text, bool canStartNew) {
    if (state_.kind == Kind::ended) return;
    log("terminal on " + host_ + " over: " + text + " (" + std::to_string(bytesIn_) + " bytes in, " +
        std::to_string(bytesOut_) + " out, " + std::to_string(std::int64_t(now() - started_)) + " s)");
    letGo();
    setState({Kind::ended, text, canStartNew});
}

// The open channel is left alone, as a short absence may not harm it; only a waiting retry is
// stopped.
void TerminalLink::wentToBackground() {
    inBackground_ = true;
    awaySince_ = now();
    retry_.cancel();
}

void TerminalLink::cameToFront() {
    inBackground_ = false;
    const double away = awaySince_ ? now() - *awaySince_ : 0;
    awaySince_.reset();
    if (state_.kind == Kind::ended || !track_.id) return;
    if (state_.kind == Kind::detached) {
        // After a lock the host may be open again, so it is worth a try. Other detached shells
        // wait for reconnectAsked().
        if (!detachedForLock_) return;
        tries_ = 0;
        return reconnect("back in front, the host may be unlocked now");
    }
    // After a long absence the connection may be dead without a close having been reported, so it
    // is replaced at once. After a shorter one it is kept.
    if (state_.kind == Kind::open && track_.resumable() && away >= TermReconnect::distrustAfter) {
        letGo();
        // The drop is put at the moment the app went away, the earliest it can have happened: back
        // at second 500 after 40 s away gives 460. The time left is then not overstated.
        if (!droppedAt_) droppedAt_ = now() - away;
        tries_ = 0;
        return reconnect("back after " + std::to_string(std::int64_t(away)) + " s away");
    }
    if (state_.kind == Kind::reconnecting && track_.resumable()) {
        tries_ = 0;
        reconnect("back in front");
    }
}

void TerminalLink::close() {
    if (state_.kind == Kind::ended) return;
    // Closing an open, kept shell must tell the host to hang up, or it would go on keeping it.
    // letGo() sends no such message, so its steps are done here with sendAndClose() in its place,
    // and the remembered name is cleared.
    if (state_.kind == Kind::open && channel_ && track_.keptHere) {
        log("terminal on " + host_ + ": closed by the person; the shell is hung up");
        if (onKeptName) onKeptName(std::nullopt);
        ++attempt_;
        auto dialer = std::move(dialer_);
        auto channel = std::move(channel_);
        dialer_.reset();
        channel_.reset();
        setup_.queue->async([dialer, channel] {
            if (dialer) dialer->cancel();
            if (channel) channel->sendAndClose(TermClose{}, "terminal closed");
        });
        return setState({Kind::ended, "Closed.", false});
    }
    if (track_.resumable())
        log("terminal on " + host_ + ": screen closed while the shell is only kept; it stays kept");
    // The kept name is not cleared on this path, so a shell that is still kept can be asked for
    // again later.
    end("Closed.", false);
}

bool TerminalLink::canLeaveRunning() const {
    return state_.kind == Kind::open && channel_ && track_.keptHere && track_.seconds > 0;
}

// Falls back to an ordinary close when the host does not keep the shell. The kept name is left as
// it is, which is what allows a later link to ask for this shell.
void TerminalLink::leaveRunning() {
    if (!canLeaveRunning()) return close();
    log("terminal on " + host_ + ": left running; " + host_ + " keeps the shell for " +
        TermKeeping::words(track_.seconds));
    // The channel goes without a hang-up: to the host that is a connection gone, and it keeps the shell.
    letGo();
    setState({Kind::ended, "Left running on " + host_ + ".", false});
}

void TerminalLink::reconnectAsked() {
    if (state_.kind != Kind::detached) return;
    // Gives the person's request the full run of tries again, since the earlier ones are used up
    // by now.
    tries_ = 0;
    reconnect("asked to");
}

void TerminalLink::newShell() {
    if (state_.kind != Kind::ended || !state_.canStartNew) return;
    // Forgotten before dialling, so that the opening message asks for a new shell and not for the
    // one that is gone.
    track_.forget();
    note("A new shell.");
    setState({Kind::connecting, {}, false});
    dial();
}

} // namespace quorvane::client
