/*
 * Finds the icon file that an app's Icon value names and turns it into a square PNG. find goes
 * through the theme folders, then the pixmaps folders, and stops at the first regular file;
 * renderPNG checks a file's size and draws it through Qt's SVG renderer or its raster reader, both
 * ending in pngOf. No results are kept between calls: the environment and the disk are read
 * afresh.
 */
#include "Platform/Icons/AppIcons.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdlib>

namespace quorvane::platform::AppIcons {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> dataFolders() {
    std::vector<fs::path> folders;
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    // An entry runs up to the next colon or the end of the list, and empty ones are skipped:
    // "/a::/b" gives "/a", nothing at 3, then "/b", after which start is 7, past the size of 6,
    // and the loop ends.
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        if (end > start) folders.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

// The error_code form answers false for a path that is missing or cannot be examined, where the
// plain form could throw.
bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Draws the picture into the square, keeping its shape.
QImage square(const QImage& picture, int pixels) {
    QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    // A 200 by 100 picture at 64 pixels becomes 64 by 32 and is drawn 16 pixels down.
    const QImage scaled = picture.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.drawImage((pixels - scaled.width()) / 2, (pixels - scaled.height()) / 2, scaled);
    return out;
}

std::optional<Bytes> pngOf(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return Bytes(bytes.begin(), bytes.end());
}

} // namespace

// Folders are listed without checking that they exist; a missing one just yields no file in find.
std::vector<fs::path> themeFolders() {
    std::vector<fs::path> folders;
    const char* home = std::getenv("HOME");
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        folders.push_back(fs::path(data) / "icons");
    else if (home && *home)
        folders.push_back(fs::path(home) / ".local/share/icons");
    if (home && *home) folders.push_back(fs::path(home) / ".icons");
    for (const auto& dir : dataFolders())
        folders.push_back(dir / "icons");
    return folders;
}

std::optional<fs::path> find(const std::string& icon) {
    if (icon.empty()) return std::nullopt;
    if (icon.front() == '/') return isFile(icon) ? std::optional<fs::path>(icon) : std::nullopt;
    if (icon.find('/') != std::string::npos || icon == "." || icon == "..") return std::nullopt;
    static const char* const sizes[] = {"scalable", "512x512", "256x256", "192x192", "128x128", "96x96",
                                        "72x72",    "64x64",   "48x48",   "32x32",   "24x24",   "16x16"};
    // Folder order outranks size: a 16x16 icon in the user's own folder wins over a scalable one
    // in a system folder.
    for (const auto& folder : themeFolders())
        for (const char* size : sizes)
            for (const char* ending : {".svg", ".png"}) {
                // The ending is appended, not swapped in, so a dotted name such as
                // "org.example.Viewer" stays whole.
                const auto path = folder / "hicolor" / size / "apps" / (icon + ending);
                if (isFile(path)) return path;
            }
    for (const auto& dir : dataFolders())
        for (const char* ending : {".svg", ".png", ".xpm"}) {
            const auto path = dir / "pixmaps" / (icon + ending);
            if (isFile(path)) return path;
        }
    return std::nullopt;
}

std::optional<Bytes> renderPNG(const fs::path& file, int pixels) {
    if (pixels <= 0 || pixels > maxPixels) return std::nullopt;
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size == 0 || size > maxFileBytes) return std::nullopt;
    QFile in(QString::fromStdString(file.string()));
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    // The read is capped again because the file may have grown since its size was taken.
    const QByteArray bytes = in.read(qint64(maxFileBytes));
    const auto ending = file.extension().string();
    if (ending == ".svg" || ending == ".svgz") {
        QSvgRenderer renderer(bytes);
        if (!renderer.isValid()) return std::nullopt;
        QSizeF shape = renderer.defaultSize();
        // An SVG without a usable size has no proportions to keep, so it is treated as square.
        if (shape.isEmpty()) shape = QSizeF(pixels, pixels);
        shape.scale(pixels, pixels, Qt::KeepAspectRatio);
        QImage out(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        renderer.render(&painter, QRectF((pixels - shape.width()) / 2, (pixels - shape.height()) / 2,
                                         shape.width(), shape.height()));
        // Painting has to finish before pngOf reads the image; the destructor would run only after
        // that.
        painter.end();
        return pngOf(out);
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The size comes from the header: a picture too large to be an icon is refused before it is decoded.
    // (A format that does not tell it is small text within the file limit.)
    const QSize declared = reader.size();
    if (declared.width() > maxPixels || declared.height() > maxPixels) return std::nullopt;
    QImage picture;
    if (!reader.read(&picture) || picture.isNull()) return std::nullopt;
    // A format that does not tell its size gives -1 by -1, which passes the check above, so the
    // decoded picture is measured too.
    if (picture.width() > maxPixels || picture.height() > maxPixels) return std::nullopt;
    return pngOf(square(picture, pixels));
}

} // namespace quorvane::platform::AppIcons
