/*
 * Puts the board's operator questions as modal Qt dialogs: a yes/no close confirmation, a
 * read-only log viewer, and two text prompts for acknowledging an alarm. Each call blocks until
 * the person answers and then returns the answer.
 */
#include "boardasker.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

bool DialogAsker::ConfirmClose(QWidget* parent) {
    // No is the default button, so pressing Enter alone never closes the board.
    return QMessageBox::question(parent, QObject::tr("Close the board"),
                                 QObject::tr("Units are being flashed. Stop them and close?"),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void DialogAsker::ShowLog(QWidget* parent, const QString& title, const QStringList& lines) {
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto* text =
        new QPlainTextEdit(lines.isEmpty() ? QObject::tr("(no run yet)") : lines.join('\n'));
    text->setReadOnly(true);
    text->setAccessibleName(title);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button emits rejected, which ends exec.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(text);
    layout->addWidget(buttons);
    dialog.resize(640, 480);
    // Blocks until closed; the dialog lives on the stack and the layout has given it the text and
    // buttons to own.
    dialog.exec();
}

std::optional<BoardAsker::Acknowledgement> DialogAsker::AcknowledgeAlarm(QWidget* parent,
                                                                         const QString& what) {
    bool ok = false;
    const QString who = QInputDialog::getText(parent, QObject::tr("Acknowledge the alarm"),
                                              QObject::tr("%1\n\nYour name:").arg(what),
                                              QLineEdit::Normal, {}, &ok);
    // A cancel or a name of only spaces ends here, and the second question is never asked.
    if (!ok || who.trimmed().isEmpty()) return std::nullopt;
    const QString why =
        QInputDialog::getText(parent, QObject::tr("Acknowledge the alarm"),
                              QObject::tr("What was done about it:"), QLineEdit::Normal, {}, &ok);
    if (!ok || why.trimmed().isEmpty()) return std::nullopt;
    // Both answers are returned trimmed.
    return Acknowledgement{who.trimmed(), why.trimmed()};
}
