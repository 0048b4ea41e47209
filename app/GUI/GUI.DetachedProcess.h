#pragma once

#include <QStringList>

// Starts a program and does not wait for it: no shell reads its arguments; it gets the
// console's environment and current folder, /dev/null for its standard input and
// output, its own session, and no other descriptor of the console (the services'
// connections and lock files stay with the console).
//
// Arguments: the program first (a name without "/" is looked up on PATH), then its
// arguments, each passed as it is. Raises Exception with the system's message when the
// program cannot be found or started.
void StartDetached(const QStringList& Arguments);
