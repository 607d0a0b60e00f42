#pragma once

#include "platform/DesktopShell.h"

namespace vellumate {

// Opens addresses and folders with the desktop's own handlers (xdg-open underneath).
class QtShell : public DesktopShell {
public:
    bool Open(const QString& pathOrUrl) override;
    QString DesktopFolder() const override;
};

}  // namespace vellumate
