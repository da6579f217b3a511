#include "shell/icon.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>

namespace veltor_desktop::shell {

QImage app_icon_image() {
    QImage image(32, 32, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient gradient(0, 0, 32, 32);
    gradient.setColorAt(0, QColor(0x4f, 0x46, 0xe5));  // indigo
    gradient.setColorAt(1, QColor(0x06, 0xb6, 0xd4));  // cyan
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 32, 32), 7, 7);

    QPen outline(Qt::white, 2.0);
    outline.setJoinStyle(Qt::RoundJoin);
    outline.setCapStyle(Qt::RoundCap);
    p.setPen(outline);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(6, 7, 20, 14), 2, 2);  // the screen
    p.drawLine(QPointF(12, 25), QPointF(20, 25));    // the stand bar

    QPainterPath arrow;  // the pointer on the screen
    arrow.moveTo(13, 10);
    arrow.lineTo(13, 18);
    arrow.lineTo(15.2, 16);
    arrow.lineTo(17, 19.5);
    arrow.lineTo(18.4, 18.8);
    arrow.lineTo(16.6, 15.4);
    arrow.lineTo(19.5, 15.2);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.end();
    return image;
}

QIcon app_icon() { return QIcon(QPixmap::fromImage(app_icon_image())); }

}  // namespace veltor_desktop::shell
