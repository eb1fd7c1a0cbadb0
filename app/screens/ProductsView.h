#pragma once

#include <QList>
#include <QWidget>

class QAction;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvantile {

class ApplicationUpdate;
class AssistantSetup;
class Preferences;
class ProductsController;

// The products page: the application update, the preferences, the
// compatibility skill and the product packages.
class ProductsView : public QWidget {
    Q_OBJECT
public:
    ProductsView(ProductsController& products, ApplicationUpdate& update, Preferences& preferences,
        AssistantSetup& assistant, QWidget* parent = nullptr);

private:
    void rebuild();
    QWidget* updateCard(QWidget* parent);
    QWidget* header(QWidget* parent);
    QWidget* skillCard(QWidget* parent);
    QWidget* productRow(int index, QWidget* parent);
    void updateEnabled();
    void installSkill();

    ProductsController& m_products;
    ApplicationUpdate& m_update;
    Preferences& m_preferences;
    AssistantSetup& m_assistant;
    QWidget* m_content = nullptr;
    QVBoxLayout* m_column = nullptr;
    QLabel* m_status = nullptr;
    // Buttons that wait while another operation runs.
    QList<QPushButton*> m_busyButtons;
};

} // namespace corvantile
