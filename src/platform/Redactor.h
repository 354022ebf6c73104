#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qv {

// Strips secrets and personal data from texts that leave the machine or land in the
// application's log. The patterns are compiled once per process and shared by every caller
// and thread.
class Redactor {
public:
    static constexpr qsizetype maxLength = 2000;

    // Secrets known by value (the API key, the gateway tokens): replaced wherever they
    // appear, whatever their shape. Values shorter than 8 characters are ignored.
    using SecretsProvider = std::function<QStringList()>;
    // Home folders known by value: each becomes "~" wherever it stands as a path of its own.
    // Asked for every text, so a home that changes is masked from then on.
    using HomesProvider = std::function<QStringList()>;
    explicit Redactor(SecretsProvider secrets = {}, HomesProvider homes = processHomes);

    // The homes whose paths this process may write: $HOME and the password database's home of
    // the effective user, and, when sudo or pkexec made it root, the invoking user's home.
    static QStringList processHomes();

    // Error reports: secrets, query strings, phone numbers, e-mail addresses and home
    // folders, cut to 2000 characters. Absent or empty text gives nothing.
    std::optional<QString> redact(const std::optional<QString>& text) const;
    // The same masks over the whole text, nothing cut: whoever keeps only the start of a
    // text masks it first, or a secret across the cut would leave in part.
    QString masked(const QString& text) const;
    // Where a text was cut out of a longer line.
    struct Cut {
        bool start = false; // the line began before the text
        bool end = false;   // the line goes on after it
    };
    // `masked` for a piece of a line: a secret across a cut is too short in the piece for
    // any pattern, so the run of characters a secret is made of that touches a cut goes too.
    QString maskedPiece(const QString& text, Cut cut) const;
    // Usage events: keys, tokens and query strings only; the rest stays as the caller gave it.
    QString scrubSecrets(const QString& text) const;

    // The first `count` user-perceived characters of `text` (all of it when shorter).
    static QString leadingCharacters(const QString& text, qsizetype count);

private:
    QString replaceSecrets(QString text) const;
    QString replaceHomes(QString text) const;

    SecretsProvider secrets_;
    HomesProvider homes_;
};

} // namespace qv
