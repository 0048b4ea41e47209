/*
 * TdmMain watches every application event. Each time a top-level window other than the main window
 * becomes active, it scales that window once by the language's window scale and then translates
 * its texts. Scaling is recorded in a dynamic property so it happens only once, and windows marked
 * with SetScalesItself are skipped. Translation walks the object tree and sets captions, hints,
 * placeholders and list entries. For the main window's components, the first text seen is
 * remembered as the English one: in FLangIndex by object name, or in a dynamic property when the
 * component has no name. Later translations start from that remembered text. Image and Flag build
 * icons holding several pixmap sizes.
 */
#include "GUI.DataModule.h"

#include "Common.Lang.h"
#include "GUI.Images.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <cmath>

namespace {

// Names of dynamic properties that this code sets on widgets and reads back.
constexpr auto AnchorsProperty = "qvAnchors";
constexpr auto ScaledProperty = "qvScaled";
constexpr auto ScalesItselfProperty = "qvScalesItself";
// The English texts of the main window's unnamed components and list entries.
constexpr auto EnglishProperty = "qvEnglish";
constexpr auto EnglishItemsProperty = "qvEnglishItems";

// Pixel sizes added to each icon; the logo uses its own list, which has no 20.
constexpr int ImageSizes[] = {16, 20, 24, 32, 48, 64};
constexpr int LogoSizes[] = {16, 24, 32, 48, 64};
constexpr int FlagHeights[] = {12, 16, 24, 32, 48};

// The three texts a component can carry, by their names in the main window's index.
enum class TTextKind { Caption, Hint, TextHint };
struct TTextProperty {
  TTextKind Kind;
  const char* IndexName;
};
constexpr TTextProperty TextProperties[] = {
    {TTextKind::Caption, "Caption"}, {TTextKind::Hint, "Hint"}, {TTextKind::TextHint, "TextHint"}};

// The Qt property holding a text of that kind, or nullptr when the component has none.
const char* QtPropertyFor(QObject* Component, TTextKind Kind) {
  // QMenu and QGroupBox are tested before the generic window case; a QMenu is a window, so without
  // that first test it would get "windowTitle" instead of "title".
  switch (Kind) {
  case TTextKind::Caption:
    if (qobject_cast<QMenu*>(Component) || qobject_cast<QGroupBox*>(Component)) return "title";
    if (qobject_cast<QLabel*>(Component) || qobject_cast<QAbstractButton*>(Component) ||
        qobject_cast<QAction*>(Component)) {
      return "text";
    }
    if (auto* widget = qobject_cast<QWidget*>(Component); widget != nullptr && widget->isWindow()) {
      return "windowTitle";
    }
    return nullptr;
  case TTextKind::Hint:
    return (Component->isWidgetType() || qobject_cast<QAction*>(Component)) ? "toolTip" : nullptr;
  case TTextKind::TextHint:
    // The property is looked up by name in the meta-object, so any class that has a
    // placeholderText property qualifies.
    return Component->metaObject()->indexOfProperty("placeholderText") >= 0 ? "placeholderText" : nullptr;
  }
  return nullptr;
}

// Components whose texts come from elsewhere: a tool button shows its action's, and a
// menu's own action holds the menu's title.
bool TextsComeFromAction(QObject* Component) {
  // Such a tool button is skipped here because its action is translated as a component of its own.
  if (auto* button = qobject_cast<QToolButton*>(Component)) return button->defaultAction() != nullptr;
  if (auto* action = qobject_cast<QAction*>(Component)) {
    auto* menu = qobject_cast<QMenu*>(action->parent());
    return menu != nullptr && menu->menuAction() == action;
  }
  return false;
}

// Controls that read "&" as the mark of a mnemonic: a literal "&" must be doubled.
bool ReadsMnemonics(QObject* Component, TTextKind Kind) {
  if (Kind != TTextKind::Caption) return false;
  // A label reads "&" as a mnemonic only when it has a buddy; without one the "&" is shown as is,
  // so it is not doubled.
  if (auto* label = qobject_cast<QLabel*>(Component)) return label->buddy() != nullptr;
  return qobject_cast<QAbstractButton*>(Component) || qobject_cast<QAction*>(Component) ||
         qobject_cast<QGroupBox*>(Component) || qobject_cast<QMenu*>(Component);
}

// Each single "&" dropped, "&&" turned into "&".
QString WithoutAccelerators(QStringView Text) {
  // For example, "&File && Edit" becomes "File & Edit", and a "&" at the end is dropped.
  QString result;
  result.reserve(Text.size());
  for (qsizetype i = 0; i < Text.size(); ++i) {
    if (Text[i] == u'&') {
      if (i + 1 < Text.size() && Text[i + 1] == u'&') {
        result += u'&';
        ++i;
      }
      continue;
    }
    result += Text[i];
  }
  return result;
}

// "A&B" becomes "A&&B", so a translated "&" is shown as a literal character and never becomes an
// accelerator.
QString EscapeMnemonics(QString Text) { return Text.replace(u'&', QStringLiteral("&&")); }

// Controls that place their own parts: their children are not scaled one by one.
bool LaysOutItsParts(QWidget* Control) {
  return qobject_cast<QAbstractSpinBox*>(Control) || qobject_cast<QComboBox*>(Control) ||
         qobject_cast<QLineEdit*>(Control) || qobject_cast<QAbstractScrollArea*>(Control) ||
         qobject_cast<QTabBar*>(Control) || qobject_cast<QToolBar*>(Control) || qobject_cast<QMenuBar*>(Control) ||
         qobject_cast<QAbstractSlider*>(Control);
}

bool LayoutHolds(const QLayout* Layout, const QWidget* Control) {
  // Searches nested layouts too, so a widget inside a sub-layout counts as laid out.
  for (int i = 0; i < Layout->count(); ++i) {
    QLayoutItem* item = Layout->itemAt(i);
    if (item->widget() == Control) return true;
    if (item->layout() != nullptr && LayoutHolds(item->layout(), Control)) return true;
  }
  return false;
}

// A layout places its items and the menu bar it was given (a main window's menu bar).
bool IsInLayout(const QWidget* Control) {
  const QWidget* parent = Control->parentWidget();
  // A widget that a layout places is never moved or resized here; its layout does that job.
  if (parent == nullptr || parent->layout() == nullptr) return false;
  return parent->layout()->menuBar() == Control || LayoutHolds(parent->layout(), Control);
}

int Anchors(const QWidget* Control) {
  const QVariant value = Control->property(AnchorsProperty);
  // A control with no anchors set counts as anchored left and top.
  return value.isValid() ? value.toInt() : akLeft | akTop;
}

// Rounds halves to even, as the drawing code does everywhere.
int RoundEven(double Value) { return static_cast<int>(std::nearbyint(Value)); }

// Qt treats menus as windows, but they are not scaled or translated as forms.
bool IsForm(const QWidget* Widget) { return Widget->isWindow() && qobject_cast<const QMenu*>(Widget) == nullptr; }

} // namespace

void SetAnchors(QWidget* Control, int Anchors) { Control->setProperty(AnchorsProperty, Anchors); }
void SetScalesItself(QWidget* Window) { Window->setProperty(ScalesItselfProperty, true); }

// The filter sees events for every object in the application. The destructor checks qApp before
// removing it.
TdmMain::TdmMain(QObject* Parent) : QObject(Parent) { qApp->installEventFilter(this); }

TdmMain::~TdmMain() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool TdmMain::eventFilter(QObject* Watched, QEvent* Event) {
  // Scaling happens once per window, but translation runs on every activation.
  if (Event->type() == QEvent::WindowActivate && Watched->isWidgetType()) {
    auto* window = static_cast<QWidget*>(Watched);
    if (IsForm(window) && window != FMainWindow) {
      ScaleForm(window);
      TranslateComponentTree(window);
    }
  }
  // The event is always passed on; the filter never consumes it.
  return QObject::eventFilter(Watched, Event);
}

void TdmMain::TranslateForm(QWidget* Form) {
  ScaleForm(Form);
  TranslateComponentTree(Form);
}

void TdmMain::ScaleForm(QWidget* Form) {
  // The Scaled mark is set only after a scale is applied. While the language is not scaled, the
  // window stays unmarked and will be scaled on a later activation once the language is.
  if (Form->property(ScalesItselfProperty).toBool() || Form->property(ScaledProperty).toBool()) return;
  if (!Language().IsScaled()) return;
  ScaleComponent(Form, Language().WindowScale(), true);
  Form->setProperty(ScaledProperty, true);
}

void TdmMain::ScaleComponent(QWidget* Control, double Factor, bool IsFormItself) {
  if (IsFormItself) {
    // The window grows about its centre; the main window's size comes from its settings.
    if (Control != FMainWindow) {
      // Only the width grows; the height and top stay. For example, width 400 with factor 1.25
      // gives growth 100, so x moves 50 left and the width becomes 500.
      const int width = Control->width();
      const int growth = RoundEven(width * Factor - width);
      Control->move(Control->x() - growth / 2, Control->y());
      Control->resize(RoundEven(width * Factor), Control->height());
    }
  } else if (!IsInLayout(Control)) {
    // The left edge scales only when the control is anchored left, and the width scales unless it
    // is a spin box or anchored right. Top and height are not changed. For example, left 10 and
    // width 80 with factor 1.5 become 15 and 120.
    const int anchors = Anchors(Control);
    QRect bounds = Control->geometry();
    if (anchors & akLeft) bounds.moveLeft(RoundEven(bounds.left() * Factor));
    if (!qobject_cast<QAbstractSpinBox*>(Control) && !(anchors & akRight)) {
      bounds.setWidth(RoundEven(bounds.width() * Factor));
    }
    Control->setGeometry(bounds);
  }
  // Children of controls that lay out their own parts are not visited, and child windows are
  // skipped below.
  if (LaysOutItsParts(Control)) return;
  for (QObject* child : Control->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget != nullptr && !widget->isWindow()) ScaleComponent(widget, Factor, false);
  }
}

void TdmMain::TranslateComponentTree(QObject* Component) {
  // A component is translated before its children.
  TranslateComponent(Component);
  for (QObject* child : Component->children()) {
    // Other windows owned by this one are translated when they become active themselves.
    if (auto* widget = qobject_cast<QWidget*>(child); widget != nullptr && IsForm(widget)) continue;
    TranslateComponentTree(child);
  }
}

bool TdmMain::IsMainWindowComponent(QObject* Component) const {
  // False whenever no main window is set.
  return FMainWindow != nullptr && OwnerForm(Component) == FMainWindow;
}

QString TdmMain::EnglishText(QObject* Component, const char* PropertyName, const QString& Current) {
  if (!IsMainWindowComponent(Component)) return Current;
  // A named component is keyed by its object name plus the index name, such as "btnOK" +
  // "Caption", and the first value seen becomes the English text. Components outside the main
  // window just get Current back.
  if (!Component->objectName().isEmpty()) {
    const QString key = Component->objectName() + QLatin1String(PropertyName);
    const auto stored = FLangIndex.constFind(key);
    if (stored != FLangIndex.constEnd()) return stored.value();
    FLangIndex.insert(key, Current);
    return Current;
  }
  // An unnamed component keeps its English text in a dynamic property, such as "qvEnglishCaption",
  // on itself.
  const QByteArray property = QByteArray(EnglishProperty) + PropertyName;
  const QVariant stored = Component->property(property.constData());
  if (stored.isValid()) return stored.toString();
  Component->setProperty(property.constData(), Current);
  return Current;
}

QStringList TdmMain::EnglishItems(QObject* Component, const QStringList& Current) {
  if (!IsMainWindowComponent(Component)) return Current;
  const QStringList stored = Component->property(EnglishItemsProperty).toStringList();
  // Only the count is compared, so an entry changed in place while the count stays the same is
  // still translated from the old text.
  if (stored.size() == Current.size()) return stored;
  // New or changed entries: their texts now are the English ones.
  Component->setProperty(EnglishItemsProperty, Current);
  return Current;
}

void TdmMain::TranslateComponent(QObject* Component) {
  if (!TextsComeFromAction(Component)) {
    for (const TTextProperty& text : TextProperties) {
      const char* property = QtPropertyFor(Component, text.Kind);
      if (property == nullptr) continue;
      // Texts are trimmed, and empty ones are skipped and left untouched.
      const QString value = Component->property(property).toString().trimmed();
      if (value.isEmpty()) continue;
      // Order of steps: the English text, with accelerators removed, is translated, then escaped
      // for controls that read mnemonics, so a translation never gains an accelerator.
      QString translated = Translate(WithoutAccelerators(EnglishText(Component, text.IndexName, value)));
      if (ReadsMnemonics(Component, text.Kind)) translated = EscapeMnemonics(translated);
      if (auto* label = qobject_cast<QLabel*>(Component); label != nullptr && text.Kind == TTextKind::Caption) {
        // Plain text format stops the translated caption from being read as rich text.
        label->setTextFormat(Qt::PlainText);
      }
      Component->setProperty(property, translated);
    }
  }
  TranslateLists(Component);
}

void TdmMain::TranslateLists(QObject* Component) {
  if (auto* tree = qobject_cast<QTreeWidget*>(Component)) {
    QTreeWidgetItem* header = tree->headerItem();
    QStringList texts;
    for (int i = 0; i < header->columnCount(); ++i)
      texts.append(header->text(i));
    texts = EnglishItems(Component, texts);
    for (int i = 0; i < texts.size(); ++i)
      header->setText(i, Translate(texts[i]));
  } else if (auto* list = qobject_cast<QListWidget*>(Component)) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
      texts.append(list->item(i)->text());
    texts = EnglishItems(Component, texts);
    for (int i = 0; i < texts.size(); ++i)
      list->item(i)->setText(Translate(texts[i]));
  } else if (auto* tabs = qobject_cast<QTabBar*>(Component)) {
    QStringList texts;
    for (int i = 0; i < tabs->count(); ++i)
      texts.append(tabs->tabText(i));
    texts = EnglishItems(Component, texts);
    for (int i = 0; i < texts.size(); ++i) {
      // Tab bars read mnemonics, so tab texts are stripped before translation and escaped after,
      // as captions are.
      tabs->setTabText(i, EscapeMnemonics(Translate(WithoutAccelerators(texts[i]))));
    }
  } else if (auto* combo = qobject_cast<QComboBox*>(Component);
             combo != nullptr && combo->metaObject() == &QComboBox::staticMetaObject) {
    // The current index is saved before the item texts change and set again afterwards.
    const int selected = combo->currentIndex();
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
      texts.append(combo->itemText(i));
    texts = EnglishItems(Component, texts);
    for (int i = 0; i < texts.size(); ++i)
      combo->setItemText(i, Translate(texts[i]));
    combo->setCurrentIndex(selected);
  }
}

QWidget* TdmMain::OwnerForm(QObject* Component) {
  // The walk climbs parents from Component itself, so a form returns itself; nullptr means no form
  // owns it.
  for (QObject* current = Component; current != nullptr; current = current->parent()) {
    if (auto* widget = qobject_cast<QWidget*>(current); widget != nullptr && IsForm(widget)) return widget;
  }
  return nullptr;
}

QIcon TdmMain::Image(const QString& Name) const {
  QIcon icon;
  // The logo is matched by its exact name and gets LogoSizes; every other image gets ImageSizes.
  const bool isLogo = Name == u"Common\\logo";
  const auto addSizes = [&](const auto& Sizes) {
    for (int size : Sizes)
      icon.addPixmap(DrawImage(Name, size));
  };
  if (isLogo) {
    addSizes(LogoSizes);
  } else {
    addSizes(ImageSizes);
  }
  return icon;
}

QIcon TdmMain::Flag(const QString& Code) const {
  QIcon icon;
  // A flag gets one pixmap per height in FlagHeights.
  for (int height : FlagHeights)
    icon.addPixmap(FlagImage(Code, height));
  return icon;
}
