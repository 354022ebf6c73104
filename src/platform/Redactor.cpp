#include "platform/Redactor.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace qv {

namespace {

// A run of characters a pattern cannot match without, checked by one pass over the text:
// most log lines hold digits, colons and short hexadecimal ids, but no such run.
enum class Run {
    any,
    hex32,           // 32 hexadecimal digits in a row
    digits11,        // 11 decimal digits in a row
    digits5ThenColon // 5 decimal digits followed by ":"
};

bool holdsRun(const QString& text, Run run) {
    if (run == Run::any)
        return true;
    int length = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        if (run == Run::digits5ThenColon && u == ':' && length >= 5)
            return true;
        const bool counted =
            digit || (run == Run::hex32 && ((u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')));
        length = counted ? length + 1 : 0;
        if ((run == Run::hex32 && length >= 32) || (run == Run::digits11 && length >= 11))
            return true;
    }
    return false;
}

struct Rule {
    QRegularExpression pattern;
    QString replacement;
    // Text the pattern cannot match without; most texts lack it, which spares the pattern.
    QLatin1StringView needle = {};
    Qt::CaseSensitivity needleCase = Qt::CaseSensitive;
    Run run = Run::any;
};

QRegularExpression compiled(const QString& pattern,
                            QRegularExpression::PatternOptions options = {}) {
    QRegularExpression re(pattern, options);
    re.optimize();
    return re;
}

// Keys and tokens: long hexadecimal runs in either case, bearer credentials, bot tokens
// (digits, a colon and 35 characters), and the value of every query string.
const std::vector<Rule>& secretRules() {
    // Never destroyed: the log masks lines of threads that run while the process exits.
    static const auto* const rules = new std::vector<Rule>{
        {compiled(R"(\b[a-fA-F0-9]{32,}\b)"), "[REDACTED_HEX]", {}, Qt::CaseSensitive, Run::hex32},
        {compiled(R"(Bearer\s+\S+)", QRegularExpression::CaseInsensitiveOption), "[REDACTED_TOKEN]",
         QLatin1StringView("bearer"), Qt::CaseInsensitive},
        {compiled(R"(\d{5,}:[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-]))"), "[REDACTED_TOKEN]",
         QLatin1StringView(":"), Qt::CaseSensitive, Run::digits5ThenColon},
        {compiled(R"(\?(?=[^\s#"'<>?]*=)[^\s#"'<>]+)"), "?[REDACTED_QUERY]",
         QLatin1StringView("?")},
    };
    return *rules;
}

// What identifies a person: phone numbers, e-mail addresses and home folders. A home
// folder's name ends at a slash or at anything a user name never holds (quotes, brackets,
// separators), so "HOME=/home/carol" and "/home/carol:/usr/bin" lose the name as well.
const std::vector<Rule>& personalRules() {
    static const auto* const rules = new std::vector<Rule>{
        // International: "+" and 8 to 15 digits, with the spaces, dashes, dots and brackets
        // people write between them. A "+" that follows a word ("1.2.3+20240601") or a zone
        // offset ("+0800": no country code starts with 0) is not a number.
        {compiled(R"((?<![\w+])\+[1-9](?:[ .()-]{0,2}\d){7,14}(?!\d))"), "[REDACTED_PHONE]",
         QLatin1StringView("+")},
        {compiled(R"(\b1[3-9]\d{9}\b)"), "138****8888", QLatin1StringView("1"), Qt::CaseSensitive,
         Run::digits11},
        {compiled(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})"), "***@***.***",
         QLatin1StringView("@")},
        {compiled(R"(/Users/[^/\s"'`<>:;,()[\]{}|=&?#!*]+)"), "/Users/***",
         QLatin1StringView("/Users/")},
        {compiled(R"(/home/[^/\s"'`<>:;,()[\]{}|=&?#!*]+)"), "/home/***",
         QLatin1StringView("/home/")},
        {compiled(R"((?<![\w.~-])/root(?=[/\s"'`<>:;,()[\]{}|=&?#!*]|$))"), "/***",
         QLatin1StringView("/root")},
    };
    return *rules;
}

QString applied(QString text, const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) {
        if ((rule.needle.isEmpty() || text.contains(rule.needle, rule.needleCase)) &&
            holdsRun(text, rule.run))
            text.replace(rule.pattern, rule.replacement);
    }
    return text;
}

// Characters of keys, tokens (hexadecimal, base64 and its URL form, "digits:letters"),
// e-mail addresses and query values.
bool secretCharacter(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
           QStringView(u"+/=_-.%@:~").contains(QChar(c));
}

bool digit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool numeric(char16_t c) {
    return digit(c) || c == u'(' || c == u')';
}

// How far the run of secret characters reaches from `from` in steps of `step` (+1 or -1).
// Brackets and single spaces between digits go on with the run, as in a phone number.
qsizetype runEnd(const QString& text, qsizetype from, qsizetype step) {
    const auto at = [&](qsizetype i) -> char16_t {
        return i >= 0 && i < text.size() ? text.at(i).unicode() : u'\0';
    };
    qsizetype i = from;
    for (; i >= 0 && i < text.size(); i += step) {
        const char16_t c = at(i);
        const char16_t nearer = at(i - step);
        const char16_t farther = at(i + step);
        const bool goesOn = secretCharacter(c) ||
                            ((c == u'(' || c == u')') && (digit(nearer) || digit(farther))) ||
                            (c == u' ' && numeric(nearer) && numeric(farther));
        if (!goesOn)
            break;
    }
    return i;
}

} // namespace

Redactor::Redactor(SecretsProvider secrets) : secrets_(std::move(secrets)) {}

QString Redactor::replaceSecrets(QString text) const {
    if (secrets_) {
        for (const QString& secret : secrets_()) {
            if (secret.size() >= 8)
                text.replace(secret, QStringLiteral("[REDACTED_KEY]"));
        }
    }
    return applied(std::move(text), secretRules());
}

std::optional<QString> Redactor::redact(const std::optional<QString>& text) const {
    if (!text || text->isEmpty())
        return std::nullopt;
    return leadingCharacters(masked(*text), maxLength);
}

QString Redactor::masked(const QString& text) const {
    return text.isEmpty() ? text : applied(replaceSecrets(text), personalRules());
}

QString Redactor::maskedPiece(const QString& text, Cut cut) const {
    static const QString piece = QStringLiteral("[REDACTED_PIECE]");
    QString edged = text;
    if (cut.end) {
        const qsizetype start = runEnd(edged, edged.size() - 1, -1) + 1;
        if (start < edged.size())
            edged.replace(start, edged.size() - start, piece);
    }
    if (cut.start) {
        const qsizetype end = runEnd(edged, 0, 1);
        if (end > 0)
            edged.replace(0, end, piece);
    }
    return masked(edged);
}

QString Redactor::scrubSecrets(const QString& text) const {
    return text.isEmpty() ? text : replaceSecrets(text);
}

QString Redactor::leadingCharacters(const QString& text, qsizetype count) {
    // A character is at least one code unit, so a text no longer than `count` units fits.
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            return text;
        end = next;
    }
    return text.left(end);
}

} // namespace qv
