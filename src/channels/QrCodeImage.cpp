/*
 * Renders text as a black-on-white QR image with libqrencode. Both public functions go through
 * encode, so the side of the image make draws is moduleCount times the scale. A failed encoding is
 * an empty pointer inside, and 0 or a null image outside.
 */
#include "channels/QrCodeImage.h"

#include <memory>
#include <qrencode.h>

namespace qv {

namespace {

// The C library allocates the symbol, so it must be released with QRcode_free, not delete.
struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeDeleter>;

QRcodePtr encode(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    if (utf8.isEmpty()) {
        return {};
    }
    // 8-bit mode keeps the bytes as they are; the version grows with the text (0 = smallest
    // that fits).
    return QRcodePtr(QRcode_encodeData(int(utf8.size()),
                                       reinterpret_cast<const unsigned char*>(utf8.constData()), 0,
                                       QR_ECLEVEL_M));
}

} // namespace

int QrCodeImage::moduleCount(const QString& text) {
    const QRcodePtr code = encode(text);
    return code ? code->width + 2 * quietZoneModules : 0;
}

QImage QrCodeImage::make(const QString& text, int scale) {
    if (scale <= 0) {
        return {};
    }
    const QRcodePtr code = encode(text);
    if (!code) {
        return {};
    }
    const int modules = code->width + 2 * quietZoneModules;
    // Dividing keeps the product below from overflowing: at scale 5, up to 6553 modules pass.
    if (modules > 32767 / scale) {
        return {};
    }
    QImage image(modules * scale, modules * scale, QImage::Format_Grayscale8);
    if (image.isNull()) {
        return {};
    }
    image.fill(Qt::white);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each byte says whether the module is dark.
            if ((code->data[y * code->width + x] & 1) == 0) {
                continue;
            }
            const int left = (x + quietZoneModules) * scale;
            const int top = (y + quietZoneModules) * scale;
            for (int row = top; row < top + scale; ++row) {
                // Fetched per row because QImage pads rows to four bytes: 165 pixels take 168
                // bytes.
                uchar* const line = image.scanLine(row);
                std::fill(line + left, line + left + scale, uchar(0));
            }
        }
    }
    return image;
}

} // namespace qv
