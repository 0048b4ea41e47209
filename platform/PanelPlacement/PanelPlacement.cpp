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

std::optional<TPanel> FindPanel(const QRect& Screen, const QRect& WorkArea) {
  const QRect work = WorkArea.intersected(Screen);
  if (work.isEmpty() || work == Screen) return std::nullopt;
  const std::array<TPanel, 4> bands = {{
      {TPanelEdge::peBottom, QRect(Screen.x(), BottomOf(work), Screen.width(), BottomOf(Screen) - BottomOf(work))},
      {TPanelEdge::peTop, QRect(Screen.x(), Screen.y(), Screen.width(), work.y() - Screen.y())},
      {TPanelEdge::peLeft, QRect(Screen.x(), Screen.y(), work.x() - Screen.x(), Screen.height())},
      {TPanelEdge::peRight, QRect(RightOf(work), Screen.y(), RightOf(Screen) - RightOf(work), Screen.height())},
  }};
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

TSpan AlongSpan(const TPanel& Panel, const QRect& WorkArea) {
  const QRect& p = Panel.Bounds;
  if (Panel.Vertical()) return {std::max(p.y(), WorkArea.y()), std::min(BottomOf(p), BottomOf(WorkArea))};
  return {std::max(p.x(), WorkArea.x()), std::min(RightOf(p), RightOf(WorkArea))};
}

} // namespace

int MaximumDisplayLength(const TPanel& Panel, const QRect& WorkArea) {
  const TSpan span = AlongSpan(Panel, WorkArea);
  return std::max(span.End - span.Start - 2 * Margin, MinimumLength);
}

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
