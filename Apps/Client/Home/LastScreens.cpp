/*
 * Takes a picture on the main queue, shrinks it on the work queue, then returns to the main queue
 * to store it and to queue its file. Both forgetting steps raise a generation number; keep and
 * load remember the number they started with and drop their result if it has moved since. File
 * writes and deletions share the serial work queue, so a deletion asked for after a write also
 * runs after it. Each file's modification time carries the moment its picture was taken, which
 * load reads back.
 */
#include "Client/Home/LastScreens.hpp"

#include "Platform/AtomicFile.hpp"

#include <QBuffer>
#include <QColor>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>
#include <system_error>

namespace quorvane::client::home {

namespace {

namespace fs = std::filesystem;

// The file clock and the wall clock may count from different epochs, so the time is carried over
// as a distance from now: a moment 60 s ago on one is 60 s ago on the other.
fs::file_time_type fileTime(WallClock::time_point t) {
    return fs::file_time_type::clock::now() +
           std::chrono::duration_cast<fs::file_time_type::duration>(t - WallClock::now());
}

WallClock::time_point wallTime(fs::file_time_type t) {
    return WallClock::now() +
           std::chrono::duration_cast<WallClock::duration>(t - fs::file_time_type::clock::now());
}

} // namespace

std::shared_ptr<LastScreens> LastScreens::make(Setup setup) {
    auto self = std::shared_ptr<LastScreens>(new LastScreens(std::move(setup)));
    if (!self->setup_.pretend.empty()) {
        const double hues[] = {0.6, 0.08};
        const double ago[] = {240, 10800};
        // Only the first two ids get a picture, dated 4 minutes and 3 hours back.
        for (std::size_t i = 0; i < 2 && i < self->setup_.pretend.size(); ++i) {
            const auto picture = drawnDesktop(hues[i]);
            if (picture.isNull()) continue;
            self->shots_[self->setup_.pretend[i]] =
                Shot{picture, self->setup_.now() - std::chrono::seconds(static_cast<long long>(ago[i]))};
        }
    } else if (self->enabled_ && self->setup_.onDisk) {
        // Called here and not in the constructor, because weak_from_this gives an empty pointer
        // until a shared_ptr owns the object.
        self->load();
    }
    return self;
}

LastScreens::LastScreens(Setup setup) : setup_(std::move(setup)) {
    if (!setup_.pretend.empty()) {
        setup_.onDisk = false;
        enabled_ = true;
    } else {
        enabled_ = setup_.defaults && setup_.defaults->boolean(defaultsKey);
    }
}

void LastScreens::setEnabled(bool on) {
    if (on == enabled_) return;
    enabled_ = on;
    // With staged pictures the switch works for this run but the stored setting stays as it is.
    if (setup_.pretend.empty() && setup_.defaults) setup_.defaults->set(defaultsKey, on);
    if (!on) forgetAll();
    notify();
}

void LastScreens::keep(platform::PixelBufferRef picture, const std::string& hostID,
                       std::function<bool(const std::string&)> stillWanted) {
    if (!enabled_ || !picture) return;
    // Generation and time are both read before the work is queued: the first exposes a forget that
    // happens meanwhile, the second dates the picture by its arrival, not by the end of shrinking.
    const auto generation = generation_;
    const auto taken = setup_.now();
    std::weak_ptr<LastScreens> weak = weak_from_this();
    // The queues and settings are copied so that the work queue never touches this object, which
    // may be gone by then.
    auto main = setup_.main;
    auto work = setup_.work;
    const bool onDisk = setup_.onDisk;
    const auto folder = setup_.folder;
    work->async([=] {
        auto small = shrink(*picture);
        if (!small) return;
        main->async([=] {
            auto self = weak.lock();
            if (!self || !self->enabled_ || self->generation_ != generation) return;
            // Asked again at the last moment, since the host may have become unwanted during
            // shrinking. Without a callback the picture is dropped.
            if (!stillWanted || !stillWanted(hostID)) return;
            self->shots_[hostID] = Shot{*small, taken};
            if (onDisk) work->async([=] { write(*small, taken, folder / fileName(hostID)); });
            self->notify();
        });
    });
}

void LastScreens::forget(const std::string& hostID) {
    // The number covers all hosts, so pictures of other hosts still being shrunk are dropped as
    // well.
    ++generation_;
    const bool had = shots_.erase(hostID) > 0;
    if (setup_.onDisk) {
        const auto file = setup_.folder / fileName(hostID);
        setup_.work->async([file] {
            std::error_code ignored;
            fs::remove(file, ignored);
        });
    }
    if (had) notify();
}

// Does not notify; setEnabled does that once afterwards.
void LastScreens::forgetAll() {
    ++generation_;
    shots_.clear();
    if (setup_.onDisk) {
        const auto folder = setup_.folder;
        setup_.work->async([folder] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
    }
}

void LastScreens::load() {
    // A load that finishes after a forget, or after the feature was turned off and on, would bring back
    // pictures that were deleted: it is dropped by its generation like any other late picture.
    const auto generation = generation_;
    std::weak_ptr<LastScreens> weak = weak_from_this();
    auto main = setup_.main;
    const auto folder = setup_.folder;
    setup_.work->async([=] {
        std::map<std::string, Shot> read;
        std::error_code error;
        // A missing folder sets the error and yields no entries; an error midway ends the loop and
        // keeps what was read so far.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".jpg") continue;
            QImage image;
            if (!image.load(QString::fromStdString(path.string()), "JPG")) continue;
            std::error_code timeError;
            const auto modified = fs::last_write_time(path, timeError);
            if (timeError) continue;
            read[path.stem().string()] = Shot{image, wallTime(modified)};
        }
        main->async([=]() mutable {
            auto self = weak.lock();
            if (!self || !self->enabled_ || self->generation_ != generation) return;
            // Pictures kept while the files were being read are newer, so they replace the loaded
            // ones.
            for (auto& [id, shot] : self->shots_)
                read.insert_or_assign(id, shot);
            self->shots_ = std::move(read);
            self->notify();
        });
    });
}

std::optional<QImage> LastScreens::shrink(const platform::PixelBuffer& picture) {
    if (picture.width <= 0 || picture.height <= 0 || !picture.data) return std::nullopt;
    // Wraps the caller's pixels without copying them, so they must stay alive until the conversion
    // at the end makes a separate image.
    QImage image(picture.data, picture.width, picture.height, picture.stride, QImage::Format_RGB32);
    const double scale = double(widest) / picture.width;
    if (scale < 1) {
        // Rounds up, so 1366x768 becomes 1200x675 (from 674.67). The tiny subtraction stops a
        // floating-point error from adding a pixel to an exact result.
        const int w = static_cast<int>(std::ceil(picture.width * scale - 1e-9));
        const int h = static_cast<int>(std::ceil(picture.height * scale - 1e-9));
        image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const int w = image.width();
    const int h = image.height();
    const int maxH = static_cast<int>(std::lround(w * 0.75));
    if (h > maxH) {
        // A band of 4:3 around the vertical middle (the bottom edge counted from the bottom, as the rule
        // is written).
        const int bottom = static_cast<int>(std::lround(h * 0.5 - maxH * 0.5));
        // For 1200x1001, maxH is 900 and bottom is 51, so the copy starts at row 50: 50 rows go
        // from the top and 51 from the bottom.
        image = image.copy(0, h - (bottom + maxH), w, maxH);
    }
    auto out = image.convertToFormat(QImage::Format_RGBA8888);
    if (out.isNull()) return std::nullopt;
    return out;
}

// Keeps hex digits only, so separators and dots in an id never reach the path: "../c0" gives
// "c0.jpg".
std::string LastScreens::fileName(const std::string& hostID) {
    std::string name;
    for (const char c : hostID)
        if (std::isxdigit(static_cast<unsigned char>(c))) name += c;
    return name + ".jpg";
}

bool LastScreens::write(const QImage& image, WallClock::time_point taken, const fs::path& file) {
    std::error_code ignored;
    // Needed before each write, as forgetAll removes the whole folder. A failure here is left to
    // show up in the write below.
    fs::create_directories(file.parent_path(), ignored);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoded in memory first, so a failed encoding leaves an existing file untouched.
    if (!image.save(&buffer, "JPG", jpegQuality)) return false;
    const Bytes data(bytes.begin(), bytes.end());
    if (!platform::AtomicFile::write(file, data)) return false;
    // Set after the write, which would otherwise leave the time of saving. If it fails, the
    // picture still counts as written.
    fs::last_write_time(file, fileTime(taken), ignored);
    return true;
}

QImage LastScreens::drawnDesktop(double hue) {
    constexpr int W = 1200, H = 750;
    QImage image(W, H, QImage::Format_RGBA8888_Premultiplied);
    if (image.isNull()) return {};
    QPainter p(&image);
    // The drawing is laid out from the bottom-left corner.
    auto rect = [](double x, double y, double w, double h) { return QRectF(x, H - (y + h), w, h); };
    // The hue wraps at 1, so a shifted hue stays in range: 0.9 + 0.15 becomes 0.05.
    auto hsb = [](double h, double s, double b, double a = 1) {
        return QColor::fromHsvF(static_cast<float>(std::fmod(h, 1.0)), static_cast<float>(s),
                                static_cast<float>(b), static_cast<float>(a));
    };
    QLinearGradient gradient(QPointF(0, H), QPointF(W, 0));
    gradient.setColorAt(0, hsb(hue, 0.7, 0.45));
    gradient.setColorAt(1, hsb(hue + 0.15, 0.6, 0.85));
    p.fillRect(QRectF(0, 0, W, H), gradient);
    p.fillRect(rect(0, 726, 1200, 24), hsb(0, 0, 1, 0.75));
    // Coordinates give the bottom-left corner. A 30-high title strip lies along the top edge, with
    // seven text bars below it at steps of 30.
    auto window = [&](double x, double y, double w, double h, double grey) {
        p.fillRect(rect(x, y, w, h), hsb(0, 0, grey));
        p.fillRect(rect(x, y + h - 30, w, 30), hsb(0, 0, 0.82));
        const double widths[] = {0.75, 0.75, 0.45, 0.75, 0.75, 0.45, 0.75};
        for (int i = 0; i < 7; ++i)
            p.fillRect(rect(x + 24, y + h - 64 - 30 * i, w * widths[i], 10), hsb(0, 0, 0.6));
    };
    window(90, 160, 620, 440, 0.97);
    window(520, 90, 560, 380, 0.9);
    // Ends painting before the image is moved out from under the painter.
    p.end();
    return image;
}

} // namespace quorvane::client::home
