// Writes the two programs' icons for the hicolor theme, drawn from the brand mark: a scalable SVG and PNGs of
// the usual sizes. Run by the build: make-icons OUTPUT-FOLDER.

#include "Shared/Brand.hpp"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

using namespace quorvane::shared;

namespace {

struct Look {
    const char* name;
    QColor tile;
    QColor mark;
};

// The tile is a rounded square with a margin, as desktop icons are drawn; the mark sits inside it.
void paint(QPainter& painter, const Look& look, double size) {
    painter.setRenderHint(QPainter::Antialiasing);
    const double margin = size / 16;
    const QRectF tile(margin, margin, size - 2 * margin, size - 2 * margin);
    QPainterPath shape;
    shape.addRoundedRect(tile, tile.width() * 0.22, tile.width() * 0.22);
    painter.fillPath(shape, look.tile);
    const double inset = tile.width() * 0.14;
    painter.fillPath(brandMarkPath(tile.adjusted(inset, inset, -inset, -inset)), look.mark);
}

bool writeSvg(const QString& file, const Look& look) {
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(QSize(256, 256));
    svg.setViewBox(QRect(0, 0, 256, 256));
    svg.setTitle(look.name);
    QPainter painter;
    if (!painter.begin(&svg)) return false;
    paint(painter, look, 256);
    return painter.end();
}

bool writePng(const QString& file, const Look& look, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, look, size);
    painter.end();
    return image.save(file, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-icons OUTPUT-FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QColor night = QColor::fromRgb(Brand::night.dark);
    const QColor amber = QColor::fromRgb(Brand::amber.dark);
    // The viewer's mark glows on the night tile; the host's is the other way round.
    const Look looks[] = {{"quorvane", night, amber}, {"quorvane-host", amber, night}};
    for (const auto& look : looks) {
        const QString scalable = out + "/hicolor/scalable/apps";
        if (!QDir().mkpath(scalable) || !writeSvg(scalable + "/" + look.name + ".svg", look)) {
            std::fprintf(stderr, "make-icons: could not write %s\n", qPrintable(scalable));
            return 1;
        }
        for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
            const QString folder = out + QString("/hicolor/%1x%1/apps").arg(size);
            if (!QDir().mkpath(folder) || !writePng(folder + "/" + look.name + ".png", look, size)) {
                std::fprintf(stderr, "make-icons: could not write %s\n", qPrintable(folder));
                return 1;
            }
        }
    }
    return 0;
}
