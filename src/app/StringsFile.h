#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <optional>

namespace qv {

using StringsTable = QHash<QString, QString>;

// Reader for string tables: a list of `"key" = "value";` entries with /* */ and // comments.
// Quoted strings understand \" \\ \n \t \r and \uXXXX / \UXXXX (UTF-16 units); any other
// escaped character stands for itself. Unquoted keys and values may use letters, digits and
// _ $ + / : . -. A later entry for the same key replaces the earlier one.
// Anything else (a missing '=' or ';', an unterminated string or comment, a nested value) makes
// the whole table unreadable: the result is empty and `error` says where, because a half-read
// table would silently show raw keys for whatever followed the fault.
class StringsFile {
public:
    StringsFile() = delete;

    // `data` is UTF-8, or UTF-16 / UTF-32 with a byte-order mark.
    static std::optional<StringsTable> parse(const QByteArray& data, QString* error = nullptr);
    // A missing or unreadable file gives no table.
    static std::optional<StringsTable> read(const QString& path, QString* error = nullptr);
};

} // namespace qv
