#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>

// The console's pictures: the named images of its toolbars, dialogs and tree, drawn here
// at any size, and the country flags, by lower-case two-letter code.

// "Toolbar\ball" ... "TreeView\sum", in the order the image collection lists them.
const QStringList& ImageNames();
// The image of that name drawn Size pixels square; a null pixmap for an unknown name.
QPixmap DrawImage(const QString& Name, int Size);

// The codes of the flags: every ISO 3166-1 code the collection ships, with "ea", "xk"
// and "xx" (the unknown place), in alphabetical order.
const QStringList& FlagCodes();
// The flag of a code, Height pixels high (4:3); the unknown place's flag for a code
// without a picture of its own.
QPixmap FlagImage(const QString& Code, int Height);
