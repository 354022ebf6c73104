/*
 * Guards one QSettings object with a mutex, so that threads can share the instance standard()
 * returns. Each access holds the lock for a single call; string(), boolValue() and doubleValue()
 * convert the copy value() gives them after the lock is released. A check followed by a set is
 * therefore two steps, and another thread can write in between.
 */
#include "platform/UserDefaults.h"

namespace qv {

UserDefaults::UserDefaults()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            "Quorvane", "Quorvane")) {}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults;
    return defaults;
}

QVariant UserDefaults::value(const QString& key) const {
    const std::lock_guard lock(mutex_);
    return settings_->value(key);
}

bool UserDefaults::contains(const QString& key) const {
    const std::lock_guard lock(mutex_);
    return settings_->contains(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QVariant v = value(key);
    if (!v.isValid() || !v.canConvert<QString>())
        return std::nullopt;
    return v.toString();
}

bool UserDefaults::boolValue(const QString& key) const {
    const QVariant v = value(key);
    if (!v.isValid())
        return false;
    // QSettings' native format hands booleans back as "true"/"false" texts.
    if (v.typeId() == QMetaType::QString)
        return v.toString() == "true" || v.toString() == "1";
    // A value set during this run can still come back in its own type, a bool or a number, rather
    // than as text.
    return v.toBool();
}

double UserDefaults::doubleValue(const QString& key) const {
    // A missing key gives 0, as a stored 0 does; contains() tells them apart.
    return value(key).toDouble();
}

void UserDefaults::set(const QString& key, const QVariant& value) {
    const std::lock_guard lock(mutex_);
    settings_->setValue(key, value);
}

void UserDefaults::remove(const QString& key) {
    const std::lock_guard lock(mutex_);
    // QSettings removes the keys below this one too: removing "a" also drops "a/b".
    settings_->remove(key);
}

void UserDefaults::synchronize() {
    const std::lock_guard lock(mutex_);
    settings_->sync();
}

} // namespace qv
