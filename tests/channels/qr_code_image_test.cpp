/*
 * Checks the images that QrCodeImage draws by reading them back and by looking at their pixels.
 * The round trip saves each image to a temporary folder, runs an external reader on it and
 * compares the raw bytes with the text's UTF-8. The other tests need no reader: they examine the
 * quiet zone and the first module, and expect a null image for input that cannot be encoded.
 */
#include "channels/QrCodeImage.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Reads the image back with a real QR reader, byte for byte.
QByteArray decode(const QImage& image, const QString& folder) {
    const QString path = folder + "/code.png";
    // Every case writes to the same file name, so a failed save must stop here; otherwise the
    // reader could decode the previous case's image.
    if (!image.save(path, "PNG")) {
        return "<not saved>";
    }
    QProcess reader;
    // The result is compared byte for byte, so the reader must print the bare data, with no type
    // prefix and no character conversion.
    reader.start(QV_ZBARIMG, {"--quiet", "--raw", "-Sbinary", path});
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    // Failures come back as marked text, which the comparison then prints as the reason.
    if (!reader.waitForFinished(30000) || reader.exitStatus() != QProcess::NormalExit ||
        reader.exitCode() != 0) {
        return "<not decoded: " + reader.readAllStandardError() + ">";
    }
    return reader.readAllStandardOutput();
}

struct RoundTrip {
    const char* name;
    QString text;
    int scale;
};

TEST(QrCodeImage, DecodesBackToTheTextAtTheFlowsScales) {
    // 355 characters in all, which forces a symbol with more modules than the short addresses
    // need.
    const QString longURL =
        "http://127.0.0.1:18080/verify?user_code=ABCD-EFGH&flow=" + QString(300, QChar('x'));
    const RoundTrip cases[] = {
        {"registration address", "https://accounts.example.test/verify?code=AB12&x=1", 5},
        {"weixin scale", "https://ilink.example.test/qrcode?key=9f8e7d", 8},
        {"long address, larger version", longURL, 5},
        {"non-ASCII as UTF-8", QString::fromUtf8("飞书 Lark 扫码 ✓"), 5},
        {"one character", "A", 3},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = qv::QrCodeImage::make(c.text, c.scale);
        ASSERT_FALSE(image.isNull());
        // This count has to include the quiet zone on both sides, because the image does: its side
        // is the count times the scale.
        const int modules = qv::QrCodeImage::moduleCount(c.text);
        EXPECT_EQ(image.width(), modules * c.scale);
        EXPECT_EQ(image.height(), modules * c.scale);
        EXPECT_EQ(decode(image, folder.path()), c.text.toUtf8());
    }
}

TEST(QrCodeImage, SymbolSitsInsideAWhiteQuietZoneOfWholeModules) {
    const int scale = 5;
    const QImage image = qv::QrCodeImage::make("quiet zone", scale);
    ASSERT_FALSE(image.isNull());
    const int border = qv::QrCodeImage::quietZoneModules * scale;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const bool inZone = x < border || y < border || x >= image.width() - border ||
                                y >= image.height() - border;
            if (inZone) {
                // ASSERT rather than EXPECT, so a broken border reports its first bad pixel and
                // not thousands.
                ASSERT_EQ(qGray(image.pixel(x, y)), 255) << x << "," << y;
            }
        }
    }
    // The finder pattern's top-left module is dark and fills exactly one scale-sized square.
    EXPECT_EQ(qGray(image.pixel(border, border)), 0);
    // The last pixel of that module on both axes: with scale 5 it lies 4 pixels further right and
    // down than its first.
    EXPECT_EQ(qGray(image.pixel(border + scale - 1, border + scale - 1)), 0);
}

TEST(QrCodeImage, WhatCannotBeEncodedGivesNoImage) {
    EXPECT_TRUE(qv::QrCodeImage::make("", 5).isNull());
    EXPECT_TRUE(qv::QrCodeImage::make("text", 0).isNull());
    EXPECT_TRUE(qv::QrCodeImage::make("text", -2).isNull());
    // Beyond the largest symbol's byte capacity at level M.
    EXPECT_TRUE(qv::QrCodeImage::make(QString(2400, QChar('z')), 5).isNull());
    // Lowercase letters take one byte each, and the largest symbol holds 2331 bytes at level M, so
    // 2400 do not fit. The count is then 0, in step with the null image.
    EXPECT_EQ(qv::QrCodeImage::moduleCount(QString(2400, QChar('z'))), 0);
    // Scales that would overflow the image's side.
    EXPECT_TRUE(qv::QrCodeImage::make("text", 100000).isNull());
}

} // namespace
