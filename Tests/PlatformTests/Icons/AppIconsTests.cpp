/*
 * Checks icon rendering and icon lookup with files made in a temporary folder of each test's own.
 * The first two tests hand a path to renderPNG; where a picture is expected, its bytes are decoded
 * again, so pixels are judged rather than the encoding. The third points the XDG variables at its
 * own folders and looks only at the path find returns. Those variables belong to the whole
 * process, so the object that sets them must live until the last lookup.
 */
#include "Platform/Icons/AppIcons.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

void writeIconFile(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
}

// No bytes give a null QImage, whose size is 0 by 0, so a failed render stops the test at its size
// check.
QImage decodedIcon(const std::optional<Bytes>& png) {
    if (!png) return {};
    return QImage::fromData(png->data(), int(png->size()), "PNG");
}

// Sets XDG_DATA_HOME and XDG_DATA_DIRS for one test and puts them back.
class IconDataFolders {
public:
    IconDataFolders(const fs::path& home, const std::string& dirs) {
        // A variable that was unset is not saved, so it ends up unset again rather than set to an
        // empty string.
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS"})
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    }
    ~IconDataFolders() {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_DATA_DIRS");
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

} // namespace

TEST(AppIcons, PicturesAreDrawnIntoATransparentSquareKeepingTheirShape) {
    quorvane::testing::TempFolder folder;
    QImage wide(300, 150, QImage::Format_RGB32);
    wide.fill(QColor(255, 0, 0));
    ASSERT_TRUE(wide.save(QString::fromStdString((folder / "wide.png").string())));
    writeIconFile(folder / "round.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">
        <circle cx="5" cy="5" r="5" fill="#0000ff"/></svg>)");

    const QImage png = decodedIcon(platform::AppIcons::renderPNG(folder / "wide.png", 128));
    ASSERT_EQ(png.size(), QSize(128, 128));
    EXPECT_TRUE(png.hasAlphaChannel());
    // A 300x150 picture fitted to 128 wide is 64 high. Centred, it covers rows 32 to 95, so row 64
    // is red and row 5 is clear.
    EXPECT_EQ(png.pixelColor(64, 64), QColor(255, 0, 0));
    EXPECT_EQ(png.pixelColor(64, 5).alpha(), 0) << "above the picture stays clear";

    const QImage svg = decodedIcon(platform::AppIcons::renderPNG(folder / "round.svg", 128));
    ASSERT_EQ(svg.size(), QSize(128, 128));
    EXPECT_EQ(svg.pixelColor(64, 64), QColor(0, 0, 255));
    EXPECT_EQ(svg.pixelColor(1, 1).alpha(), 0);
}

TEST(AppIcons, BrokenHugeOrWrongFilesGiveNoIcon) {
    quorvane::testing::TempFolder folder;
    // 10,000 by 10,000: small on disk, far too large to decode for an icon.
    QImage huge(10000, 10000, QImage::Format_Mono);
    // One bit a pixel keeps this image near 12.5 MB in memory, and a single value throughout
    // compresses well.
    huge.fill(0);
    ASSERT_TRUE(huge.save(QString::fromStdString((folder / "huge.png").string())));
    writeIconFile(folder / "broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=");
    writeIconFile(folder / "text.png", "not a picture");
    writeIconFile(folder / "empty.png", "");
    writeIconFile(folder / "large.xpm", std::string(platform::AppIcons::maxFileBytes + 1, ' '));
    for (const char* name : {"huge.png", "broken.svg", "text.png", "empty.png", "large.xpm", "missing.png"})
        EXPECT_FALSE(platform::AppIcons::renderPNG(folder / name, 128)) << name;
}

TEST(AppIcons, NamesAreFoundInTheHicolorThemeThenInPixmaps) {
    quorvane::testing::TempFolder root;
    IconDataFolders env(root / "home", (root / "a").string() + ":" + (root / "b").string());
    writeIconFile(root / "b/icons/hicolor/48x48/apps/tool.png", "x");
    writeIconFile(root / "b/icons/hicolor/scalable/apps/tool.svg", "x");
    writeIconFile(root / "home/icons/hicolor/16x16/apps/mine.png", "x");
    writeIconFile(root / "b/icons/hicolor/256x256/apps/mine.png", "x");
    writeIconFile(root / "a/pixmaps/old.xpm", "x");
    writeIconFile(root / "abs.png", "x");

    using platform::AppIcons::find;
    // Within one theme the scalable icon wins over the 48x48 one. The files hold just "x", so
    // lookup goes by path and never needs a real picture.
    EXPECT_EQ(find("tool"), root / "b/icons/hicolor/scalable/apps/tool.svg");
    EXPECT_EQ(find("mine"), root / "home/icons/hicolor/16x16/apps/mine.png") << "the user's own theme first";
    EXPECT_EQ(find("old"), root / "a/pixmaps/old.xpm");
    EXPECT_EQ(find((root / "abs.png").string()), root / "abs.png");
    // Joined to an icons folder as they stand, "../pixmaps/old" and "hicolor/scalable/apps/tool"
    // would lead to files made above, so a name with a slash must be refused, not merely missed.
    for (const std::string name : {"", "nothing", "../pixmaps/old", "hicolor/scalable/apps/tool", ".."})
        EXPECT_FALSE(find(name)) << name;
}
