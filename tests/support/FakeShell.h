#pragma once

#include <QStringList>

#include "diag/Failure.h"
#include "platform/DesktopShell.h"

namespace vellumate::testing {

// Records what would have been opened; the desktop folder is whatever the test sets (empty:
// unknown, which fails like a missing desktop).
class FakeShell : public DesktopShell {
public:
    bool Open(const QString& target) override {
        opened << target;
        return true;
    }
    QString DesktopFolder() const override {
        if (desktop.isEmpty()) throw Failure(76, "Path not found");
        return desktop;
    }
    QString desktop = "/home/user/Desktop";
    QStringList opened;
};

}  // namespace vellumate::testing
