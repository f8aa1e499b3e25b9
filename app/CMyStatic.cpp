#include "app/CMyStatic.h"

#include <QPainter>

CMyStatic::CMyStatic(QWidget* parent) : QWidget(parent) {}

void CMyStatic::SetPictureData(const unsigned char* bytes, int byteCount)
{
    QImage picture;
    if (bytes != nullptr && byteCount > 0) {
        // loadFromData decodes from the bytes given and keeps nothing of them.
        picture.loadFromData(bytes, byteCount);
    }
    m_picture = std::move(picture);
}

void CMyStatic::paintEvent(QPaintEvent*)
{
    if (m_picture.isNull()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(rect(), m_picture); // stretched: the aspect ratio is not kept
}
