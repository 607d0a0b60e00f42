// Vellumate: converts RTF documents into multi-page 300-dpi TIFF images, in batches.
#include <QApplication>

#include "app/Application.h"
#include "tools/nconvert/RasteriserResource.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vellumate"));
    QApplication::setOrganizationName(QStringLiteral("Tallowmere"));
    vellumate::ApplicationParts parts;
    parts.loadRasteriser = vellumate::LoadRasteriserResource;
    vellumate::Application program(std::move(parts));
    program.Start();
    // Every argument Qt leaves is a document or folder to list (the desktop entry passes the files
    // a file manager opens with us); there are no options of our own and no run starts by itself.
    program.AddStartPaths(QApplication::arguments().mid(1));
    return QApplication::exec();
}
