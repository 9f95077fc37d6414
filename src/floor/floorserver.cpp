/*
 * Serves the floor view over HTTP or HTTPS and pushes each connected browser its data over a
 * WebSocket. Listen loads Chart.js and any certificate and key, then listens, and the GET routes
 * answer from built-in assets and from what the hub last gave. accept registers each /live socket
 * as a Browser and tells the hub, through queued calls, which line and fixture it watches; drop
 * and Close undo that. takeFactory, takePlace and takeTrouble store the hub's latest JSON and
 * text, then resend message() to each browser concerned, so a browser is always sent the whole
 * state at once.
 */
#include "floorserver.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrlQuery>
#include <QWebSocket>

#include <sys/stat.h>

#include <algorithm>

#include "floorhub.h"

namespace {

// More browsers than any factory has screens are turned away, so that a loop in someone's
// script cannot take the server's memory.
constexpr size_t MaxBrowsers = 500;

// Reads a built-in resource under the floor's web prefix; a missing one gives an empty body rather
// than an error, so its route then answers with nothing.
QByteArray Asset(const QString& name) {
    QFile file(QStringLiteral(":/zidari/floor/web/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives `text` as a JSON string literal, with its quotes and escapes, by serialising a one-key
// object and cutting off the rest: "a b" becomes {"s":"a b"}, whose first five characters {"s":
// and last } are dropped, leaving "a b".
QByteArray Quoted(const QString& text) {
    return QJsonDocument(QJsonObject{{"s", text}}).toJson(QJsonDocument::Compact).mid(5).chopped(1);
}

} // namespace

// One open /live socket: place is true when its URL named a line, and then line and fixture,
// either of which may be empty, say which place's data it is sent.
struct FloorServer::Browser {
    std::unique_ptr<QWebSocket> socket;
    QString line, fixture;
    bool place = false;
};

FloorServer::FloorServer(FloorHub* hub, QString database)
    : m_hub(hub), m_database(std::move(database)) {
    // Each page's body is read once, when the server is made, and kept in the route's closure.
    const auto page = [](const char* name) {
        return [body = Asset(QString::fromLatin1(name))](const QHttpServerRequest&) {
            return QHttpServerResponse("text/html; charset=utf-8", body);
        };
    };
    using Method = QHttpServerRequest::Method;
    m_http.route("/", Method::Get, page("factory.html"));
    m_http.route("/line", Method::Get, page("place.html"));
    m_http.route("/fixture", Method::Get, page("place.html"));
    m_http.route("/assets/floor.js", Method::Get, [js = Asset("floor.js")] {
        return QHttpServerResponse("text/javascript; charset=utf-8", js);
    });
    m_http.route("/assets/floor.css", Method::Get, [css = Asset("floor.css")] {
        return QHttpServerResponse("text/css; charset=utf-8", css);
    });
    // Chart.js is read by Listen, not here: until Listen has succeeded this route answers an empty
    // body.
    m_http.route("/assets/chart.js", Method::Get, [this] {
        return QHttpServerResponse("text/javascript; charset=utf-8", m_chartJs);
    });
    // The socket's address: QHttpServer upgrades only a request a route takes, and this one
    // answers nothing, so that the upgrade is the answer.
    m_http.route("/live", Method::Get, [](const QHttpServerRequest&, QHttpServerResponder&&) {});
    // Answers 503 until the hub has sent the factory's JSON once; after that the last JSON it sent
    // is served.
    m_http.route("/api/factory", Method::Get, [this] {
        if (m_factory.isEmpty())
            return QHttpServerResponse(QHttpServerResponse::StatusCode::ServiceUnavailable);
        return QHttpServerResponse("application/json", m_factory);
    });
    // The pages load nothing from elsewhere and run no script of anyone else's: a name a line
    // computer sends is text on the page, never markup.
    m_http.afterRequest([](QHttpServerResponse&& response) {
        response.setHeader("Content-Security-Policy",
                           "default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                           "style-src 'self'; script-src 'self'; frame-ancestors 'none'");
        response.setHeader("X-Content-Type-Options", "nosniff");
        response.setHeader("Referrer-Policy", "no-referrer");
        // No browser or proxy keeps a response, so a screen never shows an old page or old data.
        response.setHeader("Cache-Control", "no-store");
        return std::move(response);
    });
    connect(&m_http, &QHttpServer::newWebSocketConnection, this, &FloorServer::accept);
}

FloorServer::~FloorServer() { Close(); }

// Checks run in order, Chart.js, then the certificate and key, then the address, and each returns
// at its first problem with `error` set; nothing is served unless all of them pass.
bool FloorServer::Listen(const Options& options, QString& error) {
    QFile chart(options.chartJs);
    if (!chart.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read Chart.js (%1): %2 (Debian's libjs-chart.js installs "
                               "it)")
                    .arg(options.chartJs, chart.errorString());
        return false;
    }
    m_chartJs = chart.readAll();
    // The pages are written for Chart.js 3 (Debian 12's 3.9.1): another major version draws
    // nothing, so it is refused here rather than on a wall screen.
    if (!m_chartJs.left(200).contains("Chart.js v3.")) {
        error = QStringLiteral("%1 is not Chart.js 3, which the pages are written for")
                    .arg(options.chartJs);
        return false;
    }
    // A certificate without a key, or a key without a certificate, is refused rather than served
    // over plain HTTP.
    if (options.certificate.isEmpty() != options.key.isEmpty()) {
        error = QStringLiteral("HTTPS needs both --certificate and --key");
        return false;
    }
    if (!options.certificate.isEmpty()) {
        QFile certificateFile(options.certificate), keyFile(options.key);
        if (!certificateFile.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read the certificate %1: %2")
                        .arg(options.certificate, certificateFile.errorString());
            return false;
        }
        // Group and other bits are refused unless root owns the key, when only other bits are: a
        // 0640 key owned by uid 1000 is refused, the same key owned by root passes. If stat itself
        // fails the check is skipped, and opening the key below says why.
        struct stat st {};
        if (::stat(QFile::encodeName(options.key).constData(), &st) == 0 &&
            (st.st_mode & (st.st_uid == 0 ? S_IRWXO : (S_IRWXG | S_IRWXO))) != 0) {
            error = QStringLiteral("the key %1 can be read by others: make it 0600 (or 0640 "
                                   "when root owns it)")
                        .arg(options.key);
            return false;
        }
        if (!keyFile.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read the key %1: %2")
                        .arg(options.key, keyFile.errorString());
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateFile.readAll());
        const QByteArray keyPem = keyFile.readAll();
        // The key's type is not given, so it is tried as EC and then as RSA; a key neither reading
        // accepts stays null and is refused below.
        QSslKey key(keyPem, QSsl::Ec);
        if (key.isNull()) key = QSslKey(keyPem, QSsl::Rsa);
        if (chain.isEmpty() || key.isNull()) {
            error = QStringLiteral("%1 holds no PEM certificate, or %2 no unencrypted PEM key")
                        .arg(options.certificate, options.key);
            return false;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        m_http.sslSetup(tls);
    }
    // QHttpServer says only whether it listens: a server of our own asks first, for the reason.
    {
        // The probe listens and then closes as the block ends, freeing the port before QHttpServer
        // takes it; a port another process takes in between still fails below, without the reason.
        QTcpServer probe;
        if (!probe.listen(options.address, options.port)) {
            error = QStringLiteral("cannot listen on %1 port %2: %3")
                        .arg(options.address.toString())
                        .arg(options.port)
                        .arg(probe.errorString());
            return false;
        }
    }
    // listen gives the bound port, or 0 when it fails, which port() then reports.
    m_port = m_http.listen(options.address, options.port);
    if (m_port == 0) {
        error = QStringLiteral("cannot listen on %1 port %2")
                    .arg(options.address.toString())
                    .arg(options.port);
        return false;
    }
    return true;
}

void FloorServer::Close() {
    // Signals are cut first, so that closing a socket cannot run drop() and change m_browsers
    // while it is iterated.
    for (auto& browser : m_browsers)
        browser->socket->disconnect(this);
    for (auto& browser : m_browsers) {
        // The hub is asked by name through its event loop, never called directly.
        if (browser->place)
            QMetaObject::invokeMethod(m_hub, "unwatch", Qt::QueuedConnection,
                                      Q_ARG(QString, browser->line),
                                      Q_ARG(QString, browser->fixture));
        browser->socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    }
    // Destroys each Browser, and its socket with it.
    m_browsers.clear();
}

void FloorServer::accept() {
    // Loops until the queue is empty, since one signal may stand for several waiting sockets.
    while (m_http.hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> socket = m_http.nextPendingWebSocketConnection();
        if (!socket) continue;
        const QUrl url = socket->requestUrl();
        // A page of another site may not open the floor's socket in its visitor's browser:
        // the socket is for the floor's own pages (a client that is no browser sends no
        // Origin, and is let in).
        const QString origin = socket->origin();
        const QString host =
            QString::fromLatin1(socket->request().rawHeader("Host")).section(',', 0, 0).trimmed();
        const bool sameOrigin = origin.isEmpty() || QUrl(origin).authority() == host;
        // A socket on another path, from another origin, or beyond MaxBrowsers is closed at once
        // and never listed.
        if (url.path() != QLatin1String("/live") || !sameOrigin ||
            m_browsers.size() >= MaxBrowsers) {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
            continue;
        }
        auto browser = std::make_unique<Browser>();
        // A browser's form of the query writes a space as '+'.
        const QUrlQuery query(url.query(QUrl::FullyEncoded).replace('+', QLatin1String("%20")));
        // A line key, even with an empty value, makes this a place browser; without one the
        // browser's place is sent as null.
        browser->place = query.hasQueryItem("line");
        browser->line = query.queryItemValue("line", QUrl::FullyDecoded);
        browser->fixture = query.queryItemValue("fixture", QUrl::FullyDecoded);
        browser->socket = std::move(socket);
        QWebSocket* raw = browser->socket.get();
        // The view is read-only: what a browser sends is not read, and a browser that sends
        // much is let go.
        raw->setMaxAllowedIncomingMessageSize(4096);
        // The lambda finds its Browser by this pointer, which stays valid while the Browser owns
        // the socket.
        connect(raw, &QWebSocket::disconnected, this, [this, raw] { drop(raw); });
        if (browser->place)
            QMetaObject::invokeMethod(m_hub, "watch", Qt::QueuedConnection,
                                      Q_ARG(QString, browser->line),
                                      Q_ARG(QString, browser->fixture));
        // The new browser is sent the current state at once; a place nobody watched before has no
        // stored JSON yet and goes as null until the hub's takePlace.
        send(*browser);
        m_browsers.push_back(std::move(browser));
    }
}

void FloorServer::drop(QWebSocket* socket) {
    for (auto it = m_browsers.begin(); it != m_browsers.end(); ++it) {
        if ((*it)->socket.get() != socket) continue;
        if ((*it)->place)
            QMetaObject::invokeMethod(m_hub, "unwatch", Qt::QueuedConnection,
                                      Q_ARG(QString, (*it)->line), Q_ARG(QString, (*it)->fixture));
        // The socket is deleted once it has finished its signal.
        (*it)->socket.release()->deleteLater();
        // The place is copied before erase destroys the Browser that holds it.
        const QPair<QString, QString> place{(*it)->line, (*it)->fixture};
        m_browsers.erase(it);
        const bool watched =
            std::any_of(m_browsers.cbegin(), m_browsers.cend(), [&](const auto& b) {
                return b->place && b->line == place.first && b->fixture == place.second;
            });
        // Stored JSON is kept only while some browser watches its place, so a place watched again
        // is sent null until the hub sends it anew.
        if (!watched) m_places.remove(place);
        return;
    }
}

// Builds the JSON by hand: the two strings are quoted with Quoted, while m_factory and the place's
// JSON are already JSON text and go in unchanged; an empty one becomes null.
QByteArray FloorServer::message(const Browser& browser) const {
    const QByteArray place =
        browser.place ? m_places.value({browser.line, browser.fixture}) : QByteArray();
    return "{\"database\":" + Quoted(m_database) + ",\"trouble\":" + Quoted(m_trouble) +
           ",\"factory\":" + (m_factory.isEmpty() ? QByteArray("null") : m_factory) +
           ",\"place\":" + (place.isEmpty() ? QByteArray("null") : place) + "}";
}

void FloorServer::send(Browser& browser) {
    // Nothing is sent until the hub has given the factory or a trouble, so a message never carries
    // both as nothing.
    if (m_factory.isEmpty() && m_trouble.isEmpty()) return;
    browser.socket->sendTextMessage(QString::fromUtf8(message(browser)));
}

void FloorServer::takeFactory(const QByteArray& json) {
    m_factory = json;
    for (auto& browser : m_browsers)
        send(*browser);
}

void FloorServer::takePlace(const QString& line, const QString& fixture, const QByteArray& json) {
    // Stored even when no browser watches the place; only browsers of exactly this line and
    // fixture are sent the new message.
    m_places.insert({line, fixture}, json);
    for (auto& browser : m_browsers)
        if (browser->place && browser->line == line && browser->fixture == fixture) send(*browser);
}

void FloorServer::takeTrouble(const QString& message) {
    // An empty message clears the trouble, and each browser's next message says so.
    m_trouble = message;
    for (auto& browser : m_browsers)
        send(*browser);
}
