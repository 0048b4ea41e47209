/*
 * Checks the property window end to end: rows are added between BeginUpdate and EndUpdate under
 * bold, spanning, unselectable group headers. The copy action follows the selection and puts
 * tab-separated lines on the clipboard in list order, and PropertiesAsText ends each line with
 * CRLF. Closing the window or pressing Escape makes it delete itself. Each test builds its window
 * through FilledWindow and watches it with a QPointer, which turns null once the object is gone.
 */
#include "GUI.ObjectProperties.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QTest>
#include <QTreeWidget>

namespace {

// The dialog frees itself, so it is made on the heap; the pointer follows it.
QPointer<TfmObjectProperties> FilledWindow() {
  auto* window = new TfmObjectProperties;
  window->BeginUpdate();
  window->AddGroup("Process");
  window->AddProperty("Name", "firefox");
  // An empty value: the first test expects no row for it, which is why PID is the second child of
  // Process.
  window->AddProperty("Description", "");
  window->AddProperty("PID", "4242");
  window->AddGroup("Traffic");
  window->AddProperty("Received", "12 KB");
  window->EndUpdate();
  window->show();
  return window;
}

// Runs pending deleteLater requests at once, since no event loop turns in these tests; the
// QPointers go null only after this.
void DeleteLaterNow() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

TEST(ObjectPropertiesTest, RowsWithValuesGoIntoTheirGroups) {
  QPointer<TfmObjectProperties> window = FilledWindow();
  QTreeWidget* list = window->lvProperties();
  ASSERT_EQ(list->topLevelItemCount(), 2);
  const QTreeWidgetItem* process = list->topLevelItem(0);
  EXPECT_EQ(process->text(0), "Process");
  EXPECT_TRUE(process->font(0).bold());
  EXPECT_TRUE(process->isFirstColumnSpanned());
  EXPECT_TRUE(process->isExpanded());
  EXPECT_FALSE(process->flags() & Qt::ItemIsSelectable);
  ASSERT_EQ(process->childCount(), 2); // the empty description is left out
  EXPECT_EQ(process->child(1)->text(0), "PID");
  EXPECT_EQ(process->child(1)->text(1), "4242");
  EXPECT_EQ(list->topLevelItem(1)->childCount(), 1);
  EXPECT_TRUE(list->isHeaderHidden());
  EXPECT_EQ(window->windowTitle(), "Properties");
  delete window;
}

TEST(ObjectPropertiesTest, CopyPutsTheSelectedRowsInListOrder) {
  QPointer<TfmObjectProperties> window = FilledWindow();
  QTreeWidget* list = window->lvProperties();
  EXPECT_FALSE(window->acCopy()->isEnabled());
  EXPECT_EQ(window->acCopy()->shortcut(), QKeySequence(QKeySequence::Copy));
  EXPECT_TRUE(list->actions().contains(window->acCopy()));

  // Selected bottom first: the clipboard still follows the list.
  list->topLevelItem(1)->child(0)->setSelected(true);
  list->topLevelItem(0)->child(0)->setSelected(true);
  EXPECT_TRUE(window->acCopy()->isEnabled());
  window->acCopy()->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "Name\tfirefox\r\nReceived\t12 KB\r\n");

  list->clearSelection();
  EXPECT_FALSE(window->acCopy()->isEnabled());
  delete window;
}

TEST(ObjectPropertiesTest, PropertiesAsTextEndsEveryLine) {
  EXPECT_EQ(PropertiesAsText({}), "");
  // A tab inside a name is written unchanged, so the second line ends up with three tab-separated
  // fields.
  EXPECT_EQ(PropertiesAsText({{"a", "1"}, {"b\tc", "2"}}), "a\t1\r\nb\tc\t2\r\n");
}

TEST(ObjectPropertiesTest, TheWindowFreesItselfWhenClosed) {
  QPointer<TfmObjectProperties> closed = FilledWindow();
  closed->close();
  DeleteLaterNow();
  EXPECT_TRUE(closed.isNull());

  QPointer<TfmObjectProperties> escaped = FilledWindow();
  // Escape is sent to the tree, not to the window, and it still closes the window.
  QTest::keyClick(escaped->lvProperties(), Qt::Key_Escape);
  DeleteLaterNow();
  EXPECT_TRUE(escaped.isNull());
}

} // namespace
