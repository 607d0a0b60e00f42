#pragma once

#include <QString>

#include "platform/Controls.h"

namespace vellumate {

// What a conversion run reads and writes on the window: the pointer, the input list, the
// progress bar and the output choice.
class RunView : public PointerControl {
public:
    virtual FileListView& Files() = 0;
    virtual ProgressIndicator& Progress() = 0;
    virtual QString OutputFolderText() const = 0;
    virtual bool Option1Selected() const = 0;
    virtual bool Option2Selected() const = 0;
};

}  // namespace vellumate
