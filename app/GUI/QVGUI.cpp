// The console program: the start-up sequence with the main window.
#include "GUI.Main.h"
#include "GUI.Startup.h"

int main(int argc, char** argv) {
  return RunConsole(argc, argv, [](TdmMain& DataModule) {
    auto window = std::make_unique<TfmQuorvane>(DataModule);
    TfmQuorvane* shown = window.get();
    return TConsoleWindow{std::move(window), [shown] { shown->ShowApp(); }};
  });
}
