#pragma once

#include <QByteArray>

namespace vellumate {

// The per-user CUPS options file (~/.cups/lpoptions), edited line by line so that everything the
// user keeps there (options, instances, comments, order) stays as it was. Lines look like
//     Dest name[/instance] options...
//     Default name[/instance] options...
// with the keyword in any letter case; the last "Default" line names the user's own default.
// Destination names compare without regard to letter case, as CUPS compares them.

// The destination of the last "Default" line, or empty when there is none.
QByteArray LpoptionsDefault(const QByteArray& text);

// The text with `destination` as the only "Default" line; an empty destination leaves no
// "Default" line. A "Default" line that is given up becomes a "Dest" line when it carries
// options or an instance, and is dropped otherwise; the new default takes the place of the
// dropped line (or of the last "Dest" line for the same destination), so that switching to another
// printer and back gives the original text again.
QByteArray LpoptionsWithDefault(const QByteArray& text, const QByteArray& destination);

}  // namespace vellumate
