#include "form1.h"

#include "firmwareimage.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QScreen>

#include <algorithm>
#include <cmath>

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), m_link(m_state, m_port), m_run(m_state, m_link, m_port, *this),
      m_asker(std::make_unique<MessageBoxAsker>()) {
    m_ui.setupUi(this);
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(538, 218);
    // "MS Sans Serif" at a height of 11 pixels is a Windows font; elsewhere a sans serif of
    // the same metrics stands in.
    QFont font = this->font();
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    // Qt's check box leaves a wider gap before its text than the design was drawn for.
    m_ui.CheckBox1->setStyleSheet(QStringLiteral("QCheckBox { spacing: 2px; }"));
    // These labels size themselves to their text.
    for (QLabel* label : {m_ui.Label4, m_ui.Label1, m_ui.Label7, m_ui.Label6})
        label->adjustSize();

    for (int i = 0; i < m_ui.ComboBox1->count(); ++i) {
        const QString device = ComPort::DevicePath(i + 1);
        m_ui.ComboBox1->setItemData(i, device.isEmpty() ? tr("no such port") : device,
                                    Qt::ToolTipRole);
    }

    connect(m_ui.ComboBox1, &QComboBox::activated, this, &TForm1::ComboBox1Change);
    connect(m_ui.Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(&m_port, &ComPort::OnTriggerAvail, this, &TForm1::ApdComPort1TriggerAvail);
    connect(&m_link, &Link::countdown, m_ui.ProgressBar2, &QProgressBar::setValue);

    guarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

template <typename Handler> void TForm1::guarded(Handler&& handler) {
    // Qt lets no exception cross its event loop: what a handler raises ends here, shown to the
    // user, and the program goes on.
    try {
        handler();
    } catch (const std::exception& error) {
        m_asker->ShowError(this, QString::fromLocal8Bit(error.what()));
    }
}

void TForm1::FormCreate() {
    m_state.ProgramFolder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    if (!m_state.ProgramFolder.endsWith(QDir::separator()))
        m_state.ProgramFolder += QDir::separator();
    m_state.AbortRequested = false;

    if (!FirmwareImage::Find(m_state.ProgramFolder).isEmpty()) return;
    m_ui.Memo3->clear();
    m_ui.Memo3->appendPlainText(QStringLiteral("[ERROR] Unable to find DUZIZU.RAD file"));
    m_ui.Memo3->appendPlainText(QStringLiteral("[ERROR] Update disabled"));
    SetControlsEnabled(false);
}

void TForm1::ComboBox1Change(int index) {
    guarded([&] {
        const QString text = m_ui.ComboBox1->itemText(index);
        m_ui.Memo3->appendPlainText(QStringLiteral("Changed serial port to: COM") + text);
        m_port.setComNumber(text.toInt());
    });
}

void TForm1::Button1Click() {
    guarded([this] { m_run.Execute(); });
}

void TForm1::ApdComPort1TriggerAvail(ComPort* CP, quint16 Count) {
    guarded([&] { m_link.TriggerAvail(CP, Count); });
}

bool TForm1::FormCloseQuery() {
    if (m_state.InProgress && !m_asker->ConfirmTerminate(this)) return false;
    // A run still on the stack sees the abort and unwinds without waiting for the unit.
    m_state.AbortRequested = true;
    m_port.setOpen(false);
    return true;
}

void TForm1::closeEvent(QCloseEvent* event) { event->setAccepted(FormCloseQuery()); }

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_centred || !screen()) return;
    m_centred = true;
    move(screen()->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TForm1::AddLogLine(const QByteArray& entry) {
    // Like a line added to a memo: a CR LF inside starts a new line, one at the end leaves an
    // empty line below.
    for (const QByteArray& line : entry.split('\n')) {
        QByteArray text = line;
        if (text.endsWith('\r')) text.chop(1);
        m_ui.Memo3->appendPlainText(QString::fromLatin1(text));
    }
}

void TForm1::ClearLog() {
    m_ui.Memo3->clear();
    m_ui.Memo3->viewport()->repaint();
}

void TForm1::SetStatus(const QString& status) { m_ui.Label5->setText(status); }

void TForm1::SetLed(bool lit) { m_ui.hhALed1->setValue(lit); }

void TForm1::SetControlsEnabled(bool enabled) {
    m_ui.Button1->setEnabled(enabled);
    m_ui.ComboBox1->setEnabled(enabled);
    m_ui.Label4->setEnabled(enabled);
}

void TForm1::ShowProgress(double percent) {
    // Nearest integer with halves to the even neighbour (the default rounding mode), limited
    // to the bar's range; the label shows what the bar took.
    m_ui.ProgressBar1->setValue(int(std::nearbyint(std::clamp(percent, 0.0, 100.0))));
    m_ui.Label3->setText(QString::number(m_ui.ProgressBar1->value()) + QLatin1Char('%'));
}

void TForm1::ResetProgressBar() { m_ui.ProgressBar1->setValue(0); }

bool TForm1::SendFlashCommand() const { return m_ui.CheckBox1->isChecked(); }
