#include "sounds.h"

#include <QtEndian>

#include <cmath>

#ifdef ZIDARI_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace {

// `ms` of a tone at `hz`, square or sine, with short ramps so that it does not click.
void tone(QByteArray& out, double hz, int ms, bool square, double level) {
    const int count = Sounds::SampleRate * ms / 1000;
    const int ramp = Sounds::SampleRate / 200; // 5 ms
    for (int i = 0; i < count; ++i) {
        const double phase = 2 * M_PI * hz * i / Sounds::SampleRate;
        double v = square ? (std::sin(phase) >= 0 ? 1.0 : -1.0) : std::sin(phase);
        v *= level * std::min({1.0, double(i) / ramp, double(count - i) / ramp});
        const qint16 sample = qint16(v * 32767);
        char bytes[2];
        qToLittleEndian(sample, bytes);
        out.append(bytes, 2);
    }
}

void silence(QByteArray& out, int ms) {
    out.append(QByteArray(Sounds::SampleRate * ms / 1000 * 2, 0));
}

#ifdef ZIDARI_HAVE_ALSA
// ALSA reports what it cannot find on standard error, line after line, on every verdict of a
// machine without a sound device: a board with no device is simply silent.
void quiet(const char*, int, const char*, int, const char*, ...) {}
#endif

void play(const QByteArray& samples) {
#ifdef ZIDARI_HAVE_ALSA
    static const int silenced = snd_lib_error_set_handler(quiet);
    Q_UNUSED(silenced);
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return; // no device
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           Sounds::SampleRate, 1, 100000) == 0) {
        const snd_pcm_sframes_t frames = samples.size() / 2;
        if (snd_pcm_writei(pcm, samples.constData(), frames) >= 0) snd_pcm_drain(pcm);
    }
    snd_pcm_close(pcm);
#else
    Q_UNUSED(samples);
#endif
}

} // namespace

QByteArray Sounds::Samples(bool pass) {
    QByteArray out;
    if (pass) {
        tone(out, 880, 110, false, 0.5);
        silence(out, 40);
        tone(out, 1320, 160, false, 0.5);
    } else {
        tone(out, 200, 700, true, 0.35);
    }
    return out;
}

Sounds::Sounds() : m_player(new QObject) {
    m_thread.setObjectName(QStringLiteral("sounds"));
    m_player->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_player, &QObject::deleteLater);
    m_thread.start();
}

Sounds::~Sounds() {
    m_thread.quit();
    m_thread.wait();
}

void Sounds::Play(bool pass) {
    if (m_muted) return;
    QMetaObject::invokeMethod(
        m_player, [samples = Samples(pass)] { play(samples); }, Qt::QueuedConnection);
}
