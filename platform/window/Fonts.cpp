#include "platform/window/Fonts.h"

#include <QFont>
#include <QFontDatabase>

const QStringList& WindowsChineseFaces() {
    static const QStringList faces = {QStringLiteral("宋体"),     QStringLiteral("SimSun"),
                                      QStringLiteral("新宋体"),   QStringLiteral("NSimSun"),
                                      QStringLiteral("黑体"),     QStringLiteral("SimHei"),
                                      QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                                      QStringLiteral("楷体"),     QStringLiteral("KaiTi"),
                                      QStringLiteral("仿宋"),     QStringLiteral("FangSong")};
    return faces;
}

QString ChooseChineseSubstitute(const QStringList& installed, const QStringList& chineseCapable) {
    static const QStringList preferred = {
        QStringLiteral("Noto Sans CJK SC"),   QStringLiteral("Noto Serif CJK SC"),
        QStringLiteral("Source Han Sans SC"), QStringLiteral("WenQuanYi Micro Hei"),
        QStringLiteral("WenQuanYi Zen Hei"),  QStringLiteral("AR PL UMing CN"),
        QStringLiteral("Droid Sans Fallback")};
    for (const QString& family : preferred) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return chineseCapable.isEmpty() ? QString() : chineseCapable.first();
}

QString AddChineseFaceSubstitutes() {
    const QStringList installed = QFontDatabase::families();
    const QString substitute = ChooseChineseSubstitute(
        installed, QFontDatabase::families(QFontDatabase::SimplifiedChinese));
    if (substitute.isEmpty()) {
        return {};
    }
    for (const QString& face : WindowsChineseFaces()) {
        if (!installed.contains(face, Qt::CaseInsensitive)) {
            QFont::insertSubstitution(face, substitute);
        }
    }
    return substitute;
}
