/*
 * Reads made-up text-focus reports from command-line words and plays parts of a host's answers
 * into the connection. Both factories end in the one that takes a Setup, which hands out an object
 * when a switch asks for one and hooks up just what is needed: the connection's steps for
 * watch-only or a full host, an observer for scheduled reports. What sessionMade() pretends goes
 * into the connection itself, while focus reports end as log lines. Those are written later on the
 * main queue, so the delayed code looks at the session again before it logs.
 */
#include "Client/Diagnostics/MadeUpAnswers.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/ModelTime.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace quorvane::client {

namespace {

std::string reportText(const TextFocusTap::Report& report) {
    return fmt::format("focused {}, tapped {}, secure {}", report.focused, report.tapped, report.secure);
}

} // namespace

std::optional<TextFocusTap::Report> focusReport(std::string_view word) {
    if (word == "out") return TextFocusTap::Report{false, false, false};
    if (word == "in") return TextFocusTap::Report{true, false, false};
    if (word == "tapped") return TextFocusTap::Report{true, true, false};
    return std::nullopt;
}

std::vector<std::pair<double, TextFocusTap::Report>> focusSchedule(const std::string& list) {
    std::vector<std::pair<double, TextFocusTap::Report>> entries;
    std::size_t at = 0;
    // The bound includes list.size() so that the last entry, which no comma ends, is still read;
    // at then becomes size + 1 and the loop stops. "1:in,2.5:tapped" gives (1, in) and (2.5,
    // tapped).
    while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        const std::string entry = list.substr(at, comma - at);
        at = comma + 1;
        const auto colon = entry.find(':');
        // An entry needs exactly one colon: "in" and "1:2:in" are both passed over.
        if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) continue;
        const auto report = focusReport(std::string_view(entry).substr(colon + 1));
        char* end = nullptr;
        const std::string number = entry.substr(0, colon);
        const double delay = std::strtod(number.c_str(), &end);
        // The number must be read to its last character, so "2x:in" is dropped. Writing the test
        // as !(delay >= 0) turns away NaN as well as negative delays, since NaN compares false.
        if (!report || number.empty() || end != number.c_str() + number.size() || !(delay >= 0)) continue;
        entries.emplace_back(delay, *report);
    }
    return entries;
}

std::shared_ptr<MadeUpAnswers> MadeUpAnswers::ifAsked(Setup setup) {
    if (!setup.watchOnly && !setup.fullHost && setup.focusReports.empty() && !setup.focusOnOpen)
        return nullptr;
    // The constructor is private, so make_shared cannot be used. The shared owner must exist
    // before watchForFirstShowing() asks for a weak pointer to the object.
    auto answers = std::shared_ptr<MadeUpAnswers>(new MadeUpAnswers(std::move(setup)));
    if (answers->setup_.watchOnly || answers->setup_.fullHost)
        answers->setup_.connection->steps().add(answers);
    if (!answers->setup_.focusReports.empty()) answers->watchForFirstShowing();
    return answers;
}

std::shared_ptr<MadeUpAnswers> MadeUpAnswers::ifAsked(const StagingSwitches& switches,
                                                      std::shared_ptr<platform::DispatchQueue> main,
                                                      std::shared_ptr<Connection> connection,
                                                      std::function<void(std::string_view)> log) {
    Setup setup;
    setup.main = std::move(main);
    setup.connection = std::move(connection);
    setup.log = std::move(log);
    setup.watchOnly = switches.pretendWatchOnly;
    setup.fullHost = switches.pretendFullHost;
    if (switches.pretendTextFocus) setup.focusReports = focusSchedule(*switches.pretendTextFocus);
    if (switches.pretendTextFocusOnOpen) setup.focusOnOpen = focusReport(*switches.pretendTextFocusOnOpen);
    return ifAsked(std::move(setup));
}

void MadeUpAnswers::sessionMade(const std::string&, bool) {
    const auto& session = setup_.connection->session();
    if (!session) return;
    if (setup_.fullHost) setup_.connection->hostSays().offersReported(fullHostOffers);
    if (!setup_.watchOnly) return;
    // Now and at every report of this session to come.
    setup_.connection->pretendPermissions(DevicePermissions::watchOnly);
}

void MadeUpAnswers::watchForFirstShowing() {
    // The subscription is a member of this object, so a strong pointer in its callback would keep
    // the object alive through itself.
    std::weak_ptr<MadeUpAnswers> weak = weak_from_this();
    firstShowing_ = setup_.connection->observe([weak] {
        const auto self = weak.lock();
        if (!self || self->reported_) return;
        const auto& connection = *self->setup_.connection;
        if (!connection.session() || !connection.sessionRevealed()) return;
        // Set before the reports are scheduled and not cleared again, so a later session does not
        // start the schedule a second time.
        self->reported_ = true;
        // Delays all count from the first showing, not from one another: 1 and 3 log one and three
        // seconds after it.
        for (const auto& [delay, report] : self->setup_.focusReports)
            after<MadeUpAnswers>(*self->setup_.main, delay, self, [report = report](MadeUpAnswers& answers) {
                // Having some session is enough here, whichever host it is with.
                if (answers.setup_.connection->session())
                    answers.setup_.log("keyboard: the made-up host reports " + reportText(report) +
                                       " (test flag)");
            });
    });
}

void MadeUpAnswers::appOpened() {
    const auto& session = setup_.connection->session();
    if (!setup_.focusOnOpen || !session) return;
    // The host's name is kept from the moment of opening, so a session with another host a second
    // later gets no line, while a new session with the same host does.
    after<MadeUpAnswers>(*setup_.main, 1, shared_from_this(),
                         [report = *setup_.focusOnOpen, host = session->hostName()](MadeUpAnswers& answers) {
                             const auto& now = answers.setup_.connection->session();
                             if (now && now->hostName() == host)
                                 answers.setup_.log("keyboard: the made-up host opened the app and reports " +
                                                    reportText(report) + " (test flag)");
                         });
}

} // namespace quorvane::client
