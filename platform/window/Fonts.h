#pragma once
// Font faces that settings written on Windows name (the default is 宋体, SimSun) rarely exist on
// Linux. A missing Chinese face is made to resolve to an installed Chinese family, so the view
// shows Chinese text in a suitable font while the face name itself is kept in the settings.

#include <QString>
#include <QStringList>

// Windows' Chinese faces, by their Chinese and English names.
const QStringList& WindowsChineseFaces();

// The family to stand in for a missing Chinese face: the first preferred family installed, else
// the first installed family that can write Chinese; empty when there is none.
QString ChooseChineseSubstitute(const QStringList& installed, const QStringList& chineseCapable);

// Registers the stand-in for every Windows Chinese face this machine lacks; returns the family
// used, or an empty text when no Chinese family is installed.
QString AddChineseFaceSubstitutes();
