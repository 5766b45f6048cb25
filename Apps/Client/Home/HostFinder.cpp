/*
 * Searches for announced hosts and keeps them in a map by announced id, telling onChange when the
 * map changes or the search stops or resumes. A StartBrowse supplies the results, either from the
 * system's service discovery or from a given registry; merge() folds them into one record per
 * host. A failure empties the map and schedules a retry after a growing delay. Each start takes a
 * new serial, which shuts out late callbacks of earlier browses.
 */
#include "Client/Home/HostFinder.hpp"

#include "QuorvaneKit/Pairing/CablePairing.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::client::home {

namespace {

// Cancelling clears the registry's change callback, whoever set it, so an old browser must be
// cancelled before a new one starts on the same registry, as start() does. A second cancel does
// nothing.
class RegistryBrowser final : public ServiceBrowser {
public:
    explicit RegistryBrowser(std::shared_ptr<platform::discovery::Registry> registry)
        : registry_(std::move(registry)) {}
    void cancel() override {
        if (registry_) registry_->setOnChange(nullptr, nullptr);
        registry_.reset();
    }

private:
    std::shared_ptr<platform::discovery::Registry> registry_;
};

std::optional<std::string> txtValue(const BrowseResult& result, const std::string& key) {
    if (!result.txt) return std::nullopt;
    const auto it = result.txt->find(key);
    if (it == result.txt->end()) return std::nullopt;
    return it->second;
}

} // namespace

// Keeps an announced name from breaking up a log line: a newline becomes \x0a, and a backslash is
// escaped too so that escapes stay unambiguous. Only the first 64 bytes are read, which gives at
// most 256 characters.
std::string escapedForLog(std::string_view text) {
    std::string out;
    for (const char ch : text.substr(0, 64)) {
        // A plain char may be negative from 0x80 up and would not format as two hex digits.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7f || c == '\\')
            out += fmt::format("\\x{:02x}", c);
        else
            out += ch;
    }
    return out;
}

StartBrowse systemBrowse(std::shared_ptr<platform::DispatchQueue> main) {
    return [main](ServiceBrowser::OnResults onResults,
                  ServiceBrowser::OnFailed onFailed) -> std::shared_ptr<ServiceBrowser> {
        class SystemBrowser final : public ServiceBrowser {
        public:
            explicit SystemBrowser(std::shared_ptr<platform::discovery::Browse> browse)
                : browse_(std::move(browse)) {}
            void cancel() override {
                if (browse_) browse_->cancel();
            }

        private:
            std::shared_ptr<platform::discovery::Browse> browse_;
        };
        auto browse = platform::discovery::systemBrowser()->browse(
            std::string(serviceType), main,
            [onResults](const std::vector<platform::discovery::BrowsedService>& services) {
                std::vector<BrowseResult> results;
                for (const auto& s : services) {
                    std::optional<LinkInterface> interface;
                    if (!s.interfaceName.empty()) {
                        // An interface the system no longer resolves by name still gets a record,
                        // built from its name and type; a service without an interface name gets
                        // none.
                        if (const auto system = platform::net::interfaceNamed(s.interfaceName))
                            interface = LinkInterface(*system);
                        else
                            interface = LinkInterface(
                                s.interfaceName,
                                DirectLink::kind(platform::net::interfaceType(s.interfaceName)));
                    }
                    results.push_back({s.name, s.type, s.domain, interface, s.txt});
                }
                onResults(results);
            },
            onFailed);
        return std::make_shared<SystemBrowser>(browse);
    };
}

StartBrowse registryBrowse(std::shared_ptr<platform::discovery::Registry> registry,
                           std::shared_ptr<platform::DispatchQueue> main) {
    return [registry, main](ServiceBrowser::OnResults onResults, ServiceBrowser::OnFailed) {
        // The registry holds this closure and the closure holds the registry, until cancel()
        // clears the callback. Its results name no interface, so these hosts never list a cable.
        auto report = [registry, onResults] {
            std::vector<BrowseResult> results;
            for (const auto& s : registry->services(std::string(serviceType)))
                results.push_back({s.name, s.type, s.domain, std::nullopt, s.txt});
            onResults(results);
        };
        registry->setOnChange(main, report);
        // The first report is queued, not called directly: start() has not yet stored the browser
        // at this point, and its callbacks ignore results while browser_ is null.
        main->async(report);
        return std::make_shared<RegistryBrowser>(registry);
    };
}

std::shared_ptr<HostFinder> HostFinder::make(Setup setup) {
    return std::shared_ptr<HostFinder>(new HostFinder(std::move(setup)));
}

void HostFinder::log(const std::string& line) const {
    if (setup_.log) setup_.log(line);
}

// Begins afresh from any state, dropping a waiting retry, the old browser and the found hosts.
// stoppedBecause_ stays set until results prove that the search works again.
void HostFinder::start() {
    searchAgain_.cancel();
    searchAgain_ = {};
    if (browser_) browser_->cancel();
    browser_.reset();
    forgetWhatWasFound();
    std::weak_ptr<HostFinder> weak = weak_from_this();
    // A callback left over from browse 1 carries serial 1 and is ignored once a restart has made
    // it 2.
    const auto serial = ++browseSerial_;
    browser_ = setup_.browse(
        [weak, serial](const std::vector<BrowseResult>& results) {
            if (auto self = weak.lock(); self && self->browseSerial_ == serial && self->browser_)
                self->results(results);
        },
        [weak, serial](const std::string& error) {
            if (auto self = weak.lock(); self && self->browseSerial_ == serial && self->browser_)
                self->failed(error);
        });
}

// Raising the serial silences callbacks already on their way. Clearing searchAgain_ also tells
// pathChanged() that the stop was meant. The found hosts are kept.
void HostFinder::stop() {
    ++browseSerial_;
    searchAgain_.cancel();
    searchAgain_ = {};
    if (browser_) browser_->cancel();
    browser_.reset();
}

void HostFinder::pathChanged() {
    if (!browser_ && !searchAgain_) return; // stopped by its owner
    start();
}

void HostFinder::forgetWhatWasFound() {
    if (found_.empty()) return;
    found_.clear();
    tell();
}

void HostFinder::tell() {
    // Called through a copy: a handler may clear or replace `onChange` (and so the closure it runs in).
    if (const auto report = onChange) report(found_);
}

// One host can be announced on several interfaces. If an id arrives on en0 and then on en5, the
// result is one record with both interfaces. Results without a TXT record or an id are skipped.
HostFinder::Found HostFinder::merge(const std::vector<BrowseResult>& results) const {
    Found map;
    for (const auto& result : results) {
        if (!result.txt) continue;
        const auto id = txtValue(result, "id");
        if (!id) continue;
        // The announcement's id is only a hint for grouping results; identity is proven by the handshake.
        const auto old = map.find(*id);
        std::vector<LinkInterface> interfaces;
        if (old != map.end()) interfaces = old->second.interfaces;
        if (result.interface &&
            std::find(interfaces.begin(), interfaces.end(), *result.interface) == interfaces.end())
            interfaces.push_back(*result.interface);
        const bool offers = txtValue(result, "pair") == std::string("1");
        // The first result's endpoint and name stand unless a later one offers pairing; then that
        // one's replace them, so the endpoint belongs to the announcement with the offer.
        FoundHost record =
            (old == map.end() || offers)
                ? FoundHost(HostEndpoint::service(result.name, result.type, result.domain, result.interface),
                            result.name, offers, {}, {})
                : old->second;
        // Once any result of the host announces cable pairing, the record keeps it, even when the
        // record was just built anew.
        const bool announced =
            (old != map.end() && old->second.announcesCablePairing) || CablePairing::announced(*result.txt);
        record.interfaces = interfaces;
        // Rebuilt from the full interface list, since a record copied from the old one already
        // carries its cables.
        record.cables.clear();
        for (const auto& i : interfaces)
            if (setup_.links.isCable && setup_.links.isCable(i)) record.cables.push_back(i);
        record.announcesCablePairing = announced;
        map.insert_or_assign(*id, std::move(record));
    }
    return map;
}

void HostFinder::results(const std::vector<BrowseResult>& results) {
    // Any delivery, even an empty one, ends the row of failures.
    retryDelay_ = firstRetry;
    auto map = merge(results);
    if (stoppedBecause_) {
        stoppedBecause_.reset();
        log("search: the local network search runs again");
        // The failure emptied found_, so an empty first answer looks like no change; this call is
        // what lets observers learn that the search is back.
        if (map == found_) return tell();
    }
    if (map == found_) return;
    if (map.empty()) log("search: no host in sight");
    std::vector<const Found::value_type*> sorted;
    for (const auto& entry : map)
        sorted.push_back(&entry);
    // The pointers lead into `map` and must not be used after it is moved below. Hosts with equal
    // names stay in id order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto* a, auto* b) { return a->second.name < b->second.name; });
    for (const auto* entry : sorted) {
        std::string notes;
        for (const auto& i : entry->second.interfaces) {
            if (!notes.empty()) notes += "; ";
            notes += setup_.links.note ? setup_.links.note(i) : i.name;
        }
        log("search: " + escapedForLog(entry->second.name) + " (" + escapedForLog(entry->first.substr(0, 8)) +
            ") on " + (notes.empty() ? "no interface named" : notes));
    }
    // Compared before found_ is replaced. A host that vanished altogether counts as having left
    // its cable too.
    bool leftCable = false;
    for (const auto& [id, host] : found_) {
        if (!host.byCable()) continue;
        const auto now = map.find(id);
        if (now == map.end() || !now->second.byCable()) leftCable = true;
    }
    found_ = std::move(map);
    tell();
    if (leftCable)
        restartAfter(cableRestartDelay, "search: a host is no longer on its cable; searching again");
}

void HostFinder::failed(const std::string& error) {
    // The same failure again after a retry is no news: the log says it once, and again when it changes.
    const bool news = stoppedBecause_ != error;
    if (news) log("local network search stopped: " + escapedForLog(error));
    if (browser_) browser_->cancel();
    browser_.reset();
    // Set before anyone is told, so that a handler asking whether the search runs already gets no.
    stoppedBecause_ = error;
    forgetWhatWasFound();
    // forgetWhatWasFound() is silent when the list was already empty, so the stop itself has to be
    // reported here.
    if (news) tell();
    // A daemon that restarts or a network that comes back should not leave the list empty for the rest of
    // the run: try again, waiting longer after each failure in a row.
    const double delay = retryDelay_;
    // The wait just read is used now and the doubled one next time: firstRetry, twice that, four
    // times that, up to longestRetry.
    retryDelay_ = std::min(retryDelay_ * 2, longestRetry);
    restartAfter(delay, news ? fmt::format("search: trying again after {} s", delay) : std::string());
}

// Keeps one restart pending at most: a new call replaces the waiting one. An empty line logs
// nothing.
void HostFinder::restartAfter(double seconds, std::string line) {
    searchAgain_.cancel();
    std::weak_ptr<HostFinder> weak = weak_from_this();
    // After a failure a null browser_ is expected. In the cable case a browser is running, so
    // finding none when the timer fires means that the search was stopped meanwhile, and the
    // restart is dropped.
    const bool afterFailure = browser_ == nullptr;
    searchAgain_ = setup_.main->asyncAfter(platform::seconds(seconds), [weak, line, afterFailure] {
        auto self = weak.lock();
        if (!self) return;
        if (!afterFailure && !self->browser_) return;
        self->searchAgain_ = {};
        if (!line.empty()) self->log(line);
        // The restart must not alter the grown delay; results() sets it back once the search
        // answers.
        const double keep = self->retryDelay_;
        self->start();
        self->retryDelay_ = keep;
    });
}

} // namespace quorvane::client::home
