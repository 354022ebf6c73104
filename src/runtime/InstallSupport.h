#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringDecoder>
#include <optional>

namespace qv::install_support {

// Text of `bytes` when they are valid UTF-8.
inline std::optional<QString> decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The runtime's scripts see exactly these two variables.
inline QMap<QString, QString> scriptEnvironment(const QString& home) {
    return {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home}};
}

} // namespace qv::install_support
