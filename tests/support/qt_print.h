#pragma once

// gtest prints a value it has no printer for as raw bytes; these make failures that involve
// Qt's text types readable. Included into every test source by the support library.

#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

// Also lets a failure message stream a QString: EXPECT_TRUE(x) << text.
inline std::ostream& operator<<(std::ostream& os, const QString& text) {
    return os << text.toStdString();
}

inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i > 0)
            *os << ", ";
        PrintTo(list.at(i), os);
    }
    *os << ']';
}

inline std::ostream& operator<<(std::ostream& os, const QStringList& list) {
    PrintTo(list, &os);
    return os;
}
