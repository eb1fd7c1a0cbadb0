/*
 * Builds the banner row shown while the workspace folder is missing: a label with the last path
 * and two buttons that hand the next step back to the session. Both folder signals of the session
 * re-run follow, which rewrites the text and shows or hides the row, so the banner keeps no state
 * of its own.
 */
#include "app/screens/WorkspaceMissingBanner.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/model/ModelTexts.h"
#include "app/model/WorkspaceSession.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {
const QString kChooseAgain = QStringLiteral("重新选择");
const QString kRetry = QStringLiteral("重试");
} // namespace

WorkspaceMissingBanner::WorkspaceMissingBanner(WorkspaceSession& session, QWidget* parent)
    : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("workspaceMissing"));
    setAttribute(Qt::WA_StyledBackground);
    // Both tints come from the theme's error colour at low opacity. The #workspaceMissing selector
    // keeps them on this widget only, and WA_StyledBackground lets a plain QWidget paint that
    // background.
    setStyleSheet(QStringLiteral("#workspaceMissing { background: %1; border: 1px solid %2; border-radius: 8px; }")
                      .arg(theme::rgba(theme::error(), 0.06), theme::rgba(theme::error(), 0.35)));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(theme::buttonSpacing);
    // The path is the user's own folder name: shown as text, never as markup.
    m_text = widgets::storedLabel(QString(), this);
    m_text->setObjectName(QStringLiteral("workspaceMissingText"));
    row->addWidget(m_text, 1);
    auto* choose = widgets::button(kChooseAgain, QStringLiteral("workspaceChooseAgain"), widgets::ButtonKind::Plain, this);
    auto* retry = widgets::button(kRetry, QStringLiteral("workspaceRetry"), widgets::ButtonKind::Primary, this);
    choose->setAccessibleName(kChooseAgain);
    retry->setAccessibleName(kRetry);
    row->addWidget(choose, 0, Qt::AlignVCenter);
    row->addWidget(retry, 0, Qt::AlignVCenter);
    connect(choose, &QPushButton::clicked, this, [this] { m_session.chooseWorkspace(); });
    connect(retry, &QPushButton::clicked, this, [this] { m_session.refresh(); });
    connect(&m_session, &WorkspaceSession::workspaceMissingChanged, this, &WorkspaceMissingBanner::follow);
    connect(&m_session, &WorkspaceSession::workspacePathChanged, this, &WorkspaceMissingBanner::follow);
    // Run once here so the first state is right before any signal arrives.
    follow();
}

void WorkspaceMissingBanner::follow()
{
    // The path gets native separators. It is rewritten even while the banner is hidden, so showing
    // the banner never shows an old path.
    m_text->setText(texts::kWorkspaceMissing.arg(QDir::toNativeSeparators(m_session.workspacePath())));
    setVisible(m_session.workspaceMissing());
}

} // namespace corvantile
