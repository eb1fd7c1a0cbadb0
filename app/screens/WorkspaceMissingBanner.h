#pragma once

#include <QWidget>

class QLabel;

namespace corvantile {

class WorkspaceSession;

// The workbench's line while the workspace folder is gone: where it was, and
// the two ways on ("重新选择" another folder, "重试" once it is back). Shown
// only while the session says the folder is missing.
class WorkspaceMissingBanner : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceMissingBanner(WorkspaceSession& session, QWidget* parent = nullptr);

private:
    void follow();

    WorkspaceSession& m_session;
    QLabel* m_text = nullptr;
};

} // namespace corvantile
