/*
 * Drives the smoke test: it applies any --confirm-update plan and records a JSON report about the
 * window and model. It then captures the window on three pages, with timed pauses, before writing
 * the report and quitting. Each step tolerates a missing window or model, so a report is still
 * written.
 */
#include "app/screens/ScreenTest.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/ProductsController.h"
#include "app/model/UserQuestions.h"
#include "app/screens/ContentView.h"
#include "app/screens/NativeApp.h"
#include "core/foundation/Records.h"

namespace corvantile {

namespace {

constexpr int kCaptureDelay = 700;

// Recognises a web view by class name alone, checking the window itself and then all of its
// descendant widgets.
bool hasWebView(QWidget* root)
{
    auto isWebView = [](const QObject* object) {
        const QString name = QString::fromLatin1(object->metaObject()->className());
        return name.contains(QStringLiteral("WebView")) || name.contains(QStringLiteral("WebEngineView"));
    };
    if (isWebView(root)) {
        return true;
    }
    const auto children = root->findChildren<QWidget*>();
    return std::any_of(children.begin(), children.end(), isWebView);
}

void capture(QWidget* window, const QString& folder, const QString& name)
{
    if (window) {
        window->grab().save(QDir(folder).filePath(name), "PNG"); // a failed capture is skipped
    }
}

void writeReport(const QString& path, const Json& report)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QByteArray::fromStdString(jsonData(report)));
    }
}

} // namespace

void runScreenTest(NativeApp& app, const QString& reportPath)
{
    QPointer<MainWindow> window = app.window();
    AppModel* model = NativeApp::model;
    const QString folder = QFileInfo(reportPath).absolutePath();
    if (window && model) {
        // The plan is applied only when there is both a window and a model, and before the report
        // is taken.
        if (auto plan = model->environment().option(QStringLiteral("--confirm-update"))) {
            model->update().confirmInstallation(*plan);
        }
    }
    // The report is fixed at this point; later captures and page changes do not alter it. Without
    // a window, windowNumber is -1, and without a model, productCount is 0.
    Json report = {
        { "platform", "linux" },
        { "version", nativeVersion().toStdString() },
        { "windowReady", window != nullptr },
        { "windowNumber", window ? static_cast<std::int64_t>(window->winId()) : std::int64_t { -1 } },
        { "webViewFound", window ? hasWebView(window) : false },
        { "productCount", model ? static_cast<std::int64_t>(model->products().items().size()) : std::int64_t { 0 } },
        { "nativeQtClient", true },
        { "fullBusinessParity", false },
        { "realAccountLoginVerified", false },
        { "workbuddyVerified", false },
    };
    capture(window, folder, QStringLiteral("native-workbench.png"));
    if (model) {
        model->setPage(kPageProducts);
    }
    // Each capture waits 700 ms after setPage(), letting the event loop process the page switch
    // before grab(). window is a QPointer, so a window closed meanwhile makes later captures skip.
    QTimer::singleShot(kCaptureDelay, qApp, [window, model, folder, reportPath, report] {
        capture(window, folder, QStringLiteral("native-products.png"));
        if (model) {
            model->setPage(kPageAccount);
        }
        QTimer::singleShot(kCaptureDelay, qApp, [window, model, folder, reportPath, report] {
            capture(window, folder, QStringLiteral("native-account.png"));
            writeReport(reportPath, report);
            // Quitting goes through the model's questions when there is a model, otherwise
            // straight to the application.
            if (model) {
                model->questions().quit();
            } else {
                QCoreApplication::quit();
            }
        });
    });
}

} // namespace corvantile
