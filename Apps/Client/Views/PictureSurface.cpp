#include "Client/Views/PictureSurface.hpp"

#include "Platform/Video/FrameChanges.hpp"

#include <QGenericMatrix>
#include <QHideEvent>
#include <QMetaObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QVector2D>
#include <QVector3D>

#include <cstring>
#include <optional>
#include <utility>

#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace quorvane::client {

using Layout = platform::VideoFrame::Layout;

ScreenWatch::ScreenWatch(std::shared_ptr<PictureScreen> screen, QObject* target, std::function<void()> arrived,
                         std::function<void()> ahead)
    : screen_(std::move(screen)), link_(std::make_shared<Link>()) {
    link_->target = target;
    link_->arrived = std::move(arrived);
    link_->ahead = std::move(ahead);
    id_ = screen_->watch([link = link_] {
        std::lock_guard lock(link->lock);
        if (!link->target) return;
        if (link->ahead) link->ahead();
        QMetaObject::invokeMethod(link->target, link->arrived, Qt::QueuedConnection);
    });
}

ScreenWatch::~ScreenWatch() {
    screen_->unwatch(id_);
    std::lock_guard lock(link_->lock);
    link_->target = nullptr;
}

namespace {

// The renderer's name, or nothing when no context can be made.
const std::optional<std::string>& openGLRenderer() {
    static const std::optional<std::string> renderer = []() -> std::optional<std::string> {
        QOpenGLContext context;
        if (!context.create()) return std::nullopt;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface)) return std::nullopt;
        const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        std::string found = name ? name : "";
        context.doneCurrent();
        return found;
    }();
    return renderer;
}

} // namespace

bool softwareRenderer(std::string_view renderer) {
    const QString name = QString::fromUtf8(renderer.data(), qsizetype(renderer.size())).toLower();
    for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
        if (name.contains(QLatin1String(word))) return true;
    return false;
}

bool openGLAvailable() {
    return openGLRenderer().has_value();
}

bool gpuDrawing() {
    return openGLAvailable() && !softwareRenderer(*openGLRenderer());
}

std::string pictureDrawing() {
    if (!openGLAvailable()) return "the picture is converted on the processor: no OpenGL here";
    if (!gpuDrawing())
        return "the picture is converted on the processor: OpenGL here draws in software (" +
               *openGLRenderer() + ")";
    return "the picture is drawn with OpenGL (" + *openGLRenderer() + ")";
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

const char* fragmentShader = R"(
#ifdef GL_ES
precision mediump float;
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
            const int top = std::max(r.y >> shift, doneTo), bottom = std::min((r.y + r.height) >> shift, p.height);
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
    for (int i = 0; i < 3; ++i) {
        glActiveTexture(GL_TEXTURE0 + GLenum(i));
        glBindTexture(GL_TEXTURE_2D, textures_[i]);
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
    watch_ = std::make_unique<ScreenWatch>(screen_, this, [this] { arrived(); }, [this] { convertAhead(); });
}

// The session queue lets go first: it converts into what follows.
ImagePictureSurface::~ImagePictureSurface() {
    watch_.reset();
}

std::shared_ptr<const platform::VideoFrame> ImagePictureSurface::drawnFrame() const {
    std::lock_guard guard(lock_);
    return front_ == none ? nullptr : canvases_[front_].drawn;
}

std::int64_t ImagePictureSurface::convertedPixels() const {
    std::lock_guard guard(lock_);
    return convertedPixels_;
}

void ImagePictureSurface::setShown(bool shown) {
    pictureOn_ = shown;
    aim();
    update();
}

void ImagePictureSurface::setOpacity(double opacity) {
    opacity_ = opacity;
    update();
}

void ImagePictureSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    aim();
}

void ImagePictureSurface::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    aim();
}

void ImagePictureSurface::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    std::lock_guard guard(lock_);
    aim_.reset();
}

void ImagePictureSurface::aim() {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    std::lock_guard guard(lock_);
    if (pictureOn_ && isVisible() && !pixels.isEmpty())
        aim_ = std::make_pair(pixels, ratio);
    else
        aim_.reset();
}

QRegion ImagePictureSurface::changedOnScreen(const Canvas* shown, const platform::VideoFrame& frame, QSize pixels,
                                             qreal ratio) const {
    const QRect whole(QPoint(0, 0), (QSizeF(pixels) / ratio).toSize());
    if (!shown || !shown->drawn || !shown->ownSize || shown->image.size() != pixels || ratio != 1 ||
        pixels != QSize(frame.width, frame.height))
        return QRegion(whole);
    const auto changed = platform::changedBlocks(*shown->drawn, frame, 3);
    if (!changed) return QRegion(whole);
    QRegion dirty;
    for (const auto& r : *changed)
        dirty += QRect(r.x, r.y, r.width, r.height);
    return dirty;
}

bool ImagePictureSurface::render(Canvas& canvas, const Canvas* near,
                                 const std::shared_ptr<const platform::VideoFrame>& frame, QSize pixels, qreal ratio,
                                 platform::FrameConverter& converter, std::int64_t& converted) {
    if (canvas.image.size() != pixels) {
        const int stride = (pixels.width() * 4 + platform::FrameConverter::rowSlack + 63) / 64 * 64;
        canvas.pixels.assign(std::size_t(stride) * std::size_t(pixels.height()), 0);
        canvas.image = QImage(canvas.pixels.data(), pixels.width(), pixels.height(), stride, QImage::Format_RGB32);
        canvas.image.setDevicePixelRatio(ratio);
        canvas.drawn.reset();
    }
    if (canvas.drawn == frame) return true;
    // Converted at the screen's own pixels: on a 2x screen a picture of the widget's points would be
    // stretched again, and blurred, by the backing store.
    const bool ownSize = pixels == QSize(frame->width, frame->height) && ratio == 1;
    // At its own size, a picture of the shape of the one drawn changes only the rows of the blocks where it
    // differs, unless that is much of it: a whole picture converts on several threads.
    const auto convertRows = [&](const std::vector<platform::PixelRect>& changed) {
        int doneTo = 0;
        for (const auto& r : changed) {
            const int bottom = r.y + r.height;
            if (bottom <= doneTo) continue;
            if (!converter.rowsToBGRA(*frame, canvas.image.bits(), int(canvas.image.bytesPerLine()),
                                      std::max(r.y, doneTo), bottom))
                return false;
            converted += std::int64_t(frame->width) * (bottom - std::max(r.y, doneTo));
            doneTo = bottom;
        }
        canvas.drawn = frame;
        return true;
    };
    if (ownSize && canvas.ownSize && canvas.drawn)
        if (const auto changed = platform::changedBlocks(*canvas.drawn, *frame, 3); changed && convertRows(*changed))
            return true;
    // An image that is far behind starts from the one shown, when that is near the new picture.
    if (ownSize && near && near != &canvas && near->drawn && near->ownSize && near->image.size() == pixels)
        if (const auto changed = platform::changedBlocks(*near->drawn, *frame, 3)) {
            std::memcpy(canvas.pixels.data(), near->pixels.data(), canvas.pixels.size());
            canvas.drawn = near->drawn;
            canvas.ownSize = true;
            if (convertRows(*changed)) return true;
        }
    if (!converter.toBGRA(*frame, canvas.image.bits(), int(canvas.image.bytesPerLine()), pixels.width(),
                          pixels.height())) {
        canvas.drawn.reset();
        return false;
    }
    converted += std::int64_t(pixels.width()) * pixels.height();
    canvas.drawn = frame;
    canvas.ownSize = ownSize;
    return true;
}

void ImagePictureSurface::convertAhead() {
    const auto frame = screen_->lastImage();
    if (!frame) return;
    int target = none, near = none;
    std::pair<QSize, qreal> at;
    {
        std::lock_guard guard(lock_);
        if (!aim_) return;
        at = *aim_;
        // Never the image shown, nor the one being painted; of the others, the one nearest to the picture.
        for (int i = 0; i < 3; ++i)
            if (i != front_ && i != painting_ &&
                (target == none || (canvases_[i].drawn && !canvases_[target].drawn)))
                target = i;
        near = front_;
        converting_ = target;
        source_ = near;
    }
    std::int64_t converted = 0;
    // Alone with its image: the widget's thread neither paints it nor converts into it, nor into the one it
    // is brought up from.
    const bool ok = render(canvases_[target], near == none ? nullptr : &canvases_[near], frame, at.first,
                           at.second, aheadConverter_, converted);
    {
        std::lock_guard guard(lock_);
        converting_ = source_ = none;
        convertedPixels_ += converted;
        if (!ok) {
            screen_->failed("the picture could not be converted");
            return;
        }
        unpainted_ += changedOnScreen(front_ == none ? nullptr : &canvases_[front_], *frame, at.first, at.second);
        front_ = target;
    }
    screen_->converted(frame);
}

QRegion ImagePictureSurface::catchUp() {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    const auto frame = screen_->lastImage();
    if (!frame || pixels.isEmpty()) return {};
    const Canvas* front = front_ == none ? nullptr : &canvases_[front_];
    if (front && front->drawn == frame && front->image.size() == pixels) return {};
    // The session queue is at it.
    if (converting_ != none && aim_ && aim_->first == pixels && aim_->second == ratio) return {};
    int target = none;
    for (int i = 0; i < 3 && target == none; ++i)
        if (i != front_ && i != converting_ && i != source_) target = i;
    // Every image is taken: the session queue's news comes next.
    if (target == none) return {};
    std::int64_t converted = 0;
    const bool ok = render(canvases_[target], front, frame, pixels, ratio, hereConverter_, converted);
    convertedPixels_ += converted;
    if (!ok) {
        screen_->failed("the picture could not be converted");
        return {};
    }
    const QRegion dirty = changedOnScreen(front, *frame, pixels, ratio);
    front_ = target;
    return dirty;
}

// A new picture is painted at once, not at the next turn of the event loop: only the part that changed, and
// the display server is handed only that part.
void ImagePictureSurface::arrived() {
    if (!pictureOn_ || !isVisible()) return;
    QRegion dirty;
    bool convertedHere = false;
    std::shared_ptr<const platform::VideoFrame> frame;
    {
        std::lock_guard guard(lock_);
        // What the session queue did not convert (the first picture, one of another size) is converted here.
        dirty = catchUp();
        convertedHere = !dirty.isEmpty();
        dirty += std::exchange(unpainted_, QRegion());
        if (front_ != none) frame = canvases_[front_].drawn;
    }
    aim();
    if (convertedHere) screen_->converted(frame);
    if (dirty.isEmpty()) return;
    repaint(dirty);
    screen_->painted(frame);
}

void ImagePictureSurface::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    int painting = none;
    {
        std::lock_guard guard(lock_);
        if (pictureOn_) {
            // A newer picture than the one asked for may have come: what it changed outside this part is
            // painted next.
            if (const QRegion more = catchUp() + std::exchange(unpainted_, QRegion()) - event->region();
                !more.isEmpty())
                update(more);
            painting_ = painting = front_;
        }
    }
    if (painting == none) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // The picture covers the whole widget: black shows through only while it fades. The painter keeps to
    // the part asked for.
    if (opacity_ < 1) painter.fillRect(rect(), Qt::black);
    painter.setOpacity(opacity_);
    painter.drawImage(0, 0, canvases_[painting].image);
    painter.end();
    std::lock_guard guard(lock_);
    painting_ = none;
}

} // namespace quorvane::client
