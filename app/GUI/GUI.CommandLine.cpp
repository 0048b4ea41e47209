/*
 * Reports whether a command line carries a switch, matching the text after its leading "-" or "/"
 * in any letter case.
 */
#include "GUI.CommandLine.h"

#include <algorithm>

bool FindCmdLineSwitch(const QStringList& Arguments, QStringView Name) {
  // The scan starts at index 1, or at the end for an empty list, so the program's path never
  // counts; a bare "-" or "/" is no switch.
  return std::any_of(Arguments.begin() + std::min<qsizetype>(1, Arguments.size()), Arguments.end(),
                     [&](const QString& Argument) {
                       return Argument.size() > 1 && (Argument.front() == u'-' || Argument.front() == u'/') &&
                              QStringView(Argument).sliced(1).compare(Name, Qt::CaseInsensitive) == 0;
                     });
}
