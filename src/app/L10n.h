#pragma once

#include <QString>
#include <QStringList>
#include <concepts>
#include <optional>

namespace qv {

// Interface language and string-table lookup. Nothing is cached: the language is decided from
// the user defaults and the environment at every call, and the table is read from disk at every
// lookup, so text built after a language change comes out in the new language.
//
// Placeholders in table texts: %@ takes a text argument, %d an integer, %% is a literal '%'.
class L10n {
public:
    L10n() = delete;

    static inline const QString languageChanged = QStringLiteral("L10n.languageChanged");

    static inline const QString simplifiedChinese = QStringLiteral("zh-Hans");
    static inline const QString traditionalChinese = QStringLiteral("zh-Hant");
    static inline const QString english = QStringLiteral("en");

    static QString systemLanguage();
    // Called once at launch: stores the detected code unless the user has chosen one.
    static QString initializeLanguage();
    static QString currentLanguage();
    // Text for `key` in `language` (default: the current one), else the simplified-Chinese
    // text, else the key itself.
    static QString tr(const QString& key, std::optional<QString> language = {});
    // The user's choice from the menu: stored, then announced with `languageChanged`.
    static void setLanguage(const QString& code);

    // tr(key) with its placeholders filled in order.
    template <typename... Args> static QString format(const QString& key, const Args&... args) {
        return fill(tr(key), QStringList{toArgument(args)...});
    }
    // Replaces each %@ / %d in `pattern` by the next argument; placeholders beyond the
    // arguments are left as they are.
    static QString fill(const QString& pattern, const QStringList& args);

    // Maps a preferred-language list (BCP-47 tags, most preferred first) to a language code.
    static QString languageFromPreferred(const QStringList& preferred);
    // LANGUAGE's list, else the first of LC_ALL, LC_MESSAGES, LANG that names a language, else
    // the system locale's UI languages; all as BCP-47 tags.
    static QStringList preferredLanguagesFromEnvironment();
    // "zh_TW.UTF-8" -> "zh-TW"; "C" and "POSIX" (any codeset) -> "".
    static QString tagFromPosixLocale(const QString& locale);

private:
    static QString toArgument(const QString& s) { return s; }
    static QString toArgument(const char* s) { return QString::fromUtf8(s); }
    static QString toArgument(std::integral auto n) { return QString::number(n); }
};

} // namespace qv
