#pragma once

#include <QImage>
#include <QString>

namespace qv {

// QR codes shown by the channel flows for a phone to scan: correction level M, black modules
// on white, a quiet zone around them so that a camera finds the code on any background.
class QrCodeImage {
public:
    // Modules of white kept around the symbol on each side.
    static constexpr int quietZoneModules = 4;

    // The text as UTF-8 in a QR code, every module `scale` pixels wide. The image is exactly
    // scale times the generator's output (symbol plus quiet zone) in both directions. A null
    // image when the text is empty, too long for a symbol or the scale is not positive.
    static QImage make(const QString& text, int scale);

    // Width in modules of the generator's output for this text (symbol plus quiet zone), 0 when
    // it cannot be encoded.
    static int moduleCount(const QString& text);
};

} // namespace qv
