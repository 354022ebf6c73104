/*
 * Turns the bytes of a string table into a key-to-value hash, or into no table and a message
 * naming the fault. Data goes from file to bytes to decoded text, then through a single-pass
 * recursive-descent parser whose position only moves forward. Any fault in the syntax throws,
 * which drops the partly filled table, and the throw is caught before it reaches the caller.
 */
#include "app/StringsFile.h"

#include <QFile>
#include <QStringDecoder>

namespace qv {
namespace {

struct ParseError {
    QString message;
};

// Gives -1 for a non-digit, so callers can tell it from the digit 0.
int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

bool isBareChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'$' || c == u'+' || c == u'/' || c == u':' ||
           c == u'.' || c == u'-';
}

class Parser {
public:
    explicit Parser(const QString& text) : text_(text) {}

    StringsTable run() {
        StringsTable table;
        skipSpaceAndComments();
        while (!atEnd()) {
            QString key = readString("key");
            skipSpaceAndComments();
            expect(u'=');
            skipSpaceAndComments();
            QString value = readString("value");
            skipSpaceAndComments();
            expect(u';');
            table.insert(std::move(key), std::move(value));
            skipSpaceAndComments();
        }
        return table;
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    // Past the end this gives a null character, which matches no syntax character, so looking
    // ahead needs no bounds check.
    QChar peek(qsizetype ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_.at(pos_ + ahead) : QChar();
    }

    // Must not be called at the end of the text. Line breaks are counted here alone, so any step
    // that bypasses it must skip only characters known not to be one.
    QChar advance() {
        const QChar c = text_.at(pos_++);
        if (c == u'\n')
            ++line_;
        return c;
    }

    [[noreturn]] void fail(const QString& what) const {
        throw ParseError{QStringLiteral("line %1: %2").arg(line_).arg(what)};
    }

    void expect(QChar c) {
        if (atEnd() || peek() != c)
            fail(QStringLiteral("expected '%1'").arg(c));
        advance();
    }

    void skipSpaceAndComments() {
        while (!atEnd()) {
            if (peek().isSpace()) {
                advance();
            } else if (peek() == u'/' && peek(1) == u'*') {
                const qsizetype startLine = line_;
                pos_ += 2;
                while (!(peek() == u'*' && peek(1) == u'/')) {
                    if (atEnd()) {
                        // Points the message at the comment's opening, since the count has by now
                        // run to the end of the text.
                        line_ = startLine;
                        fail(QStringLiteral("unterminated comment"));
                    }
                    advance();
                }
                pos_ += 2;
            } else if (peek() == u'/' && peek(1) == u'/') {
                while (!atEnd() && peek() != u'\n')
                    advance();
            } else {
                return;
            }
        }
    }

    QString readString(const char* what) {
        if (atEnd())
            fail(QStringLiteral("expected a %1").arg(QLatin1StringView(what)));
        if (peek() == u'"')
            return readQuoted();
        QString bare;
        // A slash is a legal bare character, so the lookahead decides: "a/b" is one word, while
        // "a//b" ends at "a" and leaves a comment.
        while (!atEnd() && isBareChar(peek()) &&
               !(peek() == u'/' && (peek(1) == u'/' || peek(1) == u'*')))
            bare += advance();
        if (bare.isEmpty())
            fail(QStringLiteral("expected a %1, found '%2'").arg(QLatin1StringView(what), peek()));
        return bare;
    }

    QString readQuoted() {
        const qsizetype startLine = line_;
        advance(); // opening quote
        QString out;
        for (;;) {
            if (atEnd()) {
                line_ = startLine;
                fail(QStringLiteral("unterminated string"));
            }
            const QChar c = advance();
            if (c == u'"')
                return out;
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (atEnd())
                continue; // reported as unterminated on the next turn
            const QChar e = advance();
            switch (e.unicode()) {
            case 'n':
                out += u'\n';
                break;
            case 't':
                out += u'\t';
                break;
            case 'r':
                out += u'\r';
                break;
            case 'u':
            case 'U':
                out += readHexUnit();
                break;
            default:
                out += e;
                break;
            }
        }
    }

    QChar readHexUnit() {
        char16_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = atEnd() ? -1 : hexValue(peek());
            if (digit < 0)
                fail(QStringLiteral("\\u needs four hex digits"));
            advance();
            unit = static_cast<char16_t>(unit * 16 + digit);
        }
        return QChar(unit);
    }

    // Held by reference: the text must outlive the parser.
    const QString& text_;
    qsizetype pos_ = 0;
    qsizetype line_ = 1;
};

} // namespace

std::optional<StringsTable> StringsFile::parse(const QByteArray& data, QString* error) {
    // Without a byte-order mark there is no detected encoding, and UTF-8 is assumed.
    const auto encoding = QStringConverter::encodingForData(data);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8),
                           QStringConverter::Flag::Stateless);
    // The decoder drops a byte-order mark by default.
    const QString text = decoder.decode(data);
    // Meaningful only after the conversion to QString above, which is what runs the decoder.
    if (decoder.hasError()) {
        if (error)
            *error = QStringLiteral("not valid %1 text")
                         .arg(QLatin1StringView(QStringConverter::nameForEncoding(
                             encoding.value_or(QStringConverter::Utf8))));
        return std::nullopt;
    }
    try {
        return Parser(text).run();
    } catch (const ParseError& e) {
        if (error)
            *error = e.message;
        return std::nullopt;
    }
}

// An empty file that opens gives an empty table, distinct from the missing table of a failed open.
std::optional<StringsTable> StringsFile::read(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return parse(file.readAll(), error);
}

} // namespace qv
