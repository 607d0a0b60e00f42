// Small zip packages for tests (DOCX, ODT fixtures), written without a zip library.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace vellumate::testing {

// The zip format's CRC-32.
inline quint32 Crc32(const QByteArray& bytes) {
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip package with its parts stored (the office reads stored parts as well as deflated ones);
// the first part is the first written, as ODF's mimetype must be.
inline QByteArray Zip(const QList<QPair<QByteArray, QByteArray>>& parts) {
    auto le16 = [](QByteArray& out, quint32 v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>((v >> 8) & 0xff);
    };
    auto le32 = [&](QByteArray& out, quint32 v) {
        le16(out, v & 0xffff);
        le16(out, v >> 16);
    };
    QByteArray body, directory;
    for (const auto& [name, data] : parts) {
        const quint32 offset = static_cast<quint32>(body.size());
        const quint32 crc = Crc32(data);
        body += "PK\x03\x04";
        for (quint32 v : {20u, 0u, 0u, 0u, 0u}) le16(body, v);
        le32(body, crc);
        le32(body, static_cast<quint32>(data.size()));
        le32(body, static_cast<quint32>(data.size()));
        le16(body, static_cast<quint32>(name.size()));
        le16(body, 0);
        body += name + data;
        directory += "PK\x01\x02";
        for (quint32 v : {20u, 20u, 0u, 0u, 0u, 0u}) le16(directory, v);
        le32(directory, crc);
        le32(directory, static_cast<quint32>(data.size()));
        le32(directory, static_cast<quint32>(data.size()));
        le16(directory, static_cast<quint32>(name.size()));
        for (quint32 v : {0u, 0u, 0u, 0u}) le16(directory, v);
        le32(directory, 0);
        le32(directory, offset);
        directory += name;
    }
    QByteArray end = "PK\x05\x06";
    for (quint32 v : {0u, 0u}) le16(end, v);
    le16(end, static_cast<quint32>(parts.size()));
    le16(end, static_cast<quint32>(parts.size()));
    le32(end, static_cast<quint32>(directory.size()));
    le32(end, static_cast<quint32>(body.size()));
    le16(end, 0);
    return body + directory + end;
}

}  // namespace vellumate::testing
