/*
 * Builds the fixed-size main window, with positions given in twips and converted to pixels, and
 * implements the view interface the logic uses on its controls. The constructor places and names
 * each control, paints the window white, installs a frame style that keeps group-box insides
 * white, sets the tab order, and filters moves and enters from the frames, the list's viewport and
 * the buttons. Those events switch the pointer between the default arrow and a custom cursor
 * loaded from a cursor file, unless Busy() reports true. Closing accepts the event and hands
 * control to the close handler.
 */
#include "app/Form1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QImageReader>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>

#include "diag/Failure.h"

namespace vellumate {

namespace {

const QString kListToolTip = QStringLiteral(
    "Drag and drop files here. Double-click item to remove it. Move | line to right and out of "
    "window to reveal full names.");

QFont WindowFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(9);
    font.setBold(true);
    return font;
}

QFont ButtonFont() {
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(11.25);
    font.setBold(true);
    return font;
}

// Moves a button ignores travel up to its containers; those still belong to the button.
bool OverButton(QWidget* container, QPoint position) {
    // The position is in the container's coordinates, and only a push button at that exact point
    // counts; any other kind of child does not.
    return qobject_cast<QPushButton*>(container->childAt(position)) != nullptr;
}

void Place(QWidget* widget, int left, int top, int width, int height) {
    // Example: Place(w, 120, 120, 7800, 2535) gives a 520 by 169 pixel rectangle at (8, 8).
    widget->setGeometry(Twips(left), Twips(top), Twips(width), Twips(height));
}

// Draws group-box frames without their own fill, so a frame's inside shows the white it is painted
// with, the same white as the option buttons on it (some styles lay a faint grey over it). The
// frame is drawn by the window's style as usual; only pixels of the fill's colour are cleared.
class OutlineOnlyFrameStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // Anything other than a group-box frame, and any frame narrower or shorter than 3 pixels,
        // is drawn exactly as the style draws it.
        if (element != PE_FrameGroupBox || option->rect.width() < 3 || option->rect.height() < 3) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // The frame is drawn in device pixels: with a ratio of 2, a 200 by 100 frame becomes a 400
        // by 200 image that still paints at 200 by 100.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QImage frame(option->rect.size() * scale, QImage::Format_ARGB32_Premultiplied);
        frame.setDevicePixelRatio(scale);
        frame.fill(Qt::transparent);
        {
            QPainter onFrame(&frame);
            // The copy is moved to the image's origin. For a frame option the QStyleOptionFrame
            // copy is used instead, so frame fields such as the line width and features still
            // reach the style.
            QStyleOption moved(*option);
            moved.rect = QRect(QPoint(0, 0), option->rect.size());
            if (const auto* box = qstyleoption_cast<const QStyleOptionFrame*>(option)) {
                QStyleOptionFrame movedFrame(*box);
                movedFrame.rect = moved.rect;
                QProxyStyle::drawPrimitive(element, &movedFrame, &onFrame, widget);
            } else {
                QProxyStyle::drawPrimitive(element, &moved, &onFrame, widget);
            }
        }
        // The middle of the frame is its fill; everything of that exact colour goes.
        const QRgb fill = frame.pixel(frame.width() / 2, frame.height() - frame.height() / 4);
        // A transparent sample means the style drew no fill, so nothing is removed.
        if (qAlpha(fill) != 0) {
            for (int y = 0; y < frame.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
                for (int x = 0; x < frame.width(); ++x) {
                    // Only exact matches are cleared, so edge pixels blended with the fill keep
                    // their colour.
                    if (line[x] == fill) line[x] = 0;
                }
            }
        }
        // Because the image carries the device pixel ratio, it is drawn at the frame's logical
        // size and in its original position.
        painter->drawImage(option->rect.topLeft(), frame);
    }
};

void PaintWhite(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::white);
    if (qobject_cast<QRadioButton*>(widget) != nullptr)
        palette.setColor(QPalette::Button, Qt::white);
    widget->setPalette(palette);
    // Without automatic filling, the palette's Window colour would not be painted behind the
    // widget.
    widget->setAutoFillBackground(true);
}

QPushButton* MakeButton(QWidget* parent, const QString& text, int left, int top, int width,
                        int height) {
    auto* button = new QPushButton(text, parent);
    button->setFont(ButtonFont());
    Place(button, left, top, width, height);
    return button;
}

}  // namespace

ProgressBar1::ProgressBar1(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    // Going through SetValue keeps value_ and the bar in agreement from the start.
    SetValue(0);
}

void ProgressBar1::SetValue(double value) {
    value_ = value;
    // The bar's own range is 0..100; larger values show as a full bar.
    setValue(static_cast<int>(qBound(0.0, value, 100.0)));
}

void ProgressBar1::SetText(const QString& text) {
    text_ = text;
    // update() makes the bar repaint, because it draws text(), which returns text_ rather than a
    // percentage.
    update();
}

Form1::Form1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFont(WindowFont());
    // 8040 by 6690 twips is 536 by 446 pixels, and the size never changes.
    setFixedSize(Twips(8040), Twips(6690));
    PaintWhite(this);
    // Tracking delivers moves without a pressed mouse button, which the pointer switching relies
    // on.
    setMouseTracking(true);

    listView1 = new ListView1(this);
    listView1->setObjectName(QStringLiteral("ListView1"));
    listView1->setFont(WindowFont());
    listView1->setToolTip(kListToolTip);
    Place(listView1, 120, 120, 7800, 2535);

    progressBar1 = new ProgressBar1(this);
    progressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar1->SetText(QStringLiteral("Progress Bar"));
    Place(progressBar1, 120, 6160, 7800, 405);

    pushButton1 = MakeButton(this, QStringLiteral("Add RTF File(s)"), 120, 2750, 3840, 405);
    pushButton3 =
        MakeButton(this, QStringLiteral("Add All RTF File(s) In Folder"), 4080, 2750, 3840, 405);
    pushButton6 = MakeButton(this, QStringLiteral("Clear List"), 120, 3260, 3840, 405);
    pushButton7 =
        MakeButton(this, QStringLiteral("Load Sample/Example Files"), 4080, 3260, 3840, 405);
    pushButton2 = MakeButton(this, QStringLiteral("Start Converting"), 120, 5640, 7800, 405);
    pushButton1->setObjectName(QStringLiteral("PushButton1"));
    pushButton2->setObjectName(QStringLiteral("PushButton2"));
    pushButton3->setObjectName(QStringLiteral("PushButton3"));
    pushButton6->setObjectName(QStringLiteral("PushButton6"));
    pushButton7->setObjectName(QStringLiteral("PushButton7"));

    frame2 = new QGroupBox(QStringLiteral("Save Option"), this);
    frame2->setObjectName(QStringLiteral("Frame2"));
    Place(frame2, 120, 3710, 7800, 1815);
    PaintWhite(frame2);

    option2 = new QRadioButton(QStringLiteral("Save results in folder of original file"), frame2);
    option2->setObjectName(QStringLiteral("Option2"));
    Place(option2, 240, 1410, 3615, 255);
    option1 = new QRadioButton(QStringLiteral("Save results to this folder:"), frame2);
    option1->setObjectName(QStringLiteral("Option1"));
    Place(option1, 240, 300, 3615, 255);
    option1->setChecked(true);
    PaintWhite(option1);
    PaintWhite(option2);

    // Frame1 sits inside frame2 and holds the folder box and the browse button; OptionClicked
    // enables or disables it as a whole.
    frame1 = new QGroupBox(QString(), frame2);
    frame1->setObjectName(QStringLiteral("Frame1"));
    Place(frame1, 480, 510, 6840, 810);
    PaintWhite(frame1);

    text1 = new QLineEdit(frame1);
    text1->setObjectName(QStringLiteral("Text1"));
    Place(text1, 240, 300, 5670, 345);
    pushButton4 = MakeButton(frame1, QStringLiteral("..."), 6000, 300, 600, 345);
    pushButton4->setObjectName(QStringLiteral("PushButton4"));

    // The frames draw only their outline over their white inside; the style object lives with the
    // window.
    auto* frameStyle = new OutlineOnlyFrameStyle();
    // QWidget::setStyle does not take ownership, so the window is made the style's parent and
    // deletes it.
    frameStyle->setParent(this);
    frame2->setStyle(frameStyle);
    frame1->setStyle(frameStyle);

    // As in every radio group, Tab reaches the selected option (arrow keys move between them):
    // only the selected one is a tab stop, or both while neither is selected.
    for (QRadioButton* option : {option1, option2}) {
        connect(option, &QAbstractButton::toggled, this, [this] { UpdateOptionTabStops(); });
    }
    UpdateOptionTabStops();

    // Tab order as designed.
    QWidget* order[] = {listView1,   progressBar1, pushButton1, pushButton3, pushButton6,
                        pushButton7, pushButton2,  frame2,      option2,     option1,
                        frame1,      text1,        pushButton4};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

    // Pointer notifications from every control.
    for (QWidget* plain :
         {static_cast<QWidget*>(frame1), static_cast<QWidget*>(frame2), listView1->viewport()}) {
        // The frames and the viewport are watched through the filter because the window's own
        // mouseMoveEvent sees only the moves its children pass up.
        plain->setMouseTracking(true);
        plain->installEventFilter(this);
    }
    for (QPushButton* button :
         {pushButton1, pushButton2, pushButton3, pushButton4, pushButton6, pushButton7}) {
        button->setMouseTracking(true);
        button->installEventFilter(this);
    }
}

Form1::~Form1() = default;

void Form1::SetPointer(PointerShape shape) {
    pointer_ = shape;
    switch (shape) {
        case PointerShape::Default:
            setCursor(Qt::ArrowCursor);
            break;
        case PointerShape::Wait:
            setCursor(Qt::WaitCursor);
            break;
        case PointerShape::Custom:
            // Until LoadCustomPointer succeeds there is no loaded cursor, so Custom shows the
            // arrow.
            setCursor(handCursor_ ? *handCursor_ : QCursor(Qt::ArrowCursor));
            break;
    }
}

void Form1::UseButtonFaceColours() {
    // The window, both frames and both options take the application palette's button colour in
    // place of the white set in the constructor.
    const QColor face = QApplication::palette().color(QPalette::Button);
    for (QWidget* widget :
         {static_cast<QWidget*>(this), static_cast<QWidget*>(frame2), static_cast<QWidget*>(frame1),
          static_cast<QWidget*>(option1), static_cast<QWidget*>(option2)}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, face);
        widget->setPalette(palette);
    }
}

void Form1::ApplySkin(const QString& skinFile) {
    QFile file(skinFile);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Failure(FailureCode::kFileNotFound,
                      QStringLiteral("Cannot read the skin file %1").arg(skinFile));
    }
    // The whole file is read as UTF-8 and replaces any earlier style sheet.
    setStyleSheet(QString::fromUtf8(file.readAll()));
}

void Form1::SetCaption(const QString& caption) { setWindowTitle(caption); }

void Form1::SetProgramIcon() {
    const QIcon icon(QStringLiteral(":/vellumate/icon.png"));
    setWindowIcon(icon);
    // The application-wide icon is replaced only when the resource loaded.
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
}

void Form1::LoadCustomPointer(const QString& cursorFile) {
    QImageReader reader(cursorFile);
    const QImage image = reader.read();
    if (image.isNull()) {
        throw Failure(481, QStringLiteral("Invalid picture"));
    }
    // A cursor file names its hot spot in its first directory entry (bytes 10 to 13).
    int hotX = 0;
    int hotY = 0;
    QFile file(cursorFile);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray head = file.read(14);
        const auto word = [&](int at) {
            return static_cast<int>(static_cast<uchar>(head[at])) |
                   (static_cast<int>(static_cast<uchar>(head[at + 1])) << 8);
        };
        // The first 6 bytes are the icon-file header: a reserved zero, then type 2 for a cursor.
        // An icon (type 1) or any other picture keeps the hot spot at 0,0. Because of
        // short-circuiting, word is read only when all 14 bytes arrived.
        if (head.size() == 14 && word(0) == 0 && word(2) == 2) {
            // The hot spot is clamped to the image: 40 on a 32-pixel-wide image becomes 31.
            hotX = qBound(0, word(10), image.width() - 1);
            hotY = qBound(0, word(12), image.height() - 1);
        }
    }
    handCursor_ = std::make_unique<QCursor>(QPixmap::fromImage(image), hotX, hotY);
}

void Form1::AddListColumn(const QString& header) {
    // The list keeps exactly one column, and a second call replaces its header.
    listView1->setColumnCount(1);
    listView1->setHeaderLabels({header});
}

// Example: 3000 twips makes the column 200 pixels wide.
void Form1::SetListColumnWidthTwips(int twips) { listView1->setColumnWidth(0, Twips(twips)); }

QString Form1::OutputFolderText() const { return text1->text(); }
void Form1::SetOutputFolderText(const QString& text) { text1->setText(text); }
bool Form1::Option1Selected() const { return option1->isChecked(); }
bool Form1::Option2Selected() const { return option2->isChecked(); }
void Form1::SetOption1Selected(bool selected) { SetOptionChecked(option1, selected); }
void Form1::SetOption2Selected(bool selected) { SetOptionChecked(option2, selected); }
bool Form1::Frame1Enabled() const { return frame1->isEnabled(); }
void Form1::SetFrame1Enabled(bool enabled) { frame1->setEnabled(enabled); }

void Form1::SetOptionChecked(QRadioButton* button, bool selected) {
    // Selecting one option clears the other; clearing leaves the other alone, so both may end up
    // clear when the stored choice says so.
    if (selected) {
        button->setChecked(true);
        return;
    }
    // An auto-exclusive radio button refuses to be cleared while it is the checked one.
    // Exclusivity is therefore lifted for the change and restored afterwards.
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(true);
}

void Form1::UpdateOptionTabStops() {
    const bool none = !option1->isChecked() && !option2->isChecked();
    for (QRadioButton* option : {option1, option2}) {
        // Unselected options keep ClickFocus, so a click still focuses them while Tab skips them.
        option->setFocusPolicy(none || option->isChecked() ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

void Form1::PointerMovedOverPlainArea() {
    if (!Busy()) SetPointer(PointerShape::Default);
}

void Form1::PointerMovedOverButton() {
    if (!Busy()) SetPointer(PointerShape::Custom);
}

bool Form1::eventFilter(QObject* watched, QEvent* event) {
    // An Enter over a watched frame or viewport counts as plain area at once. A move there is
    // first checked for a button under the pointer.
    if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
        if (qobject_cast<QPushButton*>(watched) != nullptr) {
            PointerMovedOverButton();
        } else if (event->type() == QEvent::Enter ||
                   !OverButton(static_cast<QWidget*>(watched),
                               static_cast<QMouseEvent*>(event)->position().toPoint())) {
            PointerMovedOverPlainArea();
        }
    }
    // The event is never consumed, so each watched widget still handles it.
    return QWidget::eventFilter(watched, event);
}

void Form1::mouseMoveEvent(QMouseEvent* event) {
    // Moves that a button ignored travel up to the window; those belong to the button.
    if (!OverButton(this, event->position().toPoint())) PointerMovedOverPlainArea();
    QWidget::mouseMoveEvent(event);
}

void Form1::showEvent(QShowEvent* event) {
    // The window is centred only on its first show; later shows keep wherever the user moved it.
    if (!centred_) {
        centred_ = true;
        if (QScreen* screen = this->screen()) {
            const QRect area = screen->availableGeometry();
            // Example: an available area of (0, 0, 1920, 1040) has its centre at (959, 519), which
            // puts the 536 by 446 window's top-left at (691, 296).
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    QWidget::showEvent(event);
}

void Form1::closeEvent(QCloseEvent* event) {
    // The event is accepted before the handler runs; with Application's handler, the process ends
    // inside that call.
    event->accept();
    if (closeHandler_) closeHandler_();
}

}  // namespace vellumate
