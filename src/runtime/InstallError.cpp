/*
 * Turns the installer's failures into text for the user, looking up its own errors in L10n and
 * passing system descriptions through unchanged.
 */
#include "runtime/InstallError.h"

#include "app/L10n.h"

#include <QTextBoundaryFinder>

namespace qv {

InstallError InstallError::extractFailed(QString scriptStandardError) {
    return InstallError(Case::extractFailed, std::move(scriptStandardError));
}

QString InstallError::errorDescription() const {
    switch (kind_) {
    case Case::extractFailed:
        return L10n::format("install.err.extract_failed", lastCharacters(payload_, 300));
    case Case::bundleNotFound:
        return L10n::tr("install.err.bundle_not_found");
    case Case::extractScriptNotFound:
        return L10n::tr("install.err.script_not_found");
    }
    return {};
}

QString StepFailure::localizedDescription() const {
    if (const auto* error = std::get_if<InstallError>(&value_))
        return error->errorDescription();
    return std::get<System>(value_).description;
}

QString lastCharacters(const QString& text, int count) {
    // Grapheme clusters, so an emoji or an accented letter is never cut in half.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int seen = 0;
    // Steps back one character at a time. For "abcde" and 3 it stops at position 2 and yields
    // "cde". Reaching position 0 is not counted, so "abc" and 3 ends with seen at 2 and returns
    // the whole text.
    while (seen < count && finder.toPreviousBoundary() > 0)
        ++seen;
    if (seen < count)
        return text;
    return text.mid(finder.position());
}

} // namespace qv
