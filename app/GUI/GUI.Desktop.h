#pragma once

#include "Common.UIFormat.h"
#include "Common.UITypes.h"

#include <QColor>
#include <QDBusConnection>
#include <QFont>
#include <QPalette>
#include <QSize>
#include <QString>
#include <QUrl>

#include <functional>
#include <initializer_list>

class QObject;

// The console's helpers that need a screen or the desktop: colours, fitting a font,
// opening documents and folders, the desktop's theme and message boxes.

// A colour as Qt draws it; a system colour (top byte 0xFF, the low byte its index)
// takes its value from Palette.
QColor ColorToQColor(TColor Color, const QPalette& Palette);
QColor ColorToQColor(TColor Color);
TColor QColorToColor(const QColor& Color);

// The system colours the console's own controls draw with.
namespace PaletteColor {
inline constexpr TColor Window = TColor(0xFF000005);
inline constexpr TColor WindowText = TColor(0xFF000008);
inline constexpr TColor Highlight = TColor(0xFF00000D);
inline constexpr TColor HighlightText = TColor(0xFF00000E);
inline constexpr TColor ButtonFace = TColor(0xFF00000F);
inline constexpr TColor ButtonShadow = TColor(0xFF000010);
} // namespace PaletteColor

// Each channel moved Percent (0..255) per cent of the way to white (lighten) or to black
// (darken), rounded half away from zero and kept within 0..255.
TColor LightenColor(TColor Color, int Percent);
TColor DarkenColor(TColor Color, int Percent);

// The largest point size at which Text (not empty) fits Box in Font's family and style;
// Font itself is not changed. Never below 1.
int FitFontSize(const QFont& Font, const QString& Text, QSize Box);

// Opens a web address (http, https) or a document (file) with the desktop's default
// application. Raises Exception for anything else, for a program or a desktop entry
// (nothing is ever started from here), and when the desktop cannot open it.
void ShellOpen(const QString& Target);
// The address ShellOpen would open; raises as ShellOpen does for targets it refuses.
QUrl ShellTarget(const QString& Target);

// Shows the file in the file manager (its folder, the file selected), or at least its
// folder. Raises Exception at once when the file is missing; the file manager is asked
// on Bus without waiting for it, and when it cannot show the file the folder is opened,
// a failure of which reaches the error box.
void OpenFileLocation(const QString& Path, const QDBusConnection& Bus = QDBusConnection::sessionBus());

// Asks the desktop on Bus whether it prefers a dark theme (the settings portal's
// "color-scheme" is 1), without waiting: Answer runs on Context's thread once the reply
// is there, with false for anything missing. Nothing runs once Context is gone.
void QueryDarkTheme(QObject* Context, std::function<void(bool Dark)> Answer,
                    const QDBusConnection& Bus = QDBusConnection::sessionBus());
// The same for a reply of the portal's Read call.
bool IsDarkColorScheme(const QVariant& Reply);

// Message boxes of the application. Tests install a handler that answers instead.
// The width a window needs to show Caption whole in its title bar (at the bold form of
// Font, with room for the window manager's buttons).
int CaptionRoomWidth(const QFont& Font, const QString& Caption);

enum class TMessageKind { mkConfirm, mkError, mkWarning };
using TMessageHandler = std::function<bool(TMessageKind Kind, const QString& Caption, const QString& Text)>;

class TDialogMessage final {
public:
  // OK and Cancel with the question icon; true for OK.
  static bool Confirm(const QString& Msg);
  static bool Confirm(const QString& Msg, std::initializer_list<TFormatArg> Args);
  // OK with the error icon, without a caption of its own.
  static void Error(const QString& Msg);
  static void Error(const QString& Msg, std::initializer_list<TFormatArg> Args);
  // OK with the warning icon.
  static void Warning(const QString& Msg);
  static void Warning(const QString& Msg, std::initializer_list<TFormatArg> Args);

  // Replaces the message boxes (an empty handler restores them).
  static void SetHandler(TMessageHandler Handler);
};

// The application's error box. Runs Handler: EAbort and its descendants end it quietly,
// any other exception shows TDialogMessage::Error with its message as plain text. Every
// action and button handler runs through it, since no exception may leave a slot into
// Qt's event loop.
void RunWithErrorBox(const std::function<void()>& Handler);
