/*
 * Maps the floating graph's settings to the "Graph" section of an ini file. Reading fills
 * defaults, keeps the alpha in range, and keeps the stored place only when its centre lies on the
 * desktop. Otherwise it centres the window in the work area. Writing erases the section and writes
 * every key again in a fixed order.
 */
#include "GUI.FloatingGraph.Settings.h"

#include <algorithm>

namespace {

constexpr auto Section = u"Graph";
constexpr auto AutoOpenKey = u"AutoOpen";
constexpr auto StayOnTopKey = u"StayOnTop";
constexpr auto ProcessModeKey = u"ProcessMode";
constexpr auto TransparencyKey = u"Transparency";
constexpr auto HotkeyKey = u"Hotkey";
constexpr auto TopKey = u"Top";
constexpr auto LeftKey = u"Left";
constexpr auto WidthKey = u"Width";
constexpr auto HeightKey = u"Height";

} // namespace

// Example: work area (0,0,1920,1040) and a 500x200 window give 960-250=710 and 520-100=420.
QPoint CentredIn(QRect WorkArea, int Width, int Height) {
  // Integer division rounds towards zero, as the stored defaults always have.
  return {WorkArea.left() + WorkArea.width() / 2 - Width / 2, WorkArea.top() + WorkArea.height() / 2 - Height / 2};
}

TGraphSettings ReadGraphSettings(const TIniFile& Ini, QRect WorkArea, QRect Desktop) {
  TGraphSettings settings;
  settings.AutoOpen = Ini.ReadBool(Section, AutoOpenKey, false);
  settings.StayOnTop = Ini.ReadBool(Section, StayOnTopKey, false);
  settings.ProcessMode = Ini.ReadBool(Section, ProcessModeKey, false);
  // A stored 10 becomes 50 and a stored 300 becomes 255.
  settings.Transparency =
      std::clamp(Ini.ReadInteger(Section, TransparencyKey, GraphMaxAlpha), GraphMinAlpha, GraphMaxAlpha);
  // Not range-checked here; its low 16 bits are taken where it is installed.
  settings.Hotkey = Ini.ReadInteger(Section, HotkeyKey, 0);
  settings.Width = Ini.ReadInteger(Section, WidthKey, GraphDefaultWidth);
  settings.Height = Ini.ReadInteger(Section, HeightKey, GraphDefaultHeight);
  // Needs the stored Width and Height read just above, so the fallback centre matches the size the
  // window will get.
  const QPoint centred = CentredIn(WorkArea, settings.Width, settings.Height);
  const int top = Ini.ReadInteger(Section, TopKey, centred.y());
  const int left = Ini.ReadInteger(Section, LeftKey, centred.x());
  // In 64 bits: stored values near the ends of the 32-bit range must not wrap.
  const int64_t centreX = (int64_t(left) + (int64_t(left) + settings.Width)) / 2;
  const int64_t centreY = (int64_t(top) + (int64_t(top) + settings.Height)) / 2;
  // Half-open on the right and bottom: a centre exactly at Desktop.left()+width() counts as off
  // the desktop.
  const bool onDesktop = centreX >= Desktop.left() && centreX < int64_t(Desktop.left()) + Desktop.width() &&
                         centreY >= Desktop.top() && centreY < int64_t(Desktop.top()) + Desktop.height();
  // Both coordinates fall back together, so an off-screen place is never half kept.
  settings.Left = onDesktop ? left : centred.x();
  settings.Top = onDesktop ? top : centred.y();
  return settings;
}

void WriteGraphSettings(TIniFile& Ini, const TGraphSettings& Settings) {
  // Written anew, so that the keys keep their order whatever the file held.
  Ini.EraseSection(Section);
  Ini.WriteBool(Section, AutoOpenKey, Settings.AutoOpen);
  Ini.WriteBool(Section, StayOnTopKey, Settings.StayOnTop);
  Ini.WriteBool(Section, ProcessModeKey, Settings.ProcessMode);
  Ini.WriteInteger(Section, TransparencyKey, Settings.Transparency);
  Ini.WriteInteger(Section, HotkeyKey, Settings.Hotkey);
  Ini.WriteInteger(Section, TopKey, Settings.Top);
  Ini.WriteInteger(Section, LeftKey, Settings.Left);
  Ini.WriteInteger(Section, WidthKey, Settings.Width);
  Ini.WriteInteger(Section, HeightKey, Settings.Height);
}
