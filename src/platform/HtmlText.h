#pragma once

#include <QString>
#include <QStringView>

namespace qv {

// Text made safe for an HTML element or a quoted attribute (either quote): the five characters
// that could end one are written as references.
QString htmlEscaped(QStringView text);

} // namespace qv
