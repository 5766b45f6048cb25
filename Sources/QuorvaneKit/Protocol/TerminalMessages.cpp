/*
 * Converts the terminal messages to JSON and back and puts the end of a terminal into words for
 * the user. Each fromJson reads the key names its toJson writes and fills the struct by position,
 * so the reads must follow the member order. TermEnd's reason and detail pass through cutPeerText,
 * and its sentence method then picks the text by reason, taking durations from TermKeeping::words.
 */
#include "QuorvaneKit/Protocol/TerminalMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"
#include "QuorvaneKit/Protocol/TermKeeping.hpp"

namespace quorvane {

using json::ObjectReader;
using json::ObjectWriter;
using json::Value;

Value TermOpen::toJson() const {
    return ObjectWriter()
        .set("columns", columns)
        .set("rows", rows)
        .set("keep", keep)
        .set("resume", resume)
        .set("from", from)
        .done();
}
TermOpen TermOpen::fromJson(const Value& v) {
    ObjectReader r(v);
    // Only the size is required. The other three stay empty when absent, which keeps a missing
    // "keep" distinct from false.
    return {r.required<std::int64_t>("columns"), r.required<std::int64_t>("rows"), r.optional<bool>("keep"),
            r.optional<std::string>("resume"), r.optional<std::uint64_t>("from")};
}

Value TermSize::toJson() const {
    return ObjectWriter().set("columns", columns).set("rows", rows).done();
}
TermSize TermSize::fromJson(const Value& v) {
    ObjectReader r(v);
    return {r.required<std::int64_t>("columns"), r.required<std::int64_t>("rows")};
}

Value TermAck::toJson() const {
    return ObjectWriter().set("taken", taken).done();
}
TermAck TermAck::fromJson(const Value& v) {
    // The temporary reader lasts until the end of this statement, long enough for the number to be
    // read.
    return {ObjectReader(v).required<std::uint64_t>("taken")};
}

Value TermEnd::toJson() const {
    return ObjectWriter()
        .set("reason", reason)
        .set("status", status)
        .set("detail", detail)
        .set("keptFor", keptFor)
        .done();
}
TermEnd TermEnd::fromJson(const Value& v) {
    ObjectReader r(v);
    return {cutPeerText(r.required<std::string>("reason")), r.optional<std::int32_t>("status"),
            cutPeerText(r.optional<std::string>("detail")), r.optional<std::int64_t>("keptFor")};
}

std::string TermEnd::sentence(std::string_view hostName) const {
    // A std::string, because the texts below are built by joining it with + to literals and other
    // strings.
    const std::string h(hostName);
    if (reason == exited) {
        // A missing status and a status of 0 give the same plain sentence; only a non-zero one is
        // shown.
        if (status && *status != 0)
            return "The shell on " + h + " ended (exit status " + std::to_string(*status) + ").";
        return "The shell on " + h + " ended.";
    }
    if (reason == locked) {
        // A keptFor of 5400 seconds reads "90 minutes", and 7200 reads "2 hours". Without it the
        // sentence promises no kept shell.
        if (keptFor)
            return h + " is locked. The shell is kept for " + TermKeeping::words(*keptFor) +
                   ", and can be opened again once " + h + " is unlocked.";
        return h + " is locked. A terminal can be opened once it is unlocked.";
    }
    if (reason == gone)
        return "That shell on " + h + " is no longer there: it ended, or was kept longer than " + h +
               " keeps one.";
    if (reason == takenOver)
        return "This terminal was opened again from this device on another connection. The shell on " + h +
               " goes on there.";
    if (reason == busy) return h + " has as many terminals open as it allows. Close one first.";
    if (reason == notAllowed) return h + " no longer lets this device have a terminal. The shell was ended.";
    // Any reason not matched above ends here, including words this side does not know. This is the
    // only place where detail is shown, and it closes the sentence without an added full stop.
    if (detail) return h + " could not start a shell: " + *detail;
    return h + " could not start a shell.";
}

Value TermKept::toJson() const {
    return ObjectWriter().set("id", id).set("seconds", seconds).set("from", from).done();
}
TermKept TermKept::fromJson(const Value& v) {
    ObjectReader r(v);
    // "from" is required here, whereas TermOpen reads it as optional.
    return {r.required<std::string>("id"), r.required<std::int64_t>("seconds"),
            r.required<std::uint64_t>("from")};
}

} // namespace quorvane
