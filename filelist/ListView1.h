#pragma once

#include <QTreeWidget>

#include "app/MainWindowView.h"

namespace vellumate {

// ListView1: a one-column report view whose entries hold nothing but their text.
class ListView1 : public QTreeWidget, public FileListView {
    Q_OBJECT
public:
    explicit ListView1(QWidget* parent);
    int Count() const override { return topLevelItemCount(); }
    QString Text(int position) const override;
    void Append(const QString& text) override;
};

}  // namespace vellumate
