#pragma once

#include <QWidget>

#include <memory>

#include "asker.h"
#include "runrecord.h"
#include "runrig.h"
#include "runview.h"

namespace Ui {
class TForm1;
}

// The program's one window: the log, the port list, "Start Programming", the progress bars,
// the status area with its lamp, and the serial port the run speaks through.
class TForm1 : public QWidget, private RunView {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The tool tip of a port list entry: the device, the adapter behind it as far as the system
    // knows it (two identical adapters differ in their serial numbers), and what stands in its
    // way.
    static QString PortTip(const SerialPortInfo& port, const QString& trouble);

    // Lets a test answer the window's questions.
    void setAsker(std::unique_ptr<Asker> asker) { m_asker = std::move(asker); }

    const UpdateState& State() const { return m_rig.state; }
    // The folder of the running program, with a trailing separator: where the image is.
    const QString& ProgramFolder() const { return m_programFolder; }
    ComPort& ApdComPort1() { return m_rig.port; }
    const Ui::TForm1& Controls() const { return *m_ui; }

    // The handlers of the window's events. Each catches what its work raises and shows it.
    void FormCreate();
    void ComboBox1Change(int index);
    void Button1Click();
    // Whether the window may close; asks first while the flash is being changed.
    bool FormCloseQuery();
    // Stops a run under way as a confirmed close does (nothing more is sent, its record says
    // aborted with `why`); nothing when none is.
    void StopRun(const QString& why);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    template <typename Handler> void guarded(Handler&& handler);
    // Each entry's tool tip names the device the next opening of that COM number will use.
    void describePorts();

    // RunView
    void AddLogLine(const QByteArray& entry) override;
    void ClearLog() override;
    void SetStatus(const QString& status) override;
    void SetLed(bool lit) override;
    void SetControlsEnabled(bool enabled) override;
    void ShowProgress(double percent) override;
    void ResetProgressBar() override;
    void ShowCountdown(int percentLeft) override;
    void ShowPortTrouble(int comNumber, const QString& device, const QString& reason) override;
    void RunEnded(const RunRecord& record) override;

    std::unique_ptr<Ui::TForm1> m_ui;
    RunHistory m_history;
    RunRig m_rig; // the serial port, the link and the run, which records into m_history
    std::unique_ptr<Asker> m_asker;
    QString m_programFolder;
    bool m_centred = false;
    bool m_running = false; // a run is on the stack
};
