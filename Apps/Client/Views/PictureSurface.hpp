#pragma once

#include "Client/Session/PictureScreen.hpp"
#include "Platform/PixelBuffer.hpp"

#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvane::client {

// Carries "a new picture" from the session queue to a widget's thread, where `arrived` runs; `ahead`, when
// given, runs first on the session queue itself (work on the new picture that need not wait for the widget's
// thread). Both happen under the lock that the destructor takes to let go, so neither reaches a widget that
// is gone.
class ScreenWatch {
public:
    ScreenWatch(std::shared_ptr<PictureScreen> screen, QObject* target, std::function<void()> arrived,
                std::function<void()> ahead = {});
    ~ScreenWatch();

private:
    struct Link {
        std::mutex lock;
        QObject* target = nullptr;
        std::function<void()> arrived;
        std::function<void()> ahead;
    };
    std::shared_ptr<PictureScreen> screen_;
    std::shared_ptr<Link> link_;
    int id_ = 0;
};

// A widget that draws the screen's newest picture stretched over its whole area (its parent sizes it to
// the picture's place).
class PictureSurface {
public:
    virtual ~PictureSurface() = default;
    virtual QWidget* widget() = 0;
    // Whether the picture is drawn at all (picture in picture takes it away from the session view).
    virtual void setShown(bool shown) = 0;
    virtual void setOpacity(double opacity) = 0;
    // The frame drawn last, for tests.
    virtual std::shared_ptr<const platform::VideoFrame> drawnFrame() const = 0;
    virtual bool usesGPU() const = 0;
};

// Whether this process can make an OpenGL context (the offscreen platform cannot).
bool openGLAvailable();
// Whether an OpenGL renderer's name is one of the software rasterisers. Drawing through one costs more than
// converting on the processor: the whole window is composed and handed to the display server a second time.
bool softwareRenderer(std::string_view renderer);
// Whether OpenGL here runs on a GPU.
bool gpuDrawing();
// How pictures are drawn in this process, for the log.
std::string pictureDrawing();

// The GPU path where OpenGL runs on a GPU, else the image path.
std::unique_ptr<PictureSurface> makePictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent,
                                                   bool allowGPU = true);

// Draws decoded pictures in the current OpenGL context: the planes go up as textures as they are and a
// shader converts them to RGB, so nothing is converted on the processor after decoding. Of a picture of the
// same shape as the one before, only the rows of the blocks that differ go up.
class PictureRenderer : protected QOpenGLFunctions {
public:
    ~PictureRenderer();
    // In the context that will draw; false when the shader cannot be made.
    bool initialize();
    // Draws over the whole viewport; false when the planes could not be uploaded.
    bool draw(const std::shared_ptr<const platform::VideoFrame>& frame, double opacity);
    void release();

private:
    bool upload(const platform::VideoFrame& frame, std::optional<std::vector<platform::PixelRect>> changed);
    QOpenGLShaderProgram program_;
    bool ready_ = false;
    unsigned textures_[3] = {0, 0, 0};
    std::shared_ptr<const platform::VideoFrame> uploaded_;
};

// The GPU path of the picture.
class GLPictureSurface final : public QOpenGLWidget, public PictureSurface {
public:
    GLPictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent);
    ~GLPictureSurface() override;
    QWidget* widget() override { return this; }
    void setShown(bool shown) override;
    void setOpacity(double opacity) override;
    std::shared_ptr<const platform::VideoFrame> drawnFrame() const override { return drawn_; }
    bool usesGPU() const override { return true; }

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    void arrived();
    std::shared_ptr<PictureScreen> screen_;
    std::unique_ptr<ScreenWatch> watch_;
    PictureRenderer renderer_;
    bool ready_ = false;
    std::shared_ptr<const platform::VideoFrame> drawn_;
    bool shown_ = true;
    double opacity_ = 1;
};

// Converts the picture with libswscale straight to the widget's size and paints it, as soon as it comes. At
// the picture's own size only the blocks that differ from the picture drawn before are converted, painted
// and handed to the display server. A new picture is converted on the session queue that shows it, right
// after it is decoded, and the widget's thread only paints it: the queue converts into one of three images,
// never the one shown nor the one being painted, so neither side waits for the other. An image that is
// behind is brought up from the one shown when that is near (a copy and the blocks that differ), so a small
// change converts little in any of them. The widget's thread converts only what the session queue could
// not: the first picture, and the newest again after a new size or while the queue was told not to (the
// picture is not shown).
class ImagePictureSurface final : public QWidget, public PictureSurface {
public:
    ImagePictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent);
    ~ImagePictureSurface() override;
    QWidget* widget() override { return this; }
    void setShown(bool shown) override;
    void setOpacity(double opacity) override;
    std::shared_ptr<const platform::VideoFrame> drawnFrame() const override;
    bool usesGPU() const override { return false; }

    // Pixels converted for the pictures drawn so far (tests).
    std::int64_t convertedPixels() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // One image the picture is converted into.
    struct Canvas {
        // The pixels, with room after each row for the converter's wide writes.
        std::vector<std::uint8_t> pixels;
        QImage image;
        // The picture it holds, and whether at its own size.
        std::shared_ptr<const platform::VideoFrame> drawn;
        bool ownSize = false;
    };
    static constexpr int none = -1;

    // The widget's thread.
    void arrived();
    // Tells the session queue the pixels to convert to (none: leave the pictures to the widget's thread).
    void aim();
    // With the lock: brings the shown image up to the newest picture at the widget's size where the session
    // queue does not; the part of the widget to paint again.
    QRegion catchUp();
    // The session queue: converts the newest picture into a free image and shows that one.
    void convertAhead();
    // Brings `canvas` up to `frame` at `pixels`, from `near` (the image shown) where that helps; false when
    // the picture could not be converted.
    bool render(Canvas& canvas, const Canvas* near, const std::shared_ptr<const platform::VideoFrame>& frame,
                QSize pixels, qreal ratio, platform::FrameConverter& converter, std::int64_t& converted);
    // The part of the widget that differs between the picture shown and `frame` (all of it when not known).
    QRegion changedOnScreen(const Canvas* shown, const platform::VideoFrame& frame, QSize pixels,
                            qreal ratio) const;

    std::shared_ptr<PictureScreen> screen_;
    std::unique_ptr<ScreenWatch> watch_;
    // Guards what follows, shared by the widget's thread and the session queue; the pixels of the image the
    // session queue converts into are its own until it shows them.
    mutable std::mutex lock_;
    Canvas canvases_[3];
    // The image shown, the one the session queue converts into and the one it brings it up from, and the one
    // being painted.
    int front_ = none;
    int converting_ = none;
    int source_ = none;
    int painting_ = none;
    platform::FrameConverter aheadConverter_;
    platform::FrameConverter hereConverter_;
    std::int64_t convertedPixels_ = 0;
    // What the session queue converts to, and what it showed that is not painted yet.
    std::optional<std::pair<QSize, qreal>> aim_;
    QRegion unpainted_;
    // The widget's thread only.
    bool pictureOn_ = true;
    double opacity_ = 1;
};

} // namespace quorvane::client
