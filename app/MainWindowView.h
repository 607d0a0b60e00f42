#pragma once

#include <QString>

#include "convert/RunView.h"
#include "platform/Controls.h"

namespace vellumate {

// What the program's logic reads and writes on the main window: what a conversion run reads
// (RunView), the start-up dressing and the output location's controls. The widget window
// implements it; tests may use the real window offscreen or a plain fake.
class MainWindowView : public RunView {
public:
    // Start-up dressing.
    virtual void UseButtonFaceColours() = 0;
    virtual void ApplySkin(const QString& skinFile) = 0;  // throws Failure when unreadable
    virtual void SetCaption(const QString& caption) = 0;
    virtual void SetProgramIcon() = 0;
    virtual void LoadCustomPointer(const QString& cursorFile) = 0;  // throws Failure
    virtual void AddListColumn(const QString& header) = 0;
    virtual void SetListColumnWidthTwips(int twips) = 0;

    // Output location.
    virtual void SetOutputFolderText(const QString& text) = 0;
    virtual void SetOption1Selected(bool selected) = 0;
    virtual void SetOption2Selected(bool selected) = 0;
    virtual bool Frame1Enabled() const = 0;
    virtual void SetFrame1Enabled(bool enabled) = 0;
};

}  // namespace vellumate
