// hollyvane-genart: draws the installer's pictures and its Windows icon.
//
// The outputs are committed; this tool is not part of the normal build. To regenerate:
//
//   cmake --build <build> --target hollyvane-genart
//   <build>/tools/genart/hollyvane-genart resources
//
// run from the repository root. It writes resources/img/{install-bk.jpg, fulfill.jpg,
// title_icon.png, close.png, close_hover.png, check.png, down.png, up.png, tiptext-bk.png}
// and resources/hollyvane.ico, then reads every file back and checks its format and size;
// the exit code is 0 only when all checks pass.
//
// The output is deterministic: the only randomness comes from Rng with fixed seeds, and
// the fonts are fixed (WenQuanYi Micro Hei for Chinese, DejaVu Sans for Latin; Debian
// packages fonts-wqy-microhei and fonts-dejavu-core). The tool refuses to run when
// either font is missing, so that a substitute font never slips into the artwork.

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QDataStream>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QVector>
#include <QtCore/QtMath>
#include <QtGui/QFont>
#include <QtGui/QFontInfo>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include <cstdint>
#include <cstdio>

namespace {

// ---- Palette (the window's colours) ----
const QColor kRed(0xFF, 0x59, 0x5A); // accent: split line, install button, check box
const QColor kRedLight(0xFF, 0x7D, 0x80); // install button hover
const QColor kYellow(0xF9, 0xDD, 0x4A); // progress chunk
const QColor kInk(0x35, 0x35, 0x35); // dark text, chevrons
const QColor kNight(0x0B, 0x0D, 0x18); // banner background, top
const QColor kNightLow(0x16, 0x11, 0x27); // banner background, bottom

// These names serve both the availability check and the drawing calls, so they must be spelled as
// the font system reports them, apart from letter case.
const char kChineseFamily[] = "WenQuanYi Micro Hei";
const char kLatinFamily[] = "DejaVu Sans";

// ---- Deterministic random numbers (xorshift64*) ----
class Rng
{
public:
    // Zero is replaced because the shifts and XORs in uniform turn a zero state into zero again,
    // and each draw would then return lo.
    explicit Rng(std::uint64_t seed)
        : m_state(seed ? seed : 0x9E3779B97F4A7C15ull)
    { }

    // Uniform in [lo, hi).
    qreal uniform(qreal lo, qreal hi)
    {
        // The three shift steps must keep this order and these distances. Changing one gives
        // another sequence for the same seed and so redraws the scattered parts of the pictures.
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        const std::uint64_t r = m_state * 0x2545F4914F6CDD1Dull;
        // The top 53 bits fit a double's mantissa exactly, and dividing by 2^53 keeps unit from 0
        // to just below 1. A unit of 0.25 between 40 and 150 gives 67.5.
        const qreal unit = static_cast<qreal>(r >> 11) / static_cast<qreal>(1ull << 53);
        return lo + (hi - lo) * unit;
    }

private:
    std::uint64_t m_state;
};

// The colour is taken by value, so calls such as withAlpha(kRed, 70) leave the shared palette
// untouched.
QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

QFont makeFont(const char *family, qreal pixelSize, bool bold)
{
    QFont font(QString::fromLatin1(family));
    // setPixelSize takes whole pixels, so scaled sizes are rounded here: 7 * 1.0125 = 7.09 becomes
    // 7.
    font.setPixelSize(qRound(pixelSize));
    font.setBold(bold);
    // Without hinting the outlines are not snapped to the pixel grid, so letters keep their shape
    // when turned into paths and scaled.
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

// Needs a running QGuiApplication, since it asks the font system. QFontInfo describes the font
// that was actually matched, not the one requested, so a substitute shows up as a different family
// name.
bool fontAvailable(const char *family)
{
    const QFontInfo info(makeFont(family, 20, false));
    return info.family().compare(QString::fromLatin1(family), Qt::CaseInsensitive) == 0;
}

QImage newImage(int w, int h, bool transparent)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // QImage leaves new pixels uninitialised, so the fill is required. Pictures that will become
    // JPEG start black and opaque, the others start fully transparent.
    img.fill(transparent ? Qt::transparent : Qt::black);
    return img;
}

// Hints belong to the painter, not to the image, so each drawing function calls this right after
// it creates its painter.
void setupPainter(QPainter &p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Text as a path whose baseline starts at `origin`; paths keep glyph outlines exact at
// any size and can be filled with gradients.
QPainterPath textPath(const QString &text, const QFont &font, QPointF origin, qreal letterSpacing = 0)
{
    QPainterPath path;
    // Without extra spacing the whole string is shaped at once, which keeps the font's kerning.
    // The loop below places characters one by one and loses it.
    if (letterSpacing == 0) {
        path.addText(origin, font, text);
        return path;
    }
    const QFontMetricsF fm(font);
    qreal x = origin.x();
    for (const QChar ch : text) {
        // Each QChar is drawn alone, so the text must consist of characters that fit in one UTF-16
        // unit.
        path.addText(QPointF(x, origin.y()), font, QString(ch));
        x += fm.horizontalAdvance(ch) + letterSpacing;
    }
    return path;
}

// The result is only right for text drawn in the same font, so callers measure and draw with one
// font object or with the painter's current font.
qreal textWidth(const QString &text, const QFont &font)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

// A soft round light.
void glow(QPainter &p, QPointF centre, qreal radius, const QColor &colour)
{
    // The alpha falls to a third at 45% of the radius and to nothing at the rim, for example 70,
    // then 23, then 0. On return the painter has no pen and still holds this gradient as its
    // brush, so callers must set their own before drawing on.
    QRadialGradient g(centre, radius);
    g.setColorAt(0, colour);
    g.setColorAt(0.45, withAlpha(colour, colour.alpha() / 3));
    g.setColorAt(1, withAlpha(colour, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(centre, radius, radius);
}

// ---- Shared scenery: night background with lights, dust and a perspective floor ----
void drawNightBackground(QPainter &p, QSizeF size, std::uint64_t seed, QPointF warmLight)
{
    const qreal w = size.width();
    const qreal h = size.height();
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, kNight);
    sky.setColorAt(1, kNightLow);
    p.fillRect(QRectF(0, 0, w, h), sky);

    glow(p, warmLight, w * 0.55, withAlpha(kRed, 70));
    glow(p, QPointF(w * 0.18, h * 0.95), w * 0.35, QColor(70, 60, 160, 55));

    // Perspective floor: lines converging on a vanishing point near the warm light.
    const qreal horizon = h * 0.78;
    // The vanishing point lies above the horizon, so the spot where the lines meet is outside the
    // clip. At a height of 326 the horizon is at about 254 and the vanishing point at about 222.
    const QPointF vanish(warmLight.x(), horizon - h * 0.1);
    p.save();
    // The floor lines start above the horizon and run far below the picture, and this clip keeps
    // just the strip between the two. The restore further down removes it again before the dust is
    // drawn.
    p.setClipRect(QRectF(0, horizon, w, h - horizon));
    QLinearGradient floorFade(0, horizon, 0, h);
    floorFade.setColorAt(0, withAlpha(kRed, 0));
    floorFade.setColorAt(1, withAlpha(kRed, 60));
    p.setPen(QPen(QBrush(floorFade), 1));
    for (int i = -14; i <= 14; ++i) {
        const qreal x = vanish.x() + i * w * 0.09;
        // The end point lies six times as far from the vanishing point as the bottom edge does,
        // both across and down, so each line crosses that edge exactly at x. At a width of 600
        // neighbouring lines are 54 px apart there.
        p.drawLine(vanish, QPointF(vanish.x() + (x - vanish.x()) * 6, h + (h - vanish.y()) * 5));
    }
    for (int i = 1; i <= 7; ++i) {
        const qreal t = static_cast<qreal>(i) / 7;
        // Squaring t spreads the rows out toward the viewer: the first lies 1/49 of the way down
        // the floor, the second 4/49, and the seventh on the bottom edge.
        const qreal y = horizon + (h - horizon) * t * t;
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }
    p.restore();

    // Floating dust, brighter near the warm light.
    Rng rng(seed);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 140; ++i) {
        const QPointF pt(rng.uniform(0, w), rng.uniform(0, h));
        const qreal d = std::hypot(pt.x() - warmLight.x(), pt.y() - warmLight.y()) / w;
        // The distance d is a fraction of the picture's width. A draw of 100 gives an alpha of
        // about 100 at d = 0.1 and about 50 at d = 0.6, and the bounds keep the result a valid
        // alpha.
        const int alpha = qBound(10, static_cast<int>(rng.uniform(40, 150) * (1.1 - d)), 160);
        const qreal r = rng.uniform(0.4, 1.3);
        p.setBrush(rng.uniform(0, 1) < 0.3 ? withAlpha(QColor(255, 170, 150), alpha) : withAlpha(Qt::white, alpha));
        p.drawEllipse(pt, r, r);
    }
}

// ---- Mountain ridges by midpoint displacement ----
QPainterPath ridge(Rng &rng, QRectF area, qreal baseY, qreal roughness, int depth)
{
    // The ridge starts as a flat line of two points. Each level puts a point between neighbours,
    // so n points become 2n - 1: depth 7 gives 129 points and depth 6 gives 65.
    QVector<qreal> ys {baseY, baseY};
    qreal amplitude = area.height() * roughness;
    for (int level = 0; level < depth; ++level) {
        // A new list is built for each level, so midpoints are computed only from points of the
        // level before.
        QVector<qreal> next;
        for (int i = 0; i + 1 < ys.size(); ++i) {
            next.append(ys[i]);
            // One random number is used for each new point, 127 in all at depth 7. Changing a
            // depth therefore also changes whatever is drawn later from the same generator.
            next.append((ys[i] + ys[i + 1]) / 2 + rng.uniform(-amplitude, amplitude));
        }
        next.append(ys.last());
        ys = next;
        // The shrinking range lets the first levels set the large peaks while later ones add only
        // small teeth. A factor nearer 1 would make the skyline jagged.
        amplitude *= 0.55;
    }
    QPainterPath path;
    // The outline starts and ends at the bottom corners, so the closed path is a solid silhouette
    // down to the lower edge of the area.
    path.moveTo(area.left(), area.bottom());
    for (int i = 0; i < ys.size(); ++i) {
        const qreal x = area.left() + area.width() * i / (ys.size() - 1);
        // Displacements can add up to more than the area holds, so heights are limited to it and a
        // peak that is too high is cut flat.
        path.lineTo(x, qBound(area.top(), ys[i], area.bottom()));
    }
    path.lineTo(area.right(), area.bottom());
    path.closeSubpath();
    return path;
}

// A caped swordsman on a cliff, facing the sunset; `foot` is the point between his feet,
// `h` his height.
void drawHero(QPainter &p, QPointF foot, qreal h, const QColor &colour)
{
    // Everything is measured in tenths of the height, upward from the feet, and y grows downward.
    // The head's centre is at 9.1 and its half height is 0.9, so its top lies exactly h above the
    // foot point.
    const qreal u = h / 10;
    const qreal x = foot.x();
    const qreal y = foot.y();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);

    // Cape streaming to the left in the wind.
    QPainterPath cape;
    cape.moveTo(x - 0.9 * u, y - 8.0 * u);
    cape.cubicTo(x - 2.5 * u, y - 7.2 * u, x - 4.0 * u, y - 5.5 * u, x - 5.8 * u, y - 4.4 * u);
    cape.lineTo(x - 4.9 * u, y - 3.6 * u);
    cape.lineTo(x - 5.6 * u, y - 2.6 * u);
    cape.lineTo(x - 4.2 * u, y - 2.4 * u);
    cape.lineTo(x - 4.4 * u, y - 1.4 * u);
    cape.cubicTo(x - 2.6 * u, y - 2.2 * u, x - 1.2 * u, y - 3.6 * u, x + 0.4 * u, y - 5.0 * u);
    cape.lineTo(x + 0.8 * u, y - 7.8 * u);
    cape.closeSubpath();
    p.drawPath(cape);

    // Head, torso and legs.
    p.drawEllipse(QPointF(x + 0.1 * u, y - 9.1 * u), 0.85 * u, 0.9 * u);
    QPainterPath body;
    body.moveTo(x - 1.1 * u, y - 8.1 * u);
    body.lineTo(x + 1.2 * u, y - 8.1 * u);
    body.lineTo(x + 0.9 * u, y - 4.6 * u);
    body.lineTo(x + 1.8 * u, y);
    body.lineTo(x + 1.0 * u, y);
    body.lineTo(x + 0.1 * u, y - 3.6 * u);
    body.lineTo(x - 0.9 * u, y);
    body.lineTo(x - 1.7 * u, y);
    body.lineTo(x - 0.9 * u, y - 4.6 * u);
    body.closeSubpath();
    p.drawPath(body);

    // Arm and a long sword held low toward the ground.
    p.setPen(QPen(colour, 0.8 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x + 0.9 * u, y - 7.6 * u), QPointF(x + 2.3 * u, y - 5.2 * u));
    p.setPen(QPen(colour, 0.35 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x + 2.0 * u, y - 5.6 * u), QPointF(x + 5.2 * u, y - 0.4 * u));
    p.setPen(QPen(colour, 0.45 * u, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x + 1.6 * u, y - 4.6 * u), QPointF(x + 2.7 * u, y - 5.4 * u));
}

// The game scene on the screen: sunset, three mountain ranges, a hero on a cliff and a HUD.
void drawGameScene(QPainter &p, QRectF r, std::uint64_t seed)
{
    // One generator feeds the stars, the ridges and the birds in turn, so an extra draw in an
    // early step changes all that follows. Positions are scaled to r, so the same seed gives the
    // same landscape at another size.
    Rng rng(seed);
    // Matches the restore at the end, which gives the caller back its clip, pen, brush and font.
    p.save();
    p.setClipRect(r);

    QLinearGradient sky(r.topLeft(), r.bottomLeft());
    sky.setColorAt(0, QColor(0x1B, 0x24, 0x5C));
    sky.setColorAt(0.45, QColor(0x7A, 0x3E, 0x8C));
    sky.setColorAt(0.72, QColor(0xFF, 0x8A, 0x6B));
    sky.setColorAt(1, QColor(0xFF, 0xC9, 0x7A));
    p.fillRect(r, sky);

    const QPointF sun(r.left() + r.width() * 0.6, r.top() + r.height() * 0.5);
    glow(p, sun, r.width() * 0.35, QColor(255, 220, 150, 170));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 236, 190));
    p.drawEllipse(sun, r.height() * 0.11, r.height() * 0.11);

    // A few stars in the upper sky.
    for (int i = 0; i < 26; ++i) {
        const QPointF pt(rng.uniform(r.left(), r.right()), rng.uniform(r.top(), r.top() + r.height() * 0.35));
        p.setBrush(withAlpha(Qt::white, static_cast<int>(rng.uniform(60, 200))));
        const qreal s = rng.uniform(0.3, 0.8);
        p.drawEllipse(pt, s, s);
    }

    // Mountain ranges, far to near, each darker and less hazy.
    const QRectF land(r.left(), r.top() + r.height() * 0.3, r.width(), r.height() * 0.7);
    p.setBrush(QColor(0x8E, 0x4F, 0x86, 210));
    p.drawPath(ridge(rng, land, r.top() + r.height() * 0.58, 0.35, 7));
    p.setBrush(QColor(0x4E, 0x2D, 0x62));
    p.drawPath(ridge(rng, land, r.top() + r.height() * 0.7, 0.3, 7));
    p.setBrush(QColor(0x24, 0x17, 0x38));
    // The ranges must be painted in this order, because each nearer one covers the foot of the
    // range behind it.
    p.drawPath(ridge(rng, land, r.top() + r.height() * 0.84, 0.18, 6));

    // Mist in the valley.
    QLinearGradient mist(0, r.top() + r.height() * 0.68, 0, r.bottom());
    // All three stops share one colour and differ only in alpha, so the band fades in and out with
    // no visible edge at the top or bottom.
    mist.setColorAt(0, QColor(255, 170, 140, 0));
    mist.setColorAt(0.5, QColor(255, 170, 140, 60));
    mist.setColorAt(1, QColor(255, 170, 140, 0));
    p.fillRect(QRectF(r.left(), r.top() + r.height() * 0.68, r.width(), r.height() * 0.32), mist);

    // The cliff in the foreground at the right, with the hero on its edge.
    const QColor shadow(0x0E, 0x0A, 0x18);
    QPainterPath cliff;
    const qreal top = r.top() + r.height() * 0.74;
    cliff.moveTo(r.left() + r.width() * 0.5, r.bottom());
    cliff.cubicTo(r.left() + r.width() * 0.56, r.bottom() - r.height() * 0.1, r.left() + r.width() * 0.6, top + 4,
                  r.left() + r.width() * 0.66, top);
    cliff.lineTo(r.right(), top - r.height() * 0.05);
    cliff.lineTo(r.right(), r.bottom());
    cliff.closeSubpath();
    p.setBrush(shadow);
    p.drawPath(cliff);
    // The hero has the same colour as the cliff, so the two merge into one silhouette and his feet
    // need no exact fit to the slope.
    drawHero(p, QPointF(r.left() + r.width() * 0.74, top - 1), r.height() * 0.3, shadow);

    // Birds.
    p.setPen(QPen(withAlpha(shadow, 200), 0.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 4; ++i) {
        const QPointF c(r.left() + r.width() * rng.uniform(0.3, 0.5), r.top() + r.height() * rng.uniform(0.22, 0.4));
        const qreal s = rng.uniform(2.0, 3.4);
        QPainterPath bird;
        bird.moveTo(c.x() - s, c.y() - s * 0.5);
        bird.quadTo(c.x() - s * 0.4, c.y() - s * 0.6, c.x(), c.y());
        bird.quadTo(c.x() + s * 0.4, c.y() - s * 0.6, c.x() + s, c.y() - s * 0.5);
        p.drawPath(bird);
    }

    // HUD: health and energy bars at the top left.
    // The HUD is laid out for a screen 160 px high and shrinks with smaller screens.
    const qreal k = r.height() / 160;
    const qreal m = r.width() * 0.035;
    // The lower limits matter on the phone: the bar would be 1.2 px high and becomes 1.5, and the
    // step between the bars would be 2.1 px and becomes 3.
    const qreal barHeight = qMax(1.5, 4 * k);
    const qreal barGap = qMax(3.0, 7 * k);
    const QRectF hp(r.left() + m, r.top() + m, r.width() * 0.3, barHeight);
    p.setPen(Qt::NoPen);
    // The dark tracks go first and are 1 px larger on each side, so they show as a border around
    // the coloured bars and as the empty part at their right end.
    p.setBrush(QColor(0, 0, 0, 120));
    p.drawRoundedRect(hp.adjusted(-1, -1, 1, 1), 2.5, 2.5);
    p.drawRoundedRect(hp.translated(0, barGap).adjusted(-1, -1, 1, 1), 2.5, 2.5);
    p.setBrush(kRed);
    p.drawRoundedRect(QRectF(hp.left(), hp.top(), hp.width() * 0.78, hp.height()), 2, 2);
    p.setBrush(kYellow);
    p.drawRoundedRect(QRectF(hp.left(), hp.top() + barGap, hp.width() * 0.55, hp.height()), 2, 2);

    // Minimap at the top right.
    const qreal mr = r.height() * 0.13;
    // The centre is moved in by the margin plus the radius, so the circle's edge, not its centre,
    // keeps the distance m from the top and right.
    const QPointF mc(r.right() - m - mr, r.top() + m + mr);
    p.setBrush(QColor(10, 10, 25, 150));
    p.setPen(QPen(QColor(255, 255, 255, 170), 1));
    p.drawEllipse(mc, mr, mr);
    p.setPen(QPen(QColor(255, 255, 255, 60), 0.6));
    p.drawLine(QPointF(mc.x() - mr, mc.y()), QPointF(mc.x() + mr, mc.y()));
    p.drawLine(QPointF(mc.x(), mc.y() - mr), QPointF(mc.x(), mc.y() + mr));
    p.setPen(Qt::NoPen);
    p.setBrush(kYellow);
    QPainterPath arrow;
    arrow.moveTo(mc.x(), mc.y() - 3.5);
    arrow.lineTo(mc.x() + 2.5, mc.y() + 2.5);
    arrow.lineTo(mc.x(), mc.y() + 1.2);
    arrow.lineTo(mc.x() - 2.5, mc.y() + 2.5);
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.setBrush(kRed);
    p.drawEllipse(QPointF(mc.x() + mr * 0.45, mc.y() - mr * 0.3), 1.4, 1.4);

    // Skill slots at the bottom centre.
    const qreal slot = r.height() * 0.1;
    const qreal gap = slot * 0.35;
    const qreal total = 4 * slot + 3 * gap;
    for (int i = 0; i < 4; ++i) {
        // The row is centred as a whole, four slots and three gaps. On the monitor a slot is 16.2
        // px and a gap 5.67 px, so the row is 81.81 px wide.
        const QRectF s(r.center().x() - total / 2 + i * (slot + gap), r.bottom() - m - slot, slot, slot);
        p.setPen(QPen(QColor(255, 255, 255, i == 0 ? 230 : 140), 0.9));
        p.setBrush(QColor(10, 10, 25, 150));
        p.drawRoundedRect(s, 2.5, 2.5);
        if (i == 1) { // a skill on cooldown
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 60));
            // The pale overlay covers the lower 60% of the slot and is drawn after it, so that the
            // slot's own fill does not hide it.
            p.drawRoundedRect(QRectF(s.left(), s.top() + s.height() * 0.4, s.width(), s.height() * 0.6), 2.5, 2.5);
        }
    }

    // Connection readout under the minimap, where it is still legible.
    if (k >= 0.6) {
        p.setPen(QColor(255, 255, 255, 200));
        p.setFont(makeFont(kLatinFamily, 7 * k, true));
        const QString stats = QStringLiteral("120 FPS  8 ms");
        // The text is right-aligned by subtracting its width, so the font must be set on the
        // painter before it is measured. The y value is the baseline, not the top of the text.
        p.drawText(QPointF(r.right() - m - textWidth(stats, p.font()), mc.y() + mr + 10 * k), stats);
    }

    // Screen glare.
    QLinearGradient glare(r.topLeft(), QPointF(r.left() + r.width() * 0.6, r.bottom()));
    glare.setColorAt(0, QColor(255, 255, 255, 40));
    glare.setColorAt(0.5, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glare);
    QPainterPath sheen;
    sheen.moveTo(r.topLeft());
    sheen.lineTo(r.left() + r.width() * 0.45, r.top());
    sheen.lineTo(r.left() + r.width() * 0.2, r.bottom());
    sheen.lineTo(r.left(), r.bottom());
    sheen.closeSubpath();
    p.drawPath(sheen);

    p.restore();
}

// ---- The emblem: a rounded square with a play triangle cut out and a signal arc ----
QPainterPath emblemPath(QRectF r)
{
    // Only the width is used for scaling, so r has to be square. The proportions below then hold
    // at each size the emblem is drawn.
    const qreal s = r.width();
    QPainterPath square;
    square.addRoundedRect(r, s * 0.26, s * 0.26);

    // Play triangle, slightly right of centre as the eye expects.
    const QPointF c = r.center() + QPointF(s * 0.04, 0);
    QPainterPath play;
    const qreal t = s * 0.23;
    play.moveTo(c.x() - t * 0.8, c.y() - t);
    play.lineTo(c.x() + t * 0.95, c.y());
    play.lineTo(c.x() - t * 0.8, c.y() + t);
    play.closeSubpath();

    // An arc and a dot at the top right: the stream reaching the player. Thick enough to
    // survive the logo being drawn 27 px high.
    QPainterPath arcs;
    const QPointF corner(r.right() - s * 0.21, r.top() + s * 0.21);
    const qreal rad = s * 0.12;
    QPainterPath ring;
    // The two circles differ by 0.064 of the width, which is the thickness of the arc: about 7 px
    // in an emblem of 111 px.
    ring.addEllipse(corner, rad + s * 0.032, rad + s * 0.032);
    QPainterPath inner;
    inner.addEllipse(corner, rad - s * 0.032, rad - s * 0.032);
    arcs = ring.subtracted(inner);
    QPainterPath quadrant;
    // This square runs left and down from the arc's centre and is much larger than the ring, so
    // the intersection keeps exactly the ring's lower left quarter.
    quadrant.moveTo(corner);
    quadrant.lineTo(corner.x() - s, corner.y());
    quadrant.lineTo(corner.x() - s, corner.y() + s);
    quadrant.lineTo(corner.x(), corner.y() + s);
    quadrant.closeSubpath();
    arcs = arcs.intersected(quadrant);
    QPainterPath dot;
    dot.addEllipse(corner, s * 0.045, s * 0.045);
    // Adding the dot without a union is enough because the two shapes do not touch: the dot's
    // radius is 0.045 of the width and the ring begins at 0.088.
    arcs.addPath(dot);

    // The triangle, arc and dot become real holes, not painted shapes, so whatever lies behind the
    // emblem shows through: transparency in the title picture, the red tile in the application
    // icon.
    return square.subtracted(play).subtracted(arcs);
}

// ---- The pictures ----

QImage drawInstallBanner()
{
    QImage img = newImage(600, 326, false);
    QPainter p(&img);
    setupPainter(p);
    drawNightBackground(p, img.size(), 0x5EED0001, QPointF(440, 150));

    // Keep the corners under the logo and the close cross dark.
    QRadialGradient shade(QPointF(60, 20), 170);
    shade.setColorAt(0, withAlpha(kNight, 200));
    shade.setColorAt(1, withAlpha(kNight, 0));
    p.fillRect(QRectF(0, 0, 300, 140), shade);

    // Monitor.
    const QRectF bezel(296, 66, 284, 176);
    // The frame takes 7 px on each side, which leaves a screen of 270 x 162.
    const QRectF screen = bezel.adjusted(7, 7, -7, -7);
    glow(p, bezel.center(), 190, QColor(255, 120, 110, 70));
    p.setPen(Qt::NoPen);
    QLinearGradient neck(0, bezel.bottom(), 0, bezel.bottom() + 26);
    neck.setColorAt(0, QColor(0x23, 0x22, 0x2E));
    neck.setColorAt(1, QColor(0x3A, 0x39, 0x48));
    p.setBrush(neck);
    QPainterPath stand;
    stand.moveTo(bezel.center().x() - 12, bezel.bottom());
    stand.lineTo(bezel.center().x() + 12, bezel.bottom());
    stand.lineTo(bezel.center().x() + 18, bezel.bottom() + 26);
    stand.lineTo(bezel.center().x() - 18, bezel.bottom() + 26);
    stand.closeSubpath();
    // The stand is painted before the frame, so the frame drawn later covers the place where they
    // join.
    p.drawPath(stand);
    QLinearGradient base(0, bezel.bottom() + 24, 0, bezel.bottom() + 32);
    base.setColorAt(0, QColor(0x4A, 0x49, 0x5A));
    base.setColorAt(1, QColor(0x1E, 0x1D, 0x28));
    p.setBrush(base);
    p.drawRoundedRect(QRectF(bezel.center().x() - 58, bezel.bottom() + 24, 116, 7), 3.5, 3.5);
    glow(p, QPointF(bezel.center().x(), bezel.bottom() + 34), 90, QColor(255, 89, 90, 60));

    QLinearGradient frame(bezel.topLeft(), bezel.bottomLeft());
    frame.setColorAt(0, QColor(0x3C, 0x3B, 0x4A));
    frame.setColorAt(1, QColor(0x17, 0x16, 0x20));
    p.setBrush(frame);
    p.drawRoundedRect(bezel, 8, 8);
    p.setPen(QPen(QColor(255, 255, 255, 40), 1));
    p.setBrush(Qt::NoBrush);
    // The half pixel inset puts the centre of the 1 px line on pixel centres. On whole coordinates
    // the straight edges would be smeared over two rows of pixels.
    p.drawRoundedRect(bezel.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    drawGameScene(p, screen, 0x5EED0002);
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    // The small light sits in the middle of the 7 px strip below the screen.
    p.drawEllipse(QPointF(bezel.center().x(), bezel.bottom() - 3.5), 1.3, 1.3);

    // A phone in front of the monitor, streaming the same game.
    const QRectF phone(254, 176, 104, 56);
    QPainterPath phoneShape;
    phoneShape.addRoundedRect(phone, 9, 9);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    p.drawRoundedRect(phone.translated(3, 5), 9, 9);
    QLinearGradient phoneFrame(phone.topLeft(), phone.bottomLeft());
    phoneFrame.setColorAt(0, QColor(0x45, 0x44, 0x55));
    phoneFrame.setColorAt(1, QColor(0x1A, 0x19, 0x24));
    p.setBrush(phoneFrame);
    p.drawPath(phoneShape);
    const QRectF phoneScreen = phone.adjusted(9, 4, -9, -4);
    p.save();
    QPainterPath phoneClip;
    phoneClip.addRoundedRect(phoneScreen, 4, 4);
    p.setClipPath(phoneClip);
    // Passing the monitor's seed again is what makes both devices show the same landscape. A
    // different seed would give the phone other mountains.
    drawGameScene(p, phoneScreen, 0x5EED0002);
    p.restore();

    // Slogan and selling points at the left.
    const QFont tagFont = makeFont(kChineseFamily, 12, false);
    const QString tag = QStringLiteral("HOLLYVANE 云游戏");
    // The extra 20 px leave 10 px on either side of the centred text, and the pill grows with the
    // text.
    const QRectF tagRect(36, 72, textWidth(tag, tagFont) + 20, 22);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kRed, 46));
    p.drawRoundedRect(tagRect, 11, 11);
    p.setPen(QPen(withAlpha(kRed, 200), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(tagRect.adjusted(0.5, 0.5, -0.5, -0.5), 10.5, 10.5);
    p.setPen(QColor(0xFF, 0x9A, 0x9B));
    p.setFont(tagFont);
    p.drawText(tagRect, Qt::AlignCenter, tag);

    const QFont sloganFont = makeFont(kChineseFamily, 40, true);
    // The slogan is built as paths because each line is filled twice, first as a shadow and then
    // in its own colour, and the second line needs a gradient.
    QPainterPath line1 = textPath(QStringLiteral("随时随地"), sloganFont, QPointF(34, 144), 2);
    QPainterPath line2 = textPath(QStringLiteral("畅玩大作"), sloganFont, QPointF(34, 194), 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 120));
    // Both shadows are drawn 2 px lower and before the lettering, so they remain visible only
    // along its lower edges.
    p.drawPath(line1.translated(0, 2));
    p.drawPath(line2.translated(0, 2));
    p.setBrush(Qt::white);
    p.drawPath(line1);
    // The gradient is fixed in picture coordinates around the second line, so it has to be moved
    // along when that line's position changes.
    QLinearGradient accent(34, 160, 210, 194);
    accent.setColorAt(0, kRed);
    accent.setColorAt(1, QColor(0xFF, 0xA0, 0x7A));
    p.setBrush(accent);
    p.drawPath(line2);

    p.setPen(QColor(0xA9, 0xAC, 0xC2));
    p.setFont(makeFont(kChineseFamily, 13, false));
    p.drawText(QPointF(36, 226), QStringLiteral("云端运行 3A 大作，轻薄本也能畅玩"));

    const QFont chipFont = makeFont(kChineseFamily, 12, false);
    qreal x = 36;
    const QStringList chips {QStringLiteral("低延迟"), QStringLiteral("高画质"), QStringLiteral("免下载")};
    for (const QString &chip : chips) {
        // Of the 28 px, 18 lie left of the text and make room for the dot, and 4 are kept free at
        // the right. That leaves 6 px to spare, so the text is not cut.
        const qreal cw = textWidth(chip, chipFont) + 28;
        const QRectF cr(x, 244, cw, 22);
        p.setPen(QPen(QColor(255, 255, 255, 50), 1));
        p.setBrush(QColor(255, 255, 255, 14));
        p.drawRoundedRect(cr.adjusted(0.5, 0.5, -0.5, -0.5), 10.5, 10.5);
        p.setPen(Qt::NoPen);
        p.setBrush(kYellow);
        p.drawEllipse(QPointF(cr.left() + 11, cr.center().y()), 2.5, 2.5);
        // The pen is set again for each chip because the outline and the dot have changed it, and
        // text is drawn with the pen, not the brush.
        p.setPen(QColor(0xD8, 0xDA, 0xE6));
        p.setFont(chipFont);
        p.drawText(cr.adjusted(18, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, chip);
        x += cw + 8;
    }
    // The painter is ended before the image is returned, so that no painter is still active on it
    // when it is moved or copied out. The other drawing functions do the same.
    p.end();
    return img;
}

// The badge is painted after the confetti, so its halo, rings and disc cover pieces that fall
// beneath them.
QImage drawFinishPicture()
{
    QImage img = newImage(600, 426, false);
    QPainter p(&img);
    setupPainter(p);
    drawNightBackground(p, img.size(), 0x5EED0003, QPointF(300, 130));

    // Confetti around the badge, kept off the text and the button below it.
    Rng rng(0x5EED0004);
    const QColor confetti[] = {kRed, kYellow, QColor(0x8C, 0x9B, 0xFF), Qt::white};
    for (int i = 0; i < 46; ++i) {
        const qreal angle = rng.uniform(0, 2 * M_PI);
        const qreal dist = rng.uniform(78, 190);
        // The ring of pieces is stretched to 1.5 times its width and pressed to 0.55 of its
        // height. At the largest distance that is 285 px sideways and about 104 px up or down,
        // beyond the limits tested next.
        const QPointF c(300 + std::cos(angle) * dist * 1.5, 124 + std::sin(angle) * dist * 0.55);
        // Rejected pieces are not replaced, so fewer than 46 may appear. They have used two random
        // numbers where a drawn piece uses five, so changing these limits also changes the later
        // pieces.
        if (c.y() > 176 || c.y() < 30 || c.x() < 150 || c.x() > 450)
            continue;
        // Each piece is drawn around its own origin, then moved and turned. Without the matching
        // restore the shifts and rotations would add up from piece to piece.
        p.save();
        p.translate(c);
        p.rotate(rng.uniform(0, 180));
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(confetti[i % 4], static_cast<int>(rng.uniform(120, 230))));
        const qreal len = rng.uniform(3, 7);
        // Every third piece is a round dot and the rest are strips. Colours repeat every four
        // pieces, so the combination of shape and colour repeats after twelve.
        if (i % 3 == 0)
            p.drawEllipse(QPointF(0, 0), len / 3, len / 3);
        else
            p.drawRoundedRect(QRectF(-len / 2, -1.2, len, 2.4), 1, 1);
        p.restore();
    }

    // The badge: a red disc with a white check mark, a halo and two rings.
    const QPointF c(300, 124);
    glow(p, c, 120, withAlpha(kRed, 110));
    // The glow leaves its gradient as the brush, so it must be cleared here or the two rings would
    // be filled.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(withAlpha(kRed, 50), 1.5));
    p.drawEllipse(c, 70, 70);
    p.setPen(QPen(withAlpha(kRed, 100), 1.5));
    p.drawEllipse(c, 60, 60);
    QLinearGradient disc(c.x() - 50, c.y() - 50, c.x() + 50, c.y() + 50);
    disc.setColorAt(0, QColor(0xFF, 0x86, 0x7A));
    disc.setColorAt(1, QColor(0xF0, 0x3E, 0x4E));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(c, 50, 50);
    p.setBrush(QColor(255, 255, 255, 22));
    // This faint ellipse lightens the upper part of the disc and lies completely inside its 50 px
    // radius, so it does not spill over the edge.
    p.drawEllipse(QPointF(c.x() - 8, c.y() - 18), 34, 24);
    QPainterPath tick;
    tick.moveTo(c.x() - 22, c.y() + 1);
    tick.lineTo(c.x() - 6, c.y() + 17);
    tick.lineTo(c.x() + 24, c.y() - 15);
    p.setPen(QPen(QColor(0, 0, 0, 50), 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick.translated(0, 2));
    p.setPen(QPen(Qt::white, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);

    // The texts (title, subtitle, the note on the shortcuts) are the window's own labels, in the
    // user's language: the picture leaves their places empty.
    p.end();
    return img;
}

// The white brush set at the start, with no pen, is used for both the emblem and the word.
QImage drawTitleIcon()
{
    QImage img = newImage(504, 119, true);
    QPainter p(&img);
    setupPainter(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawPath(emblemPath(QRectF(4, 4, 111, 111)));

    // The word, fitted to the space right of the emblem with its cap height centred.
    const QString word = QStringLiteral("Hollyvane");
    // The size of 100 is only a working size, since the outline is scaled to fit the target box
    // afterwards.
    QFont font = makeFont(kLatinFamily, 100, true);
    QPainterPath path = textPath(word, font, QPointF(0, 0), 1);
    // The box encloses the outline as drawn, the tails of the letter y included, and it is this
    // box that gets fitted and centred.
    const QRectF box = path.boundingRect();
    const QRectF target(140, 10, 360, 99);
    // Taking the smaller of the two ratios makes the word fit in both directions without
    // distortion.
    const qreal k = qMin(target.width() / box.width(), target.height() / box.height());
    // QTransform applies the step added last first: the box's left edge and vertical middle move
    // to the origin, the word is scaled there, then it moves to the target. The middle of the
    // box's left edge ends at (140, 59.5). Another order would scale the offsets too.
    QTransform t;
    t.translate(target.left(), target.center().y());
    t.scale(k, k);
    t.translate(-box.left(), -box.center().y());
    p.drawPath(t.map(path));
    p.end();
    return img;
}

QImage drawCross(const QColor &colour)
{
    QImage img = newImage(22, 22, true);
    QPainter p(&img);
    setupPainter(p);
    p.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(6, 6), QPointF(16, 16));
    p.drawLine(QPointF(16, 6), QPointF(6, 16));
    p.end();
    return img;
}

QImage drawCheck()
{
    QImage img = newImage(14, 14, true);
    QPainter p(&img);
    setupPainter(p);
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    // The square fills the whole image, so the rounded corners supply the only see-through pixels,
    // and verify fails a picture with alpha that has none.
    p.drawRoundedRect(QRectF(0, 0, 14, 14), 3, 3);
    QPainterPath tick;
    tick.moveTo(3.5, 7.2);
    tick.lineTo(6, 9.8);
    tick.lineTo(10.6, 4.4);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    p.end();
    return img;
}

QImage drawChevron(bool up)
{
    QImage img = newImage(20, 20, true);
    QPainter p(&img);
    setupPainter(p);
    QPainterPath v;
    // Image y grows downward, so the smaller value is the higher point: the upward chevron has its
    // tip at 7.5 and its ends at 12.5, the downward one the reverse.
    const qreal tip = up ? 7.5 : 12.5;
    const qreal ends = up ? 12.5 : 7.5;
    v.moveTo(5.5, ends);
    v.lineTo(10, tip);
    v.lineTo(14.5, ends);
    p.setPen(QPen(kInk, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(v);
    p.end();
    return img;
}

QImage drawTipBubble()
{
    // The bubble is stretched to the text; its body ends 8 px above the bottom, where the
    // pointer hangs at the lower left.
    QImage img = newImage(360, 54, true);
    QPainter p(&img);
    setupPainter(p);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(0, 0, 360, 46), 8, 8);
    QPainterPath pointer;
    // The pointer starts 1 px inside the body, which ends at 46, so the two overlap and join
    // without a seam.
    pointer.moveTo(18, 45);
    pointer.lineTo(34, 45);
    pointer.lineTo(22, 54);
    pointer.closeSubpath();
    // Body and pointer are merged before filling because the colour is slightly transparent.
    // Filled separately, their overlap would be painted twice and show as a darker line.
    bubble = bubble.united(pointer);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x33, 0x33, 0x38, 236));
    p.drawPath(bubble);
    p.end();
    return img;
}

QImage drawAppIcon()
{
    QImage img = newImage(128, 128, true);
    QPainter p(&img);
    setupPainter(p);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(4, 4, 120, 120), 28, 28);
    QLinearGradient fill(4, 4, 124, 124);
    fill.setColorAt(0, QColor(0xFF, 0x86, 0x7A));
    fill.setColorAt(1, QColor(0xE8, 0x3A, 0x4C));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(tile);
    p.setBrush(Qt::white);
    // The emblem's square of 76 px is centred on the 128 px image, since 26 + 38 = 64, and the
    // tile's gradient shows through its holes.
    p.drawPath(emblemPath(QRectF(26, 26, 76, 76)));
    p.end();
    return img;
}

// ---- Writers ----

// ICO container with one 128 x 128 32-bit image in BMP form: BITMAPINFOHEADER with the
// height doubled, BGRA rows bottom-up, then the 1-bit AND mask (set where transparent).
QByteArray encodeIco(const QImage &source)
{
    // The drawings hold premultiplied colours, while this format stores them unmultiplied.
    // Half-transparent white is about 128 per channel before the conversion and 255 after it, and
    // without it soft edges would come out too dark.
    const QImage img = source.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width();
    const int h = img.height();
    // Mask rows are padded to whole groups of 32 bits: a width of 128 gives 16 bytes, and a width
    // of 20 would still need 4.
    const int maskStride = ((w + 31) / 32) * 4;
    const quint32 pixelBytes = static_cast<quint32>(w * h * 4);
    const quint32 maskBytes = static_cast<quint32>(maskStride * h);
    // For the 128 x 128 icon this is 40 + 65536 + 2048 = 67624 bytes. The directory entry records
    // it, so it must match what is written below.
    const quint32 imageBytes = 40 + pixelBytes + maskBytes;

    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(1); // ICONDIR
    // A size byte of 0 stands for 256, which does not fit in one byte. The last value is where the
    // image data starts: 22, after the 6 byte header and the single 16 byte entry.
    s << quint8(w >= 256 ? 0 : w) << quint8(h >= 256 ? 0 : h) // ICONDIRENTRY
      << quint8(0) << quint8(0) << quint16(1) << quint16(32) << imageBytes << quint32(6 + 16);
    s << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) // BITMAPINFOHEADER
      << quint32(0) << pixelBytes << qint32(0) << qint32(0) << quint32(0) << quint32(0);
    for (int y = h - 1; y >= 0; --y) {
        // The channels are written as separate bytes, so their order in the file does not depend
        // on the byte order of the machine.
        const QRgb *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < w; ++x)
            s << quint8(qBlue(row[x])) << quint8(qGreen(row[x])) << quint8(qRed(row[x])) << quint8(qAlpha(row[x]));
    }
    for (int y = h - 1; y >= 0; --y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        // Each row starts with all bits clear, so padding bits and pixels with even a little
        // opacity stay 0.
        QByteArray bits(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            // The leftmost pixel uses the highest bit of its byte. For x = 10 that is byte 1 with
            // 0x80 >> 2 = 0x20.
            if (qAlpha(row[x]) == 0)
                bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
        }
        // The raw call is needed because streaming a QByteArray would put its length in front of
        // the data.
        s.writeRawData(bits.constData(), bits.size());
    }
    return out;
}

// An existing file is overwritten. A short write counts as a failure, just like a file that cannot
// be opened, and the destructor of f closes the file on each path.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

bool writeImage(const QString &path, const QImage &img, const char *format)
{
    // The picture is encoded in memory first, so a failed encoding leaves the file on disk as it
    // was.
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    const bool isJpeg = qstrcmp(format, "jpeg") == 0;
    // JPEG cannot store alpha, so its channel is dropped here. For PNG the alpha channel is kept,
    // which verify later insists on.
    const QImage out = isJpeg ? img.convertToFormat(QImage::Format_RGB32) : img.convertToFormat(QImage::Format_ARGB32);
    if (!out.save(&buffer, format, isJpeg ? 92 : -1)) {
        std::fprintf(stderr, "cannot encode %s\n", qPrintable(path));
        return false;
    }
    return writeFile(path, data);
}

// Reads `path` back and checks what the installer relies on.
bool verify(const QString &path, const QByteArray &format, QSize size, bool alpha)
{
    QImageReader reader(path);
    // The format is found from the content and not from the extension, so a file with the wrong
    // kind of data under the right name fails.
    reader.setDecideFormatFromContent(true);
    const QByteArray actual = reader.format();
    const QImage img = reader.read();
    // Alpha is compared in both directions: a JPEG must have none, and a PNG or the icon must have
    // it.
    bool ok = !img.isNull() && actual == format && img.size() == size && img.hasAlphaChannel() == alpha;
    if (ok && alpha) {
        // Pictures with alpha must really let the window show through somewhere.
        const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
        bool seeThrough = false;
        for (int y = 0; y < argb.height() && !seeThrough; ++y) {
            for (int x = 0; x < argb.width() && !seeThrough; ++x)
                seeThrough = qAlpha(argb.pixel(x, y)) < 255;
        }
        // An alpha channel alone is not enough, since a fully opaque picture can carry one too. A
        // single pixel below 255 settles it, and both loops stop there.
        ok = seeThrough;
    }
    // The line is printed for failures as well. A file that cannot be read appears with a size of
    // 0x0.
    std::printf("%-4s %s  %s %dx%d%s\n", ok ? "ok" : "FAIL", qPrintable(path), actual.constData(), img.width(),
                img.height(), img.hasAlphaChannel() ? " alpha" : "");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    // This must happen before QGuiApplication is created, because that is when the platform plugin
    // is loaded. The offscreen plugin lets the tool run without a display, and a value already set
    // by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The count is checked after QGuiApplication has removed the options it handles itself from
    // argc and argv. Exit code 2 means that nothing was drawn or written, here and in the font
    // check.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
        return 2;
    }
    for (const char *family : {kChineseFamily, kLatinFamily}) {
        if (!fontAvailable(family)) {
            std::fprintf(stderr, "font \"%s\" is not installed\n", family);
            return 2;
        }
    }

    const QDir root(QString::fromLocal8Bit(argv[1]));
    // mkpath also creates the resources folder itself when it is missing, and it succeeds when the
    // folders already exist.
    if (!root.mkpath(QStringLiteral("img"))) {
        std::fprintf(stderr, "cannot create %s/img\n", argv[1]);
        return 1;
    }
    const auto at = [&root](const char *name) { return root.filePath(QString::fromLatin1(name)); };

    // The expected size is stated apart from the image, so the table checks the drawing function
    // before writing and the file after reading it back.
    struct Picture
    {
        const char *file;
        QImage image;
        const char *format;
        QSize size;
        bool alpha;
    };
    // All pictures in the table are drawn here, before the first one is written.
    const Picture pictures[] = {
        {"img/install-bk.jpg", drawInstallBanner(), "jpeg", {600, 326}, false},
        {"img/fulfill.jpg", drawFinishPicture(), "jpeg", {600, 426}, false},
        {"img/title_icon.png", drawTitleIcon(), "png", {504, 119}, true},
        {"img/close.png", drawCross(QColor(0x9A, 0x9C, 0xA6)), "png", {22, 22}, true},
        {"img/close_hover.png", drawCross(QColor(0xE4, 0xE5, 0xEA)), "png", {22, 22}, true},
        {"img/check.png", drawCheck(), "png", {14, 14}, true},
        {"img/down.png", drawChevron(false), "png", {20, 20}, true},
        {"img/up.png", drawChevron(true), "png", {20, 20}, true},
        {"img/tiptext-bk.png", drawTipBubble(), "png", {360, 54}, true},
    };

    bool ok = true;
    for (const Picture &pic : pictures) {
        if (pic.image.size() != pic.size) {
            std::fprintf(stderr, "%s drawn at the wrong size\n", pic.file);
            // This stops the run at once, so pictures earlier in the table have already been
            // written by then.
            return 1;
        }
        // The call stands left of && so that it runs even after an earlier failure. The other way
        // round, the first error would skip the remaining pictures.
        ok = writeImage(at(pic.file), pic.image, pic.format) && ok;
    }
    // The icon is kept out of the table because encodeIco writes it instead of one of Qt's image
    // writers.
    const QImage icon = drawAppIcon();
    ok = writeFile(at("hollyvane.ico"), encodeIco(icon)) && ok;
    // Nothing is read back after a failed write, since a file left from an earlier run could then
    // pass the check.
    if (!ok)
        return 1;

    for (const Picture &pic : pictures)
        ok = verify(at(pic.file), pic.format, pic.size, pic.alpha) && ok;
    // Reading the icon back needs Qt's ICO image plugin, and without it this check fails even
    // though the file has been written.
    ok = verify(at("hollyvane.ico"), "ico", {128, 128}, true) && ok;
    return ok ? 0 : 1;
}
