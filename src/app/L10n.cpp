/*
 * Chooses the interface language and looks up texts in one strings file per language. A manual
 * choice in the user defaults wins; otherwise the environment's locale names are normalised to
 * language tags, and the first of them is mapped to one of three codes. The code detected at
 * launch is stored without the manual flag, so currentLanguage keeps following the environment
 * until setLanguage stores a choice together with the flag. A text missing in one language is
 * sought in simplified Chinese before the key itself is returned.
 */
#include "app/L10n.h"

#include "app/StringsFile.h"
#include "platform/Bundle.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace qv {
namespace {

const QString kLanguageKey = QStringLiteral("app.language");
const QString kManualKey = QStringLiteral("app.language.manual");

std::optional<QString> lookup(const QString& resourcesDir, const QString& language,
                              const QString& key) {
    const QString path =
        resourcesDir + u'/' + language + QStringLiteral(".lproj/Localizable.strings");
    const std::optional<StringsTable> table = StringsFile::read(path);
    // An unreadable or empty table counts the same as a missing key, so tr goes on to its
    // fallback.
    if (!table || table->isEmpty())
        return std::nullopt;
    const auto it = table->constFind(key);
    if (it == table->constEnd())
        return std::nullopt;
    return *it;
}

bool isAsciiAlpha(QStringView s) {
    return std::all_of(s.begin(), s.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    });
}

} // namespace

QString L10n::tagFromPosixLocale(const QString& locale) {
    // language[_territory][.codeset][@modifier]; the codeset and modifier say nothing the
    // language choice needs.
    QString name = locale.trimmed();
    const qsizetype cut = name.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (cut >= 0)
        name.truncate(cut);
    // Tested after the cut, so that "C.UTF-8" is caught as well as "C".
    if (name.isEmpty() || name == u"C" || name == u"POSIX")
        return {};

    QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    // Canonical BCP-47 case: language lower, script title, region upper.
    parts[0] = parts[0].toLower();
    // "zh_hant_tw" becomes "zh-Hant-TW". languageFromPreferred compares prefixes case-sensitively,
    // so without this step "zh-hant" would be taken for simplified Chinese. Parts of other
    // lengths, or with digits, keep their case.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        QString& part = parts[i];
        if (part.size() == 2 && isAsciiAlpha(part))
            part = part.toUpper();
        else if (part.size() == 4 && isAsciiAlpha(part))
            part = part.left(1).toUpper() + part.mid(1).toLower();
    }
    return parts.join(u'-');
}

QStringList L10n::preferredLanguagesFromEnvironment() {
    QStringList preferred;
    const QStringList languageList =
        qEnvironmentVariable("LANGUAGE").split(u':', Qt::SkipEmptyParts);
    for (const QString& entry : languageList) {
        if (QString tag = tagFromPosixLocale(entry); !tag.isEmpty())
            preferred << tag;
    }
    if (!preferred.isEmpty())
        return preferred;

    // A value such as "C" gives an empty tag and is passed over: with LC_ALL=C and
    // LANG=zh_CN.UTF-8 the result is "zh-CN".
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (QString tag = tagFromPosixLocale(qEnvironmentVariable(variable)); !tag.isEmpty())
            return {tag};
    }

    for (const QString& entry : QLocale::system().uiLanguages()) {
        if (QString tag = tagFromPosixLocale(entry); !tag.isEmpty())
            preferred << tag;
    }
    return preferred;
}

QString L10n::languageFromPreferred(const QStringList& preferred) {
    if (preferred.isEmpty())
        return english;
    const QString& first = preferred.front();
    // Only the most preferred tag counts: "fr" followed by "zh-TW" gives English. The traditional
    // prefixes must be tested first, since the plain "zh" test below would match them too.
    if (first.startsWith(u"zh-Hant") || first.startsWith(u"zh-TW") || first.startsWith(u"zh-HK"))
        return traditionalChinese;
    if (first.startsWith(u"zh"))
        return simplifiedChinese;
    return english;
}

QString L10n::systemLanguage() {
    return languageFromPreferred(preferredLanguagesFromEnvironment());
}

QString L10n::initializeLanguage() {
    const QString detected = systemLanguage();
    UserDefaults& defaults = UserDefaults::standard();
    // If the flag is set but no code is stored, the detected code is returned and nothing is
    // written.
    if (defaults.boolValue(kManualKey))
        return defaults.string(kLanguageKey).value_or(detected);
    defaults.set(kLanguageKey, detected);
    defaults.synchronize();
    return detected;
}

QString L10n::currentLanguage() {
    const UserDefaults& defaults = UserDefaults::standard();
    if (defaults.boolValue(kManualKey)) {
        if (std::optional<QString> stored = defaults.string(kLanguageKey))
            return *stored;
    }
    return systemLanguage();
}

QString L10n::tr(const QString& key, std::optional<QString> language) {
    const QString code = language ? *language : currentLanguage();
    const QString resourcesDir = Bundle::resourcesDir();
    if (std::optional<QString> text = lookup(resourcesDir, code, key))
        return *text;
    // When the requested language is already simplified Chinese, a second lookup would only read
    // the same file again.
    if (code != simplifiedChinese) {
        if (std::optional<QString> text = lookup(resourcesDir, simplifiedChinese, key))
            return *text;
    }
    return key;
}

void L10n::setLanguage(const QString& code) {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.set(kLanguageKey, code);
    defaults.set(kManualKey, true);
    defaults.synchronize();
    // Posted after the defaults are set, so a listener that rebuilds its texts already gets the
    // new language.
    NotificationCenter::shared().post(languageChanged, code);
}

QString L10n::fill(const QString& pattern, const QStringList& args) {
    QString out;
    out.reserve(pattern.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // A null `spec` marks the last character, so a '%' at the end is copied as it is.
        const QChar spec = i + 1 < pattern.size() ? pattern.at(i + 1) : QChar();
        if (c != u'%' || spec.isNull()) {
            out += c;
        } else if (spec == u'%') {
            out += u'%';
            ++i;
        } else if ((spec == u'@' || spec == u'd') && next < args.size()) {
            // Arguments go straight to the output and are never scanned, so a '%' inside one
            // stays. "%d%% of %@, %d" with "5" and "x" gives "5% of x, %d".
            out += args.at(next++);
            ++i;
        } else {
            // Only the '%' is copied here; the character after it is handled as ordinary text in
            // the next round.
            out += c;
        }
    }
    return out;
}

} // namespace qv
