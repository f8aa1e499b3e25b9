// A static control that shows a picture decoded from bytes in memory, stretched to the control's whole size.
// Its text is never drawn. The picture is only ever replaced and painted on the user-interface thread.
#pragma once

#include <QImage>
#include <QWidget>

class CMyStatic : public QWidget
{
    Q_OBJECT

public:
    explicit CMyStatic(QWidget* parent = nullptr);

    // Replaces the picture by one decoded from a copy of the bytes; bytes that are no picture leave the control
    // blank. Does not repaint: the caller updates the control.
    void SetPictureData(const unsigned char* bytes, int byteCount);
    bool HasPicture() const { return !m_picture.isNull(); }
    const QImage& Picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
};
