#pragma once

#include <QString>
#include <QStringView>

// Names that come from elsewhere (programs, their descriptions, remote hosts, services)
// as the console shows them: a name must not disguise itself. Control characters and the
// characters that steer the direction of text (a right-to-left override turns
// "gpj.exe" into "exe.jpg" on the screen) are written as "<U+202E>"; every other
// character stays.
QString VisibleText(QStringView Text);
