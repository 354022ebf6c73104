#include "app/DashboardChannel.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <unistd.h>

namespace qv {

namespace {

// Both ends are the same build; the version only has to be fixed.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

} // namespace

DashboardChannel::DashboardChannel(int socketDescriptor, QObject* parent)
    : QObject(parent), socket_(std::make_unique<QLocalSocket>()) {
    if (!socket_->setSocketDescriptor(socketDescriptor)) {
        ::close(socketDescriptor);
        closed_ = true;
        return;
    }
    connect(socket_.get(), &QLocalSocket::readyRead, this, &DashboardChannel::readMessages);
    connect(socket_.get(), &QLocalSocket::disconnected, this, &DashboardChannel::peerGone);
    connect(socket_.get(), &QLocalSocket::errorOccurred, this, &DashboardChannel::peerGone);
}

DashboardChannel::~DashboardChannel() {
    if (socket_)
        socket_->disconnect(this);
}

bool DashboardChannel::isOpen() const {
    return !closed_;
}

void DashboardChannel::send(const QString& type, const QVariantMap& values) {
    if (closed_)
        return;
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << type << values;
    QByteArray sized;
    QDataStream header(&sized, QIODevice::WriteOnly);
    header.setVersion(kStreamVersion);
    header << frame;
    socket_->write(sized);
}

void DashboardChannel::flush() {
    if (!closed_)
        socket_->flush();
}

void DashboardChannel::close() {
    if (closed_ && closedEmitted_)
        return;
    inbox_.clear();
    if (!closed_) {
        closed_ = true;
        socket_->flush();
        socket_->disconnectFromServer();
    }
    closedEmitted_ = true;
    emit closed();
}

bool DashboardChannel::waitForMessage(
    const std::function<bool(const QString&, const QVariantMap&)>& matches, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    std::size_t seen = 0;
    while (!closed_) {
        readMessages();
        for (; seen < inbox_.size(); ++seen)
            if (matches(inbox_[seen].first, inbox_[seen].second))
                return true;
        if (deadline.hasExpired() ||
            !socket_->waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return false;
}

// Only reads: the handlers run from the event loop (deliverNext), so this returns at once
// and the socket goes on notifying while a handler waits in a nested loop.
void DashboardChannel::readMessages() {
    if (closed_)
        return;
    QDataStream in(socket_.get());
    in.setVersion(kStreamVersion);
    while (socket_->bytesAvailable() > 0) {
        in.startTransaction();
        QByteArray frame;
        in >> frame;
        if (!in.commitTransaction())
            break; // the rest of the frame is still on its way
        QDataStream body(frame);
        body.setVersion(kStreamVersion);
        QString type;
        QVariantMap values;
        body >> type >> values;
        if (body.status() != QDataStream::Ok || type.isEmpty())
            continue;
        inbox_.emplace_back(std::move(type), std::move(values));
    }
    scheduleDelivery();
}

void DashboardChannel::peerGone() {
    if (closed_)
        return;
    // What came before the end is still handed out, then `closed`.
    readMessages();
    closed_ = true;
    peerGone_ = true;
    scheduleDelivery();
}

void DashboardChannel::scheduleDelivery() {
    if (deliveryScheduled_ || (inbox_.empty() && !(peerGone_ && !closedEmitted_)))
        return;
    deliveryScheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { deliverNext(); }, Qt::QueuedConnection);
}

void DashboardChannel::deliverNext() {
    deliveryScheduled_ = false;
    if (inbox_.empty()) {
        if (peerGone_ && !closedEmitted_) {
            closedEmitted_ = true;
            emit closed();
        }
        return;
    }
    auto [type, values] = std::move(inbox_.front());
    inbox_.pop_front();
    // Before the handler runs: one that opens a modal alert still lets the rest through.
    scheduleDelivery();
    emit received(type, values);
}

} // namespace qv
