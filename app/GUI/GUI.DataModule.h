#pragma once

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

// The console's data module: its images, and the hook that scales and translates every
// window other than the main window each time it becomes active.

// Sides a control outside a layout keeps its distance to (the property "qvAnchors";
// left and top when unset). Scaling moves left-anchored controls and widens those not
// anchored right.
enum TAnchor : int { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
void SetAnchors(QWidget* Control, int Anchors);
// Marks a window that sizes itself (the property "qvScalesItself"): the data module
// does not widen it.
void SetScalesItself(QWidget* Window);

class TdmMain final : public QObject {
public:
  // Creates the data module and installs its hook on the application.
  explicit TdmMain(QObject* Parent = nullptr);
  ~TdmMain() override;
  Q_DISABLE_COPY_MOVE(TdmMain)

  // The application's main window: it is neither scaled here nor translated on
  // activation, and keeps its English texts for every later translation.
  void SetMainWindow(QWidget* Window) { FMainWindow = Window; }

  // ScaleForm, then TranslateComponentTree.
  void TranslateForm(QWidget* Form);
  // Widens Form once by the language's window scale (not windows that scale themselves,
  // marked with the property "qvScalesItself").
  void ScaleForm(QWidget* Form);
  void TranslateComponentTree(QObject* Component);
  void TranslateComponent(QObject* Component);
  // The component itself when it is a window (menus excepted), else the first window up
  // its chain of parents.
  static QWidget* OwnerForm(QObject* Component);

  // icImages: a named image at its six sizes (the logo at five).
  QIcon Image(const QString& Name) const;
  // icGeo: the flag of a two-letter code at five sizes; every code of FlagCodes() has one.
  QIcon Flag(const QString& Code) const;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void ScaleComponent(QWidget* Control, double Factor, bool IsForm);
  QString EnglishText(QObject* Component, const char* PropertyName, const QString& Current);
  QStringList EnglishItems(QObject* Component, const QStringList& Current);
  void TranslateLists(QObject* Component);
  bool IsMainWindowComponent(QObject* Component) const;

  QPointer<QWidget> FMainWindow;
  // English texts of the main window's named components, by name and property name.
  QHash<QString, QString> FLangIndex;
};
