#include "telemetry/GatewayLogClassifier.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The first words of each alternative of every rule: a line that matches a rule holds one
// of them, in any mix of capitals.
struct Anchor {
    const char* text;
    // Four bytes of the anchor that ordinary log text seldom holds: the quick scan looks for
    // these first.
    int fingerprint;
    // Anchors share one of eight buckets where mixing their fingerprints spells nothing a
    // log line usually says.
    int bucket;
};
constexpr Anchor kAnchors[] = {
    {"config invalid", 4, 1},          // "ig i"
    {"json5: invalid", 1, 0},          // "son5"
    {"json5 parse failed", 1, 0},      // "son5"
    {"disconnected", 0, 2},            // "disc"
    {"missing scope", 6, 3},           // "g sc"
    {"eaddrinuse", 3, 4},              // "drin"
    {"port in use", 2, 5},             // "rt i"
    {"address already in use", 13, 4}, // "dy i"
    {"uncaughtexception", 6, 6},       // "htex"
    {"unhandledrejection", 8, 6},      // "drej"
    {"failed to load", 8, 7},          // "o lo"
    {"device_token_mismatch", 5, 1},   // "e_to"
    {"unauthorized", 6, 7},            // "oriz"
};
constexpr int kAnchorCount = static_cast<int>(std::size(kAnchors));
constexpr int kWidth = 4;

// Folds ASCII capitals onto small letters (and moves a few other bytes, which only costs a
// wasted comparison: every hit is compared in full).
inline unsigned char folded(unsigned char c) {
    return c | 0x20;
}

// Byte k of a fingerprint in bucket b (a letter in both cases) sets bit b in exact[k] at
// that byte, and at its low and its high nibble in lo[k] and hi[k]. A position whose four
// bytes all have a bit in common may start a fingerprint: exactly so with `exact`, and with
// a few more false hits with the nibble tables, which 256-bit registers can look up.
struct Tables {
    alignas(64) unsigned char exact[kWidth][128] = {};
    alignas(32) unsigned char lo[kWidth][32] = {};
    alignas(32) unsigned char hi[kWidth][32] = {};
    std::array<int, kAnchorCount> length{};

    Tables() {
        for (int a = 0; a < kAnchorCount; ++a) {
            length[a] = static_cast<int>(std::strlen(kAnchors[a].text));
            const auto* bytes = reinterpret_cast<const unsigned char*>(kAnchors[a].text);
            const auto bit = static_cast<unsigned char>(1U << kAnchors[a].bucket);
            for (int k = 0; k < kWidth; ++k) {
                const unsigned char c = bytes[kAnchors[a].fingerprint + k];
                // A letter in either case.
                const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
                for (const unsigned char form :
                     {c, letter ? static_cast<unsigned char>(c ^ 0x20) : c}) {
                    exact[k][form] |= bit;
                    for (const int lane : {0, 16}) { // both 128-bit lanes of a 256-bit register
                        lo[k][lane + (form & 15)] |= bit;
                        hi[k][lane + (form >> 4)] |= bit;
                    }
                }
            }
        }
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

bool anchorAt(const unsigned char* text, qsizetype size, qsizetype start, int a) {
    const qsizetype length = tables().length[a];
    if (start < 0 || start + length > size)
        return false;
    const auto* anchor = reinterpret_cast<const unsigned char*>(kAnchors[a].text);
    for (qsizetype i = 0; i < length; ++i) {
        if (folded(text[start + i]) != folded(anchor[i]))
            return false;
    }
    return true;
}

// Whether an anchor of one of the buckets in `buckets` has its fingerprint at `position`.
bool confirmed(const unsigned char* text, qsizetype size, qsizetype position, unsigned buckets) {
    for (int a = 0; a < kAnchorCount; ++a) {
        if (((buckets >> kAnchors[a].bucket) & 1U) != 0 &&
            anchorAt(text, size, position - kAnchors[a].fingerprint, a))
            return true;
    }
    return false;
}

// The position of the first confirmed fingerprint at or after `p`, or -1.
qsizetype findPortable(const unsigned char* data, qsizetype size, qsizetype p) {
    const Tables& t = tables();
    for (; p + kWidth <= size; ++p) {
        unsigned buckets = 0xFF;
        for (int k = 0; k < kWidth && buckets != 0; ++k) {
            const unsigned char c = data[p + k];
            buckets &= c < 128 ? t.exact[k][c] : 0U;
        }
        if (buckets != 0 && confirmed(data, size, p, buckets))
            return p;
    }
    return -1;
}

#if defined(__x86_64__)
// The same search 32 positions at a time.
__attribute__((target("avx2"))) qsizetype findAvx2(const unsigned char* data, qsizetype size,
                                                   qsizetype p) {
    const Tables& t = tables();
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i lo[kWidth];
    __m256i hi[kWidth];
    for (int k = 0; k < kWidth; ++k) {
        lo[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lo[k]));
        hi[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hi[k]));
    }
    while (p + 32 + kWidth - 1 <= size) {
        __m256i candidates = _mm256_set1_epi8(static_cast<char>(0xFF));
        for (int k = 0; k < kWidth; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + p + k));
            const __m256i low = _mm256_shuffle_epi8(lo[k], _mm256_and_si256(v, nibble));
            const __m256i high =
                _mm256_shuffle_epi8(hi[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
            candidates = _mm256_and_si256(candidates, _mm256_and_si256(low, high));
        }
        auto hits = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(candidates, _mm256_setzero_si256())));
        if (hits != 0) {
            alignas(32) unsigned char buckets[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), candidates);
            while (hits != 0) {
                const int i = __builtin_ctz(hits);
                hits &= hits - 1;
                if (confirmed(data, size, p + i, buckets[i]))
                    return p + i;
            }
        }
        p += 32;
    }
    return findPortable(data, size, p);
}

// The first 64-position block at or after `p` where a fingerprint may start: its position,
// with the buckets of each position in `buckets`; or the first position not scanned, with
// `buckets` untouched. Exact tables: a byte-wide lookup of 128 entries per fingerprint byte.
// A byte above 127 is looked up as if its top bit were clear, which at worst costs a
// comparison in `confirmed`. Nothing is called inside, so the tables stay in registers.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) qsizetype
nextBlockAvx512(const unsigned char* data, qsizetype size, qsizetype p, unsigned char* buckets) {
    static_assert(kWidth == 4);
    const Tables& t = tables();
    const __m512i low0 = _mm512_load_si512(t.exact[0]);
    const __m512i high0 = _mm512_load_si512(t.exact[0] + 64);
    const __m512i low1 = _mm512_load_si512(t.exact[1]);
    const __m512i high1 = _mm512_load_si512(t.exact[1] + 64);
    const __m512i low2 = _mm512_load_si512(t.exact[2]);
    const __m512i high2 = _mm512_load_si512(t.exact[2] + 64);
    const __m512i low3 = _mm512_load_si512(t.exact[3]);
    const __m512i high3 = _mm512_load_si512(t.exact[3] + 64);
    for (; p + 64 + kWidth - 1 <= size; p += 64) {
        const __m512i b0 = _mm512_permutex2var_epi8(low0, _mm512_loadu_si512(data + p), high0);
        const __m512i b1 = _mm512_permutex2var_epi8(low1, _mm512_loadu_si512(data + p + 1), high1);
        const __m512i b2 = _mm512_permutex2var_epi8(low2, _mm512_loadu_si512(data + p + 2), high2);
        const __m512i b3 = _mm512_permutex2var_epi8(low3, _mm512_loadu_si512(data + p + 3), high3);
        const __m512i candidates =
            _mm512_and_si512(_mm512_and_si512(b0, b1), _mm512_and_si512(b2, b3));
        if (_mm512_test_epi8_mask(candidates, candidates) != 0) {
            _mm512_storeu_si512(buckets, candidates);
            return p;
        }
    }
    return p;
}

// The same search as findPortable, 64 positions at a time.
qsizetype findAvx512(const unsigned char* data, qsizetype size, qsizetype p) {
    unsigned char buckets[64];
    while (p + 64 + kWidth - 1 <= size) {
        p = nextBlockAvx512(data, size, p, buckets);
        if (p + 64 + kWidth - 1 > size)
            break;
        for (int i = 0; i < 64; ++i) {
            if (buckets[i] != 0 && confirmed(data, size, p + i, buckets[i]))
                return p + i;
        }
        p += 64;
    }
    return findPortable(data, size, p);
}
#endif

using Search = GatewayLogClassifier::Search;

qsizetype findAnchor(Search search, const unsigned char* data, qsizetype size, qsizetype p) {
    switch (search) {
#if defined(__x86_64__)
    case Search::avx512:
        return findAvx512(data, size, p);
    case Search::avx2:
        return findAvx2(data, size, p);
#endif
    default:
        return findPortable(data, size, p);
    }
}

} // namespace

std::vector<GatewayLogClassifier::Search> GatewayLogClassifier::availableSearches() {
    std::vector<Search> searches;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        searches.push_back(Search::avx512);
    if (__builtin_cpu_supports("avx2"))
        searches.push_back(Search::avx2);
#endif
    searches.push_back(Search::portable);
    return searches;
}

qsizetype
GatewayLogClassifier::forEachCandidateLine(QByteArrayView text,
                                           const std::function<void(QByteArrayView line)>& onLine,
                                           qsizetype maxLines) {
    static const Search fastest = availableSearches().front();
    return forEachCandidateLine(text, onLine, fastest, maxLines);
}

qsizetype
GatewayLogClassifier::forEachCandidateLine(QByteArrayView text,
                                           const std::function<void(QByteArrayView line)>& onLine,
                                           Search search, qsizetype maxLines) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const qsizetype size = text.size();
    qsizetype p = 0;
    qsizetype lines = 0;
    while (p < size) {
        const qsizetype at = findAnchor(search, data, size, p);
        if (at < 0)
            return size;
        // Hand over the whole line around it, then go on after it.
        qsizetype start = at;
        while (start > 0 && data[start - 1] != '\n')
            --start;
        if (lines == maxLines)
            return start;
        const void* newline = std::memchr(data + at, '\n', static_cast<size_t>(size - at));
        const qsizetype end = newline ? static_cast<const unsigned char*>(newline) - data : size;
        onLine(text.sliced(start, end - start));
        ++lines;
        p = end + 1;
    }
    return size;
}

std::optional<GatewayLogFinding>
GatewayLogClassifier::classify(const QString& line, const Redactor& redactor, Redactor::Cut cut) {
    const QString lower = line.toLower();
    // Masked only once a rule matches: most candidate lines match none.
    std::optional<QString> reportable;
    auto first = [&](qsizetype count) {
        if (!reportable)
            reportable =
                cut.start || cut.end ? redactor.maskedPiece(line, cut) : redactor.masked(line);
        return Redactor::leadingCharacters(*reportable, count);
    };
    auto finding = [&](Level level, Source source, const char* type, const QString& message,
                       std::map<QString, QVariant> context) {
        return GatewayLogFinding{level, source, QString::fromLatin1(type), message,
                                 std::move(context)};
    };
    if (containsAny(lower, {"config invalid", "json5: invalid", "json5 parse failed"})) {
        return finding(Level::fatal, Source::gateway, "config_corrupt",
                       QStringLiteral("vantorix.json 配置损坏，gateway 以 best-effort 模式运行"),
                       {{"raw", first(300)}});
    }
    if (lower.contains(QLatin1String("disconnected")) &&
        lower.contains(QLatin1String("code=1006"))) {
        return finding(Level::warn, Source::gateway, "gateway_disconnect",
                       QStringLiteral("WebSocket disconnected code=1006 (abnormal closure)"),
                       {{"disconnect_code", qint64{1006}}, {"raw", first(200)}});
    }
    if (lower.contains(QLatin1String("missing scope")))
        return finding(Level::warn, Source::gateway, "auth_missing_scope", first(200),
                       {{"raw", first(200)}});
    if (containsAny(lower, {"eaddrinuse", "port in use", "address already in use"})) {
        return finding(Level::fatal, Source::gateway, "gateway_port_conflict",
                       QStringLiteral("Port already in use"), {{"raw", first(200)}});
    }
    if (containsAny(lower, {"uncaughtexception", "unhandledrejection"})) {
        return finding(Level::fatal, Source::gateway, "gateway_uncaught_exception", first(300),
                       {{"raw", first(200)}});
    }
    if (lower.contains(QLatin1String("failed to load")) &&
        lower.contains(QLatin1String("plugin"))) {
        return finding(Level::error, Source::plugin, "plugin_load_failed", first(300),
                       {{"raw", first(200)}});
    }
    if (containsAny(lower, {"device_token_mismatch", "unauthorized"})) {
        return finding(Level::warn, Source::gateway, "auth_error",
                       QStringLiteral("device token mismatch"), {{"raw", first(200)}});
    }
    return std::nullopt;
}

} // namespace qv
