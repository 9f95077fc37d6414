#pragma once

#include <QByteArray>
#include <QThread>

// The verdicts' sounds: a short rising two-tone for a pass, a long low buzz for a fail, so that
// a fail can never be taken for a pass from across the bench. Played on the machine's default
// sound device, without holding up the window; silent where there is none.
class Sounds {
public:
    static constexpr int SampleRate = 22050;

    Sounds();
    ~Sounds();

    // The sound of a verdict: 16-bit signed mono samples at SampleRate.
    static QByteArray Samples(bool pass);
    // Plays a verdict's sound, unless muted; returns at once.
    void Play(bool pass);

    bool muted() const { return m_muted; }
    void setMuted(bool muted) { m_muted = muted; }

private:
    bool m_muted = false;
    // Plays one sound after another on its own thread: the device blocks while it plays.
    QThread m_thread;
    QObject* m_player;
};
