/*
 * Drives a headless Chromium over its DevTools WebSocket. start() launches the browser with a
 * debugging port it picks itself, reads the WebSocket address from its stderr, and attaches to one
 * page in flattened mode; every other method needs start() to have succeeded. Every incoming
 * frame, whether a command's answer or an event, is appended to m_messages. call() sends a
 * numbered command and polls that list for the answer with the same id, taking it out and leaving
 * events behind. Waiting uses QTest::qWait, which keeps the event loop running so the socket can
 * deliver frames.
 */
#include "chromium.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// Checks done() before the deadline, so it fails only once done() is false after the time is up.
// It polls every 20 ms.
bool Wait(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

Chromium::Chromium() {
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
        m_messages << QJsonDocument::fromJson(text.toUtf8()).object();
    });
}

// If the browser ignores terminate for 10 s, it is killed.
Chromium::~Chromium() {
    m_socket.close();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
}

bool Chromium::start(int width, int height) {
    m_process.setProgram(QStringLiteral("chromium"));
    // As root (the test machines run so), Chromium needs --no-sandbox.
    m_process.setArguments(
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-extensions", "--mute-audio", "--disable-background-networking",
         "--hide-scrollbars", QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
         "--user-data-dir=" + m_profile.path(), "--remote-debugging-port=0", "about:blank"});
    // Separate channels keep stderr on its own, so it can be searched for the DevTools line.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(30000)) {
        m_trouble = "chromium did not start: " + m_process.errorString();
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("DevTools listening on (ws://\\S+)"));
    QString said, url;
    const bool heard = Wait(
        [&] {
            // Output is added up across reads, because the line may arrive in pieces. The wait
            // also ends if the browser exits without printing it.
            said += QString::fromUtf8(m_process.readAllStandardError());
            const auto match = listening.match(said);
            if (match.hasMatch()) url = match.captured(1);
            return !url.isEmpty() || m_process.state() == QProcess::NotRunning;
        },
        60000);
    if (!heard || url.isEmpty()) {
        m_trouble = "chromium said no DevTools address: " + said.right(2000);
        return false;
    }
    QSignalSpy connected(&m_socket, &QWebSocket::connected);
    m_socket.open(QUrl(url));
    if (!connected.wait(30000)) {
        m_trouble = "cannot reach chromium's DevTools at " + url;
        return false;
    }
    // These browser-level calls carry no sessionId, since none exists yet. The last page target
    // found is used, and one is created if there is none.
    const auto targets = call("Target.getTargets", {}, false);
    QString page;
    if (targets)
        for (const QJsonValue& t : (*targets)["targetInfos"].toArray())
            if (t["type"] == "page") page = t["targetId"].toString();
    if (page.isEmpty()) {
        const auto made = call("Target.createTarget", {{"url", "about:blank"}}, false);
        if (made) page = (*made)["targetId"].toString();
    }
    // With flatten, page commands travel over the same socket, marked with the sessionId kept in
    // m_session.
    const auto attached =
        call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}}, false);
    if (!attached) {
        m_trouble = "cannot attach to chromium's page";
        return false;
    }
    m_session = (*attached)["sessionId"].toString();
    // Page.enable is what makes Chromium send the Page.loadEventFired events that open() waits
    // for.
    return call("Page.enable").has_value() && call("Runtime.enable").has_value() &&
           resize(width, height);
}

std::optional<QJsonObject> Chromium::call(const QString& method, const QJsonObject& params,
                                          bool toPage, int timeoutMs) {
    // Ids start at 1 and only go up, so each answer matches exactly one call.
    const int id = ++m_next;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    if (toPage) message["sessionId"] = m_session;
    m_socket.sendTextMessage(
        QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    std::optional<QJsonObject> answer;
    Wait(
        [&] {
            for (qsizetype i = 0; i < m_messages.size(); ++i)
                if (m_messages[i]["id"].toInt() == id) {
                    answer = m_messages.takeAt(i);
                    return true;
                }
            return false;
        },
        timeoutMs);
    // An answer that arrives after the timeout stays queued until open() clears the list.
    if (!answer) {
        m_trouble = method + ": no answer";
        return std::nullopt;
    }
    if (answer->contains("error")) {
        m_trouble = method + ": " + (*answer)["error"].toObject()["message"].toString();
        return std::nullopt;
    }
    return (*answer)["result"].toObject();
}

bool Chromium::open(const QString& url) {
    // Clearing first drops any load event from an earlier page. Events that arrive while the
    // navigate call waits stay, because call() removes only its own answer.
    m_messages.clear();
    if (!call("Page.navigate", {{"url", url}})) return false;
    return Wait(
        [&] {
            for (const QJsonObject& m : m_messages)
                if (m["method"] == "Page.loadEventFired") return true;
            return false;
        },
        60000);
}

std::optional<QJsonValue> Chromium::evaluate(const QString& expression) {
    const auto result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!result) return std::nullopt;
    if (result->contains("exceptionDetails")) {
        m_trouble = expression + ": " +
                    (*result)["exceptionDetails"]
                        .toObject()["exception"]
                        .toObject()["description"]
                        .toString();
        return std::nullopt;
    }
    return (*result)["result"].toObject()["value"];
}

bool Chromium::waitFor(const QString& expression, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A failed evaluation counts as false, and polling continues until the deadline.
        const auto value = evaluate(expression);
        if (value && value->toBool()) return true;
        QTest::qWait(50);
    }
    m_trouble = "never true: " + expression;
    return false;
}

QByteArray Chromium::screenshot() {
    const auto shot =
        call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
    return shot ? QByteArray::fromBase64((*shot)["data"].toString().toLatin1()) : QByteArray();
}

bool Chromium::resize(int width, int height, bool mobile) {
    // A scale factor of 1 keeps screenshot pixels equal to CSS pixels.
    return call(
               "Emulation.setDeviceMetricsOverride",
               {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}})
        .has_value();
}
