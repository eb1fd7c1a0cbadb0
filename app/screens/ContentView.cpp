/*
 * Builds the main window's content: a header with the help menu, a sidebar with page buttons and
 * the account button, a status strip with a busy bar and the model's message, and a host for the
 * current page. AppModel drives the view. On pageChanged the page widget is replaced and the page
 * buttons are re-checked, and messageChanged or busyChanged refresh the strip. Page buttons and
 * the Ctrl+number shortcuts only call setPage. Page widgets are built only in showPage, once in
 * the constructor and then on each pageChanged, so no page keeps its widget state when another
 * page is shown.
 */
#include "app/screens/ContentView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AccountController.h"
#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/AssistantSetup.h"
#include "app/model/CustomersController.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/UserQuestions.h"
#include "app/screens/AccountView.h"
#include "app/screens/CustomersView.h"
#include "app/screens/Icons.h"
#include "app/screens/ProductsView.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"
#include "app/screens/WorkspaceView.h"

namespace corvantile {

namespace {

const QString kName = QStringLiteral("Corvantile");
const QString kTestBadge = QStringLiteral("原生测试 · ");
const QString kHelp = QStringLiteral("帮助与支持");
const QString kManual = QStringLiteral("使用手册");
const QString kContact = QStringLiteral("联系我们");
const QString kCheckUpdate = QStringLiteral("检查应用更新");
const QString kAbout = QStringLiteral("关于 Corvantile");
const QString kWorkspaces = QStringLiteral("工作空间");
const QString kWorkbenchNav = QStringLiteral("我的工作台");
const QString kCustomersNav = QStringLiteral("客户");
const QString kProductsNav = QStringLiteral("产品中心");

// Returns the colour with its alpha changed, e.g. white at 0.6 for the dimmed sidebar heading.
QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

} // namespace

// ---- ContentView -------------------------------------------------------------------

ContentView::ContentView(AppModel& model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("contentView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header());
    column->addWidget(widgets::divider(this));

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(sidebar());

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("pageArea"));
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, theme::content());
    content->setPalette(palette);
    auto* contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(0, 0, 0, 0);
    contentColumn->setSpacing(0);

    auto* status = new QWidget(content);
    status->setObjectName(QStringLiteral("statusStrip"));
    status->setMinimumHeight(52);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(22, 8, 22, 8);
    statusRow->setSpacing(10);
    m_busy = new QProgressBar(status);
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
    m_busy->setAccessibleName(QStringLiteral("正在处理…"));
    // A range of 0 to 0 makes QProgressBar show its busy animation instead of a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(60, 6);
    statusRow->addWidget(m_busy, 0, Qt::AlignVCenter);
    // Errors in the store's words and texts naming stored records pass through
    // here: shown as written, never as markup.
    m_message = widgets::storedLabel(QString(), status);
    widgets::makeSecondary(m_message);
    m_message->setObjectName(QStringLiteral("statusMessage"));
    statusRow->addWidget(m_message, 1, Qt::AlignVCenter);
    contentColumn->addWidget(status);
    auto* statusDivider = widgets::divider(content);
    statusDivider->setObjectName(QStringLiteral("statusDivider"));
    contentColumn->addWidget(statusDivider);

    m_pageHost = new QWidget(content);
    m_pageHost->setObjectName(QStringLiteral("pageHost"));
    auto* hostLayout = new QVBoxLayout(m_pageHost);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    contentColumn->addWidget(m_pageHost, 1);
    row->addWidget(content, 1);
    column->addLayout(row, 1);

    // The order matters: the page is replaced first, then updateNav checks the button of the page
    // now shown.
    connect(&m_model, &AppModel::pageChanged, this, [this] {
        showPage();
        updateNav();
    });
    connect(&m_model, &AppModel::messageChanged, this, &ContentView::updateStatus);
    connect(&m_model, &AppModel::busyChanged, this, &ContentView::updateStatus);
    // The label is first set in sidebar(); after that only this signal updates it.
    connect(&m_model.account(), &AccountController::accountLabelChanged, this,
        [this] { m_accountButton->setText(m_model.account().accountLabel()); });
    // Ctrl+1, Ctrl+2, Ctrl+3: the sidebar's pages in order.
    const QList<QString> pages = {kPageWorkbench, kPageCustomers, kPageProducts};
    for (int i = 0; i < pages.size(); ++i) {
        // Qt's digit key codes are consecutive, so Key_1 + i gives Key_1, Key_2 and Key_3 for i =
        // 0, 1 and 2.
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i)), this);
        shortcut->setObjectName(QStringLiteral("pageShortcut%1").arg(i + 1));
        connect(shortcut, &QShortcut::activated, this, [this, page = pages[i]] { m_model.setPage(page); });
    }
    // Initial sync: builds the page for the model's current page, checks its button and sets the
    // strip, before any signal arrives.
    showPage();
    updateNav();
    updateStatus();
}

QWidget* ContentView::header()
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("header"));
    bar->setAutoFillBackground(true);
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Window, Qt::white);
    bar->setPalette(palette);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(12);

    auto* icon = new QLabel(bar);
    icon->setObjectName(QStringLiteral("appIcon"));
    // The name stands beside it: the picture is decoration only.
    widgets::hideFromAccessibility(icon);
    // The pixmap is drawn at physical size and tagged with the ratio: at ratio 2 it is 76 pixels,
    // shown in the 38×38 logical label.
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = icons::application(qRound(38 * ratio));
    pixmap.setDevicePixelRatio(ratio);
    icon->setPixmap(pixmap);
    icon->setFixedSize(38, 38);
    row->addWidget(icon);

    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* name = new QLabel(kName, bar);
    name->setObjectName(QStringLiteral("appName"));
    QFont font = name->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.25);
    name->setFont(font);
    names->addWidget(name);
    // The version line is kTestBadge followed by nativeVersion(), kept on one line.
    auto* badge = widgets::secondary(kTestBadge + nativeVersion(), bar);
    badge->setObjectName(QStringLiteral("versionLine"));
    badge->setWordWrap(false);
    names->addWidget(badge);
    row->addLayout(names);
    row->addStretch(1);

    auto* help = new QToolButton(bar);
    help->setObjectName(QStringLiteral("helpMenu"));
    help->setText(kHelp);
    help->setAutoRaise(true);
    // InstantPopup opens the menu on any press, because the button has no action of its own.
    help->setPopupMode(QToolButton::InstantPopup);
    help->setToolButtonStyle(Qt::ToolButtonTextOnly);
    help->setStyleSheet(widgets::menuButtonStyle());
    auto* menu = new QMenu(help);
    menu->setObjectName(QStringLiteral("helpMenuItems"));
    // Both help items build a link from a service path with serviceLink and open it through the
    // model's questions object.
    menu->addAction(kManual, this, [this] { m_model.questions().open(m_model.serviceLink(QStringLiteral("/mac-setup"))); });
    menu->addAction(kContact, this, [this] { m_model.questions().open(m_model.serviceLink(QStringLiteral("/contact"))); });
    menu->addAction(kCheckUpdate, this, [this] { m_model.update().checkApplication(); });
    // The about item only emits aboutRequested: what gets shown is up to whoever connects to it.
    menu->addAction(kAbout, this, [this] { emit aboutRequested(); });
    help->setMenu(menu);
    row->addWidget(help);
    return bar;
}

// `symbol` arrives as an int and is cast back to icons::Symbol, so callers pass static_cast<int>
// of a Symbol value.
QPushButton* ContentView::nav(const QString& label, int symbol, const QString& page)
{
    // The button is made with no parent; adding it to the sidebar's layout gives it one.
    auto* button = new QPushButton(icons::symbol(static_cast<icons::Symbol>(symbol), Qt::white), label);
    follow(button, page);
    button->setIconSize(QSize(18, 18));
    button->setMinimumHeight(38);
    return button;
}

QWidget* ContentView::sidebar()
{
    auto* side = new QWidget(this);
    side->setObjectName(QStringLiteral("sidebar"));
    side->setFixedWidth(190);
    side->setAttribute(Qt::WA_StyledBackground);
    const QColor accent = theme::accent();
    // Chained arg calls fill the placeholders in turn: the pair gives %1 (sidebar colour) and %2
    // (accent for checked), the int gives %3 (focus width), the last pair gives %4 (8% white
    // hover) and %5 (focus colour). The transparent border is always as wide as the focus border,
    // so focus changes only its colour, not the button's size.
    side->setStyleSheet(QStringLiteral(
        "#sidebar { background: %1; }"
        "#sidebar QPushButton { color: white; text-align: left; padding: 6px 10px; border: %3px solid transparent;"
        " border-radius: 8px; background: transparent; }"
        "#sidebar QPushButton:checked { background: %2; }"
        "#sidebar QPushButton:hover:!checked { background: %4; }"
        "#sidebar QPushButton:focus { border-color: %5; }")
                            .arg(theme::sidebar().name(), accent.name())
                            .arg(theme::focusWidth)
                            .arg(theme::rgba(Qt::white, 0.08), theme::focus().name()));
    auto* column = new QVBoxLayout(side);
    column->setContentsMargins(12, 18, 12, 16);
    column->setSpacing(6);
    auto* heading = new QLabel(kWorkspaces, side);
    QPalette palette = heading->palette();
    palette.setColor(QPalette::WindowText, withAlpha(Qt::white, 0.6));
    heading->setPalette(palette);
    QFont font = heading->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    heading->setFont(font);
    heading->setContentsMargins(6, 0, 0, 6);
    column->addWidget(heading);

    auto* workbench = nav(kWorkbenchNav, static_cast<int>(icons::Symbol::workbench), kPageWorkbench);
    workbench->setObjectName(QStringLiteral("navWorkbench"));
    column->addWidget(workbench);
    auto* customers = nav(kCustomersNav, static_cast<int>(icons::Symbol::people), kPageCustomers);
    customers->setObjectName(QStringLiteral("navCustomers"));
    column->addWidget(customers);
    auto* products = nav(kProductsNav, static_cast<int>(icons::Symbol::products), kPageProducts);
    products->setObjectName(QStringLiteral("navProducts"));
    column->addWidget(products);
    column->addStretch(1);

    m_accountButton = new QPushButton(icons::symbol(icons::Symbol::account, Qt::white), m_model.account().accountLabel(), side);
    m_accountButton->setObjectName(QStringLiteral("accountButton"));
    m_accountButton->setIconSize(QSize(20, 20));
    m_accountButton->setMinimumHeight(40);
    // The account button is wired like a page button, so it shows as checked while the account
    // page is open.
    follow(m_accountButton, kPageAccount);
    column->addWidget(m_accountButton);
    return side;
}

void ContentView::follow(QPushButton* button, const QString& page)
{
    button->setCursor(Qt::PointingHandCursor);
    // Checkable, so the checked state can mark the page now shown.
    button->setCheckable(true);
    button->setAutoDefault(false);
    button->setProperty("page", page);
    // `toggled`, not `clicked`: a screen reader's toggle action changes the
    // checked state without a click, and must open the page all the same.
    connect(button, &QPushButton::toggled, this, [this, page](bool on) {
        // updateNav blocks signals while it sets the checked state, so only the user's toggles get
        // here. The page check stops a toggle on the page already shown from calling setPage
        // again.
        if (on && shownPage() != page) {
            m_model.setPage(page);
        }
        // Also runs when a button is toggled off, e.g. by pressing the current page's button:
        // updateNav checks it again, so the shown page always keeps a checked button.
        updateNav();
    });
    m_navButtons.append({ button, page });
}

QString ContentView::shownPage() const
{
    // Any page other than products, account or customers maps to the workbench, as showPage's last
    // branch does, so an unknown page name checks the workbench button.
    const QString& page = m_model.page();
    return page == kPageProducts || page == kPageAccount || page == kPageCustomers ? page : kPageWorkbench;
}

void ContentView::showPage()
{
    // The old page is hidden at once, but deleteLater waits for the event loop before destroying
    // it, so it still exists while the current call stack unwinds.
    if (m_page) {
        m_page->hide();
        m_page->deleteLater();
    }
    const QString& page = m_model.page();
    if (page == kPageProducts) {
        m_page = new ProductsView(m_model.products(), m_model.update(), m_model.preferences(), m_model.assistant(), m_pageHost);
    } else if (page == kPageAccount) {
        m_page = new AccountView(m_model.account(), m_pageHost);
    } else if (page == kPageCustomers) {
        m_page = new CustomersView(m_model.customers(), m_pageHost);
    } else {
        m_page = new WorkspaceView(m_model.session(), m_pageHost);
        // "写新动态" on a customer's page starts the update naming the customer.
        const QString draft = m_model.customers().takeDraft();
        auto* editor = m_page->findChild<QPlainTextEdit*>(QStringLiteral("updateInput"));
        if (!draft.isEmpty() && editor) {
            editor->setPlainText(draft);
            editor->moveCursor(QTextCursor::End);
            // Queued, so focus is set once control returns to the event loop, after the page has
            // been added and shown below.
            QMetaObject::invokeMethod(editor, qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
        }
    }
    // The new page goes into the host's layout, where the old one has just been hidden.
    m_pageHost->layout()->addWidget(m_page);
    m_page->show();
}

void ContentView::updateNav()
{
    const QString shown = shownPage();
    for (auto& [button, page] : m_navButtons) {
        // With signals blocked, setChecked does not fire follow's toggled handler, so this loop
        // never calls setPage or runs updateNav again.
        const QSignalBlocker quiet(button);
        button->setChecked(page == shown);
    }
}

void ContentView::updateStatus()
{
    m_busy->setVisible(m_model.busy());
    m_message->setText(m_model.message());
    // An empty line is no stop for the keyboard or the screen reader, and
    // with nothing to say the strip gives its room back to the page.
    m_message->setVisible(!m_model.message().isEmpty());
    // The strip shows when either is present: busy with no message shows only the progress bar,
    // and neither hides the whole strip and its divider.
    const bool shown = m_model.busy() || !m_model.message().isEmpty();
    // m_message's parent is the status strip, so this hides or shows the whole strip.
    m_message->parentWidget()->setVisible(shown);
    if (auto* line = findChild<QWidget*>(QStringLiteral("statusDivider")))
        line->setVisible(shown);
}

} // namespace corvantile
