#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <optional>

namespace qv {

// What one line of the main gateway's log says, when it says something worth reporting.
struct GatewayLogFinding {
    enum class Level { fatal, error, warn };
    enum class Source { gateway, plugin };
    Level level;
    Source source;
    QString type;
    QString message;
    std::map<QString, QVariant> context;
};

// The fixed rules that turn gateway log lines into error reports. Texts that go into a
// finding are cut from the line as it came; only the matching is case-insensitive.
class GatewayLogClassifier {
public:
    static std::optional<GatewayLogFinding> classify(const QString& line);

    // Calls `onLine` for each line of UTF-8 `text` (split at "\n") that may match a rule, in
    // order; every line that matches one is among them, and only lines that hold one of the
    // rules' words. Most log lines hold none: they are passed over 32 bytes at a time and
    // never decoded.
    static void forEachCandidateLine(QByteArrayView text,
                                     const std::function<void(QByteArrayView line)>& onLine);
};

} // namespace qv
