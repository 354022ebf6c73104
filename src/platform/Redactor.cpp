#include "platform/Redactor.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace qv {

namespace {

// A run of characters a pattern cannot match without. One pass over the text finds which it
// holds: most log lines hold digits, colons and short hexadecimal ids, but none of these.
enum class Run : unsigned {
    any = 0,
    hex32 = 1,            // 32 hexadecimal digits in a row
    mobile = 2,           // 11 decimal digits in a row, or 3 and 4 parted by a blank or a dash
    number7 = 4,          // 7 decimal digits, with blanks, dots, dashes or brackets between them
    digits5ThenColon = 8, // 5 decimal digits followed by ":"
};

unsigned runsIn(const QString& text) {
    unsigned runs = 0;
    int hex = 0;
    int digits = 0;
    int before = 0; // digits just before the blank or dash that ended their run
    int number = 0;
    const auto found = [&](Run run) { runs |= static_cast<unsigned>(run); };
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        const bool hexLetter = (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (u == ':' && digits >= 5)
            found(Run::digits5ThenColon);
        if (!digit)
            before = u == ' ' || u == '-' ? digits : 0;
        digits = digit ? digits + 1 : 0;
        hex = digit || hexLetter ? hex + 1 : 0;
        // Separators go on with a number; anything else ends it.
        if (digit)
            ++number;
        else if (u != ' ' && u != '.' && u != '(' && u != ')' && u != '-')
            number = 0;
        if (hex >= 32)
            found(Run::hex32);
        if (digits >= 11 || (before >= 3 && digits >= 4))
            found(Run::mobile);
        if (number >= 7)
            found(Run::number7);
    }
    return runs;
}

struct Rule {
    QRegularExpression pattern;
    QString replacement;
    // Texts the pattern cannot match without one of; most texts lack them, which spares the
    // pattern.
    std::vector<QLatin1StringView> needles = {};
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
        {compiled(R"(Bearer\s+\S+)", QRegularExpression::CaseInsensitiveOption),
         "[REDACTED_TOKEN]",
         {QLatin1StringView("bearer")},
         Qt::CaseInsensitive},
        {compiled(R"(\d{5,}:[A-Za-z0-9_-]{35}(?![A-Za-z0-9_-]))"),
         "[REDACTED_TOKEN]",
         {QLatin1StringView(":")},
         Qt::CaseSensitive,
         Run::digits5ThenColon},
        {compiled(R"(\?(?=[^\s#"'<>?]*=)[^\s#"'<>]+)"),
         "?[REDACTED_QUERY]",
         {QLatin1StringView("?")}},
    };
    return *rules;
}

// What identifies a person: e-mail addresses, phone numbers and macOS home folders (homes
// here are masked by value). Addresses go first: a messenger's address such as
// "8613812345678@s.whatsapp.net" goes whole.
//
// Phone numbers, wherever they stand, a letter or a digit before them included:
// - "+" and 8 to 15 digits (the international form), with the spaces, dashes, dots and
//   brackets people write between them; not a version's build number ("1.2.3+20240601123"),
//   and not a zone offset ("+0800": no country code starts with 0, and it is too short);
// - without a "+", the mainland mobile form: 11 digits, 13x to 19x, alone or after the country
//   code 86 or 0086, or written 3-4-4 with blanks or dashes. Other bare runs of 8 to 15 digits
//   are left alone: times in milliseconds, byte counts, durations and ids have the same shape,
//   and nothing marks them as a person's;
// - any number of 7 to 15 digits that a label names: "tel:", "phone=", "mobile": ...
// A number stands alone when no digit touches it, so it is never cut out of a longer run.
const std::vector<Rule>& personalRules() {
    static const auto* const rules = new std::vector<Rule>{
        {compiled(R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})"),
         "***@***.***",
         {QLatin1StringView("@")}},
        {compiled(R"(\d+(?:\.\d+){2,}(?:-[0-9A-Za-z.-]+)?\+\d+(*SKIP)(*FAIL))"
                  R"(|\+[1-9](?:[ .()-]{0,2}\d){7,14}(?!\d))"),
         "[REDACTED_PHONE]",
         {QLatin1StringView("+")}},
        {compiled(R"((?<!\d)(?:(?:0086|86)?1[3-9]\d{9}|1[3-9]\d([ -])\d{4}\1\d{4})(?!\d))"),
         "138****8888",
         {},
         Qt::CaseSensitive,
         Run::mobile},
        {compiled(R"(\b(?:(?:tele)?phone|mobile|tel)(?:[_ -]?(?:number|no))?["']?\s*[:=]\s*["']?)"
                  R"(\K\+?\d(?:[ .()-]{0,2}\d){6,14}(?!\d))",
                  QRegularExpression::CaseInsensitiveOption),
         "[REDACTED_PHONE]",
         {QLatin1StringView("tel"), QLatin1StringView("phone"), QLatin1StringView("mobile")},
         Qt::CaseInsensitive,
         Run::number7},
        {compiled(R"(/Users/[^/\s"'`<>:;,()[\]{}|=&?#!*]+)"),
         "/Users/***",
         {QLatin1StringView("/Users/")}},
    };
    return *rules;
}

QString applied(QString text, const std::vector<Rule>& rules) {
    // Replacements make no run that was not there: the text's runs are found once.
    const unsigned runs = runsIn(text);
    for (const Rule& rule : rules) {
        const auto run = static_cast<unsigned>(rule.run);
        if ((runs & run) != run)
            continue;
        const bool holdsNeedle =
            rule.needles.empty() ||
            std::any_of(rule.needles.begin(), rule.needles.end(),
                        [&](QLatin1StringView n) { return text.contains(n, rule.needleCase); });
        if (holdsNeedle)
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

// The home folder of a user in the password database, or "".
QString passwordHome(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
        return {};
    return QFile::decodeName(found->pw_dir);
}

// The homes that do not change while the process runs: the effective user's entry in the
// password database and, for a root raised by sudo or pkexec, the invoking user's.
const QStringList& fixedHomes() {
    static const QStringList homes = [] {
        QStringList list{passwordHome(::geteuid())};
        if (::geteuid() == 0) {
            for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
                bool ok = false;
                const uint uid = qEnvironmentVariable(variable).toUInt(&ok);
                if (ok && uid != 0)
                    list << passwordHome(static_cast<uid_t>(uid));
            }
        }
        return list;
    }();
    return homes;
}

// One pattern for a set of homes, each with the form the file system resolves it to. A home
// stands as a path of its own: no path goes on before it ("/srv/root" is not the home
// "/root", but "file:///root" holds it), and no name goes on after it ("/home/al" is not in
// "/home/alice" nor in "/home/al.bak"). "/" and relative paths are no home to mask.
struct HomePattern {
    QStringList homes;
    QStringList forms;
    std::optional<QRegularExpression> pattern;
};

std::shared_ptr<const HomePattern> homePattern(const QStringList& homes) {
    static std::mutex mutex;
    static std::shared_ptr<const HomePattern> last;
    const std::lock_guard lock(mutex);
    if (last && last->homes == homes)
        return last;
    QStringList forms;
    for (const QString& home : homes) {
        if (!QDir::isAbsolutePath(home))
            continue;
        for (const QString& form : {QDir::cleanPath(home), QFileInfo(home).canonicalFilePath()}) {
            if (form.size() > 1 && QDir::isAbsolutePath(form) && !forms.contains(form))
                forms << form;
        }
    }
    // The longest first: a home inside another home is masked whole.
    std::sort(forms.begin(), forms.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    auto made = std::make_shared<HomePattern>();
    made->homes = homes;
    made->forms = forms;
    if (!forms.isEmpty()) {
        QStringList escaped;
        for (const QString& form : forms)
            escaped << QRegularExpression::escape(form);
        made->pattern = compiled(R"((?<![\w.~-])(?<![\w.~-]/)(?:)" + escaped.join('|') +
                                 R"()(?![\w~-])(?!\.[\w~-]))");
    }
    last = made;
    return last;
}

} // namespace

Redactor::Redactor(SecretsProvider secrets, HomesProvider homes)
    : secrets_(std::move(secrets)), homes_(std::move(homes)) {}

QStringList Redactor::processHomes() {
    return QStringList{qEnvironmentVariable("HOME")} + fixedHomes();
}

QString Redactor::replaceHomes(QString text) const {
    if (!homes_)
        return text;
    const std::shared_ptr<const HomePattern> homes = homePattern(homes_());
    const bool holdsOne = std::any_of(homes->forms.begin(), homes->forms.end(),
                                      [&](const QString& form) { return text.contains(form); });
    if (holdsOne && homes->pattern)
        text.replace(*homes->pattern, QStringLiteral("~"));
    return text;
}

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
    return text.isEmpty() ? text : applied(replaceHomes(replaceSecrets(text)), personalRules());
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
