#pragma once

#include <QString>

namespace vellumate::batch {

// Checks a name template: only {name}, {ext}, {n} and (with keepTree) {dir} as placeholders,
// something left after expansion; no folder separator, or with keepTree a path that stays below
// -o (not absolute, no "." or ".." folder). Empty when it is fine, else why not.
QString CheckNameTemplate(const QString& nameTemplate, bool keepTree = false);

// The output name for an input file name at (1-based) position n in the sorted batch; folder is
// what {dir} stands for (the input's folder below its root with --keep-tree).
QString ExpandNameTemplate(const QString& nameTemplate, const QString& inputFileName, int n,
                           const QString& folder = QString());

}  // namespace vellumate::batch
