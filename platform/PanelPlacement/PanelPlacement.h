#pragma once

#include <QRect>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Where the desktop's panel lies and where the rate display goes beside it, from the
// screen's geometry and its work area (the part windows may cover; on X11 the window
// manager's _NET_WORKAREA). Pure functions: rectangles in, rectangles out.

enum class TPanelEdge { peBottom, peTop, peLeft, peRight };

struct TPanel {
  TPanelEdge Edge = TPanelEdge::peBottom;
  QRect Bounds; // the band between the screen's edge and the work area
  // Higher than wide: a panel on the left or right edge.
  bool Vertical() const { return Bounds.height() > Bounds.width(); }
  friend bool operator==(const TPanel&, const TPanel&) = default;
};

// The largest of the four bands outside the work area (ties: bottom, top, left, right);
// none when the work area fills the screen.
std::optional<TPanel> FindPanel(const QRect& Screen, const QRect& WorkArea);

// The longest the display may be along the panel: the panel's length within the work
// area, less 2 pixels at either end (at least the display's minimum, 20).
int MaximumDisplayLength(const TPanel& Panel, const QRect& WorkArea);

// The display's bounds: beside the panel inside the work area, 2 pixels off the panel, at
// the end where a taskbar keeps its clock (right of a horizontal panel, bottom of a
// vertical one) 2 pixels off the edge. Across the panel the panel's thickness − 4 (at
// least 20); along it UserLength (the user's width beside a horizontal panel, height
// beside a vertical one) between 20 and MaximumDisplayLength.
QRect DisplayBounds(const TPanel& Panel, const QRect& WorkArea, int UserLength);

// The strip the display keeps free of other windows, as the window manager's
// _NET_WM_STRUT_PARTIAL gives it: on the panel's edge, from the edge of Root (the whole
// X screen) to the display's far side, only as long as the display. The values in the
// property's order: left, right, top, bottom, then the start and end of each (inclusive).
using TStrut = std::array<uint32_t, 12>;
TStrut DisplayStrut(TPanelEdge Edge, const QRect& Display, const QRect& Root);

// The work area that windows' struts leave on Screen, as a window manager works it out
// from the panels' _NET_WM_STRUT_PARTIAL (Root: the whole X screen the struts are measured
// from). A strut whose band misses Screen leaves it alone.
QRect WorkAreaBesideStruts(const QRect& Screen, const QRect& Root, const std::vector<TStrut>& Struts);
