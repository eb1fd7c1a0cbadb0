#include "app/screens/WorkspaceView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {
const QString kTitle = QStringLiteral("我的工作台。");
}

WorkspaceView::WorkspaceView(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("workspaceView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    column->addWidget(widgets::title(kTitle, this));
    column->addStretch(1);
}

} // namespace corvantile
