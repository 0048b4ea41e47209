#pragma once

#include "GUI.Taskbar.h"

#include <QString>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

// A console's rate display over the real screen, as the X11 tests make and wait for it.
namespace qvtest {

// An element over the primary screen whose stored display is Width wide, its settings in
// the file Settings.
inline std::unique_ptr<TTaskbarElement> MakeScreenElement(const std::filesystem::path& Settings, int Width) {
  std::ofstream(Settings) << "[Deskband]\nWidth=" << Width << "\nHeight=60\n";
  return std::make_unique<TTaskbarElement>(std::make_unique<TScreenPanelSource>(),
                                           QString::fromStdString(Settings.string()));
}

// The display shown at Bounds, as the process sees it, within 10 s.
inline bool DisplayShownAt(const TTaskbarElement& Element, const QRect& Bounds) {
  return QTest::qWaitFor(
      [&] {
        const TfmTaskbar* display = Element.Display();
        return display != nullptr && display->isVisible() && display->geometry() == Bounds;
      },
      10000);
}

} // namespace qvtest
