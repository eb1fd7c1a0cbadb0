#pragma once

#include <QString>

namespace corvantile {

class NativeApp;

// The build verification run by --native-smoke-test: writes a report and three
// pictures of the window beside it, then quits. Needs no network and no account.
void runScreenTest(NativeApp& app, const QString& reportPath);

} // namespace corvantile
