/*
 * Builds PDF byte strings for the tests. MakePdf lays out a catalog, a page tree, one Helvetica
 * font and then a page object and a content object for each PdfPage, numbering the objects from 1.
 * It records each object's byte offset as it appends it, then writes the cross-reference table and
 * the trailer from those offsets. PasswordProtection supplies an encryption dictionary body;
 * MakePdf appends it as the last object and names it in the trailer with a fixed file identifier.
 */
#include "PdfFixtures.h"

#include <cstdio>

namespace vellumate::testing {

namespace {

// Fixed six-decimal notation: 612 becomes 612.000000 and 595.303937 stays as it is; snprintf
// truncates rather than overflows if the text were longer than the buffer.
std::string Number(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

}  // namespace

std::string MakePdf(const std::vector<PdfPage>& pages, const std::string& encrypt) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page, then the
    // encryption dictionary if any.
    std::vector<std::string> objects;
    std::string kids;
    // Page i's object is number 4 + 2i and its content stream is 5 + 2i, after the three fixed
    // objects; for two pages, kids is "4 0 R 6 0 R ".
    for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < pages.size(); i++) {
        const PdfPage& page = pages[i];
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Number(page.width) +
                          " " + Number(page.height) + "] /Rotate " + std::to_string(page.rotate) +
                          " /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R >>");
        // /Length is the byte count of the content alone; the newline before endstream is not
        // counted in it.
        objects.push_back("<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" +
                          page.content + "\nendstream");
    }
    // When given, the encryption dictionary is the last object, so its number equals
    // objects.size(); the trailer relies on that.
    if (!encrypt.empty()) objects.push_back(encrypt);

    // The second comment line holds bytes above 127, so tools treat the file as binary.
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); i++) {
        // The offset is taken before the object is appended, so it points at the "N 0 obj" line,
        // as each xref entry must.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // Entry 0 is the head of the free list, so the table has objects.size() + 1 entries; each
    // entry line, this one included, is exactly 20 bytes.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R";
    if (!encrypt.empty())
        pdf += " /Encrypt " + std::to_string(objects.size()) +
               " 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]";
    // startxref gives the offset of the "xref" keyword, which was recorded before the table was
    // written.
    pdf += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Returns only the dictionary body; MakePdf wraps it as an object and adds the /ID that the
// standard handler uses with it.
std::string PasswordProtection() {
    // RC4 40-bit standard handler; /U does not match what the empty password gives, so a reader
    // must ask for a password.
    return "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4"
           " /O <0011223344556677889900112233445566778899001122334455667788990011>"
           " /U <ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100> >>";
}

}  // namespace vellumate::testing
