#pragma once

#include <QString>

namespace vellumate {

// Opening addresses and folders with the desktop's handlers.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Returns false when no handler took it.
    virtual bool Open(const QString& pathOrUrl) = 0;
    // The user's desktop folder, without a trailing separator; throws Failure when unknown.
    virtual QString DesktopFolder() const = 0;
};

}  // namespace vellumate
