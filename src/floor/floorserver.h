#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QHttpServer>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QWebSocket;
class FloorHub;

// The floor view's pages, served read-only to browsers: the pages and their script (built in),
// Chart.js as Debian installs it, the factory's data as JSON, and a WebSocket (/live) over which
// each browser is sent its page's data whenever it changes. Nothing is ever written, and
// nothing but GET is answered; no page holds the connection string or any secret. Lives on the
// main thread; the database is the hub's, on its own.
class FloorServer : public QObject {
    Q_OBJECT

public:
    struct Options {
        QHostAddress address = QHostAddress::LocalHost;
        quint16 port = 8080;
        QString certificate, key; // PEM files: HTTPS when both are given
        QString chartJs;          // the Chart.js file to serve
    };

    FloorServer(FloorHub* hub, QString database);
    ~FloorServer() override;

    // Listens; false with `error` when it cannot (the address, the port, the certificate, its
    // key, Chart.js).
    bool Listen(const Options& options, QString& error);
    quint16 port() const { return m_port; }
    // Closes every browser's socket.
    void Close();

    // From the hub.
    void takeFactory(const QByteArray& json);
    void takePlace(const QString& line, const QString& fixture, const QByteArray& json);
    void takeTrouble(const QString& message);

private:
    struct Browser;
    void accept();
    void send(Browser& browser);
    QByteArray message(const Browser& browser) const;
    void drop(QWebSocket* socket);

    FloorHub* m_hub;
    QString m_database;
    QHttpServer m_http;
    quint16 m_port = 0;
    QByteArray m_chartJs;
    QByteArray m_factory;
    QHash<QPair<QString, QString>, QByteArray> m_places;
    QString m_trouble;
    std::vector<std::unique_ptr<Browser>> m_browsers;
};
