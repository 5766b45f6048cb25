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

// Carries "a new picture" from the session queue to a widget's thread, where `arrived` runs. Posting
// happens under the lock that the widget's destructor takes to let go, so a post never reaches a widget that
// is gone.
class ScreenWatch {
public:
    ScreenWatch(std::shared_ptr<PictureScreen> screen, QObject* target, std::function<void()> arrived);
    ~ScreenWatch();

private:
    struct Link {
        std::mutex lock;
        QObject* target = nullptr;
        std::function<void()> arrived;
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

// Starts asking OpenGL what it runs on (making a context takes a second on a software rasteriser): on a
// thread of its own where Qt can make contexts on one, else here. Called on the main thread, once the window
// is up; `said` gets the log line of pictureDrawing() from the asking thread. Later calls do nothing.
void startRendererProbe(std::function<void(const std::string&)> said = nullptr);
// Waits for a started probe to end (before the application goes, as its surface is the application's).
void awaitRendererProbe();
// Whether this process can make an OpenGL context (the offscreen platform cannot). Waits for the probe,
// starting it if nothing did.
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

// Paints the picture as soon as it comes. At the picture's own size it is converted straight into the
// window's backing store, in whole rows, where the picture differs from the one painted before: nothing is
// copied after decoding but the conversion itself, and the display server is handed only those rows. At
// another size (or fading, or drawn for a grab) it is converted with libswscale to an image of the widget's
// size, which is painted.
class ImagePictureSurface final : public QWidget, public PictureSurface {
public:
    ImagePictureSurface(std::shared_ptr<PictureScreen> screen, QWidget* parent);
    QWidget* widget() override { return this; }
    void setShown(bool shown) override;
    void setOpacity(double opacity) override;
    std::shared_ptr<const platform::VideoFrame> drawnFrame() const override { return drawn_; }
    bool usesGPU() const override { return false; }

    // Pixels converted for the pictures drawn so far (tests).
    std::int64_t convertedPixels() const { return convertedPixels_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void arrived();
    // Whether `frame` fills the widget pixel for pixel, so that its rows go straight to the backing store.
    bool atOwnSize(const platform::VideoFrame& frame) const;
    // The rows of the widget where `after` may differ from `before` (all of it when that is not known).
    QRegion changedRows(const std::shared_ptr<const platform::VideoFrame>& before,
                        const platform::VideoFrame& after) const;
    // Converts the rows of `region` straight into the backing store the painter draws on; false when the
    // painter draws elsewhere or the store's pixels cannot take them.
    bool paintIntoStore(QPainter& painter, const QRegion& region,
                        const std::shared_ptr<const platform::VideoFrame>& frame);
    // Brings the image up to the newest picture; the part of the widget to paint again (none: nothing new).
    std::optional<QRegion> convert();
    std::shared_ptr<PictureScreen> screen_;
    std::unique_ptr<ScreenWatch> watch_;
    platform::FrameConverter converter_;
    // The image's pixels, with room after each row for the converter's wide writes.
    std::vector<std::uint8_t> pixels_;
    QImage image_;
    // The picture the image holds, and whether it holds it at its own size.
    std::shared_ptr<const platform::VideoFrame> imageFrame_;
    bool ownSize_ = false;
    // The picture painted last, and whether a repaint for a new picture is under way.
    std::shared_ptr<const platform::VideoFrame> drawn_;
    bool repainting_ = false;
    std::int64_t convertedPixels_ = 0;
    bool shown_ = true;
    double opacity_ = 1;
};

} // namespace quorvane::client
