#include "platform/window/Fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <gtest/gtest.h>

namespace {

TEST(Fonts, ChineseSubstituteChoice) {
    struct Case {
        QStringList installed, capable;
        QString expected;
    };
    const Case cases[] = {
        {{"DejaVu Sans", "WenQuanYi Micro Hei", "Noto Sans CJK SC"},
         {"WenQuanYi Micro Hei", "Noto Sans CJK SC"},
         "Noto Sans CJK SC"},
        {{"DejaVu Sans", "wenquanyi micro hei"}, {"wenquanyi micro hei"}, "WenQuanYi Micro Hei"},
        {{"DejaVu Sans", "Some Chinese Font"}, {"Some Chinese Font"}, "Some Chinese Font"},
        {{"DejaVu Sans"}, {}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseChineseSubstitute(c.installed, c.capable), c.expected)
            << c.installed.join(",").toStdString();
    }
}

TEST(Fonts, MissingChineseFacesResolveToAnInstalledChineseFamily) {
    const QString substitute = AddChineseFaceSubstitutes();
    if (substitute.isEmpty()) {
        EXPECT_TRUE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
        GTEST_SKIP() << "no Chinese font installed on this machine";
    }
    if (!QFontDatabase::families().contains("宋体")) {
        EXPECT_EQ(QFontInfo(QFont("宋体")).family(), substitute);
    }
}

} // namespace
