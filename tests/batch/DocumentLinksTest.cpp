// What the converter finds a document linking to outside itself (for the report and for the
// office's copy), where a relative link may lead with --allow-links local, and how a text
// document's copy is rid of the links not followed.
#include <gtest/gtest.h>

#include <QFile>

#include "batch/DocumentLinks.h"
#include "support/StoredZip.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

using testing::TempDir;
using testing::Zip;

// Keeps only each link's target, in the order FindDocumentLinks returned them.
QStringList Targets(const QList<DocumentLink>& links) {
    QStringList targets;
    for (const DocumentLink& link : links) targets << link.target;
    return targets;
}

QByteArray Rels(const QByteArray& relationships) {
    return "<?xml version=\"1.0\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           relationships + "</Relationships>";
}

// Relationship types spliced into the docx case; only external image relationships are expected to
// be reported, not the hyperlink.
const QByteArray kImage =
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\"";
const QByteArray kHyperlink =
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\"";

// Expected per kind: RTF INCLUDEPICTURE and INCLUDETEXT fields, quoted or not, with the escaped
// byte decoded to é, but not HYPERLINK; in HTML, stylesheets, imports, CSS urls, backgrounds and
// images with &amp; decoded, in any case, but not anchors or data URIs; external docx
// relationships and fields; ODF references outside the package, styles included.
TEST(DocumentLinks, FoundInEveryKindThatCanHoldThem) {
    const struct {
        const char* name;
        QByteArray bytes;
        QStringList expected;
    } cases[] = {
        {"fields.rtf",
         "{\\rtf1\\ansi {\\field{\\*\\fldinst {INCLUDEPICTURE \"/srv/a.png\" \\\\d}}{\\fldrslt }}"
         "{\\field{\\*\\fldinst INCLUDEPICTURE \\\\d \"../b.png\"}}"
         "{\\field{\\*\\fldinst INCLUDETEXT \"c.rtf\"}}{\\field{\\*\\fldinst INCLUDEPICTURE "
         "d.png \\\\* MERGEFORMAT}}"
         "{\\field{\\*\\fldinst INCLUDEPICTURE \"/srv/caf\\'e9.png\"}}"
         "{\\field{\\*\\fldinst HYPERLINK \"http://example.org/\"}}}",
         {"/srv/a.png", "../b.png", "c.rtf", "d.png", QString::fromUtf8("/srv/caf\xc3\xa9.png")}},
        {"page.html",
         "<html><head><link rel=\"stylesheet\" href=\"http://h/s.css\"><style>@import "
         "'http://h/i.css'; p { background: url(back.png) }</style></head>"
         "<body background='file:///srv/b.png'><img src=\"pic.png?a=1&amp;b=2\"><a "
         "href=\"http://h/link\">link</a><img src=\"data:image/png;base64,AAAA\">"
         "<p style=\"background-image: url('http://h/p.png')\">x</p><IMG SRC=/srv/upper.png>"
         "</body></html>",
         {"http://h/s.css", "pic.png?a=1&b=2", "file:///srv/b.png", "http://h/p.png",
          "/srv/upper.png", "http://h/i.css", "back.png"}},
        {"word.docx",
         Zip({{"[Content_Types].xml", "<Types/>"},
              {"word/_rels/document.xml.rels",
               Rels("<Relationship Id=\"rId1\" " + kImage +
                    " Target=\"media/inside.png\"/><Relationship Id=\"rId2\" " + kImage +
                    " Target=\"file:///srv/linked.png\" TargetMode=\"External\"/><Relationship "
                    "TargetMode=\"External\" Target=\"http://h/x.png\" Id=\"rId3\" " +
                    kImage + "/><Relationship Id=\"rId4\" " + kHyperlink +
                    " Target=\"http://h/page\" TargetMode=\"External\"/>")},
              {"word/document.xml",
               "<w:document><w:instrText> INCLUDEPICTURE \"http://h/f.png\" \\d "
               "</w:instrText></w:document>"}}),
         {"file:///srv/linked.png", "http://h/x.png", "http://h/f.png"}},
        {"text.odt",
         Zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
              {"content.xml",
               "<office:document-content><draw:image xlink:href=\"Pictures/in.png\"/>"
               "<draw:image xlink:href=\"../beside.png\"/><draw:image "
               "xlink:href=\"file:///srv/abs.png\"/><text:a xlink:href=\"http://h/\">a</text:a>"
               "<text:section-source xlink:href=\"../other.odt\"/></office:document-content>"},
              {"styles.xml",
               "<office:document-styles><draw:fill-image "
               "xlink:href=\"http://h/fill.png\"/></office:document-styles>"}}),
         {"../beside.png", "file:///srv/abs.png", "../other.odt", "http://h/fill.png"}},
        {"flat.fodt",
         "<?xml version=\"1.0\"?><office:document office:mimetype=\"x\"><draw:image "
         "xlink:href=\"pic.png\"/><draw:image xlink:href=\"http://h/x.png\"/>"
         "<text:a xlink:href=\"http://h/\">a</text:a></office:document>",
         {"pic.png", "http://h/x.png"}},
        {"plain.txt", "<img src=\"x.png\"> is only text here", {}},
        {"not-a-zip.docx", "PK\x03\x04 broken", {}},
    };
    // Both lists are sorted before comparing, so the order in which links are found is not part of
    // what is tested.
    TempDir dir;
    for (const auto& c : cases) {
        const QString path = dir.Write(c.name, c.bytes);
        QStringList found = Targets(FindDocumentLinks(path));
        QStringList expected = c.expected;
        found.sort();
        expected.sort();
        EXPECT_EQ(found, expected) << c.name;
    }
}

TEST(DocumentLinks, RelativeOnlyBelowTheDocumentsFolder) {
    TempDir dir;
    dir.Write("own/pictures/a.png");
    dir.Write("own/my picture.png");
    dir.Write("outside.png");
    // sneaky.png sits inside the folder but leads outside it; the case below expects it refused,
    // so where the link leads is what counts.
    QFile::link(dir.Path("outside.png"), dir.Path("own/sneaky.png"));
    const QString folder = dir.Path("own");
    // below is the path under the folder that the link should resolve to: backslashes become
    // slashes, %20 becomes a space, and one leading ../ from inside a package reaches the folder,
    // while any path climbing above it, a missing file or a folder gives nothing.
    const struct {
        DocumentLink link;
        const char* below;  // nullptr: not followed
    } cases[] = {
        {{"pictures/a.png", true, false}, "pictures/a.png"},
        {{"pictures\\a.png", true, false}, "pictures/a.png"},
        {{"my%20picture.png", true, false}, "my picture.png"},
        {{"../pictures/a.png", true, true}, "pictures/a.png"},  // from inside an ODF package
        {{"../outside.png", true, false}, nullptr},
        {{"pictures/../../outside.png", true, false}, nullptr},
        {{"../../outside.png", true, true}, nullptr},
        {{"sneaky.png", true, false}, nullptr},  // a symbolic link leading out
        {{"missing.png", true, false}, nullptr},
        {{"pictures", true, false}, nullptr},  // a folder
        {{"file:///etc/hostname", false, false}, nullptr},
    };
    for (const auto& c : cases) {
        QString below;
        // An empty result means the link is not followed; below is expected only when a file is
        // returned.
        const QString file = LinkedFileBelow(c.link, folder, &below);
        if (c.below) {
            EXPECT_FALSE(file.isEmpty()) << c.link.target.toStdString();
            EXPECT_EQ(below, QString::fromUtf8(c.below)) << c.link.target.toStdString();
        } else {
            EXPECT_TRUE(file.isEmpty())
                << c.link.target.toStdString() << " -> " << file.toStdString();
        }
    }
}

TEST(DocumentLinks, NeutralisedWhereTheyAreLinksOnly) {
    TempDir dir;
    const QString html = dir.Write(
        "page.html",
        "<body background=\"/srv/b.png\"><p>See /srv/b.png</p><img src='/srv/b.png'>"
        "<img src=/srv/b.png><p style=\"background: url(/srv/b.png)\">x</p><img src=\"keep.png\">"
        "</body>");
    // Every attribute and CSS url naming /srv/b.png in this page should lose it, quoted or not;
    // the paragraph text naming it should remain.
    ASSERT_TRUE(NeutraliseLinks(html, {"/srv/b.png"}));
    QFile file(html);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // One occurrence left is the visible "See /srv/b.png" text; FindDocumentLinks must still see
    // keep.png and no longer see the neutralised target.
    EXPECT_EQ(text.count("/srv/b.png"), 1) << text.toStdString();  // the visible text stays
    EXPECT_TRUE(text.contains("See /srv/b.png"));
    EXPECT_TRUE(text.contains("keep.png"));
    EXPECT_TRUE(Targets(FindDocumentLinks(html)).contains("keep.png"));
    EXPECT_FALSE(Targets(FindDocumentLinks(html)).contains("/srv/b.png"));

    const QByteArray package = Zip({{"content.xml", "<x xlink:href=\"../a.png\"/>"}});
    const QString odt = dir.Write("text.odt", package);
    // For a package the call still succeeds, but the bytes must come back unchanged.
    ASSERT_TRUE(NeutraliseLinks(odt, {"../a.png"}));
    QFile zip(odt);
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
    EXPECT_EQ(zip.readAll(), package) << "a package is left whole";
}

}  // namespace
}  // namespace vellumate::batch
