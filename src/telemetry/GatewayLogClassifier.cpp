#include "telemetry/GatewayLogClassifier.h"

#include "telemetry/Redactor.h"

#include <cstring>
#include <vector>

namespace qv {

namespace {

using Level = GatewayLogFinding::Level;
using Source = GatewayLogFinding::Source;

bool containsAny(const QString& lower, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (lower.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

// The first word of each alternative of every rule; a line that matches a rule holds one.
constexpr const char* kAnchors[] = {
    "config invalid",    "json5: invalid",     "json5 parse failed", "disconnected",
    "missing scope",     "eaddrinuse",         "port in use",        "address already in use",
    "uncaughtexception", "unhandledrejection", "failed to load",     "device_token_mismatch",
    "unauthorized",
};

constexpr int kStride = 4;

unsigned char folded(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// How often a byte turns up in log text, roughly: letters by their English frequency,
// blanks very often, punctuation and digits seldom.
int commonness(unsigned char c) {
    static const int letters[26] = {82, 15, 28, 43, 127, 22, 20, 61, 70, 2,  8, 40, 24,
                                    67, 75, 19, 1,  60,  63, 91, 28, 10, 24, 2, 20, 1};
    if (c >= 'a' && c <= 'z')
        return letters[c - 'a'];
    if (c == ' ')
        return 180;
    if (c >= '0' && c <= '9')
        return 10;
    return 5;
}

} // namespace

struct GatewayLogClassifier::Filter {
    std::array<unsigned char, 256> fold{};
    std::vector<std::uint64_t> bigrams = std::vector<std::uint64_t>(65536 / 64, 0);

    static std::uint32_t key(unsigned char a, unsigned char b) { return a | (b << 8); }

    bool has(std::uint32_t k) const { return (bigrams[k >> 6] >> (k & 63)) & 1U; }

    Filter() {
        for (int c = 0; c < 256; ++c)
            fold[c] = folded(static_cast<unsigned char>(c));
        // Only every fourth position is looked at; whatever the alignment, one of them falls
        // on the first four offsets of an anchor. Each anchor registers, for each offset
        // class, its rarest pair of bytes.
        for (const char* anchor : kAnchors) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(anchor);
            const int length = static_cast<int>(std::strlen(anchor));
            for (int residue = 0; residue < kStride; ++residue) {
                int best = -1;
                int bestScore = 0;
                for (int o = residue; o + 1 < length; o += kStride) {
                    const int score = commonness(bytes[o]) * commonness(bytes[o + 1]);
                    if (best < 0 || score < bestScore) {
                        best = o;
                        bestScore = score;
                    }
                }
                if (best >= 0) {
                    const std::uint32_t k = key(bytes[best], bytes[best + 1]);
                    bigrams[k >> 6] |= std::uint64_t{1} << (k & 63);
                }
            }
        }
    }
};

const GatewayLogClassifier::Filter& GatewayLogClassifier::filter() {
    static const Filter instance;
    return instance;
}

void GatewayLogClassifier::forEachCandidateLine(
    QByteArrayView text, const std::function<void(QByteArrayView line)>& onLine) {
    const Filter& f = filter();
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype size = text.size();
    qsizetype p = 0;
    while (p + 1 < size) {
        if (!f.has(Filter::key(f.fold[data[p]], f.fold[data[p + 1]]))) {
            p += kStride;
            continue;
        }
        // A possible match: hand over the whole line around it, then go on after it.
        qsizetype start = p;
        while (start > 0 && data[start - 1] != '\n')
            --start;
        const void* newline = std::memchr(data + p, '\n', static_cast<size_t>(size - p));
        const qsizetype end = newline ? static_cast<const unsigned char*>(newline) - data : size;
        if (end > start)
            onLine(text.sliced(start, end - start));
        p = end + 1;
    }
}

std::optional<GatewayLogFinding> GatewayLogClassifier::classify(const QString& line) {
    const QString lower = line.toLower();
    const QString first200 = Redactor::leadingCharacters(line, 200);
    auto finding = [&](Level level, Source source, const char* type, const QString& message,
                       std::map<QString, QVariant> context) {
        return GatewayLogFinding{level, source, QString::fromLatin1(type), message,
                                 std::move(context)};
    };
    if (containsAny(lower, {"config invalid", "json5: invalid", "json5 parse failed"})) {
        return finding(Level::fatal, Source::gateway, "config_corrupt",
                       QStringLiteral("vantorix.json 配置损坏，gateway 以 best-effort 模式运行"),
                       {{"raw", Redactor::leadingCharacters(line, 300)}});
    }
    if (lower.contains(QLatin1String("disconnected")) &&
        lower.contains(QLatin1String("code=1006"))) {
        return finding(Level::warn, Source::gateway, "gateway_disconnect",
                       QStringLiteral("WebSocket disconnected code=1006 (abnormal closure)"),
                       {{"disconnect_code", qint64{1006}}, {"raw", first200}});
    }
    if (lower.contains(QLatin1String("missing scope")))
        return finding(Level::warn, Source::gateway, "auth_missing_scope", first200,
                       {{"raw", first200}});
    if (containsAny(lower, {"eaddrinuse", "port in use", "address already in use"})) {
        return finding(Level::fatal, Source::gateway, "gateway_port_conflict",
                       QStringLiteral("Port already in use"), {{"raw", first200}});
    }
    if (containsAny(lower, {"uncaughtexception", "unhandledrejection"})) {
        return finding(Level::fatal, Source::gateway, "gateway_uncaught_exception",
                       Redactor::leadingCharacters(line, 300), {{"raw", first200}});
    }
    if (lower.contains(QLatin1String("failed to load")) &&
        lower.contains(QLatin1String("plugin"))) {
        return finding(Level::error, Source::plugin, "plugin_load_failed",
                       Redactor::leadingCharacters(line, 300), {{"raw", first200}});
    }
    if (containsAny(lower, {"device_token_mismatch", "unauthorized"})) {
        return finding(Level::warn, Source::gateway, "auth_error",
                       QStringLiteral("device token mismatch"), {{"raw", first200}});
    }
    return std::nullopt;
}

} // namespace qv
