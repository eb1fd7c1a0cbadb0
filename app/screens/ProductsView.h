#pragma once

#include <QWidget>

namespace corvantile {

class AppModel;

// The products page: application update, preferences, skill and products.
class ProductsView : public QWidget {
    Q_OBJECT
public:
    explicit ProductsView(AppModel& model, QWidget* parent = nullptr);

private:
    AppModel& m_model;
};

} // namespace corvantile
