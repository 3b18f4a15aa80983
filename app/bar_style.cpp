#include "app/bar_style.h"

#include <QApplication>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QProxyStyle>
#include <QRegion>
#include <QStyleFactory>
#include <QStyleOption>
#include <cmath>
#include <cstring>

namespace {

// The bar moves several times a second during a transfer, and each move repaints it at once,
// in the middle of the transfer. Its groove (the antialiased rounded frame and its shadow
// lines) never changes and costs most of that repaint; its contents are cheap. So the pixels
// the groove's drawing turned the window into are kept, with the pixels it found there, and
// put down again unchanged when the groove is to be drawn on the same pixels, with the same
// clip and from the same options: that gives exactly what drawing it again would. Anything
// else is drawn by the style itself.
class ProgressBarStyle : public QProxyStyle {
 public:
  ProgressBarStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QImage* image = element == CE_ProgressBarGroove && option ? targetImage(painter) : nullptr;
    if (!image) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const QPoint offset(static_cast<int>(painter->deviceTransform().dx()),
                        static_cast<int>(painter->deviceTransform().dy()));
    // A margin all round: the style may draw just outside the rectangle.
    const QRect area =
        option->rect.adjusted(-kMargin, -kMargin, kMargin, kMargin).translated(offset) & image->rect();
    const QRegion clip = painter->hasClipping() ? painter->clipRegion().translated(offset) : QRegion();
    if (area.isEmpty()) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const QImage& device = *image;  // read only: writing through it could detach it from the painter
    if (!before_.isNull() && area == area_ && painter->hasClipping() == clipped_ && clip == clip_ &&
        option->state == state_ && option->direction == direction_ && option->rect == rect_ &&
        option->palette == palette_ && device.format() == before_.format() && sameAsBefore(device, area)) {
      painter->save();
      painter->resetTransform();  // what is left is the device's own offset
      const QTransform own = painter->deviceTransform();
      if (own.type() <= QTransform::TxTranslate && own.dx() == std::floor(own.dx()) &&
          own.dy() == std::floor(own.dy())) {
        painter->setCompositionMode(QPainter::CompositionMode_Source);
        painter->drawImage(area.topLeft() - QPoint(static_cast<int>(own.dx()), static_cast<int>(own.dy())),
                           after_);
        painter->restore();
        return;
      }
      painter->restore();
    }
    before_ = device.copy(area);
    QProxyStyle::drawControl(element, option, painter, widget);
    after_ = device.copy(area);
    area_ = area;
    clipped_ = painter->hasClipping();
    clip_ = clip;
    state_ = option->state;
    direction_ = option->direction;
    rect_ = option->rect;
    palette_ = option->palette;
  }

 private:
  static constexpr int kMargin = 2;

  // The image the painter draws into, when it does so directly: whole device pixels, no
  // scaling, full opacity, plain blending.
  static QImage* targetImage(QPainter* painter) {
    if (!painter || !painter->isActive() || !painter->paintEngine()) return nullptr;
    if (painter->paintEngine()->type() != QPaintEngine::Raster) return nullptr;
    QPaintDevice* dev = painter->paintEngine()->paintDevice();
    if (!dev || dev->devType() != QInternal::Image) return nullptr;
    auto* image = static_cast<QImage*>(dev);
    if (image->devicePixelRatio() != 1.0 || image->depth() != 32) return nullptr;
    const QTransform t = painter->deviceTransform();
    if (t.type() > QTransform::TxTranslate) return nullptr;
    if (t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy())) return nullptr;
    if (painter->opacity() != 1.0 || painter->compositionMode() != QPainter::CompositionMode_SourceOver)
      return nullptr;
    return image;
  }

  bool sameAsBefore(const QImage& device, const QRect& area) const {
    const size_t bytes = static_cast<size_t>(area.width()) * 4;
    for (int y = 0; y < area.height(); ++y) {
      const uchar* now = device.constScanLine(area.top() + y) + static_cast<size_t>(area.left()) * 4;
      if (std::memcmp(now, before_.constScanLine(y), bytes) != 0) return false;
    }
    return true;
  }

  mutable QImage before_;  // the pixels the groove was drawn on
  mutable QImage after_;   // what its drawing made of them
  mutable QRect area_;
  mutable bool clipped_ = false;
  mutable QRegion clip_;
  mutable QStyle::State state_;
  mutable Qt::LayoutDirection direction_ = Qt::LeftToRight;
  mutable QRect rect_;
  mutable QPalette palette_;
};

}  // namespace

QStyle* NewProgressBarStyle() { return new ProgressBarStyle; }
