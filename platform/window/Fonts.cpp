#include "platform/window/Fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <climits>
#include <cstdlib>

// Substitution goes by name, so a face known by a Chinese and an English name needs an entry for
// each. The list is built on the first call and shared by reference afterwards.
const std::vector<WindowsFace>& WindowsFaces() {
    using K = FaceKind;
    static const std::vector<WindowsFace> faces = {
        {QStringLiteral("宋体"), K::ChineseFixed},
        {QStringLiteral("SimSun"), K::ChineseFixed},
        {QStringLiteral("新宋体"), K::ChineseFixed},
        {QStringLiteral("NSimSun"), K::ChineseFixed},
        {QStringLiteral("黑体"), K::ChineseFixed},
        {QStringLiteral("SimHei"), K::ChineseFixed},
        {QStringLiteral("楷体"), K::ChineseFixed},
        {QStringLiteral("KaiTi"), K::ChineseFixed},
        {QStringLiteral("楷体_GB2312"), K::ChineseFixed},
        {QStringLiteral("仿宋"), K::ChineseFixed},
        {QStringLiteral("FangSong"), K::ChineseFixed},
        {QStringLiteral("仿宋_GB2312"), K::ChineseFixed},
        {QStringLiteral("微软雅黑"), K::ChineseProportional},
        {QStringLiteral("Microsoft YaHei"), K::ChineseProportional},
        {QStringLiteral("等线"), K::ChineseProportional},
        {QStringLiteral("DengXian"), K::ChineseProportional},
        {QStringLiteral("Courier New"), K::LatinFixed},
        {QStringLiteral("Courier"), K::LatinFixed},
        {QStringLiteral("Consolas"), K::LatinFixed},
        {QStringLiteral("Lucida Console"), K::LatinFixed},
        {QStringLiteral("Lucida Sans Typewriter"), K::LatinFixed},
        {QStringLiteral("Fixedsys"), K::LatinFixed},
        {QStringLiteral("Terminal"), K::LatinFixed},
        {QStringLiteral("Cascadia Mono"), K::LatinFixed},
        {QStringLiteral("Arial"), K::Sans},
        {QStringLiteral("Tahoma"), K::Sans},
        {QStringLiteral("Verdana"), K::Sans},
        {QStringLiteral("Segoe UI"), K::Sans},
        {QStringLiteral("Calibri"), K::Sans},
        {QStringLiteral("MS Sans Serif"), K::Sans},
        {QStringLiteral("Microsoft Sans Serif"), K::Sans},
        {QStringLiteral("MS Shell Dlg"), K::Sans},
        {QStringLiteral("MS Shell Dlg 2"), K::Sans},
        {QStringLiteral("Times New Roman"), K::Serif},
        {QStringLiteral("MS Serif"), K::Serif},
        {QStringLiteral("Georgia"), K::Serif},
    };
    return faces;
}

bool IsFixedKind(FaceKind kind) {
    return kind == FaceKind::ChineseFixed || kind == FaceKind::LatinFixed;
}

bool IsChineseKind(FaceKind kind) {
    return kind == FaceKind::ChineseFixed || kind == FaceKind::ChineseProportional;
}

namespace {

// Order is priority: ChooseStandIn takes the first of these that is installed.
QStringList Preferred(FaceKind kind) {
    switch (kind) {
    case FaceKind::ChineseFixed:
        return {QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("WenQuanYi Micro Hei Mono"),
                QStringLiteral("WenQuanYi Zen Hei Mono"), QStringLiteral("Sarasa Mono SC")};
    case FaceKind::ChineseProportional:
        return {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei"),
                QStringLiteral("Droid Sans Fallback")};
    case FaceKind::LatinFixed:
        return {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                QStringLiteral("Noto Sans Mono"),   QStringLiteral("Noto Mono"),
                QStringLiteral("Ubuntu Mono"),      QStringLiteral("Nimbus Mono PS"),
                QStringLiteral("FreeMono")};
    case FaceKind::Sans:
        return {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans"),
                QStringLiteral("Noto Sans"), QStringLiteral("Nimbus Sans"),
                QStringLiteral("FreeSans")};
    case FaceKind::Serif:
        return {QStringLiteral("DejaVu Serif"), QStringLiteral("Liberation Serif"),
                QStringLiteral("Noto Serif"), QStringLiteral("Nimbus Roman"),
                QStringLiteral("FreeSerif")};
    }
    // Reached only with a value outside the enumerators; without a default label, compilers can
    // warn about a new kind that has no case.
    return {};
}

// The installed spelling of family, or empty.
QString Installed(const QStringList& installed, const QString& family) {
    for (const QString& name : installed) {
        // Case is ignored, but the installed spelling is returned, so later lookups use the name
        // the database listed.
        if (name.compare(family, Qt::CaseInsensitive) == 0) {
            return name;
        }
    }
    return {};
}

} // namespace

// Two passes: the preferred names, then the whole installed list. The recursion at the end goes
// one level at most, because it asks for LatinFixed, which cannot recurse again.
QString ChooseStandIn(FaceKind kind, const InstalledFamilies& installed) {
    for (const QString& family : Preferred(kind)) {
        const QString name = Installed(installed.all, family);
        if (!name.isEmpty()) {
            return name;
        }
    }
    for (const QString& name : installed.all) {
        const bool fixed = installed.fixedPitch.contains(name, Qt::CaseInsensitive);
        const bool chinese = installed.chineseCapable.contains(name, Qt::CaseInsensitive);
        // A requirement counts only if the kind has it. For ChineseFixed, a fixed family without
        // Chinese fails the second half; for Sans and Serif both halves hold at once, so the first
        // installed family is taken.
        if ((!IsFixedKind(kind) || fixed) && (!IsChineseKind(kind) || chinese)) {
            return name;
        }
    }
    // Columns that line up matter more than Chinese glyphs of this family: the others fall back.
    return kind == FaceKind::ChineseFixed ? ChooseStandIn(FaceKind::LatinFixed, installed)
                                          : QString();
}

int AddWindowsFaceSubstitutes() {
    InstalledFamilies installed;
    installed.all = QFontDatabase::families();
    installed.chineseCapable = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    for (const QString& family : installed.all) {
        if (QFontDatabase::isFixedPitch(family)) {
            installed.fixedPitch.push_back(family);
        }
    }
    int added = 0;
    for (const WindowsFace& face : WindowsFaces()) {
        if (!Installed(installed.all, face.name).isEmpty()) {
            continue;
        }
        const QString standIn = ChooseStandIn(face.kind, installed);
        if (!standIn.isEmpty()) {
            // insertSubstitution appends to the face's list, so without this an earlier entry
            // would keep precedence over the new one.
            QFont::removeSubstitutions(face.name);
            QFont::insertSubstitution(face.name, standIn);
            ++added;
        }
    }
    return added;
}

QString ResolvedFamily(const QString& face) {
    return QFontInfo(QFont(face)).family();
}

QString StyleFor(const QString& family, bool bold, bool italic) {
    const int weight = bold ? QFont::Bold : QFont::Normal;
    QString best;
    // The first style always beats this, so the result stays empty only when the family lists no
    // styles.
    int bestScore = INT_MAX;
    for (const QString& style : QFontDatabase::styles(family)) {
        // Slant first (oblique counts as italic), then the nearest weight; the first listed
        // wins a tie.
        const QFont font = QFontDatabase::font(family, style, 10);
        // The slant penalty exceeds any weight difference. Asked for upright at 400, an upright
        // 400 scores 0, an upright 700 scores 300 and an oblique 400 scores 10000.
        const int score = ((font.style() != QFont::StyleNormal) != italic ? 10000 : 0) +
                          std::abs(font.weight() - weight);
        if (score < bestScore) {
            bestScore = score;
            best = style;
        }
    }
    return best;
}
