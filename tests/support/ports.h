#pragma once

#include <QtGlobal>

namespace qvtest {

// Whether a TCP socket listens on `port`, on any address, from the kernel's socket tables.
// Tests that need a fixed port free skip when something they did not start holds it.
bool somethingListensOn(quint16 port);

} // namespace qvtest
