#pragma once

#include <QCursor>
#include <QProgressBar>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/MainWindowView.h"
#include "filelist/ListView1.h"

class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace vellumate {

// 15 twips make one pixel at 96 dpi.
inline int Twips(int twips) { return qRound(twips / 15.0); }

// ProgressBar1: keeps the value the logic computed (values above 100 included) and an exact text;
// the bar itself shows the value clamped to its range.
class ProgressBar1 : public QProgressBar, public ProgressIndicator {
    Q_OBJECT
public:
    explicit ProgressBar1(QWidget* parent);
    double Value() const override { return value_; }
    void SetValue(double value) override;
    QString Text() const override { return text_; }
    void SetText(const QString& text) override;
    // What the bar shows: exactly the text the logic set.
    QString text() const override { return text_; }

private:
    double value_ = 0;
    QString text_;
};

// The main window.
class Form1 : public QWidget, public MainWindowView {
    Q_OBJECT
public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // MainWindowView
    PointerShape Pointer() const override { return pointer_; }
    void SetPointer(PointerShape shape) override;
    void UseButtonFaceColours() override;
    void ApplySkin(const QString& skinFile) override;
    void SetCaption(const QString& caption) override;
    void SetProgramIcon() override;
    void LoadCustomPointer(const QString& cursorFile) override;
    void AddListColumn(const QString& header) override;
    void SetListColumnWidthTwips(int twips) override;
    FileListView& Files() override { return *listView1; }
    ProgressIndicator& Progress() override { return *progressBar1; }
    QString OutputFolderText() const override;
    void SetOutputFolderText(const QString& text) override;
    bool Option1Selected() const override;
    void SetOption1Selected(bool selected) override;
    bool Option2Selected() const override;
    void SetOption2Selected(bool selected) override;
    bool Frame1Enabled() const override;
    void SetFrame1Enabled(bool enabled) override;

    // Runs when the user closes the window, before the program ends.
    void SetCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

    // The controls, named as the rest of the program knows them.
    ListView1* listView1;
    ProgressBar1* progressBar1;
    QPushButton* pushButton1;
    QPushButton* pushButton2;
    QPushButton* pushButton3;
    QPushButton* pushButton4;
    QPushButton* pushButton6;
    QPushButton* pushButton7;
    QGroupBox* frame1;
    QGroupBox* frame2;
    QRadioButton* option1;
    QRadioButton* option2;
    QLineEdit* text1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void PointerMovedOverPlainArea();
    void PointerMovedOverButton();
    void UpdateOptionTabStops();
    void SetOptionChecked(QRadioButton* button, bool selected);

    PointerShape pointer_ = PointerShape::Default;
    std::unique_ptr<QCursor> handCursor_;
    std::function<void()> closeHandler_;
    bool centred_ = false;
};

}  // namespace vellumate
