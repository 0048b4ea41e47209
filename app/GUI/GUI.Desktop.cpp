/*
 * Implements the screen-bound helpers declared in the header: converting between TColor (packed
 * RGB or a system-colour index) and QColor, lightening and darkening channels, searching for a
 * font size that fits a box, opening web addresses and documents while refusing runnable files,
 * and asynchronous D-Bus calls to the file manager and the settings portal. Every message box
 * passes through one shared handler slot, and when a handler is set it answers instead of a
 * QMessageBox. D-Bus replies arrive later on the context object's thread through WhenAnswered, so
 * failures there are routed into RunWithErrorBox rather than thrown to the original caller.
 */
#include "GUI.Desktop.h"

#include "Common.Exceptions.h"
#include "GUI.VisibleText.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMessageBox>
#include <QMimeDatabase>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Unit name passed to Assert so a failed check reports where it came from.
constexpr std::string_view UnitName = "GUI.Desktop";
// Every message box's caption: questions, warnings and errors alike.
constexpr auto MessageCaption = "Orvindel Quorvane";
// Room the window manager takes beside a caption (icon, close and other buttons).
constexpr int TitleBarButtonsWidth = 120;
// The %s placeholders are filled by Format with the offending target or path.
constexpr auto RefusedTargetMessage = "Only web addresses and documents can be opened: %s";
constexpr auto CannotOpenMessage = "Cannot open \"%s\"";
constexpr auto FileMissingMessage = "The file \"%s\" does not exist";

// A TColor whose top byte equals this mark is a system colour; ColorToQColor then reads its low
// byte as an index into SystemColors.
constexpr uint32_t SystemColorMark = 0xFF000000u;

// The palette role of each system colour index (0..30); unknown indexes read as the
// window colour.
struct TSystemColor {
  QPalette::ColorGroup Group;
  QPalette::ColorRole Role;
};
// Fallback for system colour indexes of 31 and above, and the entry kept at index 25.
constexpr TSystemColor WindowColor{QPalette::Active, QPalette::Window};
// Indexed by the low byte of a system TColor, so the order must match the indexes:
// PaletteColor::Highlight (index 13) reads the active Highlight role.
constexpr std::array<TSystemColor, 31> SystemColors{{
    {QPalette::Active, QPalette::Mid},               // scroll bar
    {QPalette::Active, QPalette::Window},            // desktop
    {QPalette::Active, QPalette::Highlight},         // active caption
    {QPalette::Inactive, QPalette::Highlight},       // inactive caption
    {QPalette::Active, QPalette::Window},            // menu
    {QPalette::Active, QPalette::Base},              // window
    {QPalette::Active, QPalette::Shadow},            // window frame
    {QPalette::Active, QPalette::WindowText},        // menu text
    {QPalette::Active, QPalette::Text},              // window text
    {QPalette::Active, QPalette::HighlightedText},   // caption text
    {QPalette::Active, QPalette::Mid},               // active border
    {QPalette::Inactive, QPalette::Mid},             // inactive border
    {QPalette::Active, QPalette::Dark},              // application workspace
    {QPalette::Active, QPalette::Highlight},         // highlight
    {QPalette::Active, QPalette::HighlightedText},   // highlighted text
    {QPalette::Active, QPalette::Button},            // button face
    {QPalette::Active, QPalette::Dark},              // button shadow
    {QPalette::Disabled, QPalette::Text},            // grey text
    {QPalette::Active, QPalette::ButtonText},        // button text
    {QPalette::Inactive, QPalette::HighlightedText}, // inactive caption text
    {QPalette::Active, QPalette::Light},             // button highlight
    {QPalette::Active, QPalette::Shadow},            // 3-D dark shadow
    {QPalette::Active, QPalette::Midlight},          // 3-D light
    {QPalette::Active, QPalette::ToolTipText},       // tooltip text
    {QPalette::Active, QPalette::ToolTipBase},       // tooltip background
    WindowColor,                                     // (unused index)
    {QPalette::Active, QPalette::Link},              // hot-tracked item
    {QPalette::Active, QPalette::Highlight},         // gradient of the active caption
    {QPalette::Inactive, QPalette::Highlight},       // gradient of the inactive caption
    {QPalette::Active, QPalette::Highlight},         // menu highlight
    {QPalette::Active, QPalette::Window},            // menu bar
}};

// Rounds half away from zero, as the colour arithmetic always has.
int RoundAway(double Value) { return static_cast<int>(std::round(Value)); }
// Keeps a lightened or darkened channel inside 0..255 before it is packed back.
int ClampChannel(int Value) { return std::clamp(Value, 0, 255); }

// System colours are resolved against the application palette first, so the result is always a
// plain RGB TColor and no longer follows palette changes.
template <typename Change> TColor ChangeChannels(TColor Color, Change ChangeChannel) {
  const QColor resolved = ColorToQColor(Color);
  return QColorToColor(
      QColor(ChangeChannel(resolved.red()), ChangeChannel(resolved.green()), ChangeChannel(resolved.blue())));
}

// Font is taken by value, so the caller's font keeps its size.
QSize TextExtent(QFont Font, int PointSize, const QString& Text) {
  Font.setPointSize(PointSize);
  return QFontMetrics(Font).size(Qt::TextSingleLine, Text);
}

bool Fits(QSize Extent, QSize Box) { return Extent.width() <= Box.width() && Extent.height() <= Box.height(); }

// Types a desktop would run rather than show: programs, scripts and desktop entries.
bool IsRunnable(const QFileInfo& File) {
  // Folders usually carry the execute bit, so without this check they would be refused as
  // programs.
  if (File.isDir()) return false;
  if (File.isExecutable() || File.suffix().compare(u"desktop", Qt::CaseInsensitive) == 0) return true;
  // The MIME check uses inherits, so subtypes of the listed types also count as runnable even
  // without the execute bit.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(File);
  for (const char* runnable : {"application/x-executable", "application/x-sharedlib", "application/x-shellscript",
                               "application/x-desktop", "application/x-ms-dos-executable"}) {
    if (type.inherits(QString::fromLatin1(runnable))) return true;
  }
  return false;
}

// Function-local static, created on first use; it starts empty, which makes ShowMessage build a
// real box.
TMessageHandler& MessageHandler() {
  static TMessageHandler handler;
  return handler;
}

// A message box wide enough for its caption whole beside the title bar's buttons,
// however short its text (the box sizes itself to its text when shown or laid out).
class TCaptionedMessageBox final : public QMessageBox {
public:
  using QMessageBox::QMessageBox;

protected:
  // The base class handles the event first, because it resizes the box to its text; only
  // afterwards is the width raised to the caption's room, and it is never lowered.
  bool event(QEvent* Event) override {
    const bool handled = QMessageBox::event(Event);
    if (Event->type() == QEvent::Show || Event->type() == QEvent::LayoutRequest) {
      const int width = CaptionRoomWidth(font(), windowTitle());
      if (this->width() < width) setFixedWidth(width);
    }
    return handled;
  }
};

bool ShowMessage(TMessageKind Kind, const QString& Caption, const QString& Text) {
  // When a handler is installed, its return value is the answer and no box is shown.
  if (MessageHandler()) return MessageHandler()(Kind, Caption, Text);
  TCaptionedMessageBox box;
  // Plain text, so markup characters in messages are shown literally.
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(Caption);
  box.setText(Text);
  switch (Kind) {
  case TMessageKind::mkConfirm:
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    break;
  case TMessageKind::mkError:
    box.setIcon(QMessageBox::Critical);
    break;
  case TMessageKind::mkWarning:
    box.setIcon(QMessageBox::Warning);
    break;
  }
  // Error and warning boxes have only the default OK button; for a confirmation, Cancel or closing
  // the box gives false.
  return box.exec() == QMessageBox::Ok;
}

} // namespace

QColor ColorToQColor(TColor Color, const QPalette& Palette) {
  const auto value = static_cast<uint32_t>(Color);
  // Only an exact 0xFF top byte marks a system colour; any other top byte is ignored and the low
  // three bytes are read as red, green, blue.
  if ((value & SystemColorMark) == SystemColorMark) {
    // Only the low byte is the index; bytes 1 and 2 of a system colour are ignored.
    const uint32_t index = value & 0xFFu;
    const TSystemColor system = index < SystemColors.size() ? SystemColors[index] : WindowColor;
    return Palette.color(system.Group, system.Role);
  }
  // Red is the lowest byte: 0x00336699 gives red 0x99, green 0x66, blue 0x33.
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

QColor ColorToQColor(TColor Color) { return ColorToQColor(Color, QApplication::palette()); }

// Alpha is dropped and the top byte stays zero, so the result never reads as a system colour.
TColor QColorToColor(const QColor& Color) {
  return static_cast<TColor>(static_cast<uint32_t>(Color.red()) | (static_cast<uint32_t>(Color.green()) << 8) |
                             (static_cast<uint32_t>(Color.blue()) << 16));
}

TColor LightenColor(TColor Color, int Percent) {
  // Moves each channel toward 255: with C 100 and Percent 50, (155 × 50 / 100) = 77.5 rounds to
  // 78, giving 178.
  return ChangeChannels(Color, [Percent](int C) { return ClampChannel(C + RoundAway((255 - C) * Percent / 100.0)); });
}

TColor DarkenColor(TColor Color, int Percent) {
  // Moves each channel toward 0: with C 100 and Percent 50, the result is 100 − 50 = 50.
  return ChangeChannels(Color, [Percent](int C) { return ClampChannel(C - RoundAway(C * Percent / 100.0)); });
}

int FitFontSize(const QFont& Font, const QString& Text, QSize Box) {
  Assert(!Text.isEmpty(), UnitName, __LINE__);
  // A font sized in pixels reports a point size of −1, so the search then starts at 1.
  const int startSize = Font.pointSize() > 0 ? Font.pointSize() : 1;
  const QSize extent = TextExtent(Font, startSize, Text);
  // An empty extent would divide by zero in the proportional guess.
  if (extent.isEmpty()) return startSize;

  const auto scaled = [&](int Box, int Extent) {
    return static_cast<int>(std::nearbyint(double(startSize) * Box / Extent));
  };
  // First guess scales startSize by the tighter ratio: start 10, extent 100×20, box 200×30 gives
  // min(20, 15) = 15.
  int size = std::max(1, std::min(scaled(Box.width(), extent.width()), scaled(Box.height(), extent.height())));
  // With room on both sides, the size is stepped up from the guess until the text no longer fits,
  // then stepped back one. In the example above, 16, 17 and so on are tried.
  if (extent.width() < Box.width() && extent.height() < Box.height()) {
    do {
      ++size;
    } while (Fits(TextExtent(Font, size, Text), Box));
    --size;
  } else if (Fits(extent, Box)) {
    return startSize;
  }
  // Text does not grow in proportion to its size, so the proportional first guess can
  // already be too large, in either direction of the search.
  while (size > 1 && !Fits(TextExtent(Font, size, Text), Box))
    --size;
  return std::max(1, size);
}

QUrl ShellTarget(const QString& Target) {
  const QFileInfo asFile(Target);
  // Only an absolute path becomes a file URL; a relative path is parsed strictly as a URL, has no
  // accepted scheme, and is refused.
  QUrl url = asFile.isAbsolute() ? QUrl::fromLocalFile(Target) : QUrl(Target, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool isWeb = (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
  // A file URL counts only when it names a local file that IsRunnable rejects.
  const bool isDocument = scheme == u"file" && url.isLocalFile() && !IsRunnable(QFileInfo(url.toLocalFile()));
  if (!url.isValid() || !(isWeb || isDocument)) throw Exception(Format(RefusedTargetMessage, {Target}).toStdString());
  return url;
}

void ShellOpen(const QString& Target) {
  // ShellTarget's refusal propagates unchanged; the second exception covers a desktop that accepts
  // the URL but fails to open it.
  if (!QDesktopServices::openUrl(ShellTarget(Target))) {
    throw Exception(Format(CannotOpenMessage, {Target}).toStdString());
  }
}

namespace {

// Runs Finished with the reply of Call on Context's thread once it is there.
void WhenAnswered(const QDBusPendingCall& Call, QObject* Context,
                  std::function<void(const QDBusMessage& Reply)> Finished) {
  // The watcher is parented to Context and the connection uses Context as receiver, so the
  // callback runs on Context's thread and never after Context is destroyed.
  auto* watcher = new QDBusPendingCallWatcher(Call, Context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, Context,
                   [Finished = std::move(Finished)](QDBusPendingCallWatcher* Answered) {
                     // deleteLater, because the watcher is still emitting its own finished signal
                     // here.
                     Answered->deleteLater();
                     Finished(Answered->reply());
                   });
}

constexpr int FileManagerTimeoutMs = 3000;
constexpr int PortalTimeoutMs = 1000;

} // namespace

// The missing-file check is synchronous, so that exception reaches the caller; everything after
// the asynchronous call is reported through the error box.
void OpenFileLocation(const QString& Path, const QDBusConnection& Bus) {
  const QFileInfo file(Path);
  if (!file.exists()) throw Exception(Format(FileMissingMessage, {VisibleText(Path)}).toStdString());
  QDBusMessage showItems = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems");
  // ShowItems takes the list of file URIs and a startup id, which is left empty here.
  showItems << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString()} << QString();
  // Captured by value because the callback runs after this function has returned.
  const QString folder = file.absolutePath();
  WhenAnswered(Bus.asyncCall(showItems, FileManagerTimeoutMs), QCoreApplication::instance(),
               [folder](const QDBusMessage& Reply) {
                 // Any error reply, including a timeout after FileManagerTimeoutMs, falls back to
                 // opening the folder.
                 if (Reply.type() == QDBusMessage::ReplyMessage) return;
                 // Runs from the event loop, where no exception may escape, so the fallback's
                 // failure goes to the error box.
                 RunWithErrorBox([&folder] {
                   if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
                     throw Exception(Format(CannotOpenMessage, {VisibleText(folder)}).toStdString());
                 });
               });
}

bool IsDarkColorScheme(const QVariant& Reply) {
  QVariant value = Reply;
  // The portal wraps the value in one or two variants.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool isNumber = false;
  const uint scheme = value.toUInt(&isNumber);
  // A non-numeric value, or any number other than 1, reads as not dark.
  return isNumber && scheme == 1;
}

void QueryDarkTheme(QObject* Context, std::function<void(bool Dark)> Answer, const QDBusConnection& Bus) {
  QDBusMessage read = QDBusMessage::createMethodCall(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read");
  // The portal's Read call takes the settings namespace and the key.
  read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
  WhenAnswered(Bus.asyncCall(read, PortalTimeoutMs), Context, [Answer = std::move(Answer)](const QDBusMessage& Reply) {
    // An error reply, a timeout after PortalTimeoutMs, or a reply without arguments all answer
    // false.
    Answer(Reply.type() == QDBusMessage::ReplyMessage && !Reply.arguments().isEmpty() &&
           IsDarkColorScheme(Reply.arguments().front()));
  });
}

int CaptionRoomWidth(const QFont& Font, const QString& Caption) {
  QFont titleFont = Font;
  titleFont.setBold(true);
  // Bold approximates the title font. A caption advancing 200 pixels needs 320, counting the
  // buttons' 120.
  return QFontMetrics(titleFont).horizontalAdvance(Caption) + TitleBarButtonsWidth;
}

bool TDialogMessage::Confirm(const QString& Msg) {
  return ShowMessage(TMessageKind::mkConfirm, QString::fromLatin1(MessageCaption), Msg);
}
bool TDialogMessage::Confirm(const QString& Msg, std::initializer_list<TFormatArg> Args) {
  return Confirm(Format(Msg, Args));
}
void TDialogMessage::Error(const QString& Msg) {
  ShowMessage(TMessageKind::mkError, QString::fromLatin1(MessageCaption), Msg);
}
void TDialogMessage::Error(const QString& Msg, std::initializer_list<TFormatArg> Args) { Error(Format(Msg, Args)); }
void TDialogMessage::Warning(const QString& Msg) {
  ShowMessage(TMessageKind::mkWarning, QString::fromLatin1(MessageCaption), Msg);
}
void TDialogMessage::Warning(const QString& Msg, std::initializer_list<TFormatArg> Args) { Warning(Format(Msg, Args)); }
// Moved into the shared slot; an empty function makes ShowMessage build boxes again.
void TDialogMessage::SetHandler(TMessageHandler Handler) { MessageHandler() = std::move(Handler); }

void RunWithErrorBox(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const EAbort&) {
    // Silent: whoever raised it has told the user what there is to tell.
  } catch (const std::exception& E) {
    // Exceptions that are neither EAbort nor derived from std::exception are not caught here and
    // pass to the caller.
    TDialogMessage::Error(QString::fromUtf8(E.what()));
  }
}
