// The console program: the start-up sequence with the main window.
#include "GUI.FloatingGraph.h"
#include "GUI.Main.h"
#include "GUI.Startup.h"
#include "GUI.Taskbar.h"

int main(int argc, char** argv) {
  // The lambda builds the main window from the data module.
  return RunConsole(argc, argv, [](TdmMain& DataModule) {
    TMainWindowParts parts;
    parts.CreateTaskbarDisplay = TaskbarDisplayFactory();
    parts.CreateFloatingGraph = FloatingGraphFactory();
    auto window = std::make_unique<TfmQuorvane>(DataModule, std::move(parts));
    // Taken before the move below empties window; the show callback reaches the window through it.
    TfmQuorvane* shown = window.get();
    return TConsoleWindow{std::move(window), [shown] { shown->ShowApp(); }};
  });
}
