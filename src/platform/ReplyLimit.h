#pragma once

#include <QString>
#include <QtGlobal>

class QNetworkReply;
class QNetworkRequest;

namespace qv {

// Caps what one reply may bring. A body announced or received beyond the limit aborts the
// reply while it is being read, so a broken or hostile server never makes us hold, or
// parse, more than that.
class ReplyLimit {
public:
    // JSON answers of a few fields or a short list: balance, profile, model ids,
    // acknowledgements, the answers of the channel peers.
    static constexpr qint64 smallJson = 64 * 1024;
    // One page of the inbox: at most a hundred messages with their texts.
    static constexpr qint64 messagePage = 512 * 1024;
    // The version manifest: a handful of entries.
    static constexpr qint64 manifest = 256 * 1024;

    // Sets up a request whose reply is to be bounded: it asks for the body as it is. A
    // compressed one would be inflated out of our sight, and a few hundred bytes can inflate
    // to gigabytes; one compressed anyway reaches the caller as it came, and reads as junk.
    static void prepare(QNetworkRequest& request);
    // Takes in `reply`'s body on its own thread as it arrives, and aborts the reply once the
    // body passes `maxBytes`, with one log line under `tag` naming the path (never the query).
    static void apply(QNetworkReply* reply, qint64 maxBytes, const QString& tag);
    // Whether apply() cut this reply off; its body is then to be dropped.
    static bool exceeded(const QNetworkReply* reply);
    // The body of a reply given to apply(), once; empty when it was cut off.
    static QByteArray takeBody(QNetworkReply* reply);
};

} // namespace qv
