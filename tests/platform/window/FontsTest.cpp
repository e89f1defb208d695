/*
 * Tests which installed family stands in for a missing Windows face, and the dialog in which a
 * font and its colour are chosen. ChooseStandIn is checked on made-up family lists, so its results
 * do not depend on the machine; the later tests use the fonts that are really installed. The
 * dialog tests run the real modal dialog: ChooseInDialog starts a timer that finds it, hands it to
 * the test's callback and closes it, then returns what ChooseFont gave. The colour chooser is
 * replaced by a handler that answers at once.
 */
#include "platform/window/Fonts.h"
#include "platform/window/Prompts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontDialog>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRawFont>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

TEST(Fonts, StandInChoice) {
    using K = FaceKind;
    // Each set lists all families, then the fixed-pitch ones, then those with Chinese glyphs, so a
    // fixed Chinese family appears in all three. Kind can outweigh list order: in noto, LatinFixed
    // takes Liberation Mono although Noto Sans Mono CJK SC stands before it in the fixed list.
    const InstalledFamilies wqy{
        {"DejaVu Sans", "DejaVu Sans Mono", "WenQuanYi Micro Hei", "WenQuanYi Micro Hei Mono"},
        {"DejaVu Sans Mono"},
        {"WenQuanYi Micro Hei", "WenQuanYi Micro Hei Mono"}};
    const InstalledFamilies noto{{"Noto Sans CJK SC", "Noto Sans Mono CJK SC", "Liberation Mono"},
                                 {"Noto Sans Mono CJK SC", "Liberation Mono"},
                                 {"Noto Sans CJK SC", "Noto Sans Mono CJK SC"}};
    const InstalledFamilies others{{"Some Sans", "Some Mono", "Some Chinese", "Some Chinese Mono"},
                                   {"Some Mono", "Some Chinese Mono"},
                                   {"Some Chinese", "Some Chinese Mono"}};
    const InstalledFamilies latinOnly{{"Some Sans", "Some Mono"}, {"Some Mono"}, {}};
    struct Case {
        K kind;
        // A reference works even for the last row's unnamed set, because brace-initialising an
        // aggregate extends the temporary's life to that of the array. Giving Case a constructor
        // would end that and leave the reference dangling.
        const InstalledFamilies& installed;
        QString expected;
    };
    const Case cases[] = {
        {K::ChineseFixed, wqy, "WenQuanYi Micro Hei Mono"},
        {K::ChineseProportional, wqy, "WenQuanYi Micro Hei"},
        {K::LatinFixed, wqy, "DejaVu Sans Mono"},
        {K::Sans, wqy, "DejaVu Sans"},
        {K::ChineseFixed, noto, "Noto Sans Mono CJK SC"},
        {K::ChineseProportional, noto, "Noto Sans CJK SC"},
        {K::LatinFixed, noto, "Liberation Mono"},
        {K::ChineseFixed, others, "Some Chinese Mono"},
        {K::ChineseProportional, others, "Some Chinese"},
        {K::LatinFixed, others, "Some Mono"},
        {K::Sans, others, "Some Sans"},
        // No fixed Chinese family: fixed pitch first, the Chinese glyphs come from elsewhere.
        {K::ChineseFixed, latinOnly, "Some Mono"},
        {K::ChineseProportional, latinOnly, ""},
        {K::LatinFixed, {{"Some Sans"}, {}, {}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseStandIn(c.kind, c.installed), c.expected)
            << int(c.kind) << " among " << c.installed.all.join(",").toStdString();
    }
}

// Every advance of the printable ASCII characters is the same.
bool LatinIsFixed(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QChar('0'));
    for (char16_t c = 0x20; c < 0x7F; ++c) {
        if (metrics.horizontalAdvance(QChar(c)) != width) {
            return false;
        }
    }
    return true;
}

TEST(Fonts, WindowsFacesResolveToInstalledFamiliesOfTheirKind) {
    // scripts/deps installs fonts-dejavu-core and fonts-wqy-microhei.
    ASSERT_TRUE(QFontDatabase::families().contains("DejaVu Sans Mono"));
    ASSERT_TRUE(QFontDatabase::families().contains("WenQuanYi Micro Hei Mono"));
    EXPECT_GT(AddWindowsFaceSubstitutes(), 0);
    for (const WindowsFace& face : WindowsFaces()) {
        const QFont font(face.name);
        const std::string name = face.name.toStdString();
        if (QFontDatabase::families().contains(face.name)) {
            continue; // the machine has it
        }
        // Pitch must agree in both directions: a proportional face replaced by a fixed family
        // fails just as the reverse does.
        EXPECT_EQ(LatinIsFixed(font), IsFixedKind(face.kind)) << name;
        const QRawFont raw = QRawFont::fromFont(font);
        EXPECT_TRUE(raw.supportsCharacter(U'A')) << name;
        if (IsChineseKind(face.kind)) {
            EXPECT_TRUE(raw.supportsCharacter(U'中')) << name;
            EXPECT_TRUE(raw.supportsCharacter(U'发')) << name;
        }
    }
    EXPECT_EQ(ResolvedFamily("宋体").toStdString(), "WenQuanYi Micro Hei Mono");
    EXPECT_EQ(ResolvedFamily("Courier New").toStdString(), "DejaVu Sans Mono");
}

// Runs ChooseFont with the real dialog; while it is open, use(dialog) runs, then the dialog is
// accepted or cancelled.
std::optional<FontSelection> ChooseInDialog(const QFont& initial,
                                            const std::function<void(QFontDialog&)>& use,
                                            const QColor& color = Qt::black, bool accept = true) {
    QTimer poll;
    poll.setInterval(10);
    // ChooseFont does not return until its dialog closes, so the timer is started before the call
    // and fires inside the dialog's event loop. While no font dialog is the active modal widget,
    // the cast gives null and the next tick tries again.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QFontDialog*>(QApplication::activeModalWidget())) {
            // Stopped first, so that events processed inside use cannot enter this lambda a second
            // time for the same dialog.
            poll.stop();
            use(*dialog);
            accept ? dialog->accept() : dialog->reject();
        }
    });
    poll.start();
    return ChooseFont(nullptr, FontSelection{initial, color});
}

QPushButton* ColorButton(QFontDialog& dialog) {
    for (auto* button : dialog.findChildren<QPushButton*>()) {
        if (button->text() == "Color...") {
            return button;
        }
    }
    return nullptr;
}

TEST(Fonts, TheFontDialogCarriesTheTextColour) {
    struct Case {
        const char* name;
        bool click;                   // the dialog's "Color..." pressed
        std::optional<QColor> picked; // the colour chooser's answer
        bool accept;                  // the font dialog's
        std::optional<QColor> result; // nullopt: nothing chosen
    };
    const QColor blue(0, 0, 255);
    const QColor light(230, 230, 200);
    // The second row tells the shown colour from the result: the sample turns light, yet
    // cancelling the font dialog returns nothing. In the third the chooser is asked but gives no
    // colour, so blue stays.
    const Case cases[] = {
        {"picked and taken", true, light, true, light},
        {"picked, font dialog cancelled", true, light, false, std::nullopt},
        {"colour chooser cancelled", true, std::nullopt, true, blue},
        {"not asked", false, std::nullopt, true, blue},
    };
    for (const Case& c : cases) {
        std::vector<QColor> asked;
        SetColorHandler([&](const ColorRequest& r) {
            asked.push_back(r.initial);
            return c.picked;
        });
        QColor shownInSample;
        const std::optional<FontSelection> chosen = ChooseInDialog(
            QFont("DejaVu Sans Mono", 12),
            [&](QFontDialog& dialog) {
                QPushButton* button = ColorButton(dialog);
                // ASSERT in a lambda returns from the lambda only. ChooseInDialog then still
                // closes the dialog, so a missing button fails the test without hanging it.
                ASSERT_NE(button, nullptr);
                if (c.click) {
                    button->click();
                }
                // The object name is the one Qt gives the sample line. Its colour is read after
                // the click and while the dialog is still open.
                auto* sample = dialog.findChild<QLineEdit*>("qt_fontDialog_sampleEdit");
                ASSERT_NE(sample, nullptr);
                shownInSample = sample->palette().color(QPalette::Text);
                EXPECT_FALSE(dialog.isHidden()) << c.name << ": the colour closes nothing";
            },
            blue, c.accept);
        // The handler captures asked and c by reference, and both end with this iteration.
        SetColorHandler(nullptr);
        EXPECT_EQ(asked, c.click ? std::vector<QColor>{blue} : std::vector<QColor>{}) << c.name;
        EXPECT_EQ(shownInSample, c.picked.value_or(blue)) << c.name;
        // Equal presence is asserted first because *c.result below may be read only when the row
        // expects a value.
        ASSERT_EQ(chosen.has_value(), c.result.has_value()) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->color, *c.result) << c.name;
            EXPECT_EQ(chosen->font.family(), "DejaVu Sans Mono") << c.name;
        }
    }
}

TEST(Fonts, TheFontDialogOffersTheStyleThatFitsAndTheStandInOfAMissingFace) {
    AddWindowsFaceSubstitutes();
    struct Case {
        QString face;
        bool bold, italic;
        QString shown; // the family the dialog offers
    };
    const Case cases[] = {
        {"DejaVu Sans Mono", false, false, "DejaVu Sans Mono"},
        {"DejaVu Sans Mono", true, false, "DejaVu Sans Mono"},
        {"DejaVu Sans Mono", false, true, "DejaVu Sans Mono"},
        {"DejaVu Sans", false, false, "DejaVu Sans"},
        {"宋体", false, false, "WenQuanYi Micro Hei Mono"},
    };
    for (const Case& c : cases) {
        const std::string name =
            c.face.toStdString() + (c.bold ? " bold" : "") + (c.italic ? " italic" : "");
        QFont initial(c.face);
        initial.setPointSize(12);
        initial.setBold(c.bold);
        initial.setItalic(c.italic);
        // Copied while the dialog is open, to set what it displays against what it returns: for 宋体
        // it shows WenQuanYi Micro Hei Mono, but the returned font is still named 宋体.
        QFont offered;
        const std::optional<FontSelection> chosen =
            ChooseInDialog(initial, [&](QFontDialog& dialog) { offered = dialog.currentFont(); });
        ASSERT_TRUE(chosen) << name;
        EXPECT_EQ(offered.family().toStdString(), c.shown.toStdString()) << name;
        EXPECT_EQ(offered.italic(), c.italic) << name;
        EXPECT_EQ(offered.bold(), c.bold) << name;
        // Taken unchanged, the face is still the one asked with.
        EXPECT_EQ(chosen->font.family().toStdString(), c.face.toStdString()) << name;
        EXPECT_EQ(chosen->font.italic(), c.italic) << name;
        EXPECT_EQ(chosen->font.bold(), c.bold) << name;
        EXPECT_EQ(chosen->font.pointSize(), 12) << name;
    }
}

TEST(Fonts, AnotherFamilyChosenInTheDialogKeepsTheWeightAndSlant) {
    struct Case {
        QString from;
        bool bold, italic;
        QString to;
    };
    const Case cases[] = {
        {"WenQuanYi Micro Hei Mono", false, false, "DejaVu Sans Mono"}, // "Regular" to "Book"
        {"Nimbus Mono PS", false, false, "DejaVu Sans Mono"},
        {"DejaVu Sans Mono", false, false, "WenQuanYi Micro Hei Mono"},
        {"DejaVu Sans", true, false, "DejaVu Sans Mono"},
        {"DejaVu Serif", false, true, "DejaVu Sans Mono"}, // "Italic" to "Oblique"
        {"Nimbus Mono PS", true, true, "DejaVu Sans Mono"},
    };
    for (const Case& c : cases) {
        const std::string name = c.from.toStdString() + " to " + c.to.toStdString();
        QFont initial(c.from);
        initial.setPointSize(11);
        initial.setBold(c.bold);
        initial.setItalic(c.italic);
        const std::optional<FontSelection> chosen =
            ChooseInDialog(initial, [&](QFontDialog& dialog) {
                // The family list is taken to be the first QListView in the dialog. value(0) gives
                // null when there is none, which the assertion can catch, whereas at(0) requires
                // an element.
                QListView* families = dialog.findChildren<QListView*>().value(0);
                ASSERT_NE(families, nullptr);
                const QAbstractItemModel* model = families->model();
                for (int row = 0; row < model->rowCount(); ++row) {
                    // If the wanted family is not listed, nothing is selected, and since from and
                    // to differ in every row, the family check after the dialog then fails.
                    if (model->index(row, 0).data().toString() == c.to) {
                        families->setCurrentIndex(model->index(row, 0));
                    }
                }
            });
        ASSERT_TRUE(chosen) << name;
        EXPECT_EQ(chosen->font.family().toStdString(), c.to.toStdString()) << name;
        // Slant and weight are compared instead of style names, since families name the same style
        // differently.
        EXPECT_EQ(chosen->font.italic(), c.italic) << name;
        EXPECT_EQ(chosen->font.bold(), c.bold) << name;
    }
}

} // namespace
