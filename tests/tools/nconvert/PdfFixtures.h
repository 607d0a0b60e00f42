#pragma once

#include <string>
#include <vector>

namespace vellumate::testing {

// One page of a generated PDF: its MediaBox size in points, its content stream (PDF operators;
// the font /F1 is Helvetica) and its /Rotate value.
struct PdfPage {
    double width = 612;
    double height = 792;
    std::string content;
    int rotate = 0;
};

// Writes a small, valid PDF 1.4 file with a correct cross-reference table. `encrypt`, when not
// empty, is the body of an /Encrypt dictionary added to the trailer (with a file identifier).
std::string MakePdf(const std::vector<PdfPage>& pages, const std::string& encrypt = {});

// A standard security handler dictionary whose user password is not empty, so the document
// cannot be opened without it.
std::string PasswordProtection();

}  // namespace vellumate::testing
