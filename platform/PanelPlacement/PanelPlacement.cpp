/*
 * Works out the geometry for placing the rate display. FindPanel takes the largest band between
 * the screen and its work area as the panel; DisplayBounds places the display beside that band
 * inside the work area. DisplayStrut turns the display into a _NET_WM_STRUT_PARTIAL reservation,
 * and WorkAreaBesideStruts computes a work area back from such reservations. Right and bottom
 * edges are exclusive through RightOf and BottomOf, except where QRect's setRight and setBottom,
 * which are inclusive, need one subtracted.
 */
#include "PanelPlacement.h"

#include <algorithm>
#include <array>

namespace {

// The display's smallest size and its distance from the panel and the screen's edge.
constexpr int MinimumLength = 20;
constexpr int Margin = 2;

// The right and bottom edges of a rectangle, exclusive.
int RightOf(const QRect& R) { return R.x() + R.width(); }
int BottomOf(const QRect& R) { return R.y() + R.height(); }

} // namespace

// Clipping the work area to the screen keeps every band's size at zero or above. Example: on a
// 1920x1080 screen with a work area of 1920x1040 at the origin, only the bottom band, y 1040 and
// height 40, has an area, so it becomes the panel. A strict > keeps the earlier band on a tie.
std::optional<TPanel> FindPanel(const QRect& Screen, const QRect& WorkArea) {
  const QRect work = WorkArea.intersected(Screen);
  if (work.isEmpty() || work == Screen) return std::nullopt;
  const std::array<TPanel, 4> bands = {{
      {TPanelEdge::peBottom, QRect(Screen.x(), BottomOf(work), Screen.width(), BottomOf(Screen) - BottomOf(work))},
      {TPanelEdge::peTop, QRect(Screen.x(), Screen.y(), Screen.width(), work.y() - Screen.y())},
      {TPanelEdge::peLeft, QRect(Screen.x(), Screen.y(), work.x() - Screen.x(), Screen.height())},
      {TPanelEdge::peRight, QRect(RightOf(work), Screen.y(), RightOf(Screen) - RightOf(work), Screen.height())},
  }};
  // The product is taken in long long so that a large width times height cannot overflow int.
  auto area = [](const TPanel& Band) { return static_cast<long long>(Band.Bounds.width()) * Band.Bounds.height(); };
  const TPanel* largest = nullptr;
  for (const TPanel& band : bands)
    if (area(band) > 0 && (largest == nullptr || area(band) > area(*largest))) largest = &band;
  if (largest == nullptr) return std::nullopt;
  return *largest;
}

namespace {

// The panel's extent along its length within the work area: [Start, End).
struct TSpan {
  int Start;
  int End;
};

// Clips the panel's length to the work area, so the part of a panel that passes beside another
// panel is not counted.
TSpan AlongSpan(const TPanel& Panel, const QRect& WorkArea) {
  const QRect& p = Panel.Bounds;
  if (Panel.Vertical()) return {std::max(p.y(), WorkArea.y()), std::min(BottomOf(p), BottomOf(WorkArea))};
  return {std::max(p.x(), WorkArea.x()), std::min(RightOf(p), RightOf(WorkArea))};
}

} // namespace

int MaximumDisplayLength(const TPanel& Panel, const QRect& WorkArea) {
  const TSpan span = AlongSpan(Panel, WorkArea);
  // Example: a bottom panel 1920 wide beside a work area of the same width gives 1920 − 4 = 1916.
  return std::max(span.End - span.Start - 2 * Margin, MinimumLength);
}

// Example: a bottom panel (0, 1040, 1920×40), a work area of 1920×1040 and a UserLength of 200
// give thickness 36 and end 1918. The result is QRect(1718, 1002, 200, 36): inside the work area,
// just above the panel.
QRect DisplayBounds(const TPanel& Panel, const QRect& WorkArea, int UserLength) {
  const QRect& p = Panel.Bounds;
  const bool vertical = Panel.Vertical();
  const int thickness = std::max((vertical ? p.width() : p.height()) - 2 * Margin, MinimumLength);
  const int length = std::clamp(UserLength, MinimumLength, MaximumDisplayLength(Panel, WorkArea));
  const int end = AlongSpan(Panel, WorkArea).End - Margin;
  switch (Panel.Edge) {
  case TPanelEdge::peBottom:
    return QRect(end - length, p.y() - Margin - thickness, length, thickness);
  case TPanelEdge::peTop:
    return QRect(end - length, BottomOf(p) + Margin, length, thickness);
  case TPanelEdge::peLeft:
    return QRect(RightOf(p) + Margin, end - length, thickness, length);
  case TPanelEdge::peRight:
    return QRect(p.x() - Margin - thickness, end - length, thickness, length);
  }
  return {};
}

TStrut DisplayStrut(TPanelEdge Edge, const QRect& Display, const QRect& Root) {
  // Clamping at 0 keeps a display that lies partly outside Root from wrapping to a huge unsigned
  // value.
  const auto value = [](int Value) { return static_cast<uint32_t>(std::max(Value, 0)); };
  const uint32_t left = value(Display.x() - Root.x());
  const uint32_t right = value(RightOf(Display) - 1 - Root.x());
  const uint32_t top = value(Display.y() - Root.y());
  const uint32_t bottom = value(BottomOf(Display) - 1 - Root.y());
  TStrut strut{};
  switch (Edge) {
  case TPanelEdge::peLeft:
    strut[0] = value(RightOf(Display) - Root.x());
    strut[4] = top;
    strut[5] = bottom;
    break;
  case TPanelEdge::peRight:
    strut[1] = value(RightOf(Root) - Display.x());
    strut[6] = top;
    strut[7] = bottom;
    break;
  case TPanelEdge::peTop:
    strut[2] = value(BottomOf(Display) - Root.y());
    strut[8] = left;
    strut[9] = right;
    break;
  case TPanelEdge::peBottom:
    // Continuing the example above with Root 1920×1080: strut[3] = 1080 − 1002 = 78, strut[10] =
    // 1718 and strut[11] = 1917.
    strut[3] = value(BottomOf(Root) - Display.y());
    strut[10] = left;
    strut[11] = right;
    break;
  }
  return strut;
}

// Starts from the whole screen, and each strut's four edges can only narrow it. Example: the strut
// above, on a screen equal to Root, gives a bottom band of (1718, 1002, 200×78). That band meets
// the screen, so bottom becomes min(1079, 1001) and the work area is 1920×1002. If the struts
// leave no valid rectangle, the result is an empty QRect.
QRect WorkAreaBesideStruts(const QRect& Screen, const QRect& Root, const std::vector<TStrut>& Struts) {
  QRect work = Screen;
  // The band a strut's value reserves along one edge, from Start to End (inclusive).
  const auto span = [](uint32_t Start, uint32_t End) { return static_cast<int>(End) - static_cast<int>(Start) + 1; };
  for (const TStrut& s : Struts) {
    const auto reserves = [&](const QRect& Band) { return s != TStrut{} && Band.isValid() && Band.intersects(Screen); };
    const int left = static_cast<int>(s[0]);
    const int right = static_cast<int>(s[1]);
    const int top = static_cast<int>(s[2]);
    const int bottom = static_cast<int>(s[3]);
    if (left > 0 && reserves(QRect(Root.x(), Root.y() + int(s[4]), left, span(s[4], s[5]))))
      work.setLeft(std::max(work.left(), Root.x() + left));
    if (right > 0 && reserves(QRect(RightOf(Root) - right, Root.y() + int(s[6]), right, span(s[6], s[7]))))
      work.setRight(std::min(work.right(), RightOf(Root) - right - 1));
    if (top > 0 && reserves(QRect(Root.x() + int(s[8]), Root.y(), span(s[8], s[9]), top)))
      work.setTop(std::max(work.top(), Root.y() + top));
    if (bottom > 0 && reserves(QRect(Root.x() + int(s[10]), BottomOf(Root) - bottom, span(s[10], s[11]), bottom)))
      work.setBottom(std::min(work.bottom(), BottomOf(Root) - bottom - 1));
  }
  return work.isValid() ? work : QRect();
}
