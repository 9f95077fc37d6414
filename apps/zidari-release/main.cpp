// zidari-release: the release engineer's and the records database owner's program. It releases
// firmware images for the factory's lines and recalls them, lists them and the units flashed with
// them, and sets up, audits and trims the records database. The database's grants decide who may
// do which.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "acts.h"
#include "releasecommandline.h"
#include "releaseexitstatus.h"

namespace {

// An argument that is no text in the system's encoding would be read as another file's name.
QString Untextual(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        if (QFile::encodeName(QFile::decodeName(raw)) != raw)
            return QStringLiteral("argument %1 is not valid text in this system's encoding, so "
                                  "the file it names cannot be told for sure: rename the file")
                .arg(i);
    }
    return {};
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidari-release"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QString error = Untextual(argc, argv);
    std::optional<ReleaseCommand> command;
    if (error.isEmpty()) command = ParseReleaseCommand(app.arguments(), error);
    if (!command) {
        std::fprintf(stderr, "zidari-release: %s (see --help)\n", qPrintable(error));
        return ReleaseStatus::Usage;
    }
    switch (command->mode) {
    case ReleaseCommand::Mode::Help:
        std::printf("%s", qPrintable(command->helpText));
        return ReleaseStatus::Done;
    case ReleaseCommand::Mode::Version:
        std::printf("zidari-release %s\n", ZIDARI_VERSION);
        return ReleaseStatus::Done;
    default: return ReleaseActs::Run(*command);
    }
}
