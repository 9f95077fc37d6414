#pragma once

#include <QComboBox>

// The port drop-down. It says when it is about to open, so that what its entries tell about
// the devices behind them is worked out at that moment, not when the window was built.
class PortList : public QComboBox {
    Q_OBJECT

public:
    using QComboBox::QComboBox;

    void showPopup() override {
        emit aboutToShowPopup();
        QComboBox::showPopup();
    }

signals:
    void aboutToShowPopup();
};
