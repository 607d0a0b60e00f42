#pragma once

#include <QString>

namespace vellumate::batch {

// Checks a name template: only {name}, {ext}, {n} and (with keepTree) {dir} as placeholders,
// something left after expansion; no folder separator, or with keepTree a path that stays below
// -o (not absolute, no "." or ".." folder). Empty when it is fine, else why not.
// With split, one {page} or {page:N} (N from 1 to 9) must be in the file name; without it,
// {page} is refused.
QString CheckNameTemplate(const QString& nameTemplate, bool keepTree = false, bool split = false);

// The template for --split-pages: as it is when it holds {page} or {page:N}, else with "-{page}"
// before the file name's extension ("{name}.tiff" gives "{name}-{page}.tiff"), or at its end.
QString SplitNameTemplate(const QString& nameTemplate);

// True when text holds {page} or {page:N}.
bool HasPagePlaceholder(const QString& text);

// A page file's name from an expanded name (or path) that still holds its {page} or {page:N}:
// {page} is the page number padded with zeros to the width of pageCount, {page:N} to N digits.
QString PageFileName(const QString& pattern, int page, int pageCount);

// True when fileName is one of the names PageFileName gives for the pattern (any page, any
// page count).
bool IsPageFileOf(const QString& pattern, const QString& fileName);

// True when some page file name of pattern a is also one of pattern b's (e.g. "a{page}.tiff"
// and "a1{page}.tiff" both give "a12.tiff").
bool PageNamesMeet(const QString& a, const QString& b);

// The output name for an input file name at (1-based) position n in the sorted batch; folder is
// what {dir} stands for (the input's folder below its root with --keep-tree).
QString ExpandNameTemplate(const QString& nameTemplate, const QString& inputFileName, int n,
                           const QString& folder = QString());

}  // namespace vellumate::batch
