#pragma once

#include <QPixmap>
#include <QWidget>

#include <cstdint>

class QTimer;

// A colour as the stored window designs hold it: red in the lowest byte, then green and blue.
// A top byte of 0xFF names a system colour by the index in the low byte.
using TColor = std::int32_t;

// A lamp that shows one Boolean: lit while Value is True, unlit otherwise, blinking while lit
// if Blink is set. Six shapes, framed or not, drawn from twelve bitmap masks. The images are
// recoloured only when a colour, the shape or the frame changes, and kept as pixmaps; a change
// of Value and a blink tick only copy a ready one to the screen.
class ThhALed : public QWidget {
    Q_OBJECT
    Q_PROPERTY(TColor TrueColor READ TrueColor WRITE setTrueColor)
    Q_PROPERTY(TColor FalseColor READ FalseColor WRITE setFalseColor)
    Q_PROPERTY(TColor BorderColor READ BorderColor WRITE setBorderColor)
    Q_PROPERTY(bool Blink READ Blink WRITE setBlink)
    Q_PROPERTY(bool Bordered READ Bordered WRITE setBordered)
    Q_PROPERTY(bool Value READ Value WRITE setValue)
    Q_PROPERTY(int Interval READ Interval WRITE setInterval)
    Q_PROPERTY(TLEDStyle LEDStyle READ LEDStyle WRITE setLEDStyle)

public:
    enum TLEDStyle : std::uint8_t {
        LEDSmall,
        LEDLarge,
        LEDSqSmall,
        LEDSqLarge,
        LEDVertical,
        LEDHorizontal
    };
    Q_ENUM(TLEDStyle)

    static constexpr TColor clLime = 65280;
    static constexpr TColor clSilver = 12632256;
    static constexpr TColor clBtnFace = -16777201;

    explicit ThhALed(QWidget* parent = nullptr);
    ~ThhALed() override;

    TColor TrueColor() const { return m_trueColor; }
    TColor FalseColor() const { return m_falseColor; }
    TColor BorderColor() const { return m_borderColor; }
    bool Blink() const { return m_blink; }
    bool Bordered() const { return m_bordered; }
    bool Value() const { return m_value; }
    int Interval() const { return m_interval; }
    TLEDStyle LEDStyle() const { return m_ledStyle; }

    void setTrueColor(TColor color);
    void setFalseColor(TColor color);
    void setBorderColor(TColor color);
    void setBlink(bool blink);
    void setBordered(bool bordered);
    void setValue(bool value);
    void setInterval(int interval);
    void setLEDStyle(TLEDStyle style);

    // The size of the lamp's shape.
    QSize sizeHint() const override;

    // What is on show and what is ready to be shown.
    const QPixmap& LitImage() const { return m_litImage; }
    const QPixmap& UnlitImage() const { return m_unlitImage; }
    int ShownImage() const { return m_shownImage; }
    bool IsBlinking() const { return m_blinkTimer != nullptr; }

signals:
    void OnTimer(ThhALed* sender);
    void OnMouseEnter(ThhALed* sender);
    void OnMouseLeave(ThhALed* sender);
    void OnClick(ThhALed* sender);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void changeColor(TColor& held, TColor color);
    void BuildImages();
    void FreeImages();
    void ShowLit();
    void ShowUnlit();
    void drawNow(int shownImage);
    void StartBlinking();
    void StopBlinking();
    void armTimer();
    void TimerTick();

    QPixmap m_litImage;
    QPixmap m_unlitImage;
    QTimer* m_blinkTimer = nullptr;
    TColor m_trueColor = clLime;
    TColor m_falseColor = clSilver;
    TColor m_borderColor = clBtnFace;
    bool m_bordered = true;
    bool m_blink = true;
    TLEDStyle m_ledStyle = LEDSmall;
    int m_interval = 1000;
    bool m_value = false;
    int m_shownImage = 1; // 0: the lit image is on show, 1: the unlit one
    bool m_pressed = false;
};
