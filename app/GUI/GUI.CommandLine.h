#pragma once

#include <QStringList>
#include <QStringView>

// The console's command line. A switch is an argument that starts with "-" or "/"
// followed by its name in any letter case ("-auto", "/AUTO"); other arguments are not
// looked at.

// The console starts with its window hidden.
inline constexpr QStringView AutoSwitch = u"auto";

// Whether Arguments carry the switch Name; the first argument, the program, is not one.
bool FindCmdLineSwitch(const QStringList& Arguments, QStringView Name);
