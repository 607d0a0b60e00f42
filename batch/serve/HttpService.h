#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>

#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"

namespace vellumate::batch {

// vellumate-convert --serve: documents posted over HTTP are converted by the same warm offices
// and render workers as a batch or a watch, and the TIFF is the answer. The service runs until a
// stop signal; requests still in hand then are answered 503 and nothing of theirs stays on disk.
// Returns the exit code.
int RunServe(const BatchOptions& options, const RunTools& tools, FILE* report);

// The token requests must carry, read from its file; why it cannot be used (unreadable, readable
// by others, empty or short), or empty with *token set.
QString ReadTokenFile(const QString& path, QByteArray* token);

// Compares a request's token with the service's in time that does not depend on where they
// differ (nor on the given token's length).
bool TokenMatches(const QByteArray& expected, const QByteArray& given);

// True for addresses that reach only this machine (127.0.0.0/8, ::1, localhost).
bool IsLoopback(const QString& address);

}  // namespace vellumate::batch
