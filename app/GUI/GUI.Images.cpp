/*
 * Paints the application's small pictures from vector code and supplies the country flags from
 * resources. Each picture is a drawing function listed under its name in Images. DrawImage finds
 * the name, prepares a transparent square pixmap whose painter is scaled to the 16-unit grid, and
 * calls the function; ImageNames lists the names in table order. FlagCodes splits FlagCodeList
 * into codes, and FlagImage loads a code's picture and scales it.
 */
#include "GUI.Images.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

namespace {

// Every picture is drawn on a 16 by 16 grid and scaled to the size asked for.
constexpr qreal Grid = 16.0;

// Colours shared by several drawings; a few pictures set their own grey shades inline.
const QColor Blue(0x2F, 0x6F, 0xD0);
const QColor Green(0x3A, 0xA0, 0x48);
const QColor Red(0xD0, 0x3A, 0x2F);
const QColor Grey(0x70, 0x70, 0x70);
const QColor Amber(0xE8, 0xA0, 0x20);

// Each drawing starts with no pen, as DrawImage sets it, so filled shapes have no outline unless a
// pen is chosen first.
void DrawBall(QPainter& P) {
  P.setBrush(Blue);
  P.drawEllipse(QRectF(2, 2, 12, 12));
  P.setBrush(Qt::white);
  P.drawEllipse(QRectF(5, 4, 3, 3));
}

void DrawSpeed(QPainter& P) {
  P.setBrush(Qt::NoBrush);
  P.setPen(QPen(Green, 1.5));
  // Qt arc angles count sixteenths of a degree from three o'clock, so 0 to 180*16 is the upper
  // half circle.
  P.drawArc(QRectF(2, 3, 12, 12), 0, 180 * 16);
  P.setPen(QPen(Red, 1.5));
  P.drawLine(QPointF(8, 9), QPointF(12, 5));
}

void DrawSum(QPainter& P) {
  P.setPen(QPen(Grey, 1.8));
  P.drawPolyline(QPolygonF({QPointF(12, 3), QPointF(4, 3), QPointF(9, 8), QPointF(4, 13), QPointF(12, 13)}));
}

void DrawRadio(QPainter& P) {
  P.setPen(QPen(Grey, 1.2));
  P.setBrush(Qt::NoBrush);
  P.drawEllipse(QRectF(2, 2, 12, 12));
  P.setBrush(Grey);
  P.drawEllipse(QRectF(5.5, 5.5, 5, 5));
}

void DrawCross(QPainter& P) {
  P.setPen(QPen(Red, 2.2, Qt::SolidLine, Qt::RoundCap));
  P.drawLine(QPointF(4, 4), QPointF(12, 12));
  P.drawLine(QPointF(12, 4), QPointF(4, 12));
}

void DrawInfo(QPainter& P) {
  P.setBrush(Blue);
  P.drawEllipse(QRectF(2, 2, 12, 12));
  P.setPen(QPen(Qt::white, 1.8));
  P.drawLine(QPointF(8, 7), QPointF(8, 12));
  // The pen's width turns this point into the dot of the i.
  P.drawPoint(QPointF(8, 4.8));
}

void DrawSave(QPainter& P) {
  P.setBrush(Blue);
  P.drawRect(QRectF(2.5, 2.5, 11, 11));
  P.setBrush(Qt::white);
  P.drawRect(QRectF(5, 3, 6, 4));
  P.drawRect(QRectF(4.5, 9.5, 7, 4));
}

void DrawClock(QPainter& P) {
  P.setPen(QPen(Grey, 1.2));
  P.setBrush(Qt::white);
  P.drawEllipse(QRectF(2, 2, 12, 12));
  P.setPen(QPen(Qt::black, 1.3));
  P.drawLine(QPointF(8, 8), QPointF(8, 4.5));
  P.drawLine(QPointF(8, 8), QPointF(11, 9.5));
}

void DrawBlock(QPainter& P) {
  P.setPen(QPen(Red, 2));
  P.setBrush(Qt::NoBrush);
  P.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  P.drawLine(QPointF(4.5, 11.5), QPointF(11.5, 4.5));
}

void DrawBin(QPainter& P) {
  P.setPen(QPen(Grey, 1.2));
  P.setBrush(QColor(0xD8, 0xD8, 0xD8));
  P.drawRect(QRectF(4, 5, 8, 9));
  P.drawLine(QPointF(3, 4), QPointF(13, 4));
  P.drawLine(QPointF(6.5, 2.5), QPointF(9.5, 2.5));
}

void DrawGraph(QPainter& P) {
  P.setPen(QPen(Grey, 1));
  P.drawLine(QPointF(2, 14), QPointF(14, 14));
  P.setPen(QPen(Green, 1.6));
  P.drawPolyline(QPolygonF({QPointF(2, 12), QPointF(5, 8), QPointF(8, 10), QPointF(11, 4), QPointF(14, 6)}));
}

void DrawLogo(QPainter& P) {
  P.setBrush(Blue);
  P.drawRoundedRect(QRectF(1, 1, 14, 14), 3, 3);
  P.setPen(QPen(Qt::white, 1.6));
  P.setBrush(Qt::NoBrush);
  P.drawEllipse(QRectF(4, 4, 7, 7));
  P.drawLine(QPointF(9.5, 9.5), QPointF(12.5, 12.5));
}

// The points (11,3), (5,8) and (11,13) make an arrow pointing left. For forward, the matrix maps x
// to 16 - x, so (11,3) becomes (5,3) and the arrow points right.
void DrawArrow(QPainter& P, bool Back) {
  P.setBrush(Grey);
  QPolygonF arrow({QPointF(11, 3), QPointF(5, 8), QPointF(11, 13)});
  if (!Back) arrow = QTransform(-1, 0, 0, 1, Grid, 0).map(arrow);
  P.drawPolygon(arrow);
}

void DrawComputer(QPainter& P, const QColor& Screen) {
  P.setPen(QPen(Grey, 1));
  P.setBrush(Screen);
  P.drawRect(QRectF(2.5, 2.5, 11, 8));
  P.setBrush(Grey);
  P.drawRect(QRectF(5, 12, 6, 1.5));
}

void DrawGear(QPainter& P) {
  P.setPen(QPen(Grey, 2.4, Qt::SolidLine, Qt::FlatCap));
  // Four lines at 0, 45, 90 and 135 degrees, each crossing the centre, make eight spokes; save and
  // restore keep each rotation from adding to the next.
  for (int angle = 0; angle < 180; angle += 45) {
    P.save();
    P.translate(8, 8);
    P.rotate(angle);
    P.drawLine(QPointF(-6.5, 0), QPointF(6.5, 0));
    P.restore();
  }
  // The disc then hides the middle of the spokes and leaves only their ends as teeth, and the
  // white hole is drawn on top.
  P.setPen(Qt::NoPen);
  P.setBrush(Grey);
  P.drawEllipse(QRectF(3, 3, 10, 10));
  P.setBrush(Qt::white);
  P.drawEllipse(QRectF(6, 6, 4, 4));
}

void DrawConsole(QPainter& P) {
  P.setBrush(QColor(0x30, 0x30, 0x30));
  P.drawRect(QRectF(1.5, 2.5, 13, 11));
  P.setPen(QPen(Qt::white, 1.2));
  P.drawPolyline(QPolygonF({QPointF(4, 6), QPointF(6, 8), QPointF(4, 10)}));
  P.drawLine(QPointF(7.5, 10.5), QPointF(11, 10.5));
}

void DrawHourglass(QPainter& P) {
  P.setBrush(Amber);
  P.drawPolygon(
      QPolygonF({QPointF(4, 2), QPointF(12, 2), QPointF(8, 8), QPointF(12, 14), QPointF(4, 14), QPointF(8, 8)}));
}

using TDrawing = void (*)(QPainter&);

// Pairs a picture name, written as group and picture joined by a backslash, with the function that
// draws it.
struct TImage {
  const char* Name;
  TDrawing Draw;
};

// Lookups scan this table in order, so a name listed twice would only ever reach its first entry.
// Some drawings serve under two names.
const TImage Images[] = {
    {"Toolbar\\ball", DrawBall},
    {"Toolbar\\speed", DrawSpeed},
    {"Toolbar\\sum", DrawSum},
    {"Toolbar\\radio", DrawRadio},
    {"Toolbar\\cross", DrawCross},
    {"Toolbar\\info", DrawInfo},
    {"Toolbar\\save", DrawSave},
    {"Toolbar\\clock", DrawClock},
    {"Toolbar\\block", DrawBlock},
    {"Toolbar\\bin", DrawBin},
    {"Toolbar\\graph", DrawGraph},
    {"Common\\logo", DrawLogo},
    {"Common\\back", [](QPainter& P) { DrawArrow(P, true); }},
    {"Common\\forward", [](QPainter& P) { DrawArrow(P, false); }},
    {"TreeView\\pc-on", [](QPainter& P) { DrawComputer(P, Green); }},
    {"TreeView\\pc-off", [](QPainter& P) { DrawComputer(P, QColor(0xB0, 0xB0, 0xB0)); }},
    {"TreeView\\gear", DrawGear},
    {"TreeView\\console", DrawConsole},
    {"TreeView\\hourglass", DrawHourglass},
    // The controls of a program or a computer, shown in the tree's rate columns.
    {"TreeView\\speed", DrawSpeed},
    {"TreeView\\clock", DrawClock},
    {"TreeView\\block", DrawBlock},
    {"TreeView\\sum", DrawSum},
};

// ISO 3166-1 alpha-2 codes without the territories that share another country's flag
// in the collection, plus "ea" (Ceuta and Melilla), "xk" (Kosovo) and "xx" (unknown).
const char* const FlagCodeList =
    "ad ae af ag ai al am ao ar as at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn bo br bs bt bw by bz "
    "ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ea ec ee eg eh er es et fi "
    "fj fk fm fo fr ga gb gd ge gg gh gi gl gm gn gq gr gt gu gw gy hk hn hr ht hu id ie il im in io iq ir "
    "is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh "
    "mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk "
    "pl pn pr ps pt pw py qa ro rs ru rw sa sb sc sd se sg si sk sl sm sn so sr ss st sv sx sy sz tc td tg "
    "th tj tk tl tm tn to tr tt tv tw tz ua ug us uy uz va vc ve vg vi vn vu ws xk xx ye za zm zw";

// Resource path of a flag picture: "de" gives ":/flags/de.png".
QString FlagResource(const QString& Code) { return QStringLiteral(":/flags/%1.png").arg(Code); }

} // namespace

const QStringList& ImageNames() {
  // Built once on the first call, in table order.
  static const QStringList names = [] {
    QStringList result;
    for (const TImage& image : Images)
      result.append(QString::fromLatin1(image.Name));
    return result;
  }();
  return names;
}

QPixmap DrawImage(const QString& Name, int Size) {
  const auto found = std::find_if(std::begin(Images), std::end(Images),
                                  [&](const TImage& Image) { return Name == QLatin1String(Image.Name); });
  // An unknown name, or a size of zero or less, gives a null pixmap.
  if (found == std::end(Images) || Size <= 0) return {};
  QPixmap pixmap(Size, Size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Maps the grid onto the pixmap: at Size 24 the factor is 1.5, so the ball's rectangle
  // (2,2,12,12) covers 3 to 21.
  painter.scale(Size / Grid, Size / Grid);
  painter.setPen(Qt::NoPen);
  found->Draw(painter);
  return pixmap;
}

const QStringList& FlagCodes() {
  // Split once, on single blanks; the text has exactly one blank between codes, so no empty
  // entries arise.
  static const QStringList codes = QString::fromLatin1(FlagCodeList).split(u' ');
  return codes;
}

QPixmap FlagImage(const QString& Code, int Height) {
  // Lower-cased so that "DE" finds the same picture as "de"; a code without a picture falls back
  // to the "xx" one.
  const QString code = Code.toLower();
  const QString path = QFile::exists(FlagResource(code)) ? FlagResource(code) : FlagResource(QStringLiteral("xx"));
  // Scaled to 4:3 with integer division: Height 12 gives 16 by 12, and Height 10 gives 13 by 10.
  return QPixmap(path).scaled(Height * 4 / 3, Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
