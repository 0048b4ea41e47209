// The console's start with a stand-in main window: the first start says "first", and
// "shown" whenever its window is shown; a later start tells the first and ends.
#include "GUI.Startup.h"

#include <QShowEvent>

#include <cstdio>

namespace {

void Say(const char* Line) {
  std::fputs(Line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class TStandInWindow final : public QWidget {
protected:
  void showEvent(QShowEvent* Event) override {
    QWidget::showEvent(Event);
    Say("shown");
  }
};

} // namespace

int main(int argc, char** argv) {
  return RunConsole(argc, argv, [](TdmMain&) {
    auto window = std::make_unique<TStandInWindow>();
    window->setWindowTitle("Quorvane");
    QWidget* shown = window.get();
    Say("first");
    return TConsoleWindow{std::move(window), [shown] {
                            shown->show();
                            shown->raise();
                            shown->activateWindow();
                          }};
  });
}
