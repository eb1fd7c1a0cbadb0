#pragma once

#include <QWidget>

namespace corvantile {

class AppModel;

// The account page: e-mail code sign-in and sign-out.
class AccountView : public QWidget {
    Q_OBJECT
public:
    explicit AccountView(AppModel& model, QWidget* parent = nullptr);

private:
    AppModel& m_model;
};

} // namespace corvantile
