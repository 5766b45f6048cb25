#include "Client/Views/PictureSurface.hpp"

#include "Platform/Video/FrameChanges.hpp"

#include <QBackingStore>
#include <QCoreApplication>
#include <QGenericMatrix>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QVector2D>
#include <QVector3D>

#include <cstring>
#include <future>
#include <optional>

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace quorvane::client {

using Layout = platform::VideoFrame::Layout;

ScreenWatch::ScreenWatch(std::shared_ptr<PictureScreen> screen, QObject* target,
                         std::function<void()> arrived)
    : screen_(std::move(screen)), link_(std::make_shared<Link>()) {
    link_->target = target;
    link_->arrived = std::move(arrived);
    id_ = screen_->watch([link = link_] {
        std::lock_guard lock(link->lock);
        if (link->target) QMetaObject::invokeMethod(link->target, link->arrived, Qt::QueuedConnection);
    });
}

ScreenWatch::~ScreenWatch() {
    screen_->unwatch(id_);
    std::lock_guard lock(link_->lock);
    link_->target = nullptr;
}

namespace {

// The renderer's name as a context made on the calling thread reports it, or nothing when none can be made.
std::optional<std::string> askRenderer(QOffscreenSurface* surface) {
    QOpenGLContext context;
    if (!context.create()) return std::nullopt;
    if (!surface->isValid() || !context.makeCurrent(surface)) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    std::string found = name ? name : "";
    context.doneCurrent();
    return found;
}

// The one probe of the process. Its surface is made on the main thread, as Qt asks, and is the application's
// child; the context is made on the asking thread.
struct RendererProbe {
    std::shared_future<std::optional<std::string>> answer;
};

RendererProbe& rendererProbe() {
    static RendererProbe probe;
    return probe;
}

std::string drawingWords(const std::optional<std::string>& renderer) {
    if (!renderer) return "the picture is converted on the processor: no OpenGL here";
    if (softwareRenderer(*renderer))
        return "the picture is converted on the processor: OpenGL here draws in software (" + *renderer + ")";
    return "the picture is drawn with OpenGL (" + *renderer + ")";
}

const std::optional<std::string>& openGLRenderer() {
    startRendererProbe();
    return rendererProbe().answer.get();
}

} // namespace

bool softwareRenderer(std::string_view renderer) {
    const QString name = QString::fromUtf8(renderer.data(), qsizetype(renderer.size())).toLower();
    for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
        if (name.contains(QLatin1String(word))) return true;
    return false;
}

void startRendererProbe(std::function<void(const std::string&)> said) {
    auto& probe = rendererProbe();
    if (probe.answer.valid()) return;
    auto* surface = new QOffscreenSurface(nullptr, QCoreApplication::instance());
    surface->create();
    auto ask = [surface, said = std::move(said)] {
        auto renderer = askRenderer(surface);
        if (said) said(drawingWords(renderer));
        return renderer;
    };
    if (!QOpenGLContext::supportsThreadedOpenGL()) {
        std::promise<std::optional<std::string>> here;
        here.set_value(ask());
        probe.answer = here.get_future().share();
        return;
    }
    probe.answer = std::async(std::launch::async, std::move(ask)).share();
}

void awaitRendererProbe() {
    if (const auto& answer = rendererProbe().answer; answer.valid()) answer.wait();
}

bool openGLAvailable() {
    return openGLRenderer().has_value();
}

bool gpuDrawing() {
    return openGLAvailable() && !softwareRenderer(*openGLRenderer());
}

std::string pictureDrawing() {
    return drawingWords(openGLRenderer());
}

std::unique_ptr<PictureSurface> makePictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent,
                                                   bool allowGPU) {
    if (allowGPU && gpuDrawing()) return std::make_unique<GLPictureSurface>(std::move(screen), parent);
    return std::make_unique<ImagePictureSurface>(std::move(screen), parent);
}

// ---- The GPU path ----

namespace {

const char* vertexShader = R"(
attribute vec2 position;
varying vec2 uv;
void main() {
    uv = vec2((position.x + 1.0) * 0.5, (1.0 - position.y) * 0.5);
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// At high precision where the graphics processor has it: at medium, a level of 8-bit colour is near the last
// bit kept.
const char* fragmentShader = R"(
#ifdef GL_ES
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
#endif
uniform sampler2D plane0;
uniform sampler2D plane1;
uniform sampler2D plane2;
uniform int mode;
uniform mat3 matrix;
uniform vec3 offset;
uniform vec2 gain;
uniform float opacity;
varying vec2 uv;
void main() {
    vec3 rgb;
    if (mode == 2) {
        rgb = texture2D(plane0, uv).rgb;
    } else {
        float y = texture2D(plane0, uv).r;
        vec2 c;
        if (mode == 1) {
            vec4 pair = texture2D(plane1, uv);
            c = vec2(pair.r, pair.a);
        } else {
            c = vec2(texture2D(plane1, uv).r, texture2D(plane2, uv).r);
        }
        vec3 yuv = vec3(y, c) - offset;
        yuv.x *= gain.x;
        yuv.yz *= gain.y;
        rgb = matrix * yuv;
    }
    gl_FragColor = vec4(clamp(rgb, 0.0, 1.0) * opacity, 1.0);
}
)";

} // namespace

PictureRenderer::~PictureRenderer() = default;

bool PictureRenderer::initialize() {
    initializeOpenGLFunctions();
    ready_ = program_.addShaderFromSourceCode(QOpenGLShader::Vertex, vertexShader) &&
             program_.addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentShader) && program_.link();
    glGenTextures(3, textures_);
    for (unsigned t : textures_) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    return ready_;
}

void PictureRenderer::release() {
    if (textures_[0]) glDeleteTextures(3, textures_);
    textures_[0] = textures_[1] = textures_[2] = 0;
    uploaded_.reset();
}

bool PictureRenderer::upload(const platform::VideoFrame& frame,
                             std::optional<std::vector<platform::PixelRect>> changed) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Rows of each plane per picture row: half for the chroma of 4:2:0 and NV12.
    const bool halfChroma = frame.layout == Layout::yuv420 || frame.layout == Layout::nv12;
    auto plane = [&](int index, GLenum format, int bytesPerSample) {
        const auto& p = frame.planes[std::size_t(index)];
        glActiveTexture(GL_TEXTURE0 + GLenum(index));
        glBindTexture(GL_TEXTURE_2D, textures_[index]);
        // The decoder's rows are uploaded in place: the row length skips its padding.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, p.stride / bytesPerSample);
        if (!changed) {
            glTexImage2D(GL_TEXTURE_2D, 0, format == GL_BGRA ? GL_RGBA : format, p.width, p.height, 0, format,
                         GL_UNSIGNED_BYTE, p.data);
            return;
        }
        // Only the rows of the blocks that changed, each band once.
        const int shift = (index > 0 && halfChroma) ? 1 : 0;
        int doneTo = 0;
        for (const auto& r : *changed) {
            const int top = std::max(r.y >> shift, doneTo),
                      bottom = std::min((r.y + r.height) >> shift, p.height);
            if (bottom <= top) continue;
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, top, p.width, bottom - top, format, GL_UNSIGNED_BYTE,
                            p.data + std::size_t(top) * std::size_t(p.stride));
            doneTo = bottom;
        }
    };
    switch (frame.layout) {
    case Layout::yuv420:
    case Layout::yuv444:
        if (frame.planes.size() < 3) return false;
        for (int i = 0; i < 3; ++i)
            plane(i, GL_LUMINANCE, 1);
        break;
    case Layout::nv12:
        if (frame.planes.size() < 2) return false;
        plane(0, GL_LUMINANCE, 1);
        plane(1, GL_LUMINANCE_ALPHA, 2);
        break;
    case Layout::bgra:
        if (frame.planes.empty()) return false;
        plane(0, GL_BGRA, 4);
        break;
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return glGetError() == GL_NO_ERROR;
}

bool PictureRenderer::draw(const std::shared_ptr<const platform::VideoFrame>& frame, double opacity) {
    if (!ready_ || !frame) return false;
    while (glGetError() != GL_NO_ERROR) {
    }
    if (frame != uploaded_) {
        // A picture of the shape of the one in the textures changes only what differs.
        std::optional<std::vector<platform::PixelRect>> changed;
        if (uploaded_) changed = platform::changedBlocks(*uploaded_, *frame, 3);
        if (!upload(*frame, std::move(changed))) return false;
        uploaded_ = frame;
    }
    program_.bind();
    program_.setUniformValue("plane0", 0);
    program_.setUniformValue("plane1", 1);
    program_.setUniformValue("plane2", 2);
    const int mode = frame->layout == Layout::bgra ? 2 : frame->layout == Layout::nv12 ? 1 : 0;
    program_.setUniformValue("mode", mode);
    // Rows of the YUV to RGB matrix.
    const float m709[9] = {1, 0, 1.5748f, 1, -0.1873f, -0.4681f, 1, 1.8556f, 0};
    const float m601[9] = {1, 0, 1.402f, 1, -0.344136f, -0.714136f, 1, 1.772f, 0};
    program_.setUniformValue("matrix", QMatrix3x3(frame->bt709 ? m709 : m601));
    if (frame->fullRange) {
        program_.setUniformValue("offset", QVector3D(0, 128.0f / 255, 128.0f / 255));
        program_.setUniformValue("gain", QVector2D(1, 1));
    } else {
        program_.setUniformValue("offset", QVector3D(16.0f / 255, 128.0f / 255, 128.0f / 255));
        program_.setUniformValue("gain", QVector2D(255.0f / 219, 255.0f / 224));
    }
    program_.setUniformValue("opacity", float(opacity));
    // Half-size chroma is repeated over the two by two pixels it covers, as the processor's rows do: the host
    // made it as their mean, and blending it with its neighbours blurs the colour of small coloured text
    // (two decibels on a page of it).
    const bool halfChroma = frame->layout == Layout::yuv420 || frame->layout == Layout::nv12;
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
        const GLint filter = i > 0 && halfChroma ? GL_NEAREST : GL_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    static const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    const int position = program_.attributeLocation("position");
    program_.enableAttributeArray(position);
    program_.setAttributeArray(position, GL_FLOAT, quad, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_.disableAttributeArray(position);
    program_.release();
    return true;
}

GLPictureSurface::GLPictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent)
    : QOpenGLWidget(parent), screen_(std::move(screen)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    watch_ = std::make_unique<ScreenWatch>(screen_, this, [this] { arrived(); });
}

void GLPictureSurface::arrived() {
    if (screen_->lastImage() != drawn_) update();
}

GLPictureSurface::~GLPictureSurface() {
    watch_.reset();
    if (ready_ && context()) {
        makeCurrent();
        renderer_.release();
        doneCurrent();
    }
}

void GLPictureSurface::setShown(bool shown) {
    shown_ = shown;
    update();
}

void GLPictureSurface::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void GLPictureSurface::initializeGL() {
    ready_ = renderer_.initialize();
    if (!ready_) screen_->failed("the picture shader could not be made");
}

void GLPictureSurface::paintGL() {
    auto* f = context()->functions();
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT);
    if (!ready_ || !shown_) return;
    auto frame = screen_->lastImage();
    if (!frame) return;
    if (!renderer_.draw(frame, opacity_)) {
        screen_->failed("the picture could not be uploaded");
        return;
    }
    drawn_ = frame;
    screen_->painted(frame);
}

// ---- The image path ----

ImagePictureSurface::ImagePictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent)
    : QWidget(parent), screen_(std::move(screen)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    watch_ = std::make_unique<ScreenWatch>(screen_, this, [this] { arrived(); });
}

void ImagePictureSurface::setShown(bool shown) {
    shown_ = shown;
    update();
}

void ImagePictureSurface::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

bool ImagePictureSurface::atOwnSize(const platform::VideoFrame& frame) const {
    return devicePixelRatioF() == 1 && size() == QSize(frame.width, frame.height);
}

QRegion ImagePictureSurface::changedRows(const std::shared_ptr<const platform::VideoFrame>& before,
                                         const platform::VideoFrame& after) const {
    if (before.get() == &after) return {};
    if (!before || !atOwnSize(after)) return rect();
    const auto changed = platform::changedBlocks(*before, after, 3);
    if (!changed) return rect();
    QRegion rows;
    for (const auto& r : *changed)
        rows += QRect(0, r.y, width(), r.height);
    return rows;
}

// A new picture is painted at once, not at the next turn of the event loop: only the rows that changed, and
// the display server is handed only those.
void ImagePictureSurface::arrived() {
    if (!shown_ || !isVisible()) return;
    const auto frame = screen_->lastImage();
    if (!frame || frame == drawn_) return;
    QRegion dirty;
    if (opacity_ < 1 || !atOwnSize(*frame)) {
        // Through the image: converted first, the part that changed painted from it.
        const auto converted = convert();
        if (!converted) return;
        dirty = *converted;
    } else {
        dirty = changedRows(drawn_, *frame);
    }
    if (dirty.isEmpty()) {
        drawn_ = frame;
        return;
    }
    repainting_ = true;
    repaint(dirty);
    repainting_ = false;
    screen_->painted(drawn_);
}

bool ImagePictureSurface::paintIntoStore(QPainter& painter, const QRegion& region,
                                         const std::shared_ptr<const platform::VideoFrame>& frame) {
    // libswscale writes rows in blocks of 16 pixels: a narrower last block would spill past the widget.
    if (!frame || opacity_ < 1 || !atOwnSize(*frame) || frame->width % 16 || frame->height < 16) return false;
    QBackingStore* store = backingStore();
    QPaintEngine* engine = painter.paintEngine();
    // A grab paints into a picture of its own: that goes through the image.
    if (!store || !engine || engine->paintDevice() != store->paintDevice() ||
        store->paintDevice()->devType() != QInternal::Image)
        return false;
    auto* target = static_cast<QImage*>(store->paintDevice());
    const auto format = target->format();
    if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied &&
         format != QImage::Format_ARGB32) ||
        target->devicePixelRatio() != 1)
        return false;
    const QTransform place = painter.deviceTransform();
    if (place.type() > QTransform::TxTranslate) return false;
    const QPoint offset(qRound(place.dx()), qRound(place.dy()));
    if (!target->rect().contains(rect().translated(offset))) return false;
    const int stride = int(target->bytesPerLine());
    std::uint8_t* origin =
        target->bits() + std::ptrdiff_t(offset.y()) * stride + std::ptrdiff_t(offset.x()) * 4;

    // Bands of 16 rows (the last one starts higher, so that it is whole). A band the region takes whole
    // goes straight into the store; a band it takes in part (an exposure beside another widget) goes through
    // the image, from which only the region's part is copied.
    constexpr int band = 16;
    const QRegion wanted = region & rect();
    const int h = frame->height;
    bool ok = true;
    int runFrom = -1, runTo = -1;
    auto flushRun = [&] {
        if (runFrom < 0) return;
        ok = ok && converter_.rowsToBGRA(*frame, origin, stride, runFrom, runTo);
        convertedPixels_ += std::int64_t(frame->width) * (runTo - runFrom);
        runFrom = runTo = -1;
    };
    for (int at = 0; at < h && ok; at += band) {
        const int top = std::min(at, h - band);
        const QRect rows(0, top, width(), band);
        // The rows of this band not done by the band before it.
        const QRect fresh(0, at, width(), top + band - at);
        const QRegion part = wanted & fresh;
        if (part.isEmpty()) {
            flushRun();
            continue;
        }
        if ((wanted & rows) == QRegion(rows)) {
            if (runFrom < 0) runFrom = at;
            runTo = top + band;
            continue;
        }
        flushRun();
        if (image_.size() != size() || imageFrame_ != frame || !ownSize_) {
            // The band is converted in the image, which no longer holds one picture whole.
            if (image_.size() != size()) {
                const int imageStride = (width() * 4 + platform::FrameConverter::rowSlack + 63) / 64 * 64;
                pixels_.assign(std::size_t(imageStride) * std::size_t(height()), 0);
                image_ = QImage(pixels_.data(), width(), height(), imageStride, QImage::Format_RGB32);
            }
            imageFrame_.reset();
            ok = converter_.rowsToBGRA(*frame, image_.bits(), int(image_.bytesPerLine()), top, top + band);
            convertedPixels_ += std::int64_t(frame->width) * band;
        }
        for (const QRect& r : part)
            for (int y = r.top(); y <= r.bottom(); ++y)
                std::memcpy(origin + std::ptrdiff_t(y) * stride + std::ptrdiff_t(r.x()) * 4,
                            image_.constScanLine(y) + std::ptrdiff_t(r.x()) * 4, std::size_t(r.width()) * 4);
    }
    flushRun();
    if (!ok) {
        screen_->failed("the picture could not be converted");
        return false;
    }
    screen_->converted(frame);
    return true;
}

std::optional<QRegion> ImagePictureSurface::convert() {
    auto frame = screen_->lastImage();
    if (!frame || width() <= 0 || height() <= 0) return std::nullopt;
    // Converted at the screen's own pixels: on a 2x screen a picture of the widget's points would be
    // stretched again, and blurred, by the backing store.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    const bool ownSize = pixels == QSize(frame->width, frame->height) && ratio == 1;
    if (frame == imageFrame_ && image_.size() == pixels) return QRegion();
    if (image_.size() != pixels) {
        const int stride = (pixels.width() * 4 + platform::FrameConverter::rowSlack + 63) / 64 * 64;
        pixels_.assign(std::size_t(stride) * std::size_t(pixels.height()), 0);
        image_ = QImage(pixels_.data(), pixels.width(), pixels.height(), stride, QImage::Format_RGB32);
        image_.setDevicePixelRatio(ratio);
        imageFrame_.reset();
    }
    // At its own size, a picture of the shape of the one in the image changes only where it differs, unless
    // that is much of it.
    if (ownSize && ownSize_ && imageFrame_) {
        if (const auto changed = platform::changedBlocks(*imageFrame_, *frame, 3)) {
            QRegion dirty;
            int doneTo = 0;
            bool ok = true;
            for (const auto& r : *changed) {
                dirty += QRect(r.x, r.y, r.width, r.height);
                const int bottom = r.y + r.height;
                if (bottom <= doneTo) continue;
                ok = ok && converter_.rowsToBGRA(*frame, image_.bits(), int(image_.bytesPerLine()),
                                                 std::max(r.y, doneTo), bottom);
                convertedPixels_ += std::int64_t(frame->width) * (bottom - std::max(r.y, doneTo));
                doneTo = bottom;
            }
            if (ok) {
                imageFrame_ = frame;
                screen_->converted(frame);
                // What the screen shows may be older than the image: all that differs from it is painted.
                return dirty + changedRows(drawn_, *frame);
            }
        }
    }
    if (!converter_.toBGRA(*frame, image_.bits(), int(image_.bytesPerLine()), pixels.width(),
                           pixels.height())) {
        screen_->failed("the picture could not be converted");
        return std::nullopt;
    }
    convertedPixels_ += std::int64_t(pixels.width()) * pixels.height();
    imageFrame_ = frame;
    ownSize_ = ownSize;
    screen_->converted(frame);
    return QRegion(rect());
}

void ImagePictureSurface::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (shown_) {
        const auto frame = screen_->lastImage();
        // What the rest of the widget shows; a newer picture than the one asked for may have come, and
        // what it changed outside this part is painted next.
        const auto before = drawn_;
        // A picture painted here first (the window repainted for another reason before the picture's own
        // turn came) is handed to the display server as this paint ends.
        auto noteNew = [&] {
            if (drawn_ != before && !repainting_) screen_->painted(drawn_);
        };
        if (paintIntoStore(painter, event->region(), frame)) {
            drawn_ = frame;
            if (const QRegion stale = changedRows(before, *frame) - event->region(); !stale.isEmpty())
                update(stale);
            noteNew();
            return;
        }
        if (const auto dirty = convert(); dirty && !(*dirty - event->region()).isEmpty())
            update(*dirty - event->region());
        if (imageFrame_) drawn_ = imageFrame_;
        noteNew();
    }
    if (!shown_ || !drawn_ || image_.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // The picture covers the whole widget: black shows through only while it fades. The painter keeps to
    // the part asked for.
    if (opacity_ < 1) painter.fillRect(rect(), Qt::black);
    painter.setOpacity(opacity_);
    painter.drawImage(0, 0, image_);
}

} // namespace quorvane::client
