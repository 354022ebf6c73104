#include "guardian/GatewayLogScanner.h"
#include "support/temp_home.h"
#include "telemetry/ErrorReporter.h"
#include "telemetry/GatewayLogClassifier.h"
#include "telemetry_support.h"

#include <QFile>
#include <QRandomGenerator>
#include <gtest/gtest.h>

using qv::GatewayLogScanner;

namespace {

struct ScanFixture {
    QTemporaryDir dir;
    QString path = dir.filePath("gateway.log");
    QList<QByteArray> pieces;
    // Where each piece was cut out of its line: "" whole lines, "<" begins inside a line,
    // ">" ends inside one, "<>" both.
    QStringList cuts;
    // How many lines the consumer takes of each text it is given; all of it when negative.
    int takeLines = -1;
    GatewayLogScanner scanner{path, [this](QByteArrayView text, qv::Redactor::Cut cut) {
                                  qsizetype taken = takeLines < 0 ? text.size() : 0;
                                  for (int n = 0; n < takeLines && taken < text.size(); ++n) {
                                      const qsizetype newline = text.indexOf('\n', taken);
                                      taken = newline < 0 ? text.size() : newline + 1;
                                  }
                                  pieces << text.first(taken).toByteArray();
                                  cuts << QString(cut.start ? "<" : "") + (cut.end ? ">" : "");
                                  return taken;
                              }};

    void append(const QByteArray& data) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(data);
    }
    QList<QByteArray> scan() {
        pieces.clear();
        cuts.clear();
        scanner.scan();
        return pieces;
    }
};

} // namespace

// A line still being written waits for its end, so it is never masked in two halves.
TEST(GatewayLogScan, ReadsOnlyNewBytesAndHoldsALineUntilItIsWhole) {
    ScanFixture f;
    EXPECT_TRUE(f.scan().isEmpty()) << "no log yet";
    f.append("one\ntwo\n");
    EXPECT_EQ(f.scan(), QList<QByteArray>{"one\ntwo\n"});
    EXPECT_EQ(f.cuts, QStringList{""});
    EXPECT_TRUE(f.scan().isEmpty());
    f.append("thr");
    EXPECT_TRUE(f.scan().isEmpty());
    EXPECT_EQ(f.scanner.logScanOffset(), 8u);
    // A character cut by the end of the log waits with its line.
    const QByteArray line = QString("端口 EADDRINUSE 冲突\n").toUtf8();
    const qsizetype cut = line.indexOf("口") + 1; // inside the three bytes of 口
    f.append("ee\r\n" + line.left(cut));
    EXPECT_EQ(f.scan(), QList<QByteArray>{"three\r\n"});
    f.append(line.mid(cut));
    EXPECT_EQ(f.scan(), QList<QByteArray>{line});
    EXPECT_EQ(f.scanner.logScanOffset(), 15u + line.size());
}

// A line longer than a chunk goes over in pieces, each marked where it was cut, and no
// character is cut between two pieces.
TEST(GatewayLogScan, ALineTooLongToHoldGoesOverInMarkedPieces) {
    ScanFixture f;
    QByteArray longLine;
    while (longLine.size() < 2 * GatewayLogScanner::chunkSize + 100)
        longLine += QString("长行 ").toUtf8(); // two characters of three bytes each, a blank
    f.append(longLine + "\nafter\nhalf");
    const QList<QByteArray> pieces = f.scan();
    ASSERT_EQ(pieces.size(), 3);
    EXPECT_EQ(f.cuts, (QStringList{">", "<>", "<"}));
    EXPECT_EQ(pieces.join(), longLine + "\nafter\n");
    for (const QByteArray& piece : pieces) {
        EXPECT_EQ(GatewayLogScanner::incompleteTailLength(piece), 0);
        EXPECT_TRUE(QString::fromUtf8(piece).toUtf8() == piece) << "a character was cut";
    }
    f.append("!\nnext\n");
    EXPECT_EQ(f.scan(), QList<QByteArray>{"half!\nnext\n"});
    EXPECT_EQ(f.cuts, QStringList{""});

    const std::pair<QByteArray, qsizetype> tails[] = {{"ab", 0},
                                                      {"a\xC3", 1},
                                                      {"a\xC3\xA9", 0},
                                                      {"\xE7\xAB", 2},
                                                      {"\xF0\x9F\x98", 3},
                                                      {"\xF0\x9F\x98\x80", 0},
                                                      {"\x80\x80\x80\x80", 0},
                                                      {"", 0}};
    for (const auto& [text, held] : tails)
        EXPECT_EQ(GatewayLogScanner::incompleteTailLength(text), held)
            << text.toHex().toStdString();
}

TEST(GatewayLogScan, StartsOverWhenTheLogIsTruncatedOrReplaced) {
    ScanFixture f;
    f.append("a long first line\nand a second one\n");
    f.scan();
    // Cut to nothing: nothing to scan, and the next lines are read from the start.
    QFile(f.path).resize(0);
    EXPECT_TRUE(f.scan().isEmpty());
    EXPECT_EQ(f.scanner.logScanOffset(), 0u);
    f.append("x\n");
    EXPECT_EQ(f.scan(), QList<QByteArray>{"x\n"});
    // Cut and grown again, still shorter than before.
    f.append("0123456789\n");
    f.scan();
    QFile(f.path).resize(0);
    f.append("new\n");
    EXPECT_EQ(f.scan(), QList<QByteArray>{"new\n"});
    // Rotated: a new file that is already longer than what was read of the old one.
    const QString rotated = f.dir.filePath("next.log");
    qvtest::writeFile(rotated, "rotated line one\nrotated line two\n");
    ASSERT_TRUE(QFile::remove(f.path));
    ASSERT_TRUE(QFile::rename(rotated, f.path));
    EXPECT_EQ(f.scan(), QList<QByteArray>{"rotated line one\nrotated line two\n"});
}

TEST(GatewayLogScan, LargeGrowthGoesOverInWholeLines) {
    ScanFixture f;
    QByteArray data;
    int n = 0;
    while (data.size() < 3 * GatewayLogScanner::chunkSize)
        data += "line " + QByteArray::number(n++) + " " + QByteArray(97, 'x') + "\n";
    f.append(data + "tail");
    const QList<QByteArray> pieces = f.scan();
    EXPECT_GE(pieces.size(), 3);
    for (const QByteArray& piece : pieces)
        EXPECT_TRUE(piece.endsWith('\n'));
    EXPECT_EQ(pieces.join(), data);
}

// A scan is bounded: by its bytes, and by what the consumer takes. What one scan leaves, the
// next hands over from the same byte, and no line is cut for it.
TEST(GatewayLogScan, WhatAScanLeavesTheNextHandsOver) {
    ScanFixture f;
    f.append("one\ntwo\nthree\n");
    f.takeLines = 1;
    EXPECT_EQ(f.scan(), QList<QByteArray>{"one\n"});
    EXPECT_EQ(f.scan(), QList<QByteArray>{"two\n"});
    EXPECT_EQ(f.scanner.logScanOffset(), 8u);
    f.append("four\nfi");
    EXPECT_EQ(f.scan(), QList<QByteArray>{"three\n"});
    f.takeLines = -1;
    EXPECT_EQ(f.scan(), QList<QByteArray>{"four\n"});

    ScanFixture big;
    QByteArray data;
    for (int n = 0;
         data.size() < GatewayLogScanner::maxBytesPerScan + 3 * GatewayLogScanner::chunkSize; ++n)
        data += "line " + QByteArray::number(n) + " " + QByteArray(n % 150, 'x') + "\n";
    big.append(data);
    const QByteArray first = big.scan().join();
    EXPECT_LE(first.size(), GatewayLogScanner::maxBytesPerScan);
    EXPECT_GT(first.size(), GatewayLogScanner::maxBytesPerScan - 200);
    EXPECT_TRUE(first.endsWith('\n'));
    EXPECT_EQ(big.scanner.logScanOffset(), static_cast<quint64>(first.size()));
    EXPECT_EQ(first + big.scan().join(), data);
    EXPECT_TRUE(big.scan().isEmpty());
}

// The quick path over a whole chunk reports exactly what line-by-line classification does.
TEST(GatewayLogScan, CandidateFilterMissesNoMatchingLine) {
    const QList<QByteArray> keywords = {"config invalid",        "JSON5: invalid",
                                        "json5 parse failed",    "Disconnected code=1006",
                                        "missing scope",         "EADDRINUSE",
                                        "port in use",           "address already in use",
                                        "uncaughtException",     "unhandledRejection",
                                        "failed to load plugin", "device_token_mismatch",
                                        "Unauthorized"};
    QRandomGenerator random(20240601);
    QByteArray text;
    QStringList lines;
    for (int i = 0; i < 4000; ++i) {
        QByteArray line;
        const int words = random.bounded(1, 12);
        for (int w = 0; w < words; ++w) {
            static const char* filler[] = {"gateway", "request", "ok", "ms",   "conn", "token",
                                           "session", "中文",    "a",  "plug", "load", "in use"};
            line += QByteArray(filler[random.bounded(12)]) + ' ';
        }
        if (random.bounded(5) == 0) {
            QByteArray keyword = keywords[random.bounded(keywords.size())];
            for (char& c : keyword)
                if (random.bounded(2) == 0)
                    c = QChar::fromLatin1(c).toUpper().toLatin1();
            line.insert(random.bounded(line.size() + 1), keyword);
        }
        text += line + '\n';
        lines << QString::fromUtf8(line);
    }
    const qv::Redactor redactor;
    QStringList expected;
    for (const QString& line : lines)
        if (qv::GatewayLogClassifier::classify(line, redactor))
            expected << line;
    QStringList candidates;
    qv::GatewayLogClassifier::forEachCandidateLine(text, [&](QByteArrayView line) {
        const QString decoded = QString::fromUtf8(line);
        if (qv::GatewayLogClassifier::classify(decoded, redactor))
            candidates << decoded;
    });
    EXPECT_GT(expected.size(), 500);
    EXPECT_EQ(candidates, expected);
    // One line at a time: short texts take the byte-by-byte path.
    QStringList oneByOne;
    for (const QString& line : lines) {
        const QByteArray bytes = line.toUtf8();
        qv::GatewayLogClassifier::forEachCandidateLine(bytes, [&](QByteArrayView candidate) {
            if (qv::GatewayLogClassifier::classify(QString::fromUtf8(candidate), redactor))
                oneByOne << QString::fromUtf8(candidate);
        });
    }
    EXPECT_EQ(oneByOne, expected);
}

// Every way of searching this processor offers against a plain reference: a line is a
// candidate exactly when it holds one of the rules' words in ASCII capitals or small letters.
// The corpus puts words across the 32- and 64-byte blocks the vector searches step by, at
// the very end of the text (where they fall back to the byte-by-byte search), and beside
// look-alikes: the words with their top bits set (which a 128-entry lookup reads as the
// words), one letter short, and among Chinese text.
TEST(GatewayLogScan, EverySearchFindsTheLinesAPlainSearchFinds) {
    const QList<QByteArray> words = {
        "config invalid",    "json5: invalid",     "json5 parse failed", "disconnected",
        "missing scope",     "eaddrinuse",         "port in use",        "address already in use",
        "uncaughtexception", "unhandledrejection", "failed to load",     "device_token_mismatch",
        "unauthorized"};
    QRandomGenerator random(1357);
    QByteArray text;
    for (int i = 0; i < 6000; ++i) {
        QByteArray line(random.bounded(0, 150), 'x');
        for (char& c : line) {
            static const char pool[] = "abcdefghijklmnopqrstuvwxyz0123456789 :_=-/.ABCDEFGHIJ";
            c = pool[random.bounded(int(sizeof pool) - 1)];
        }
        if (random.bounded(4) == 0)
            line.insert(random.bounded(line.size() + 1), "中文日志 ");
        QByteArray word = words[random.bounded(words.size())];
        switch (random.bounded(6)) {
        case 0: // the word, in random capitals
            for (char& c : word)
                if (random.bounded(2) == 0)
                    c = QChar::fromLatin1(c).toUpper().toLatin1();
            line.insert(random.bounded(line.size() + 1), word);
            break;
        case 1: // its bytes with the top bit set
            for (char& c : word)
                c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
            line.insert(random.bounded(line.size() + 1), word);
            break;
        case 2: // one letter short
            word.remove(random.bounded(word.size()), 1);
            line.insert(random.bounded(line.size() + 1), word);
            break;
        default:
            break;
        }
        text += line + '\n';
    }
    text += "tail without a newline: Unauthorized";

    QList<QByteArray> expected;
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray lower = line.toLower(); // ASCII only: bytes above 127 stay as they are
        for (const QByteArray& word : words) {
            if (lower.contains(word)) {
                expected << line;
                break;
            }
        }
    }
    ASSERT_GT(expected.size(), 800);
    ASSERT_EQ(expected.last(), "tail without a newline: Unauthorized");

    const auto searches = qv::GatewayLogClassifier::availableSearches();
    ASSERT_EQ(searches.back(), qv::GatewayLogClassifier::Search::portable);
    for (const auto search : searches) {
        // From each starting byte of a 64-byte stretch, so every word meets every block edge.
        for (int shift = 0; shift < 64; shift += 7) {
            const QByteArrayView view = QByteArrayView(text).sliced(shift);
            QList<QByteArray> expectedHere = expected;
            if (!text.first(shift).contains('\n')) {
                // The first line is cut: judge what is left of it.
                const QByteArray first = view.first(view.indexOf('\n')).toByteArray();
                expectedHere.removeAll(text.first(text.indexOf('\n')));
                bool holds = false;
                for (const QByteArray& word : words)
                    holds = holds || first.toLower().contains(word);
                if (holds)
                    expectedHere.prepend(first);
            }
            QList<QByteArray> found;
            qv::GatewayLogClassifier::forEachCandidateLine(
                view, [&](QByteArrayView line) { found << line.toByteArray(); }, search);
            EXPECT_EQ(found, expectedHere)
                << "search " << static_cast<int>(search) << " shift " << shift;
        }
    }
}

TEST(GatewayLogScan, ScannedLinesBecomeReports) {
    qvtest::ReporterFixture r;
    ScanFixture f;
    GatewayLogScanner scanner(f.path, [&](QByteArrayView text, qv::Redactor::Cut cut) {
        return r.reporter->classifyGatewayLog(text, qv::GatewayLogClassifier::anyNumber, cut).bytes;
    });
    f.append("boot ok\nlisten EADDRINUSE 127.0.0.1:8789\n");
    scanner.scan();
    f.append("plugin x failed to load\nplain\n");
    scanner.scan();
    const auto events = r.reporter->takeBatch(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "gateway_port_conflict");
    EXPECT_EQ(events[1].type, "plugin_load_failed");
}
