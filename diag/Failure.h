#pragma once

#include <QString>
#include <cerrno>
#include <stdexcept>

namespace vellumate {

// A failure travelling to the one guarded place that reports it: a numeric code and a
// description, both supplied by whatever failed.
class Failure : public std::runtime_error {
public:
    Failure(long code, const QString& description)
        : std::runtime_error(description.toStdString()), code_(code), description_(description) {}

    long code() const { return code_; }
    const QString& description() const { return description_; }

private:
    long code_;
    QString description_;
};

// Codes we raise ourselves. Where the original platform had a well-known number for the same
// situation we keep it, so reports read the same.
namespace FailureCode {
constexpr long kFileNotFound = 53;
constexpr long kPermissionDenied = 70;
constexpr long kPathNotFound = 76;
constexpr long kTypeMismatch = 13;
constexpr long kSelectionTooLarge = 20476;  // the file dialog's "buffer too small"
constexpr long kTimedOut = 1460;
constexpr long kGeneric = 5;
}  // namespace FailureCode

// The code for a failed file-system call's errno: permission denied, path not found, or generic.
inline long FileSystemFailureCode(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return FailureCode::kPermissionDenied;
        case ENOENT:
        case ENOTDIR:
            return FailureCode::kPathNotFound;
        default:
            return FailureCode::kGeneric;
    }
}

}  // namespace vellumate
