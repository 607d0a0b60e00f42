#include "filelist/ListView1.h"

#include <QHeaderView>

#include "diag/Failure.h"

namespace vellumate {

ListView1::ListView1(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(0);
    setHeaderHidden(false);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

QString ListView1::Text(int position) const {
    const QTreeWidgetItem* item = topLevelItem(position - 1);
    if (item == nullptr) {
        throw Failure(9, QStringLiteral("Index out of bounds"));
    }
    return item->text(0);
}

void ListView1::Append(const QString& text) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    addTopLevelItem(item);
}

}  // namespace vellumate
