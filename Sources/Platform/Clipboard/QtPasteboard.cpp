/*
 * Serves the Pasteboard interface from Qt's clipboard. Reading and writing the clipboard hop to
 * the application's thread through onAppThread() and block the caller until done, while the change
 * count, the handler and the picture conversions are used on the calling thread. Qt's change
 * signal reaches State::changed() through a context object that lives on the application's thread;
 * deleting that object ends the connection. The board owns the State and the signal holds it
 * weakly, so a late signal cannot keep it alive.
 */
#include "Platform/Clipboard/QtPasteboard.hpp"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <mutex>

namespace quorvane::platform {

namespace {

using PasteboardTypes::concealed;
using PasteboardTypes::fileURL;
using PasteboardTypes::html;
using PasteboardTypes::localOnly;
using PasteboardTypes::plainText;
using PasteboardTypes::rtf;
using PasteboardTypes::url;
constexpr const char* pngType = PasteboardTypes::png;
constexpr const char* jpegType = PasteboardTypes::jpeg;
// Image formats other than PNG, JPEG among them, are listed under this one name; data() hands over
// their bytes unconverted.
constexpr const char* otherImage = PasteboardTypes::tiff;

constexpr const char* passwordHint = "x-kde-passwordManagerHint";
constexpr const char* localOnlyFormat = "application/x-quorvane-local-only";

// Takes parameters after the type, as in "text/plain;charset=utf-8", and the X11 target names for
// text.
bool isPlainText(const QString& f) {
    return f == "text/plain" || f.startsWith("text/plain;") || f == "UTF8_STRING" || f == "STRING" ||
           f == "TEXT";
}
bool isRtf(const QString& f) {
    return f == "text/rtf" || f == "application/rtf" || f == "text/richtext";
}
bool isOtherImage(const QString& f) {
    return f.startsWith("image/") && f != "image/png";
}

Bytes bytesOf(const QByteArray& a) {
    return Bytes(a.begin(), a.end());
}
QByteArray arrayOf(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// Runs `fn` on the application's thread and waits for it; in place when already there. False when no
// application runs.
template <class Fn> bool onAppThread(Fn&& fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    if (QThread::currentThread() == app->thread()) {
        fn();
        return true;
    }
    // The caller sleeps until the application's event loop has run `fn`, which is why the lambdas
    // may capture locals by reference. Calling this while holding a lock that the application's
    // thread wants would deadlock.
    return QMetaObject::invokeMethod(app, std::forward<Fn>(fn), Qt::BlockingQueuedConnection);
}

// Decodes any picture format Qt recognises and encodes it anew; none when either step fails.
std::optional<Bytes> encoded(ByteView picture, const char* format, int quality) {
    QImage image;
    if (!image.loadFromData(picture.data(), int(picture.size()))) return std::nullopt;
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality)) return std::nullopt;
    return bytesOf(out);
}

} // namespace

struct QtPasteboard::State {
    std::atomic<std::int64_t> changes{0};
    std::mutex lock;
    std::function<void()> handler;
    QPointer<QObject> context;

    // Counts before it calls, so a handler that asks for changeCount() sees the new value. The
    // handler is copied under the lock and called outside it, so it may call onChange() itself
    // without deadlock.
    void changed() {
        ++changes;
        std::function<void()> h;
        {
            std::lock_guard guard(lock);
            h = handler;
        }
        if (h) h();
    }
};

QtPasteboard::QtPasteboard() : state_(std::make_shared<State>()) {}

QtPasteboard::~QtPasteboard() {
    auto context = state_->context;
    // Made on the application's thread and put away there. When the application has gone, or goes while this
    // waits (its pending events are then dropped unrun), the watcher goes here.
    auto done = std::make_shared<std::atomic<bool>>(false);
    onAppThread([context, done] {
        delete context.data();
        *done = true;
    });
    // The context is null when make() never got to create it, and deleting null does nothing.
    if (!*done) delete context.data();
}

std::shared_ptr<QtPasteboard> QtPasteboard::make() {
    // The cast also fails for a plain QCoreApplication, which has no clipboard.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
    auto board = std::shared_ptr<QtPasteboard>(new QtPasteboard());
    std::weak_ptr<State> weak = board->state_;
    const bool ok = onAppThread([&] {
        auto* context = new QObject();
        board->state_->context = context;
        // With `context` as receiver, the slot runs on its thread and the connection goes when it
        // is deleted.
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, context,
                         [weak](QClipboard::Mode mode) {
                             // Qt signals changes of the X11 mouse selection here too; they are
                             // not counted.
                             if (mode != QClipboard::Clipboard) return;
                             if (auto state = weak.lock()) state->changed();
                         });
    });
    return ok ? board : nullptr;
}

std::int64_t QtPasteboard::changeCount() {
    return state_->changes.load();
}

// Lists each name once, in the order first met: "text/plain" followed by "UTF8_STRING" gives a
// single plain text entry.
std::vector<std::string> QtPasteboard::types() {
    std::vector<std::string> out;
    onAppThread([&] {
        const QMimeData* md = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (!md) return;
        auto add = [&](const char* name) {
            if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
        };
        for (const auto& f : md->formats()) {
            if (isPlainText(f))
                add(plainText);
            else if (f == "text/html")
                add(html);
            else if (isRtf(f))
                add(rtf);
            else if (f == "image/png")
                add(pngType);
            else if (isOtherImage(f))
                add(otherImage);
            else if (f == "text/uri-list") {
                const auto urls = md->urls();
                // One local file among the URLs is enough to list them all as files.
                const bool local =
                    std::any_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
                if (!urls.isEmpty()) add(local ? fileURL : url);
            } else if (f == passwordHint) {
                // The hint's presence alone is not a mark; its value must be "secret".
                if (md->data(passwordHint).trimmed() == "secret") add(concealed);
            } else if (f == localOnlyFormat)
                add(localOnly);
        }
    });
    return out;
}

// Reads the clipboard as it is now, which may have changed since types() was called, so a type
// listed then can give none. A name without a branch here, such as fileURL, gives none as well.
std::optional<Bytes> QtPasteboard::data(const std::string& type) {
    std::optional<Bytes> out;
    onAppThread([&] {
        const QMimeData* md = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (!md) return;
        if (type == plainText) {
            if (md->hasText()) out = bytesOf(md->text().toUtf8());
        } else if (type == html) {
            // As text, which Qt reads by the HTML's own charset or byte-order mark: browsers put HTML on the
            // X clipboard in UTF-16 too, and it goes on as UTF-8.
            if (md->hasHtml()) out = bytesOf(md->html().toUtf8());
        } else if (type == pngType) {
            if (md->hasFormat("image/png")) out = bytesOf(md->data("image/png"));
        } else if (type == rtf || type == otherImage) {
            // Several formats can share one name; the first one offered is taken.
            for (const auto& f : md->formats())
                if (type == rtf ? isRtf(f) : isOtherImage(f)) {
                    out = bytesOf(md->data(f));
                    break;
                }
        } else if (type == url) {
            const auto urls = md->urls();
            // Just the first URL of the list, percent-encoded.
            if (!urls.isEmpty()) out = bytesOf(urls.front().toString(QUrl::FullyEncoded).toUtf8());
        } else if (type == concealed || type == localOnly) {
            // Marks have no content. The empty value comes back whether or not the mark is set, so
            // types() is what tells if it is there.
            out = Bytes{};
        }
    });
    return out;
}

bool QtPasteboard::write(const std::vector<std::pair<std::string, Bytes>>& items) {
    bool wrote = false;
    onAppThread([&] {
        auto* md = new QMimeData();
        for (const auto& [type, bytes] : items) {
            if (type == plainText)
                md->setText(
                    QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
            else if (type == html)
                md->setData("text/html", arrayOf(bytes));
            else if (type == rtf)
                md->setData("text/rtf", arrayOf(bytes));
            else if (type == url)
                md->setUrls({QUrl(QString::fromUtf8(arrayOf(bytes)), QUrl::StrictMode)});
            else if (type == pngType)
                md->setData("image/png", arrayOf(bytes));
            else if (type == jpegType)
                md->setData("image/jpeg", arrayOf(bytes));
            else if (type == concealed)
                md->setData(passwordHint, "secret");
            else if (type == localOnly) {
                // Sets both formats, so types() reports this content as concealed as well as local
                // only.
                md->setData(localOnlyFormat, "1");
                md->setData(passwordHint, "secret");
            }
        }
        // None of the items had a type known here: the clipboard keeps what it has, and the data,
        // not handed over, is freed here.
        if (md->formats().isEmpty()) {
            delete md;
            return;
        }
        // The clipboard takes ownership of `md`, which must not be deleted from here on.
        QGuiApplication::clipboard()->setMimeData(md, QClipboard::Clipboard);
        wrote = true;
    });
    return wrote;
}

// Replaces the earlier handler; an empty function ends the calls. A change already being reported
// may still run the old handler after this returns.
void QtPasteboard::onChange(std::function<void()> handler) {
    std::lock_guard guard(state_->lock);
    state_->handler = std::move(handler);
}

// A quality of -1 asks for Qt's default.
std::optional<Bytes> QtPasteboard::png(ByteView picture) {
    return encoded(picture, "PNG", -1);
}

// `quality` is a fraction of Qt's scale of 0 to 100, cut to a whole number: 0.755 gives 75.
std::optional<Bytes> QtPasteboard::jpeg(ByteView picture, double quality) {
    return encoded(picture, "JPEG", int(quality * 100));
}

} // namespace quorvane::platform
