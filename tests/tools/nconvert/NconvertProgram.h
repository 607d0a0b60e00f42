// The nconvert program the tests run: the one beside the programs under test when VELLUMATE_BIN
// names their folder, else the one this build made (NCONVERT_PROGRAM, set by the test target).
#pragma once

#include <QFile>
#include <QString>
#include <QtGlobal>

namespace vellumate::testing {

inline QString NconvertProgram() {
    const QString bin = qEnvironmentVariable("VELLUMATE_BIN");
    return bin.isEmpty() ? QFile::decodeName(NCONVERT_PROGRAM) : bin + "/nconvert";
}

}  // namespace vellumate::testing
