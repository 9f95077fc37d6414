#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QWebSocket>

#include <optional>

// Debian's Chromium, headless, driven over its DevTools protocol as a person's browser would be
// used: a page opened at an address, script run in it, its picture taken. One browser with one
// page; every wait is for an event, within a generous deadline.
class Chromium {
public:
    Chromium();
    ~Chromium();

    // Starts the browser with a window of `width` x `height`; false with trouble() when it
    // cannot.
    bool start(int width = 1280, int height = 900);
    const QString& trouble() const { return m_trouble; }

    // Opens `url` in the page and waits for it to load.
    bool open(const QString& url);
    // Runs `expression` in the page (a promise is waited for); its value as JSON.
    std::optional<QJsonValue> evaluate(const QString& expression);
    // Waits until `expression` is true in the page, asking every 50 ms.
    bool waitFor(const QString& expression, int timeoutMs = 30000);
    // The page as a PNG, the whole of it.
    QByteArray screenshot();
    // Sets the page's size (a phone's, a wall screen's).
    bool resize(int width, int height, bool mobile = false);

private:
    std::optional<QJsonObject> call(const QString& method, const QJsonObject& params = {},
                                    bool toPage = true, int timeoutMs = 60000);

    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_socket;
    QString m_session;
    int m_next = 0;
    QList<QJsonObject> m_messages;
    QString m_trouble;
};
