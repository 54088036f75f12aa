// pellora-config: edits the settings of a Pellora installation.
#include "config/window/MainWindow.h"
#include "config/window/Prompter.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Arguments {
    std::optional<std::string> home;
    bool installMode = false;
};

Arguments ParseArguments(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Edits the settings of a Pellora installation."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption home(QStringLiteral("home"),
                                  QStringLiteral("Installation folder (default: $PELLORA_HOME, else the "
                                                 "program's folder)"),
                                  QStringLiteral("folder"));
    const QCommandLineOption installMode(QStringLiteral("install-mode"),
                                         QStringLiteral("Started by the installer: Exit reads Finish"));
    parser.addOption(home);
    parser.addOption(installMode);
    parser.process(app);
    Arguments arguments;
    if (parser.isSet(home)) arguments.home = parser.value(home).toStdString();
    arguments.installMode = parser.isSet(installMode);
    return arguments;
}

// --help and --version answer without a screen: the options are read before
// the window system is asked for.
Arguments ReadCommandLine(int argc, char** argv) {
    QCoreApplication parsing(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellora-config"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELLORA_VERSION));
    return ParseArguments(parsing);
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = ReadCommandLine(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pellora-config"));
    QApplication::setApplicationVersion(QStringLiteral(PELLORA_VERSION));
    pellora::config::MessageBoxPrompter prompter;
    try {
        // The server uses $PELLORA_HOME, else its own folder, which is this
        // program's; a folder named with --home that is not the server's is
        // opened only when the user says so.
        pellora::config::MainWindow window(pellora::config::StartOptions(arguments.home, arguments.installMode),
                                           prompter);
        if (!window.Load()) return 1;
        window.show();
        return QApplication::exec();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << "\n";
        prompter.Show(pellora::config::MessageIcon::Error, QStringLiteral("Pellora Configuration"),
                      QString::fromStdString(e.what()));
    }
    return 1;
}
