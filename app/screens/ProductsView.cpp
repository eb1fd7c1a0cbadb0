#include "app/screens/ProductsView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {
const QString kTitle = QStringLiteral("产品中心。");
}

ProductsView::ProductsView(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("productsView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    column->addWidget(widgets::title(kTitle, this));
    column->addStretch(1);
}

} // namespace corvantile
