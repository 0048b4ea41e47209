#pragma once

#include "Common.Exceptions.h"
#include "GUI.TreeData.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <type_traits>

// The operator's external commands for processes and connections: a template whose
// placeholders "{Name}" name published properties of the object. A template that starts
// with a web address scheme ("https:", "mailto:") is an address, each value
// percent-encoded; anything else is a command line, split into words first (blanks
// separate, '…' and "…" group, a backslash outside single quotes takes the next
// character; nothing else is special), each value then staying inside its word as one
// argument. No shell ever reads the result, and the program can never come from a value.

// A placeholder that names no published property of the object.
class EPropertyError : public Exception {
public:
  using Exception::Exception;
};

struct TExternalCommand {
  bool IsWebAddress = false;
  QString Address;       // percent-encoded, for ShellOpen
  QStringList Arguments; // the program, then its arguments
  friend bool operator==(const TExternalCommand&, const TExternalCommand&) = default;
};

// The text of a property by name (letter case ignored), none when there is no such property.
using TPropertyLookup = std::function<std::optional<QString>(const QString& Name)>;

// Every placeholder is checked before anything is built: EPropertyError "Value '%s' does
// not exist" for an unknown name. A command line with a placeholder in its first word
// or a value holding U+0000 raises Exception.
TExternalCommand ResolveExternalCommand(const QString& Template, const TPropertyLookup& Lookup);

// For a process or a connection, by the published properties of its class.
template <typename TObject>
requires std::is_base_of_v<TFlowHoldingClass, TObject> TExternalCommand ResolveExternalCommand(const QString& Template,
                                                                                               const TObject& Object) {
  const TPropertyLookup lookup = [&Object](const QString& Name) -> std::optional<QString> {
    const TPublishedProperty<TObject>* property = FindPublishedProperty<TObject>(Name);
    if (!property) return std::nullopt;
    return PropertyValueText(property->Read(Object));
  };
  return ResolveExternalCommand(Template, lookup);
}

// Opens the address through OpenAddress or starts the program detached; raises with the
// system's message when that fails.
void RunExternalCommand(const TExternalCommand& Command, const std::function<void(const QString&)>& OpenAddress);
