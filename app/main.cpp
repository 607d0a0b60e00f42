// Vellumate: converts RTF documents into multi-page 300-dpi TIFF images, in batches.
#include <QApplication>

#include "app/Application.h"
#include "convert/RasteriserResource.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumate"));
    QApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    vellumate::Application program(vellumate::SettingsStore(), vellumate::LoadRasteriserResource);
    program.Start();
    return QApplication::exec();
}
