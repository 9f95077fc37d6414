// One update run in a process of its own, for the fault campaign: the window (offscreen) with
// DUZIZU.rad beside this program, COM1 from ZIDARI_COM1, the button pressed once. Prints what
// the window shows at the end as one JSON object.
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "fakeasker.h"
#include "form1.h"
#include "ui_form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    TForm1 window;
    auto asker = std::make_unique<FakeAsker>();
    FakeAsker* questions = asker.get();
    window.setAsker(std::move(asker));
    window.show();
    const Ui::TForm1& ui = window.Controls();
    QTest::mouseClick(ui.Button1, Qt::LeftButton);

    QJsonObject outcome;
    outcome["lit"] = ui.hhALed1->Value();
    outcome["log"] = QJsonArray::fromStringList(ui.Memo3->toPlainText().split('\n'));
    outcome["status"] = ui.Label5->text();
    outcome["controls"] =
        ui.Button1->isEnabled() && ui.ComboBox1->isEnabled() && ui.Label4->isEnabled();
    outcome["portOpen"] = window.ApdComPort1().Open();
    outcome["inProgress"] = window.State().InProgress;
    outcome["messageBoxes"] = QJsonArray::fromStringList(questions->errors);
    std::printf("%s\n", QJsonDocument(outcome).toJson(QJsonDocument::Compact).constData());
    return 0;
}
