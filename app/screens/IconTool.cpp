// Writes the application icon at the icon theme's sizes:
//   <folder>/<n>x<n>/ai.corvantile.desktop.png
#include <QDir>
#include <QGuiApplication>

#include <cstdio>

#include "app/screens/Icons.h"

int main(int argc, char** argv)
{
    // Painting into a QPixmap requires a QGuiApplication to exist.
    QGuiApplication application(argc, argv);
    // Exit code 2 means wrong usage and 1 means a size could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvantile-icon-tool <folder>\n");
        return 2;
    }
    const QDir root(QString::fromLocal8Bit(argv[1]));
    // This list also includes 22 and 512, which applicationIcon() does not embed.
    for (int size : { 16, 22, 24, 32, 48, 64, 128, 256, 512 }) {
        const QString folder = QStringLiteral("%1x%1").arg(size);
        // mkpath also succeeds when the folder already exists, so rerunning overwrites the files.
        if (!root.mkpath(folder)
            || !corvantile::icons::application(size).save(
                root.filePath(folder + QStringLiteral("/ai.corvantile.desktop.png")), "PNG")) {
            std::fprintf(stderr, "corvantile-icon-tool: cannot write the %d-pixel icon\n", size);
            return 1;
        }
    }
    return 0;
}
