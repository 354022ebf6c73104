#include "app/DashboardChannel.h"

#include <QDataStream>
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
    connect(socket_.get(), &QLocalSocket::disconnected, this, &DashboardChannel::markClosed);
    connect(socket_.get(), &QLocalSocket::errorOccurred, this, &DashboardChannel::markClosed);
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

void DashboardChannel::close() {
    if (closed_)
        return;
    socket_->flush();
    socket_->disconnectFromServer();
    markClosed();
}

void DashboardChannel::readMessages() {
    QDataStream in(socket_.get());
    in.setVersion(kStreamVersion);
    while (!closed_ && socket_->bytesAvailable() > 0) {
        in.startTransaction();
        QByteArray frame;
        in >> frame;
        if (!in.commitTransaction())
            return; // the rest of the frame is still on its way
        QDataStream body(frame);
        body.setVersion(kStreamVersion);
        QString type;
        QVariantMap values;
        body >> type >> values;
        if (body.status() != QDataStream::Ok || type.isEmpty())
            continue;
        emit received(type, values);
    }
}

void DashboardChannel::markClosed() {
    if (closed_)
        return;
    closed_ = true;
    emit closed();
}

} // namespace qv
