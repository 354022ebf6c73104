#pragma once

#include <QString>

namespace qv {

// Phase of an updater's run; `restarting` belongs to the runtime bundle updater alone.
enum class UpdatePhase { failed, idle, downloading, installing, restarting, done };

struct UpdateState {
    UpdatePhase phase = UpdatePhase::idle;
    QString reason; // with `failed`: why

    static UpdateState failedWith(QString why) { return {UpdatePhase::failed, std::move(why)}; }
    bool operator==(const UpdateState&) const = default;
};

} // namespace qv
