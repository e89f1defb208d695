#pragma once
// Font faces that settings written on Windows name (the default is 宋体, SimSun) rarely exist on
// Linux. Each missing Windows face is made to resolve to an installed family of the same kind
// (fixed pitch where the Windows face is, with Chinese glyphs where it has them), so hex columns
// line up and Chinese text shows, while the face name itself is kept in the settings.

#include <QString>
#include <QStringList>
#include <vector>

enum class FaceKind {
    ChineseFixed, // 宋体: Chinese, its Latin letters of one width
    ChineseProportional,
    LatinFixed, // Courier New, Consolas
    Sans,       // Arial, Tahoma
    Serif,      // Times New Roman
};

struct WindowsFace {
    QString name;
    FaceKind kind;
};

// The common Windows faces, by their Chinese and English names.
const std::vector<WindowsFace>& WindowsFaces();

bool IsFixedKind(FaceKind kind);
bool IsChineseKind(FaceKind kind);

// What is installed, for choosing stand-ins.
struct InstalledFamilies {
    QStringList all;
    QStringList fixedPitch;     // as the font database knows it
    QStringList chineseCapable; // able to write Simplified Chinese
};

// The family to stand in for a face of a kind: the first preferred family installed, else the
// first installed family of that kind; a fixed Chinese face rather takes a Latin fixed family
// than a proportional one. Empty when nothing fits.
QString ChooseStandIn(FaceKind kind, const InstalledFamilies& installed);

// Registers the stand-in of every Windows face this machine lacks; returns how many were
// registered.
int AddWindowsFaceSubstitutes();

// The family the font database gives a face (the stand-in of a missing Windows face).
QString ResolvedFamily(const QString& face);

// The style of family that fits bold and italic best ("Book" for DejaVu Sans Mono, "Regular"
// elsewhere); empty when the family has no styles.
QString StyleFor(const QString& family, bool bold, bool italic);
