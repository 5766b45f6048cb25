/*
 * Translates between the program's pasteboard types and the MIME types of the compositor's
 * clipboard. While this session owns the clipboard, types and data are answered from what write()
 * stored; otherwise they come from the owner's list of formats and are read on demand, within a
 * limit of size and time. Changes are counted and told to the handler both from write() and from
 * the owner callback, with a counter that keeps the session's own writes from counting twice. The
 * lock covers the stored state and is let go before the clipboard is read or offered to and before
 * the handler runs.
 */
#include "Platform/Wayland/WaylandPasteboard.hpp"

#include "Platform/Dispatch.hpp"
#include "Platform/Wayland/MutterBus.hpp"

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace quorvane::platform {

namespace {

using namespace std::chrono_literals;

// Written with the value "secret" for concealed content, and read back as concealed only with that
// value.
constexpr const char* passwordHint = "x-kde-passwordManagerHint";
constexpr const char* localOnlyFormat = "application/x-quorvane-local-only";
// What one read or one answer may take: a clipboard larger than the rules share is not read whole.
constexpr std::size_t readLimit = 64u << 20;
// Holds for one read or one answer. types() may read several formats in turn, so it can take
// longer than this.
constexpr auto patience = 5s;

// The semicolon keeps the match to text/plain with parameters, such as a charset; another type
// that merely begins the same is not taken.
bool isPlainText(const std::string& f) {
    return f == "text/plain" || f.rfind("text/plain;", 0) == 0 || f == "UTF8_STRING" || f == "STRING" ||
           f == "TEXT";
}
bool isRtf(const std::string& f) {
    return f == "text/rtf" || f == "application/rtf" || f == "text/richtext";
}
// PNG has a type of its own; any other picture is listed as tiff by types() and looked up as tiff
// by data(), so both have to use this same test.
bool isOtherImage(const std::string& f) {
    return f.rfind("image/", 0) == 0 && f != "image/png";
}

std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The first line of a URI list that is not a comment.
std::string firstUri(const Bytes& list) {
    const auto text = textOf(list);
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const auto line = text.substr(at, end - at);
        if (!line.empty() && line[0] != '#') return line;
        at = end + 1;
    }
    return {};
}

// Decodes whatever picture format Qt recognises and writes it anew; none if either step fails. A
// quality of -1 is Qt's own default, otherwise it runs from 0 to 100.
std::optional<Bytes> encoded(ByteView picture, const char* format, int quality) {
    QImage image;
    if (!image.loadFromData(picture.data(), int(picture.size()))) return std::nullopt;
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality)) return std::nullopt;
    return Bytes(out.begin(), out.end());
}

// Starting is split from construction because weak_from_this() gives nothing until a shared
// pointer owns the object.
class Board final : public Pasteboard, public std::enable_shared_from_this<Board> {
public:
    bool begin(std::string& why) {
        // The callbacks hold the board weakly. The board owns the clipboard that keeps them, so a
        // strong pointer would keep both alive for good and the destructor would never run.
        std::weak_ptr<Board> weak = weak_from_this();
        MutterClipboard::Callbacks callbacks;
        callbacks.onOwner = [weak](std::vector<std::string> types, bool ours) {
            if (auto self = weak.lock()) self->ownerChanged(std::move(types), ours);
        };
        callbacks.onTransfer = [weak](std::string mime, std::uint32_t serial) {
            if (auto self = weak.lock()) self->transfer(std::move(mime), serial);
        };
        clipboard_ = MutterClipboard::start(std::move(callbacks), why);
        std::lock_guard guard(lock_);
        // From here on a new owner counts as a change; what was reported during the start only
        // filled in the formats.
        starting_ = false;
        return clipboard_ != nullptr;
    }
    ~Board() override {
        if (clipboard_) clipboard_->stop();
    }

    std::int64_t changeCount() override { return changes_.load(); }

    std::vector<std::string> types() override {
        std::vector<std::string> mimes;
        {
            // The formats are copied so that the reads below, which can each wait for seconds, run
            // without the lock.
            std::lock_guard guard(lock_);
            if (ours_) return ownNames_;
            mimes = mimes_;
        }
        std::vector<std::string> out;
        // Several formats can mean one type, so each type is added once, at its first appearance:
        // text/plain and UTF8_STRING together give a single plain text entry.
        auto add = [&](const char* name) {
            if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
        };
        for (const auto& f : mimes) {
            if (isPlainText(f))
                add(PasteboardTypes::plainText);
            else if (f == "text/html")
                add(PasteboardTypes::html);
            else if (isRtf(f))
                add(PasteboardTypes::rtf);
            else if (f == "image/png")
                add(PasteboardTypes::png);
            else if (isOtherImage(f))
                add(PasteboardTypes::tiff);
            else if (f == "text/uri-list") {
                // Files or a link: the list says which.
                if (const auto list = clipboard_->read(f, readLimit, patience)) {
                    const auto uri = firstUri(*list);
                    if (!uri.empty())
                        add(uri.rfind("file:", 0) == 0 ? PasteboardTypes::fileURL : PasteboardTypes::url);
                }
            } else if (f == passwordHint) {
                // A short value is expected, so the limit is small. The hint being there is not
                // enough: without "secret" at its start the content is not concealed.
                const auto hint = clipboard_->read(f, 64, patience);
                if (hint && textOf(*hint).rfind("secret", 0) == 0) add(PasteboardTypes::concealed);
            } else if (f == localOnlyFormat)
                add(PasteboardTypes::localOnly);
        }
        return out;
    }

    std::optional<Bytes> data(const std::string& type) override {
        std::vector<std::string> mimes;
        {
            std::lock_guard guard(lock_);
            if (ours_) {
                const auto found = ownItems_.find(type);
                if (found == ownItems_.end()) return std::nullopt;
                return found->second;
            }
            mimes = mimes_;
        }
        // Marks without content of their own: present but empty, and answered without a read.
        if (type == PasteboardTypes::concealed || type == PasteboardTypes::localOnly) return Bytes{};
        // The first match in the owner's own order.
        auto pick = [&](auto matches) -> std::optional<std::string> {
            for (const auto& f : mimes)
                if (matches(f)) return f;
            return std::nullopt;
        };
        std::optional<std::string> mime;
        if (type == PasteboardTypes::plainText)
            // UTF-8 first: the old X names may be Latin-1.
            mime = pick([](const std::string& f) {
                       return f == "text/plain;charset=utf-8" || f == "UTF8_STRING";
                   }).value_or(pick(isPlainText).value_or(""));
        else if (type == PasteboardTypes::html)
            mime = pick([](const std::string& f) { return f == "text/html"; });
        else if (type == PasteboardTypes::rtf)
            mime = pick(isRtf);
        else if (type == PasteboardTypes::png)
            mime = pick([](const std::string& f) { return f == "image/png"; });
        else if (type == PasteboardTypes::tiff)
            mime = pick(isOtherImage);
        else if (type == PasteboardTypes::url || type == PasteboardTypes::fileURL) {
            // Both link types give the first address of the list; which of the two it is, types()
            // has told.
            const auto list = clipboard_->read("text/uri-list", readLimit, patience);
            if (!list) return std::nullopt;
            const auto uri = firstUri(*list);
            if (uri.empty()) return std::nullopt;
            return Bytes(uri.begin(), uri.end());
        }
        // Reached with nothing when the owner offers no fitting format or the type has none above.
        if (!mime || mime->empty()) return std::nullopt;
        return clipboard_->read(*mime, readLimit, patience);
    }

    // Replaces what was offered before. Types with no MIME name here are passed over, and if none
    // is left it returns false with the stored state untouched.
    bool write(const std::vector<std::pair<std::string, Bytes>>& items) override {
        std::map<std::string, Bytes> mimes;
        std::vector<std::string> order, names;
        // A format put twice keeps its first place in the offer but takes the later bytes, as when
        // concealed and local-only both set the password hint.
        const auto put = [&](const std::string& mime, const Bytes& bytes) {
            if (!mimes.count(mime)) order.push_back(mime);
            mimes[mime] = bytes;
        };
        std::map<std::string, Bytes> own;
        for (const auto& [type, bytes] : items) {
            if (type == PasteboardTypes::plainText) {
                // The same bytes under each name, since apps differ in which one they ask for.
                for (const char* mime :
                     {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
                    put(mime, bytes);
            } else if (type == PasteboardTypes::html) {
                put("text/html", bytes);
            } else if (type == PasteboardTypes::rtf) {
                put("text/rtf", bytes);
            } else if (type == PasteboardTypes::url) {
                // A URI list ends its lines with CR LF. The ending goes on a copy, so data() gives
                // back the address as it was written.
                Bytes line = bytes;
                line.insert(line.end(), {'\r', '\n'});
                put("text/uri-list", line);
            } else if (type == PasteboardTypes::png) {
                put("image/png", bytes);
            } else if (type == PasteboardTypes::jpeg) {
                put("image/jpeg", bytes);
            } else if (type == PasteboardTypes::concealed) {
                put(passwordHint, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
            } else if (type == PasteboardTypes::localOnly) {
                put(localOnlyFormat, Bytes{'1'});
                // The password hint goes along, so that apps which know only that hint also treat
                // the content as secret.
                put(passwordHint, Bytes{'s', 'e', 'c', 'r', 'e', 't'});
            } else {
                continue;
            }
            own[type] = bytes;
            names.push_back(type);
        }
        if (order.empty()) return false;
        {
            // Stored before the offer is made: a paste or the word of ownership may arrive as soon
            // as the compositor has it, and both read these fields.
            std::lock_guard guard(lock_);
            ours_ = true;
            ownMimes_ = std::move(mimes);
            ownItems_ = std::move(own);
            ownNames_ = std::move(names);
            // Counted now, as the write returns; the compositor's word that this session owns it is not
            // counted again.
            ++pendingOwn_;
        }
        ++changes_;
        if (!clipboard_->offer(order)) {
            std::lock_guard guard(lock_);
            // No word of ownership will come for this write; left counted, it would swallow a
            // later one.
            --pendingOwn_;
            ours_ = false;
            return false;
        }
        tell();
        return true;
    }

    void onChange(std::function<void()> handler) override {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }

    std::optional<Bytes> png(ByteView picture) override { return encoded(picture, "PNG", -1); }
    std::optional<Bytes> jpeg(ByteView picture, double quality) override {
        // A fraction from 0 to 1 becomes Qt's 0 to 100: 0.8 gives 80.
        return encoded(picture, "JPEG", int(quality * 100));
    }

private:
    void ownerChanged(std::vector<std::string> types, bool ours) {
        {
            std::lock_guard guard(lock_);
            // One word of ownership is used up for each write, so two quick writes leave a count
            // of 2 and both reports are passed over.
            if (ours && pendingOwn_ > 0) {
                --pendingOwn_;
                return;
            }
            ours_ = ours;
            mimes_ = std::move(types);
            // What was there before is no change.
            if (starting_) return;
        }
        ++changes_;
        tell();
    }

    // An app pastes what this session offered: answered off the bus's thread, since the writing waits for
    // the app to read.
    void transfer(std::string mime, std::uint32_t serial) {
        // Stays empty for a format that was not offered; the request is answered all the same,
        // with no data. The bytes are copied under the lock, so a later write cannot change an
        // answer that is waiting.
        std::optional<Bytes> data;
        {
            std::lock_guard guard(lock_);
            if (const auto found = ownMimes_.find(mime); found != ownMimes_.end()) data = found->second;
        }
        // The task holds the clipboard itself and not the board, so an answer can still finish
        // after the board is gone.
        answers_->async([clipboard = clipboard_, serial, data = std::move(data)] {
            clipboard->answer(serial, data, patience);
        });
    }

    // The handler is copied and then called unlocked, on the thread that made the change. It may
    // well call types() or data(), which take the same lock and would wait for ever.
    void tell() {
        std::function<void()> handler;
        {
            std::lock_guard guard(lock_);
            handler = handler_;
        }
        if (handler) handler();
    }

    std::shared_ptr<MutterClipboard> clipboard_;
    const std::shared_ptr<SerialQueue> answers_ = SerialQueue::make("quorvane.clipboard.answers");
    // Atomic, so that changeCount() can be polled without the lock.
    std::atomic<std::int64_t> changes_{0};
    std::mutex lock_;
    std::function<void()> handler_;
    // The owner's MIME types; this session's own offer while it owns the clipboard.
    std::vector<std::string> mimes_;
    bool ours_ = false;
    bool starting_ = true;
    // Writes whose word of ownership from the compositor is still to come.
    int pendingOwn_ = 0;
    // The same content kept twice: by MIME type for apps that paste, and by pasteboard type for
    // data(), where the bytes are those given to write().
    std::map<std::string, Bytes> ownMimes_;
    std::map<std::string, Bytes> ownItems_;
    std::vector<std::string> ownNames_;
};

} // namespace

// The reason for a failure is left in `why`, and the half-started board is dropped.
std::shared_ptr<Pasteboard> WaylandPasteboard::make(std::string& why) {
    auto board = std::make_shared<Board>();
    if (!board->begin(why)) return nullptr;
    return board;
}

} // namespace quorvane::platform
