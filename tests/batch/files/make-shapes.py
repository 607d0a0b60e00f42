#!/usr/bin/env python3
"""Writes the hand-made documents of this folder: a DOCX in the shape Word writes (content types
first, a document with its own relationships, settings, styles and properties), a DOCX in the
shape Google Docs writes (parts in another order, content types last, an absolute main-part
target) and an ODT in the shape Google Docs writes (no thumbnail, no settings). Run it from this
folder; the files are kept in the repository."""
import zipfile

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"


def content_types(extra=""):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/word/document.xml" ContentType="{DOC_TYPE}"/>'
            '<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>'
            + extra + '</Types>')


def rels(target):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
            f'Type="{R}/officeDocument" Target="{target}"/></Relationships>')


DOC_RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{R}/styles" '
            'Target="styles.xml"/></Relationships>')

STYLES = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
          f'<w:styles xmlns:w="{W}"><w:docDefaults><w:rPrDefault><w:rPr>'
          '<w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif"/><w:sz w:val="24"/>'
          '</w:rPr></w:rPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" '
          'w:styleId="Normal"><w:name w:val="Normal"/></w:style></w:styles>')


def paragraphs(texts, page_breaks=()):
    out = []
    for i, text in enumerate(texts):
        br = '<w:r><w:br w:type="page"/></w:r>' if i in page_breaks else ''
        out.append(f'<w:p>{br}<w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>')
    return ''.join(out)


def document(body):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{body}'
            '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" '
            'w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>'
            '</w:body></w:document>')


def write(name, parts):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        for part, data, *stored in parts:
            z.writestr(zipfile.ZipInfo(part, (2024, 1, 1, 0, 0, 0)), data,
                       zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)


CORE = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
        'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Memo</dc:title></cp:coreProperties>')

write("word-shape.docx", [
    ("[Content_Types].xml", content_types(
        '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>')),
    ("_rels/.rels", rels("word/document.xml")),
    ("word/document.xml", document(paragraphs(
        ["Memo, page one.", "Second paragraph.", "Memo, page two."], page_breaks=(2,)))),
    ("word/_rels/document.xml.rels", DOC_RELS),
    ("word/styles.xml", STYLES),
    ("docProps/core.xml", CORE),
])

write("gdocs-shape.docx", [
    ("word/styles.xml", STYLES),
    ("word/document.xml", document(paragraphs(["Shared notes, one page."]))),
    ("word/_rels/document.xml.rels", DOC_RELS),
    ("_rels/.rels", rels("/word/document.xml")),
    ("[Content_Types].xml", content_types()),
])

ODF = "urn:oasis:names:tc:opendocument:xmlns"
write("gdocs-shape.odt", [
    ("mimetype", "application/vnd.oasis.opendocument.text", "stored"),
    ("content.xml", '<?xml version="1.0" encoding="UTF-8"?>\n'
     f'<office:document-content xmlns:office="{ODF}:office:1.0" xmlns:text="{ODF}:text:1.0" '
     'office:version="1.2"><office:body><office:text>'
     '<text:p>Minutes in one page.</text:p><text:p>Second line.</text:p>'
     '</office:text></office:body></office:document-content>'),
    ("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?>\n'
     f'<manifest:manifest xmlns:manifest="{ODF}:manifest:1.0" manifest:version="1.2">'
     '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
     '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
     '</manifest:manifest>'),
])
