/*
 * Carries the system clipboard to and from a session. A change wakes poll on the state queue,
 * which goes through reads() to read; the slow part, readNow, runs on the reader queue, and its
 * result hops back to the state queue before anyone is told. In the other direction apply queues
 * the peer's content for write and then takes over the new change count, so poll does not see that
 * write as news. lastCount_, started_ and reads_ have no lock, so they are touched only in blocks
 * on the state queue; the two callbacks have callbacksLock_.
 */
#include "QuorvaneKit/Clipboard/MacClipboard.hpp"

#include "Platform/Text.hpp"
#include "QuorvaneKit/Clipboard/ClipboardRead.hpp"
#include "QuorvaneKit/Clipboard/PasteboardTypes.hpp"
#include "QuorvaneKit/Protocol/RichClipboard.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace quorvane {

std::atomic<bool> MacClipboard::holdBackSecrets{false};

namespace {

// A read still out after 2 s is noted while it waits; one that came back but took more than 200 ms
// is noted afterwards.
constexpr auto stillWaitingAfter = std::chrono::seconds(2);
constexpr auto slowRead = std::chrono::milliseconds(200);

bool startsWith(const Bytes& data, std::initializer_list<std::uint8_t> signature) {
    return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
}

bool isJPEG(const Bytes& data) {
    return startsWith(data, {0xFF, 0xD8, 0xFF});
}

// Links written from the peer's clipboard open in a browser or mail program, nothing else.
bool peerLinkAllowed(const std::string& link) {
    // Without a colon there is no scheme and the link is refused. The scheme is compared in lower
    // case, so "MAILTO:" passes as "mailto". The unsigned char matters: std::tolower is undefined
    // for negative values.
    const auto colon = link.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = link.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

} // namespace

// The object must be held by a shared_ptr, because start, reads, read and apply all take a weak or
// shared pointer to it.
std::shared_ptr<MacClipboard> MacClipboard::make(std::shared_ptr<platform::Pasteboard> pasteboard,
                                                 bool readsRich, Queues queues) {
    return std::shared_ptr<MacClipboard>(
        new MacClipboard(std::move(pasteboard), readsRich, std::move(queues)));
}

MacClipboard::MacClipboard(std::shared_ptr<platform::Pasteboard> pasteboard, bool readsRich, Queues queues)
    : pasteboard_(std::move(pasteboard)), queue_(std::move(queues.state)), reader_(std::move(queues.reader)),
      readsRich_(readsRich) {}

void MacClipboard::setOnChange(std::function<void(const ClipboardContent&)> onChange) {
    std::lock_guard lock(callbacksLock_);
    onChange_ = std::move(onChange);
}

void MacClipboard::setOnNote(std::function<void(const std::string&)> onNote) {
    std::lock_guard lock(callbacksLock_);
    onNote_ = std::move(onNote);
}

// The callback is copied under the lock and called after the lock is released, so it may itself
// call setOnNote without a deadlock.
void MacClipboard::note(const std::string& text) {
    std::function<void(const std::string&)> onNote;
    {
        std::lock_guard lock(callbacksLock_);
        onNote = onNote_;
    }
    if (onNote) onNote(text);
}

void MacClipboard::start() {
    platform::asyncWeak(*queue_, weak_from_this(), [](MacClipboard& self) {
        if (self.started_) return;
        // The count is taken before the handler is installed, so a first wake-up with nothing new
        // finds the counts equal in poll.
        self.started_ = true;
        // What is already on the clipboard is not sent.
        self.lastCount_ = self.pasteboard_->changeCount();
        // This object owns pasteboard_, so a handler holding a strong pointer would keep both
        // alive in a cycle. The handler does no work itself but moves to the state queue.
        std::weak_ptr<MacClipboard> weak = self.shared_from_this();
        self.pasteboard_->onChange([weak] {
            if (auto s = weak.lock()) platform::asyncWeak(*s->queue_, s, [](MacClipboard& me) { me.poll(); });
        });
    });
}

// Ends the noticing of changes only: a read already under way still finishes and reports its
// result.
void MacClipboard::stop() {
    platform::asyncWeak(*queue_, weak_from_this(), [](MacClipboard& self) {
        if (!self.started_) return;
        self.started_ = false;
        self.pasteboard_->onChange({});
    });
}

void MacClipboard::poll() {
    // A poll queued before stop() may run after it and must then do nothing.
    if (!started_) return;
    const auto count = pasteboard_->changeCount();
    if (count == lastCount_) return;
    // Recorded before the read starts, so several wake-ups for one change cost one read.
    lastCount_ = count;
    reads().changed();
}

OneReadAtATime<ClipboardContent>& MacClipboard::reads() {
    // Built on first use, since shared_from_this cannot be called in the constructor. Both
    // callbacks hold weak pointers, because this object owns reads_ and a strong one would never
    // let it go.
    if (!reads_) {
        std::weak_ptr<MacClipboard> weak = shared_from_this();
        reads_ = std::make_unique<OneReadAtATime<ClipboardContent>>(
            [weak](bool again, OneReadAtATime<ClipboardContent>::Completion done) {
                if (auto self = weak.lock()) self->read(again, std::move(done));
            },
            [weak](const ClipboardContent& content) {
                auto self = weak.lock();
                if (!self) return;
                std::function<void(const ClipboardContent&)> onChange;
                {
                    std::lock_guard lock(self->callbacksLock_);
                    onChange = self->onChange_;
                }
                if (onChange) onChange(content);
            });
    }
    return *reads_;
}

void MacClipboard::read(bool again, std::function<void(std::optional<ClipboardContent>)> done) {
    // A repeat read covers whatever changed up to now, so its count is taken over and the poll for
    // that change starts nothing. It is taken before the read, so a later change still differs.
    if (again) lastCount_ = pasteboard_->changeCount();
    const auto began = queue_->now();
    // Shared by the timer and the finishing block, which both run on the state queue, so a plain
    // bool is enough. The timer is not cancelled; it finds the flag set and stays quiet.
    auto finished = std::make_shared<bool>(false);
    std::weak_ptr<MacClipboard> weak = shared_from_this();
    queue_->asyncAfter(stillWaitingAfter, [weak, finished] {
        auto self = weak.lock();
        if (self && !*finished)
            self->note("still waiting to read the clipboard after 2 s (the program that holds it is slow to "
                       "answer)");
    });
    const bool rich = readsRich_;
    auto pasteboard = pasteboard_;
    reader_->async([weak, finished, began, rich, pasteboard, done = std::move(done)]() mutable {
        auto result = readNow(rich, *pasteboard);
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, finished, began, result = std::move(result), done = std::move(done)] {
            // done points into reads_, which this object owns, so it may run only while me keeps
            // the object alive.
            auto me = weak.lock();
            if (!me) return;
            *finished = true;
            // A note beside content says what was left out, and without content why nothing is
            // shared. The timing is looked at only when there is no such note.
            if (result.second) {
                me->note(result.first ? *result.second : "clipboard change not shared: " + *result.second);
            } else {
                // Measured from before the hop to the reader queue, so time spent waiting in
                // either queue counts too. Exactly 200 ms is not noted.
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(me->queue_->now() - began);
                if (took > slowRead)
                    me->note("reading the clipboard took " + std::to_string(took.count()) + " ms");
            }
            done(result.first);
        });
    });
}

// An ask that finds no read running is answered without a call to onChange. One that lands during
// a read waits for the repeat read, whose content is reported as a change as well.
void MacClipboard::current(std::function<void(std::optional<ClipboardContent>)> completion) {
    platform::asyncWeak(*queue_, weak_from_this(),
                        [completion = std::move(completion)](MacClipboard& self) mutable {
                            self.reads().read(std::move(completion));
                        });
}

void MacClipboard::apply(ClipboardContent content) {
    if (!toWrite_.put(std::move(content))) return;
    // Held until written: what the peer sent just before its session ended still lands.
    queue_->async([self = shared_from_this()] {
        auto next = self->toWrite_.take();
        // Write and count update share one block on the state queue, so no poll can run between
        // them. When nothing was written the count stays as it was.
        if (next && write(std::move(*next), *self->pasteboard_))
            self->lastCount_ = self->pasteboard_->changeCount();
    });
}

std::pair<std::optional<ClipboardContent>, std::optional<std::string>>
MacClipboard::readNow(bool rich, platform::Pasteboard& pasteboard) {
    const auto types = pasteboard.types();
    // An empty clipboard gives neither content nor note, so it passes without a word in the log.
    if (types.empty()) return {std::nullopt, std::nullopt};
    const auto outcome = ClipboardRead::outcome(
        types, rich, !holdBackSecrets.load(), [&](const std::string& type) { return pasteboard.data(type); });
    if (const auto* content = std::get_if<ClipboardRead::Content>(&outcome))
        return {content->content, content->note};
    if (const auto* skip = std::get_if<ClipboardRead::Skip>(&outcome)) return {std::nullopt, skip->reason};
    const auto& image = std::get<ClipboardRead::Image>(outcome);
    const std::string tooLarge =
        "the image is larger than " + std::to_string(ClipboardRead::limit / 1048576) + " MB";
    // A picture goes out as PNG if that fits the limit, and only otherwise as JPEG. The JPEG is
    // made from the data as it was read, not from the PNG.
    const auto png =
        image.type == PasteboardTypes::png ? std::optional<Bytes>(image.data) : pasteboard.png(image.data);
    if (!png) return {std::nullopt, tooLarge};
    if (png->size() <= ClipboardRead::limit)
        return {ClipboardContent(ClipboardContent::Kind::image, *png), std::nullopt};
    const auto jpeg = pasteboard.jpeg(image.data, 0.85);
    if (jpeg && jpeg->size() <= ClipboardRead::limit)
        return {ClipboardContent(ClipboardContent::Kind::image, *jpeg), std::nullopt};
    return {std::nullopt, tooLarge};
}

bool MacClipboard::write(ClipboardContent content, platform::Pasteboard& pasteboard) {
    if (!content.withinLimit()) return false;
    switch (content.kind) {
    case ClipboardContent::Kind::text: {
        // The view points into content.data, so the UTF-8 check has to come before the bytes are
        // moved into items.
        const std::string_view text(reinterpret_cast<const char*>(content.data.data()), content.data.size());
        if (!platform::Text::isValidUtf8(text)) return false;
        std::vector<std::pair<std::string, Bytes>> items;
        items.emplace_back(PasteboardTypes::plainText, std::move(content.data));
        return pasteboard.write(items);
    }
    case ClipboardContent::Kind::image:
        // The leading bytes decide the type the picture is written under; a picture that is
        // neither PNG nor JPEG is not written.
        if (content.isPNG()) return pasteboard.write({{PasteboardTypes::png, content.data}});
        if (isJPEG(content.data)) return pasteboard.write({{PasteboardTypes::jpeg, content.data}});
        return false;
    case ClipboardContent::Kind::request:
        return false;
    case ClipboardContent::Kind::rich: {
        auto rich = RichClipboard::decode(content.data);
        if (!rich) return false;
        // A link with another scheme is dropped together with its title, while the rest of the
        // formatted content is still written.
        if (rich->url && !peerLinkAllowed(*rich->url)) {
            rich->url.reset();
            rich->urlTitle.reset();
        }
        return pasteboard.write(rich->pasteboardData());
    }
    }
    return false;
}

} // namespace quorvane
