/*
 * Builds the escaped copy in one pass, so the ampersands it writes are not escaped again. A second
 * call would escape them, so text must come through here just once.
 */
#include "platform/HtmlText.h"

namespace qv {

QString htmlEscaped(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += u"&amp;";
            break;
        case '<':
            out += u"&lt;";
            break;
        case '>':
            out += u"&gt;";
            break;
        case '"':
            out += u"&quot;";
            break;
        case '\'':
            out += u"&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace qv
