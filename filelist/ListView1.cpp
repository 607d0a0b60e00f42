/*
 * Shows the file list as a one-column QTreeWidget and implements FileListView on top of it,
 * turning the interface's positions, which count from 1, into Qt's top-level item indices, which
 * count from 0. Lookups through ItemAt throw Failure when a position names no entry. Key, mouse
 * and drop events go to the FileListActions set by SetActions, and only when it is set. Forward
 * swallows anything those actions throw. A drop from outside is checked by OffersDrop on enter, on
 * move and on drop, and only local file paths reach Drop.
 */
#include "filelist/ListView1.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>

#include "diag/Failure.h"
#include "filelist/FileListActions.h"

namespace vellumate {

// One entry is selected at a time and entries are never edited. The list takes drops but starts
// none. Mouse tracking on the viewport delivers moves even with no button held.
ListView1::ListView1(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(0);
    setHeaderHidden(false);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The list never starts a drag of its own; it takes drops from outside.
    setDragEnabled(false);
    setDragDropMode(QAbstractItemView::DropOnly);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    viewport()->setMouseTracking(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

// Position 1 is item index 0. Position 0, or any position past Count(), gives a null item and
// throws; with 3 entries, position 4 asks for index 3 and throws.
QTreeWidgetItem* ListView1::ItemAt(int position) const {
    QTreeWidgetItem* item = topLevelItem(position - 1);
    if (item == nullptr) throw Failure(9, QStringLiteral("Index out of bounds"));
    return item;
}

QString ListView1::Text(int position) const { return ItemAt(position)->text(0); }

void ListView1::Append(const QString& text) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, text);
    // Entries can be selected but not edited or dragged by the view itself.
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    addTopLevelItem(item);
}

// An out-of-range position takes no item, and deleting null does nothing, so Remove ignores it
// where Select, SetText and ScrollTo throw.
void ListView1::Remove(int position) { delete takeTopLevelItem(position - 1); }

void ListView1::Clear() { clear(); }

// Single selection leaves at most one selected item; its position is returned, or 0 when none is
// selected.
int ListView1::Selected() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? 0 : indexOfTopLevelItem(selected.first()) + 1;
}

void ListView1::Select(int position) { setCurrentItem(ItemAt(position)); }

void ListView1::SetText(int position, const QString& text) { ItemAt(position)->setText(0, text); }

void ListView1::ScrollTo(int position) { scrollToItem(ItemAt(position)); }

// The point is in viewport coordinates; a point below the last entry gives 0.
int ListView1::HitTest(QPoint point) const {
    QTreeWidgetItem* item = itemAt(point);
    return item == nullptr ? 0 : indexOfTopLevelItem(item) + 1;
}

// The cursor is rebuilt only when the icon file changes or none has been made yet; an unreadable
// picture gives the arrow.
void ListView1::ShowDragPointer(const QString& iconFile) {
    if (iconFile != dragIconFile_ || !dragCursor_) {
        dragIconFile_ = iconFile;
        const QPixmap picture(iconFile);
        dragCursor_ = picture.isNull() ? QCursor(Qt::ArrowCursor) : QCursor(picture);
    }
    viewport()->setCursor(*dragCursor_);
}

void ListView1::ShowArrowPointer() { viewport()->setCursor(Qt::ArrowCursor); }

template <typename F>
void ListView1::Forward(F&& action) {
    if (!actions_) return;
    try {
        std::forward<F>(action)(*actions_);
    } catch (...) {
        // The list's own events are not guarded procedures: a failure ends the event quietly
        // rather than the program.
    }
}

// The Delete key reaches KeyDown as kDeleteKey, the code it compares against; every other key
// keeps the view's own handling, such as arrow navigation.
void ListView1::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) {
        Forward([](FileListActions& a) { a.KeyDown(kDeleteKey); });
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void ListView1::mousePressEvent(QMouseEvent* event) {
    // The press is handled here and not by the view, whose own press-and-move selection would
    // fight the drag-reordering.
    setFocus(Qt::MouseFocusReason);
    // The entry under the press is found before the actions run, so ItemClick gets the position of
    // the pressed entry.
    const int position = HitTest(event->position().toPoint());
    Forward([&](FileListActions& a) {
        a.MouseDown();
        // MouseDown always runs first; a press on empty space gives no ItemClick.
        if (position > 0) a.ItemClick(position);
    });
    event->accept();
}

void ListView1::mouseMoveEvent(QMouseEvent* event) {
    Forward([&](FileListActions& a) {
        // The list point serves hit-testing, and the screen row is compared with kScrollUpBelow
        // and kScrollDownFrom for scrolling.
        a.MouseMove(event->position().toPoint(), qRound(event->globalPosition().y()));
    });
    event->accept();
}

void ListView1::mouseReleaseEvent(QMouseEvent* event) {
    Forward([](FileListActions& a) { a.MouseUp(); });
    event->accept();
}

void ListView1::mouseDoubleClickEvent(QMouseEvent* event) {
    Forward([](FileListActions& a) { a.DoubleClick(); });
    event->accept();
}

void ListView1::dragEnterEvent(QDragEnterEvent* event) {
    // Only a list of local files is offered a drop; anything else shows the no-drop pointer.
    if (FileListActions::OffersDrop(event->mimeData()->urls())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ListView1::dragMoveEvent(QDragMoveEvent* event) {
    if (FileListActions::OffersDrop(event->mimeData()->urls())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// The data is checked once more on drop; toLocalFile turns each file URL into a path.
void ListView1::dropEvent(QDropEvent* event) {
    const QList<QUrl> urls = event->mimeData()->urls();
    if (!FileListActions::OffersDrop(urls)) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl& url : urls) paths << url.toLocalFile();
    // The drop is accepted before Drop runs, so a failure inside it, swallowed by Forward, leaves
    // the acceptance in place.
    event->acceptProposedAction();
    Forward([&](FileListActions& a) { a.Drop(paths); });
}

}  // namespace vellumate
