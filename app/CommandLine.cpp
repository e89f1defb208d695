/*
 * Turns the arguments into one CommandLineOutcome: either an exit code with text to print, or the
 * port and folders for a start. ReadCommandLine works through its checks in a fixed order and
 * returns at the first one that settles the matter, so later steps can rely on the earlier ones.
 * EnterSavesFolder is a separate, later step because it changes the working folder of the whole
 * process, against which relative paths are resolved here first.
 */
#include "app/CommandLine.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

// The hooks the README documents for scripts and tests, and the port map's folder.
constexpr const char* kEnvironment =
    "\nEnvironment:\n"
    "  TARVO_PORTS_DIR=DIR         the port map: links named COM<n> to devices\n"
    "  TARVO_CAPTURE_FILE=PATH     start with capture to that file\n"
    "  TARVO_SCREENSHOT=PATH       save a picture of the window once data shows, then exit\n"
    "  TARVO_SCREENSHOT_TIMEOUT=S  seconds to wait for that (30)\n"
    "  TARVO_TRACE=1               print ports, status, modal windows and the plot as they change\n"
    "  TARVO_COMPACT=1             start as the compact tile\n"
    "  TARVO_HEX=1                 start with H ticked\n"
    "  XDG_CONFIG_HOME=DIR         with --desktop, settings go to DIR/tarvo (~/.config/tarvo)\n";

const QString kProgram = QStringLiteral("tarvo");

// Status 2 is for a command line that cannot be used; a folder that cannot be created or entered
// gives 1. Both values go through one arg call, which replaces in a single pass, so a "%1" typed
// by the user and quoted in the text stays as it is.
void Refuse(CommandLineOutcome& outcome, const QString& text) {
    outcome.exitCode = 2;
    outcome.err = QStringLiteral("%1: %2\nTry '%1 --help' for more information.\n")
                      .arg(kProgram, text)
                      .toStdString();
}

// An existing folder, made absolute now: the working folder changes before it is used.
std::optional<QString> ExistingFolder(const QString& path, QString* problem) {
    // A symbolic link is followed: a link to a folder passes both tests, and a dangling link
    // counts as missing. The problem text is written only on failure.
    const QFileInfo info(path);
    if (!info.exists()) {
        *problem = QStringLiteral("%1: no such folder").arg(path);
        return std::nullopt;
    }
    if (!info.isDir()) {
        *problem = QStringLiteral("%1: not a folder").arg(path);
        return std::nullopt;
    }
    return info.absoluteFilePath();
}

// Started from the applications menu, the working folder is the home folder: settings go to the
// user's configuration folder and saves to the documents folder, not to the top of home.
void FindDesktopFolders(CommandLineOutcome& outcome) {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString settings = config + QStringLiteral("/tarvo");
    // The empty test comes first because an empty base would turn the path into "/tarvo" at the
    // root. mkpath also creates missing parents and succeeds when the folder is already there, so
    // every start can run it.
    if (config.isEmpty() || !QDir().mkpath(settings)) {
        outcome.exitCode = 1;
        outcome.err = "tarvo: cannot create the settings folder " + settings.toStdString() + "\n";
        return;
    }
    QString saves = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The documents folder is used only if it exists; it is not created, and home takes its place.
    if (saves.isEmpty() || !QFileInfo(saves).isDir()) {
        saves = QDir::homePath();
    }
    // Here settings and saves go to different folders, unlike with --settings-dir. Both are set
    // only after the settings folder is known to exist.
    outcome.start.folder = settings.toStdString();
    outcome.savesFolder = saves.toStdString();
}

} // namespace

// Needs no application object, so help and errors work without a display. The outcome's exit code
// stays empty until something ends the run.
CommandLineOutcome ReadCommandLine(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        // Arguments arrive in the locale's encoding. The program name at index 0 is kept because
        // the parser expects it there and skips it.
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tarvo, a serial port terminal. Settings are kept in TARVO.ini in the "
                       "folder it is started from."));
    // Qt's own window options ("-platform offscreen", "-style Fusion") stay usable: they are
    // read by the application object later and hidden here.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // These options take a value and must be declared so. Otherwise "offscreen" in "-platform
    // offscreen" would be left over as a positional argument and refused below.
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "style", "stylesheet", "geometry", "qwindowgeometry", "qwindowtitle",
                             "qwindowicon", "session", "name"}) {
        QCommandLineOption qt(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    // These are plain switches; declared with a value, they would swallow the argument after them.
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption qt(QString::fromLatin1(name));
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Open PORT for this run without storing it: COM3, a device such as "
                       "/dev/ttyUSB1, or rfc2217://host:port or tcp://host:port."),
        QStringLiteral("PORT"));
    const QCommandLineOption settingsDir(
        QStringLiteral("settings-dir"),
        QStringLiteral("Keep TARVO.ini, saved files and the capture file's first folder in DIR "
                       "instead of the working folder."),
        QStringLiteral("DIR"));
    const QCommandLineOption desktop(
        QStringLiteral("desktop"),
        QStringLiteral("Keep the settings in $XDG_CONFIG_HOME/tarvo and save into the documents "
                       "folder (how the applications menu starts Tarvo)."));
    parser.addOptions({port, settingsDir, desktop});
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    CommandLineOutcome outcome;
    // parse only reports an error, where process would print it and end the program itself. It
    // also runs before help is looked at, so "--help --nonsense" is refused.
    if (!parser.parse(arguments)) {
        Refuse(outcome, parser.errorText());
        return outcome;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Refuse(outcome, QStringLiteral("unexpected argument '%1'")
                            .arg(parser.positionalArguments().constFirst()));
        return outcome;
    }
    // Version is tested before help, so with both given only the version is printed.
    if (parser.isSet(version)) {
        outcome.exitCode = 0;
        outcome.out = "tarvo " TARVO_VERSION "\n";
    } else if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Without an application object the parser does not know the program's name.
        outcome.exitCode = 0;
        outcome.out =
            parser.helpText().replace(QStringLiteral("<executable_name>"), kProgram).toStdString() +
            kEnvironment;
    }
    // This tests whether a code is set, not its value: the 0 of --version and --help returns here
    // too.
    if (outcome.exitCode) {
        return outcome;
    }
    if (parser.isSet(port)) {
        std::error_code ec; // no working folder: a relative path stays relative
        // A relative port path is resolved against the folder the user started in, which is why
        // this happens before EnterSavesFolder moves elsewhere.
        const RunPortParse parsed = ParseRunPort(parser.value(port).toStdString(),
                                                 std::filesystem::current_path(ec).string());
        if (!parsed.request) {
            Refuse(outcome, QStringLiteral("--port: %1").arg(QString::fromStdString(parsed.error)));
            return outcome;
        }
        outcome.start.port = parsed.request;
    }
    // Checked before either folder is handled, so a refused pair leaves no newly created settings
    // folder behind.
    if (parser.isSet(settingsDir) && parser.isSet(desktop)) {
        Refuse(outcome, QStringLiteral("--settings-dir and --desktop cannot be used together"));
        return outcome;
    }
    if (parser.isSet(settingsDir)) {
        QString problem;
        const std::optional<QString> folder = ExistingFolder(parser.value(settingsDir), &problem);
        if (!folder) {
            Refuse(outcome, QStringLiteral("--settings-dir %1").arg(problem));
            return outcome;
        }
        outcome.start.folder = folder->toStdString();
        // One folder serves both purposes; it is absolute already, so entering it does not change
        // what the settings path means.
        outcome.savesFolder = outcome.start.folder;
    } else if (parser.isSet(desktop)) {
        // A failure here is reported only through the outcome's exit code and error text, which
        // the caller gets as they are.
        FindDesktopFolders(outcome);
    }
    return outcome;
}

// To be called after ReadCommandLine and before anything relies on relative paths. An empty folder
// means staying put and is tested first, as chdir with an empty path fails.
void EnterSavesFolder(CommandLineOutcome& outcome) {
    if (outcome.savesFolder.empty() || ::chdir(outcome.savesFolder.c_str()) == 0) {
        return;
    }
    // Saved at once, because building the message may allocate and change errno before strerror
    // reads it.
    const int error = errno;
    outcome.exitCode = 1;
    outcome.err = "tarvo: " + outcome.savesFolder + ": " + std::strerror(error) + "\n";
}
