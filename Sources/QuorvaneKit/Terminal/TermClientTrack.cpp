/*
 * Carries a terminal's shell id and output offset from one connection to the next. Each connection
 * starts with opening, then kept records the host's answer, output advances the counts, and ended
 * either leaves the id for another resume or forgets it.
 */
#include "QuorvaneKit/Terminal/TermClientTrack.hpp"

#include "QuorvaneKit/Terminal/TermFlow.hpp"

namespace quorvane {

TermOpen TermClientTrack::opening(std::int64_t columns, std::int64_t rows) {
    keptHere = false;
    taken = 0;
    reported = 0;
    asked = id;
    TermOpen open;
    open.columns = columns;
    open.rows = rows;
    open.keep = true;
    open.resume = id;
    if (id) open.from = offset;
    return open;
}

TermClientTrack::Kept TermClientTrack::kept(const TermKept& message) {
    Kept result = New{};
    // Compared before the offset is overwritten below: with 1000 bytes seen and a replay from
    // 1500, 500 were lost.
    if (asked && *asked == message.id) result = Resumed{message.from > offset ? message.from - offset : 0};
    id = message.id;
    seconds = message.seconds;
    offset = message.from;
    keptHere = true;
    everKept = true;
    taken = 0;
    reported = 0;
    return result;
}

std::optional<TermAck> TermClientTrack::received(std::uint64_t count) {
    arrived(count);
    return consumed(count);
}

std::optional<TermAck> TermClientTrack::consumed(std::uint64_t count) {
    taken += count;
    // Acknowledgements carry the running total for this connection: with a step of 32768, two
    // payloads of 20000 give none, then 40000.
    if (taken - reported >= TermFlow::ackEvery) {
        reported = taken;
        return TermAck{taken};
    }
    return std::nullopt;
}

TermClientTrack::Ending TermClientTrack::ended(const TermEnd& message) {
    // The id and offset stay, so the next opening can resume.
    if (message.keptFor) return KeptOn{message.reason, *message.keptFor};
    forget();
    if (message.reason == TermEnd::gone) return Gone{};
    return Over{};
}

void TermClientTrack::forget() {
    id.reset();
    seconds = 0;
    offset = 0;
    keptHere = false;
    everKept = false;
    asked.reset();
}

namespace TermReconnect {
std::optional<double> delay(int n) {
    if (n < 0 || n >= int(delays.size())) return std::nullopt;
    return delays[std::size_t(n)];
}
} // namespace TermReconnect

} // namespace quorvane
