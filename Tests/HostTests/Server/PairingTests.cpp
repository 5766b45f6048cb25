/*
 * Checks the pairing picture from text to pixels: a code is encoded, scaled by a whole number,
 * written as PNG and decoded again. The edge cases are a side too small for the code, text too
 * long for one, and bytes that are not a PNG.
 */
#include "Host/Server/Pairing.hpp"

#include "Platform/Image/QRCode.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

TEST(QRCodePicture, ModulesScaleToAboutTwoPixelsPerPointAndSurviveThePNG) {
    const std::string text =
        "quorvane-pair:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    const auto matrix = platform::qrcode::encode(text);
    ASSERT_TRUE(matrix);
    const auto picture = QRCode::image(text, QRCode::pairingSide);
    ASSERT_TRUE(picture);
    // Whole-number division keeps modules square. For a side of 220 and a matrix 45 wide, 440 / 45
    // gives 9, so the picture is 405 wide.
    const int scale = 2 * QRCode::pairingSide / matrix->width;
    EXPECT_EQ(picture->width, matrix->width * scale);

    const auto file = QRCode::png(text, QRCode::pairingSide);
    ASSERT_TRUE(file);
    const auto back = platform::png::decode(*file);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *picture);
    // The quiet zone is light; the finder pattern's corner is dark.
    EXPECT_EQ(back->at(0, 0), 255);
    const int corner = platform::QRMatrix::quietZone * scale;
    EXPECT_EQ(back->at(corner, corner), 0);
}

TEST(QRCodePicture, ATinySideStillGivesAPictureAtOnePixelPerModule) {
    // Here 2 * 3 divided by the width would be 0, so the scale has to stop at 1.
    const auto picture = QRCode::image("hello", 3);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, platform::qrcode::encode("hello")->width);
}

TEST(QRCodePicture, TextTooLongForACodeGivesNothing) {
    // The largest QR code holds fewer than 3,000 bytes, so 8,000 letters cannot fit.
    EXPECT_EQ(QRCode::image(std::string(8000, 'x'), 220), std::nullopt);
    EXPECT_EQ(platform::png::decode(Bytes{1, 2, 3}), std::nullopt);
}

} // namespace
} // namespace quorvane::host
