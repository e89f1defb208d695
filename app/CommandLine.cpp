#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QStringList>

namespace {

// The hooks the README documents for scripts and tests, and the port map's folder.
constexpr const char* kEnvironment =
    "\nEnvironment:\n"
    "  TARVO_PORTS_DIR=DIR         the port map: links named COM<n> to devices\n"
    "  TARVO_CAPTURE_FILE=PATH     start with capture to that file\n"
    "  TARVO_SCREENSHOT=PATH       save a picture of the window once data shows, then exit\n"
    "  TARVO_SCREENSHOT_TIMEOUT=S  seconds to wait for that (30)\n"
    "  TARVO_TRACE=1               print the port list, status and modal windows as they change\n"
    "  TARVO_COMPACT=1             start as the compact tile\n"
    "  TARVO_HEX=1                 start with H ticked\n";

} // namespace

CommandLineOutcome ReadCommandLine(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tarvo, a serial port terminal. Settings are kept in TARVO.ini in the "
                       "folder it is started from."));
    // Qt's own window options ("-platform offscreen", "-style Fusion") stay usable: they are
    // read by the application object later and hidden here.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "style", "stylesheet", "geometry", "qwindowgeometry", "qwindowtitle",
                             "qwindowicon", "session", "name"}) {
        QCommandLineOption qt(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption qt(QString::fromLatin1(name));
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    CommandLineOutcome outcome;
    const QString program = QStringLiteral("tarvo");
    if (!parser.parse(arguments)) {
        outcome.exitCode = 2;
        outcome.err = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                          .arg(program, parser.errorText())
                          .toStdString();
        return outcome;
    }
    if (!parser.positionalArguments().isEmpty()) {
        outcome.exitCode = 2;
        outcome.err = QStringLiteral("%1: unexpected argument '%2'\nTry '%1 --help' for more "
                                     "information.\n")
                          .arg(program, parser.positionalArguments().constFirst())
                          .toStdString();
        return outcome;
    }
    if (parser.isSet(version)) {
        outcome.exitCode = 0;
        outcome.out = "tarvo " TARVO_VERSION "\n";
    } else if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object the parser does not know the program's name.
        outcome.exitCode = 0;
        outcome.out =
            parser.helpText().replace(QStringLiteral("<executable_name>"), program).toStdString() +
            kEnvironment;
    }
    return outcome;
}
