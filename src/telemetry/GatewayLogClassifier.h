#pragma once

#include "platform/Redactor.h"

#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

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

// The fixed rules that turn gateway log lines into error reports. The matching reads the
// line as it came, case-insensitively; the texts of a finding are cut from the line once
// `redactor` has masked all of it. A piece of a line too long to be read whole says where it
// was cut, so a secret across the cut is masked too.
class GatewayLogClassifier {
public:
    static std::optional<GatewayLogFinding> classify(const QString& line, const Redactor& redactor,
                                                     Redactor::Cut cut = {});

    static constexpr qsizetype anyNumber = std::numeric_limits<qsizetype>::max();

    // Calls `onLine` for each line of UTF-8 `text` (split at "\n") that may match a rule, in
    // order; every line that matches one is among them, and only lines that hold one of the
    // rules' words. Most log lines hold none: they are passed over 32 or 64 bytes at a time and
    // never decoded. After `maxLines` calls it stops at the start of the next such line.
    // Returns how many bytes of `text` it went through: all of them, or up to where it stopped.
    static qsizetype forEachCandidateLine(QByteArrayView text,
                                          const std::function<void(QByteArrayView line)>& onLine,
                                          qsizetype maxLines = anyNumber);

    // The ways this processor can look for candidates, fastest first: the one above uses the
    // first. Each gives the same lines; tests compare them.
    enum class Search { avx512, avx2, portable };
    static std::vector<Search> availableSearches();
    static qsizetype forEachCandidateLine(QByteArrayView text,
                                          const std::function<void(QByteArrayView line)>& onLine,
                                          Search search, qsizetype maxLines = anyNumber);
};

} // namespace qv
