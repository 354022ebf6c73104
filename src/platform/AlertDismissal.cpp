/*
 * Flips an atomic flag so that repeated dismissals signal once.
 */
#include "platform/AlertDismissal.h"

namespace qv {

void AlertDismissal::dismiss() {
    if (dismissed_.exchange(true))
        return;
    emit dismissed();
}

} // namespace qv
