/*
 * Turns the connection's statistics into a notice about a strained link and a count of silent
 * seconds. A connection change leads to begins(), which resets the state for a new session; each
 * statistics report goes through watch(), which feeds one second to LinkStrain and acts on its
 * verdict. Notices run out by timer, and a shared serial number tells a timer whether its notice
 * is still the current one. Observers are told when the notice or the visible silence changes.
 */
#include "Client/Core/LinkWatch.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/ModelTime.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/StreamQuality.hpp"
#include "QuorvaneKit/Media/ClientStats.hpp"

#include <algorithm>

namespace quorvane::client {

std::shared_ptr<LinkWatch> LinkWatch::make(Setup setup) {
    auto watch = std::shared_ptr<LinkWatch>(new LinkWatch(std::move(setup)));
    std::weak_ptr<LinkWatch> weak = watch;
    const auto& connection = watch->setup_.connection;
    // The subscriptions are kept in the watch itself, so the callbacks hold it weakly; a strong
    // pointer here could keep it alive through its own member.
    watch->followed_.push_back(connection->observe([weak] {
        if (auto self = weak.lock()) self->sessionMaybeChanged();
    }));
    watch->followed_.push_back(connection->observeStats([weak] {
        if (auto self = weak.lock()) self->watch(self->setup_.connection->stats());
    }));
    return watch;
}

LinkWatch::LinkWatch(Setup setup) : setup_(std::move(setup)), changed_(setup_.main) {}

void LinkWatch::sessionMaybeChanged() {
    if (!setup_.connection->connected()) setQuiet(0);
    const auto& session = setup_.connection->session();
    // The stored pointer serves only to tell sessions apart and is not dereferenced, so other
    // connection changes during the same session do not reset anything.
    if (session.get() == session_) return;
    session_ = session.get();
    if (session) begins(session->hostName(), setup_.connection->reconnecting().has_value());
}

void LinkWatch::begins(const std::string& host, bool carriesOn) {
    freezesSeen_ = 0;
    awaitsPicture_ = true;
    shape_.clear();
    // Compared before host_ is overwritten. A reconnect to the same host keeps the notice and the
    // session's data saver; anything else starts afresh below.
    const bool sameHost = carriesOn && host_ == host;
    host_ = host;
    if (sameHost) {
        strain_.newConnection();
        return;
    }
    strain_ = LinkStrain();
    setup_.connection->quality().setSessionDataSaver(false);
    close();
    if (setup_.testStrain)
        testWork_ = after<LinkWatch>(*setup_.main, 6, shared_from_this(), [host](LinkWatch& self) {
            const auto& session = self.setup_.connection->session();
            if (session && session->hostName() == host) self.notKeepingUp("test flag");
        });
}

void LinkWatch::setQuiet(std::int64_t seconds) {
    if (seconds == quiet_) return;
    // Observers hear of a change only if the sentence shows before or after it: 0 to 1 is silent,
    // 1 to 2 tells them, and so does 3 to 0, which takes the sentence away.
    const bool said = quiet_ >= quietShown;
    quiet_ = seconds;
    if (said || quiet_ >= quietShown) changed_.notify();
}

std::optional<std::string> LinkWatch::quietSentence() const {
    if (quiet_ < quietShown) return std::nullopt;
    return "Nothing has come from " + host_.value_or("the computer") + " for " + std::to_string(quiet_) +
           " s";
}

void LinkWatch::watch(const ClientStats& stats) {
    // The count is a running total, so the difference is this second's share. It is updated before
    // the early return below, so freezes during picture in picture are not charged to a later
    // second.
    const std::int64_t newFreezes = stats.freezes - freezesSeen_;
    freezesSeen_ = stats.freezes;
    const Connection& connection = *setup_.connection;
    // Not one datagram in the second, not even a keep-alive.
    setQuiet(connection.connected() && connection.hasPicture() && stats.datagramsExpected == 0 ? quiet_ + 1
                                                                                               : 0);
    if (!connection.connected() || !connection.hasPicture() || connection.pictureInPicture()) return;
    const double now = secondsNow(*setup_.main);
    std::vector<std::int64_t> shape{0};
    if (stats.stream)
        shape = {stats.stream->width, stats.stream->height, stats.stream->chroma444.value_or(false) ? 1 : 0,
                 stats.stream->fps};
    if (awaitsPicture_) {
        awaitsPicture_ = false;
        // The first picture gets 8 seconds of settling and a new shape 3; the later end wins. With
        // both at 100, judging starts at 108, not 103.
        settlingUntil_ = std::max(settlingUntil_, now + 8);
    }
    if (shape != shape_) {
        shape_ = shape;
        settlingUntil_ = std::max(settlingUntil_, now + 3);
    }
    // Freezes the host's own slowness explains are not the link's.
    const std::int64_t freezes =
        stats.hostMs && *stats.hostMs > 50 ? 0 : std::max<std::int64_t>(newFreezes, 0);
    LinkStrain::Second second;
    // A busy decoder, not the link, explains trouble.
    second.active = now >= settlingUntil_ && !stats.idle && (!stats.decodeBusy || *stats.decodeBusy < 0.9);
    second.delayMicros = stats.delayMicros;
    second.lossPercent = stats.lossPercent;
    second.datagrams = stats.datagramsExpected;
    second.freezes = freezes;
    if (stats.stream) second.targetBitrate = stats.stream->bitrate;
    second.allowed = setup_.connection->quality().effectiveLimitBits();
    second.receivedBits = std::int64_t(stats.mbps * 1'000'000);
    const auto verdict = strain_.update(now, second);
    if (verdict == LinkStrain::Event::speak) {
        notKeepingUp(strain_.lastReason);
    } else if (verdict == LinkStrain::Event::clear) {
        setup_.log("the connection has kept up again for 15 s");
        // The confirmation that data saver was taken stays until its own timer ends it; the other
        // notices go at once.
        if (notice_ != Notice::taken) {
            notice_.reset();
            changed_.notify();
        }
    }
}

void LinkWatch::notKeepingUp(const std::string& reason) {
    const bool saving = setup_.connection->quality().dataSaverOn();
    setup_.log("the connection has not kept up for 7 of the last 10 seconds (last: " + reason + ")" +
               (saving ? ", with data saver on" : ": offering data saver for this session"));
    if (saving)
        show(Notice::evenSaving, noticeSeconds);
    else
        show(Notice::offer, offerSeconds);
}

void LinkWatch::show(Notice notice, double seconds) {
    notice_ = notice;
    const std::uint64_t serial = ++serial_;
    hide_ = after<LinkWatch>(*setup_.main, seconds, shared_from_this(), [serial](LinkWatch& self) {
        // A newer show() or close() has raised the serial, so a late timer leaves the newer notice
        // alone: one armed with 4 does nothing once the serial is 5.
        if (self.serial_ != serial) return;
        self.notice_.reset();
        self.changed_.notify();
    });
    changed_.notify();
}

void LinkWatch::close() {
    notice_.reset();
    ++serial_;
    changed_.notify();
}

void LinkWatch::useDataSaver() {
    setup_.connection->quality().setSessionDataSaver(true);
    show(Notice::taken, noticeSeconds);
}

void LinkWatch::stopSavingDataForSession() {
    close();
    auto& quality = setup_.connection->quality();
    if (!quality.sessionDataSaver()) return;
    quality.setSessionDataSaver(false);
    // Data saver can still be on after the session's own setting is cleared, so the message
    // appears only when it is really off.
    if (!quality.dataSaverOn()) setup_.notices->showNotice("Data saver off");
}

} // namespace quorvane::client
