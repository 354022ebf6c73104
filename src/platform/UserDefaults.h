#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

// The user defaults: QSettings in its native format under the organisation "Quorvane".
class UserDefaults {
public:
    static UserDefaults& standard();

    QVariant value(const QString& key) const;
    bool contains(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    bool boolValue(const QString& key) const;
    double doubleValue(const QString& key) const;
    void set(const QString& key, const QVariant& value);
    void remove(const QString& key);
    void synchronize();

private:
    UserDefaults();
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

} // namespace qv
