#include "GUI.HostNameBox.h"

#include "GUI.Desktop.h"
#include "GUI.FindServers.h"

#include <QGuiApplication>
#include <QLineEdit>

namespace {

constexpr int DropDownLines = 20;

// The application shows the wait cursor while one of these lives.
class TWaitCursor final {
public:
  TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  Q_DISABLE_COPY_MOVE(TWaitCursor)
};

} // namespace

void DiscoverServers(QStringList& Names) { FindServers(Names); }

THostNameBox::THostNameBox(QWidget* Parent, TServerDiscovery Discovery)
    : QComboBox(Parent), FDiscovery(std::move(Discovery)) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
  setMaxVisibleItems(DropDownLines);
}

void THostNameBox::showPopup() {
  bool found = false;
  RunWithErrorBox([&] {
    AppendServers();
    found = true;
  });
  if (found) QComboBox::showPopup();
}

void THostNameBox::AppendServers() {
  QStringList names;
  {
    const TWaitCursor wait;
    FDiscovery(names);
  }
  const QString typed = currentText();
  for (const QString& name : names) {
    // A fixed-string match ignores case unless told otherwise.
    if (findText(name, Qt::MatchFixedString) < 0) addItem(name);
  }
  // The first item added to an empty list becomes the current one.
  if (currentText() != typed) setEditText(typed);
}
