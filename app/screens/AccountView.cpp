#include "app/screens/AccountView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {
const QString kTitle = QStringLiteral("你的账号，持续连接。");
}

AccountView::AccountView(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("accountView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    column->addWidget(widgets::title(kTitle, this));
    column->addStretch(1);
}

} // namespace corvantile
