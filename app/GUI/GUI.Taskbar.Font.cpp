/*
 * Converts the stored taskbar font (family name, point size and style bits) to a QFont for
 * drawing, and a QFont from the font dialog back to the stored form.
 */
#include "GUI.Taskbar.Font.h"

#include <QFont>

QFont TaskbarFontToQFont(const TTaskbarFont& Font) {
  QFont font(Font.Name);
  // A size of 0 or below leaves the QFont at its default point size, so an unset size never draws
  // at size 0.
  if (Font.Size > 0) font.setPointSize(Font.Size);
  font.setBold((Font.Style & TTaskbarFont::Bold) != 0);
  font.setItalic((Font.Style & TTaskbarFont::Italic) != 0);
  font.setUnderline((Font.Style & TTaskbarFont::Underline) != 0);
  font.setStrikeOut((Font.Style & TTaskbarFont::StrikeOut) != 0);
  return font;
}

TTaskbarFont QFontToTaskbarFont(const QFont& Font) {
  TTaskbarFont result;
  result.Name = Font.family();
  // A font given in pixels has no point size (-1): the nearest one from its pixels.
  result.Size = Font.pointSize() > 0 ? Font.pointSize() : qRound(Font.pointSizeF() > 0 ? Font.pointSizeF() : 9.0);
  if (Font.bold()) result.Style |= TTaskbarFont::Bold;
  if (Font.italic()) result.Style |= TTaskbarFont::Italic;
  if (Font.underline()) result.Style |= TTaskbarFont::Underline;
  if (Font.strikeOut()) result.Style |= TTaskbarFont::StrikeOut;
  return result;
}
