#include "windowfixture.h"

#include <QJsonArray>
#include <QTest>
#include <QTimer>

#include "form1.h"
#include "ui_form1.h"

WindowFixture::WindowFixture(const QString& device, QList<bool> answers)
    : m_com1("ZIDARI_COM1", device) {
    m_window = std::make_unique<TForm1>();
    auto asker = std::make_unique<FakeAsker>(std::move(answers));
    m_asker = asker.get();
    m_window->setAsker(std::move(asker));
    m_window->show();
}

WindowFixture::~WindowFixture() = default;

const Ui::TForm1& WindowFixture::ui() const { return m_window->Controls(); }

QStringList WindowFixture::log() const { return ui().Memo3->toPlainText().split('\n'); }

void WindowFixture::setFlashCommand(bool on) { ui().CheckBox1->setChecked(on); }

void WindowFixture::press() { QTest::mouseClick(ui().Button1, Qt::LeftButton); }

bool WindowFixture::controlsEnabled() const {
    return ui().Button1->isEnabled() && ui().ComboBox1->isEnabled() && ui().Label4->isEnabled();
}

void WindowFixture::closeWhen(std::function<bool()> when) {
    auto* poll = new QTimer(m_window.get());
    QObject::connect(poll, &QTimer::timeout, [this, poll, when] {
        if (!when()) return;
        poll->stop();
        m_window->close();
    });
    poll->start(5);
}

QJsonObject WindowFixture::outcome() const {
    QJsonObject outcome;
    outcome["lit"] = ui().hhALed1->Value();
    outcome["log"] = QJsonArray::fromStringList(log());
    outcome["status"] = ui().Label5->text();
    outcome["controls"] = controlsEnabled();
    outcome["portOpen"] = m_window->ApdComPort1().Open();
    outcome["inProgress"] = m_window->State().InProgress;
    outcome["messageBoxes"] = QJsonArray::fromStringList(m_asker->errors);
    return outcome;
}
