/*
 * Builds the tray icon and its menu over the AppModel, and turns clicks into openRequested and
 * quitRequested signals. The count entry and the new-version entry follow the session's attention
 * count and the update's release through update(), which the constructor runs once, after both
 * actions exist, before showing the icon. The menu has no parent and is deleted by the destructor;
 * the icon is a child of this object.
 */
#include "app/screens/TrayMenu.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/Icons.h"

namespace corvantile {

namespace {
const QString kOpen = QStringLiteral("打开 Corvantile");
const QString kCountPrefix = QStringLiteral("待审核 ");
const QString kCountSuffix = QStringLiteral(" 项");
const QString kRelease = QStringLiteral("有新版本，打开应用查看");
const QString kQuit = QStringLiteral("退出 Corvantile");
} // namespace

TrayMenu::TrayMenu(AppModel& model, QObject* parent) : QObject(parent), m_model(model)
{
    // Made without a parent; the destructor deletes it.
    m_menu = new QMenu;
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_menu->addAction(kOpen, this, &TrayMenu::openRequested);
    // What waits is on the workbench: the count opens it there.
    m_count = m_menu->addAction(QString(), this, [this] {
        m_model.setPage(kPageWorkbench);
        emit openRequested();
    });
    // The release entry only announces: disabled, it cannot be pressed, and update() shows or
    // hides it.
    m_release = m_menu->addAction(kRelease);
    m_release->setEnabled(false);
    m_menu->addSeparator();
    QAction* quit = m_menu->addAction(kQuit, this, &TrayMenu::quitRequested);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    m_icon = new QSystemTrayIcon(icons::applicationIcon(), this);
    m_icon->setToolTip(QStringLiteral("Corvantile"));
    m_icon->setContextMenu(m_menu);
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A single or double click opens the window; any other activation reason does nothing
        // here.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            emit openRequested();
        }
    });
    // Either change runs update() again, so both entries and the tooltip follow the model.
    connect(&m_model.session(), &WorkspaceSession::attentionCountChanged, this, &TrayMenu::update);
    connect(&m_model.update(), &ApplicationUpdate::appReleaseChanged, this, &TrayMenu::update);
    update();
    m_icon->show();
}

TrayMenu::~TrayMenu()
{
    delete m_menu;
}

void TrayMenu::update()
{
    // For an attention count of 3 the text is the prefix, "3", then the suffix; the same text
    // replaces the plain tooltip set in the constructor.
    const QString count = kCountPrefix + QString::number(m_model.session().attentionCount()) + kCountSuffix;
    m_count->setText(count);
    // Seen by pointing at the icon, without opening anything.
    m_icon->setToolTip(count);
    m_release->setVisible(m_model.update().appRelease().has_value());
}

} // namespace corvantile
