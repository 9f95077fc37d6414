#include "form1.h"

#include "diagnostics.h"
#include "firmwareimage.h"
#include "ui_form1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QScreen>

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), m_ui(std::make_unique<Ui::TForm1>()), m_history(RunHistory::DefaultPath()),
      m_rig(*this, &m_history, this), m_asker(std::make_unique<MessageBoxAsker>()) {
    m_ui->setupUi(this);
    // The design (form1.ui) holds the controls, their texts and sizes, and the window's fixed
    // size. Designer can hold neither window flags nor a list of font families nor a size in
    // pixels, so those are set here: a dialog frame with only a close button.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // "MS Sans Serif" at a height of 11 pixels is a Windows font; elsewhere a sans serif of
    // the same metrics stands in.
    QFont font = this->font();
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial"), QStringLiteral("Nimbus Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    // Qt's check box leaves a wider gap before its text than the design was drawn for. A style
    // sheet takes its widget's font as it is when applied, so this follows the font above.
    m_ui->CheckBox1->setStyleSheet(QStringLiteral("QCheckBox { spacing: 1px; }"));

    describePorts();
    m_ui->Button1->setFocus();

    connect(m_ui->ComboBox1, &QComboBox::activated, this, &TForm1::ComboBox1Change);
    connect(m_ui->ComboBox1, &PortList::aboutToShowPopup, this, &TForm1::describePorts);
    connect(m_ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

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
    m_programFolder = FirmwareImage::ProgramFolder();
    m_rig.state.AbortRequested = false;

    if (!FirmwareImage::Find(m_programFolder).isEmpty()) return;
    m_ui->Memo3->clear();
    m_ui->Memo3->appendPlainText(QStringLiteral("[ERROR] Unable to find DUZIZU.RAD file"));
    m_ui->Memo3->appendPlainText(QStringLiteral("[ERROR] Update disabled"));
    SetControlsEnabled(false);
}

void TForm1::ComboBox1Change(int index) {
    guarded([&] {
        const QString text = m_ui->ComboBox1->itemText(index);
        m_ui->Memo3->appendPlainText(QStringLiteral("Changed serial port to: COM") + text);
        m_rig.port.setComNumber(text.toInt());
    });
}

void TForm1::Button1Click() {
    guarded([this] {
        describePorts();
        // The window's run: the defaults, the port and the check box as they are at the press.
        UpdateRun::Options options;
        options.comNumber = m_rig.port.ComNumber();
        options.programFolder = m_programFolder;
        options.sendFlashCommand = m_ui->CheckBox1->isChecked();
        m_running = true;
        const auto ran = qScopeGuard([this] { m_running = false; });
        m_rig.run.Execute(options);
    });
}

QString TForm1::PortTip(const SerialPortInfo& port, const QString& trouble) {
    if (port.device.isEmpty()) return trouble.isEmpty() ? TForm1::tr("no such port") : trouble;
    QStringList adapter;
    if (!port.description.isEmpty()) adapter << port.description;
    if (!port.serialNumber.isEmpty())
        adapter << TForm1::tr("serial number %1").arg(port.serialNumber);
    QString tip = port.device;
    if (!adapter.isEmpty()) tip += QStringLiteral(" (%1)").arg(adapter.join(QStringLiteral(", ")));
    return trouble.isEmpty() ? tip : tip + QStringLiteral(" — ") + trouble;
}

void TForm1::describePorts() {
    const QList<SerialPortInfo> system = SerialPlatform::SystemPorts();
    for (int i = 0; i < m_ui->ComboBox1->count(); ++i) {
        const QString device = ComPort::DevicePath(i + 1, system);
        const SerialPortInfo port =
            device.isEmpty() ? SerialPortInfo{} : ComPort::Describe(device, system);
        m_ui->ComboBox1->setItemData(
            i, PortTip(port, device.isEmpty() ? QString() : SerialPlatform::Trouble(device)),
            Qt::ToolTipRole);
    }
}

bool TForm1::FormCloseQuery() {
    if (m_rig.state.InProgress && !m_asker->ConfirmTerminate(this)) return false;
    // A run still on the stack sees the abort and unwinds without waiting for the unit.
    m_rig.run.Abort();
    return true;
}

void TForm1::closeEvent(QCloseEvent* event) { event->setAccepted(FormCloseQuery()); }

void TForm1::StopRun(const QString& why) {
    if (m_running) m_rig.run.Abort(why);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_centred || !screen()) return;
    m_centred = true;
    move(screen()->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

void TForm1::AddLogLine(const QByteArray& entry) {
    for (const QString& line : LogLines(entry))
        m_ui->Memo3->appendPlainText(line);
}

void TForm1::ClearLog() {
    m_ui->Memo3->clear();
    m_ui->Memo3->viewport()->repaint();
}

void TForm1::SetStatus(const QString& status) {
    m_ui->Label5->setText(status);
    // A screen reader hears the change through the name.
    m_ui->Label5->setAccessibleName(tr("Status: %1").arg(status));
}

void TForm1::SetLed(bool lit) { m_ui->hhALed1->setValue(lit); }

void TForm1::SetControlsEnabled(bool enabled) {
    m_ui->Button1->setEnabled(enabled);
    m_ui->ComboBox1->setEnabled(enabled);
    m_ui->Label4->setEnabled(enabled);
}

void TForm1::ShowProgress(double percent) {
    // The label shows what the bar took.
    m_ui->ProgressBar1->setValue(ShownPercent(percent));
    m_ui->Label3->setText(QString::number(m_ui->ProgressBar1->value()) + QLatin1Char('%'));
}

void TForm1::ResetProgressBar() { m_ui->ProgressBar1->setValue(0); }

void TForm1::ShowCountdown(int percentLeft) { m_ui->ProgressBar2->setValue(percentLeft); }

void TForm1::ShowPortTrouble(int comNumber, const QString& device, const QString& reason) {
    if (reason.isEmpty()) return;
    m_ui->ComboBox1->setItemData(
        comNumber - 1, PortTip(ComPort::Describe(device, SerialPlatform::SystemPorts()), reason),
        Qt::ToolTipRole);
    qCWarning(lcPort).noquote() << PortName(comNumber, device) + QStringLiteral(":") << reason;
}

// The window shows a run's end in its controls and log as the run leaves them; an image that
// could not be opened or read is said in a message box that names it.
void TForm1::RunEnded(const RunRecord& record) {
    if (record.outcome == RunRecord::Outcome::ImageUnreadable)
        m_asker->ShowError(this, record.result);
}
