// zidari-floor: the factory's floor view, served to browsers from the records database.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>

#include <csignal>
#include <cstdio>

#include "floorhub.h"
#include "floorserver.h"
#include "floorstatus.h"
#include "recordsconfig.h"
#include "stopsignals.h"

namespace {

// Flushes after each line so every message appears on standard error at once.
void Say(const QString& line) {
    std::fprintf(stderr, "zidari-floor: %s\n", qPrintable(line));
    std::fflush(stderr);
}

// Builds one line per FloorStatus::Table entry, appended to the help text's description.
QString StatusText() {
    QString text = QStringLiteral("\nExit statuses:\n");
    for (const auto& m : FloorStatus::Table)
        text += QStringLiteral("  %1  %2\n").arg(m.status).arg(QString::fromUtf8(m.meaning));
    return text;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidari-floor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves the factory's floor view (every line and fixture live, yields, "
                       "Paretos, control charts and alarms) to browsers, read-only, from the "
                       "records database named by $ZIDARI_RECORDS (a role in zidari_reader).") +
        StatusText());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listen(
        QStringLiteral("listen"),
        QStringLiteral("The address to listen on (127.0.0.1 unless said; 0.0.0.0 or :: for "
                       "every network)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The TCP port (8080 unless said; 0: any free "
                                                 "one, said on standard error)."),
                                  QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption certificate(
        QStringLiteral("certificate"),
        QStringLiteral("Serve HTTPS with this PEM certificate (and its chain)."),
        QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"),
                                 QStringLiteral("The certificate's PEM key, unencrypted, "
                                                "readable by this account alone."),
                                 QStringLiteral("file"));
    const QCommandLineOption chart(QStringLiteral("chart-js"),
                                   QStringLiteral("The Chart.js 3 file to serve."),
                                   QStringLiteral("file"), QStringLiteral(ZIDARI_CHARTJS_PATH));
    parser.addOptions({listen, port, certificate, key, chart});
    // parse() rather than process(), so help, version and errors are handled below with this
    // program's own exit statuses.
    if (!parser.parse(app.arguments())) {
        Say(parser.errorText());
        return FloorStatus::Usage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        // Help and version both end with the Stopped status.
        return FloorStatus::Stopped;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("zidari-floor %s\n", ZIDARI_VERSION);
        return FloorStatus::Stopped;
    }
    if (!parser.positionalArguments().isEmpty()) {
        Say(QStringLiteral("takes no arguments, only options (--help says which)"));
        return FloorStatus::Usage;
    }
    FloorServer::Options options;
    // An address that does not parse gives a null QHostAddress, which is rejected together with
    // the port below.
    options.address = QHostAddress(parser.value(listen));
    bool portOk = false;
    // toUInt fails on text and negative numbers; 65536 parses but is caught by the range check. 0
    // passes and asks for any free port.
    const uint portNumber = parser.value(port).toUInt(&portOk);
    if (options.address.isNull() || !portOk || portNumber > 65535) {
        Say(QStringLiteral("--listen takes an IP address and --port a number up to 65535"));
        return FloorStatus::Usage;
    }
    // After the check above, the number fits in 16 bits.
    options.port = quint16(portNumber);
    options.certificate = parser.value(certificate);
    options.key = parser.value(key);
    options.chartJs = parser.value(chart);

    const QString connection = RecordsConfig::FromEnvironment();
    if (connection.isEmpty()) {
        Say(QStringLiteral("ZIDARI_RECORDS does not name the records database"));
        return FloorStatus::Usage;
    }
    QString error;
    const auto config = RecordsConfig::Parse(connection, error);
    if (!config) {
        Say(QStringLiteral("ZIDARI_RECORDS: %1").arg(error));
        return FloorStatus::Usage;
    }

    StopSignals stopSignals;
    // The hub has no parent and lives on the database thread; deleteLater on finished deletes it
    // there once quit() and wait() end the thread.
    QThread databaseThread;
    databaseThread.setObjectName(QStringLiteral("database"));
    auto* hub = new FloorHub(*config);
    hub->moveToThread(&databaseThread);
    QObject::connect(&databaseThread, &QThread::finished, hub, &QObject::deleteLater);
    FloorServer server(hub, config->describe());
    // Listening happens before the database thread starts, so a failure returns while no other
    // thread is running.
    if (!server.Listen(options, error)) {
        Say(error);
        return FloorStatus::CannotServe;
    }
    int status = FloorStatus::Stopped;
    // The hub lives on another thread, so these connections deliver its results to the server
    // queued, on the main thread.
    QObject::connect(hub, &FloorHub::factoryRead, &server, &FloorServer::takeFactory);
    QObject::connect(hub, &FloorHub::placeRead, &server, &FloorServer::takePlace);
    QObject::connect(hub, &FloorHub::trouble, &server, [&server](const QString& message) {
        Say(message.isEmpty() ? QStringLiteral("the records database is read again") : message);
        server.takeTrouble(message);
    });
    QObject::connect(hub, &FloorHub::unusable, &app, [&status](const QString& message) {
        Say(message);
        status = FloorStatus::DatabaseUnusable;
        QCoreApplication::exit(status);
    });
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [](int signal) {
        // Nobody reading standard error any more stops nothing: it is the journal's.
        if (signal == SIGPIPE) return;
        Say(QStringLiteral("stopping on %1").arg(SignalName(signal)));
        QCoreApplication::exit(FloorStatus::Stopped);
    });
    databaseThread.start();
    // Queued after start(), so FloorHub::start runs on the database thread and not on this one.
    QMetaObject::invokeMethod(hub, &FloorHub::start, Qt::QueuedConnection);
    Say(QStringLiteral("serving %1://%2:%3/ from %4")
            .arg(options.certificate.isEmpty() ? "http" : "https")
            .arg(options.address.protocol() == QAbstractSocket::IPv6Protocol
                     ? '[' + options.address.toString() + ']'
                     : options.address.toString())
            .arg(server.port())
            .arg(config->describe()));
    const int ended = app.exec();
    // Shutdown order: stop serving, then end the database thread and wait for it, which also runs
    // the hub's deleteLater.
    server.Close();
    databaseThread.quit();
    databaseThread.wait();
    return ended;
}
