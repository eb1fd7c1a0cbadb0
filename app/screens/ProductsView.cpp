/*
 * Builds the products page as a scrolling column of cards, and tears it all down and rebuilds it
 * whenever the application release, the update package or the product list changes. rebuild() asks
 * updateCard(), header(), skillCard() and productRow() for fresh widgets in a fixed order. It
 * records in m_busyButtons the buttons that must wait on other work, and updateEnabled() switches
 * them from the model's busy flag. Preference switches write through to Preferences, and product
 * and update buttons hand off to their controllers. Only the status line is changed in place
 * without a rebuild.
 */
#include "app/screens/ProductsView.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/ApplicationUpdate.h"
#include "app/model/AssistantSetup.h"
#include "app/model/Preferences.h"
#include "app/model/ProductsController.h"
#include "app/screens/Icons.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("产品中心。");
const QString kSettings = QStringLiteral("设置");
const QString kMetricsSwitch = QStringLiteral("同步基础安装与在线统计（不含客户资料）");
const QString kProductsSwitch = QStringLiteral("自动获取产品更新");
const QString kDownloadsSwitch = QStringLiteral("自动下载应用更新，重启前由我确认");
const QString kCheckProducts = QStringLiteral("检查产品更新");
const QString kDownloadUpdate = QStringLiteral("下载应用更新");
const QString kRestartUpdate = QStringLiteral("重启并更新");
const QString kSkillTitle = QStringLiteral("外贸标准兼容技能 · V0.4.7");
const QString kSkillText = QStringLiteral("客户建档、开发策略与工作区。连接助手时按原包校验部署，用户改动先备份。");
const QString kSkillButton = QStringLiteral("检查并安装");
const QString kSkillReady = QStringLiteral("兼容技能文件已准备，助手实际加载请在WorkBuddy核对");
const QString kPrepared = QStringLiteral("原包已准备");
const QString kUnprepared = QStringLiteral("尚未准备");
const QString kPrepareAgain = QStringLiteral("再次准备");
const QString kPrepareUse = QStringLiteral("准备并使用");
const QString kNotificationsSwitch = QStringLiteral("新事项桌面通知");
const QString kAssistantSearchSwitch = QStringLiteral("允许助手搜索历史");
const QString kFooter = QStringLiteral("准备后在 WorkBuddy 粘贴并发送指令、核对后导入。原包已准备不等于已部署。"
                                       "产品更新与应用版本分开管理。");

// A white card with a soft border.
QFrame* card(const QString& name, QWidget* parent)
{
    // The same name is both the object name and the argument to cardStyle, so each card's style is
    // keyed to its own name.
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(widgets::cardStyle(name));
    return frame;
}

// Product names, descriptions and release notes come from the service: shown
// as written, wrapping anywhere.
QLabel* headline(const QString& text, QWidget* parent)
{
    // Bold and 8% larger than the label's font: a 10 pt font becomes 10.8 pt; wrapping lets long
    // text from the service break across lines.
    auto* label = widgets::storedLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.08);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// A wrapped, recoloured label scaled from the default size; the page uses 0.92 for body lines and
// 0.82 for product status, so a 10 pt font becomes 9.2 pt or 8.2 pt.
QLabel* small(const QString& text, const QColor& colour, double scale, QWidget* parent)
{
    auto* label = widgets::storedLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// A product's small icon in the accent colour, in a fixed-width column.
QLabel* symbolLabel(icons::Symbol symbol, const QString& name, QWidget* parent)
{
    auto* icon = new QLabel(parent);
    // The product's name stands beside it: the picture only decorates.
    icon->setProperty("kindName", name);
    widgets::hideFromAccessibility(icon);
    const qreal ratio = parent->devicePixelRatioF();
    // Drawn in device pixels and tagged with the ratio, so it keeps 26 logical pixels: at ratio 2
    // the pixmap is 52 pixels wide yet shows at 26, sharp on high-density screens.
    QPixmap pixmap = icons::symbolPixmap(symbol, theme::accent(), static_cast<int>(26 * ratio));
    pixmap.setDevicePixelRatio(ratio);
    icon->setPixmap(pixmap);
    // The fixed 36-pixel column is shared by the skill card and every product row, so their titles
    // start at the same x.
    icon->setFixedWidth(36);
    icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return icon;
}

} // namespace

// Builds only the fixed frame: a scroll area with no horizontal bar, whose content widget holds
// m_column. Everything inside m_column belongs to rebuild().
ProductsView::ProductsView(ProductsController& products, ApplicationUpdate& update, Preferences& preferences,
    AssistantSetup& assistant, QWidget* parent)
    : QWidget(parent), m_products(products), m_update(update), m_preferences(preferences), m_assistant(assistant)
{
    setObjectName(QStringLiteral("productsView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("productsScroll"));
    // Resizable content follows the viewport width, so wrapped labels reflow instead of forcing
    // sideways scrolling.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    m_content = new QWidget(scroll);
    m_content->setObjectName(QStringLiteral("productsContent"));
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(18, 18, 18, 18);
    m_column->setSpacing(10);
    scroll->setWidget(m_content);

    // Any of these three changes replaces the whole page, which also resets every switch and
    // button to the current model values.
    connect(&m_update, &ApplicationUpdate::appReleaseChanged, this, &ProductsView::rebuild);
    connect(&m_update, &ApplicationUpdate::updatePackageChanged, this, &ProductsView::rebuild);
    connect(&m_products, &ProductsController::itemsChanged, this, &ProductsView::rebuild);
    // Status text changes touch only one label, so it is set in place; the null check covers the
    // time before the first rebuild() assigns m_status.
    connect(&m_products, &ProductsController::productStatusChanged, this, [this] {
        if (m_status)
            m_status->setText(m_products.productStatus());
    });
    // A busy change only enables or disables the recorded buttons; nothing is rebuilt.
    connect(&m_products.app(), &AppModel::busyChanged, this, &ProductsView::updateEnabled);
    rebuild();
}

void ProductsView::rebuild()
{
    // The old widgets go first, and the busy list is emptied with them, so updateEnabled() never
    // reaches a button from an earlier build.
    widgets::clearLayout(m_column);
    m_busyButtons.clear();

    // The update card appears only while a release is offered; updateCard() dereferences
    // appRelease() and relies on this check.
    if (m_update.appRelease()) {
        m_column->addWidget(updateCard(m_content));
        m_column->addSpacing(14);
    }
    m_column->addWidget(header(m_content));
    // m_status is replaced on every rebuild, so the in-place status handler always writes to the
    // label now shown.
    m_status = small(m_products.productStatus(), theme::secondaryText(), 0.92, m_content);
    m_status->setObjectName(QStringLiteral("productStatus"));
    m_column->addWidget(m_status);
    m_column->addSpacing(4);
    m_column->addWidget(skillCard(m_content));
    // One row per product, in the controller's order; an empty list leaves just the skill card and
    // the footer.
    for (int i = 0; i < static_cast<int>(m_products.items().size()); ++i) {
        m_column->addWidget(productRow(i, m_content));
    }
    auto* footer = small(kFooter, theme::secondaryText(), 0.92, m_content);
    footer->setObjectName(QStringLiteral("productsFooter"));
    m_column->addSpacing(4);
    m_column->addWidget(footer);
    // The stretch keeps the cards at the top when they are shorter than the viewport.
    m_column->addStretch(1);
    // Applied last, so buttons built just now start disabled if work is already running.
    updateEnabled();
}

QWidget* ProductsView::updateCard(QWidget* parent)
{
    const MacRelease& release = *m_update.appRelease();
    auto* frame = card(QStringLiteral("updateCard"), parent);
    // Replaces the plain card style with the highlight fill and an accent border, setting the
    // release apart from the other cards.
    frame->setStyleSheet(
        QStringLiteral("QFrame#updateCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(theme::highlight().name(), theme::accent().name()));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(6);
    auto* heading = headline(
        QStringLiteral("Corvantile ") + QString::fromStdString(release.version) + QStringLiteral(" 已可用"), frame);
    heading->setObjectName(QStringLiteral("updateHeading"));
    column->addWidget(heading);
    // One bullet line per release note, in the order given.
    for (const auto& note : release.notes) {
        column->addWidget(small(QStringLiteral("· ") + QString::fromStdString(note), theme::secondaryText(), 0.92, frame));
    }
    auto* row = new QHBoxLayout;
    // Once a package is ready, the label switches from download to restart, but both call
    // installApplication(). This button is not in m_busyButtons, so it stays enabled while other
    // work runs.
    const QString label = m_update.updateReady() ? kRestartUpdate : kDownloadUpdate;
    auto* install = widgets::pageButton(label, QStringLiteral("installUpdate"), true, 30, frame);
    connect(install, &QPushButton::clicked, this, [this] { m_update.installApplication(); });
    row->addWidget(install);
    row->addStretch(1);
    column->addSpacing(4);
    column->addLayout(row);
    return frame;
}

QWidget* ProductsView::header(QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(widgets::title(kTitle, box), 1);

    auto* settings = new QToolButton(box);
    settings->setObjectName(QStringLiteral("settingsMenu"));
    settings->setText(kSettings);
    settings->setAccessibleName(kSettings);
    settings->setAutoRaise(true);
    settings->setPopupMode(QToolButton::InstantPopup);
    settings->setToolButtonStyle(Qt::ToolButtonTextOnly);
    settings->setStyleSheet(widgets::menuButtonStyle());
    settings->setCursor(Qt::PointingHandCursor);
    auto* menu = new QMenu(settings);
    menu->setObjectName(QStringLiteral("settingsSwitches"));
    // Each switch is a checkable menu action seeded from the saved preference; toggling it calls
    // the given handler with the new state. The lambda captures menu by reference, so it is only
    // used inside this function.
    auto addSwitch = [&](const QString& text, const QString& name, bool value, auto apply) {
        QAction* action = menu->addAction(text);
        action->setObjectName(name);
        action->setCheckable(true);
        action->setChecked(value);
        connect(action, &QAction::toggled, this, apply);
        return action;
    };
    // The new value is stored and saved before syncUsage() runs, so the sync sees the updated
    // setting.
    addSwitch(kMetricsSwitch, QStringLiteral("metricsSwitch"), m_preferences.metricsEnabled(), [this](bool on) {
        m_preferences.setMetricsEnabled(on);
        m_preferences.save();
        m_products.syncUsage();
    });
    addSwitch(kProductsSwitch, QStringLiteral("productsSwitch"), m_preferences.automaticProducts(), [this](bool on) {
        m_preferences.setAutomaticProducts(on);
        m_preferences.save();
    });
    addSwitch(kDownloadsSwitch, QStringLiteral("downloadsSwitch"), m_preferences.automaticAppDownloads(), [this](bool on) {
        m_preferences.setAutomaticAppDownloads(on);
        m_preferences.save();
    });
    addSwitch(kNotificationsSwitch, QStringLiteral("notificationsSwitch"), m_preferences.desktopNotifications(),
        [this](bool on) {
            m_preferences.setDesktopNotifications(on);
            m_preferences.save();
        });
    // Saved at once: the assistant's bridge reads it at every start and call.
    addSwitch(kAssistantSearchSwitch, QStringLiteral("assistantSearchSwitch"), m_preferences.assistantSearch(),
        [this](bool on) { m_preferences.setAssistantSearch(on); });
    settings->setMenu(menu);
    row->addWidget(settings, 0, Qt::AlignVCenter);

    // Checking products is in the busy list, so it cannot start while another operation runs.
    auto* check = widgets::pageButton(kCheckProducts, QStringLiteral("checkProducts"), false, 30, box);
    connect(check, &QPushButton::clicked, this, [this] { m_products.checkProducts(); });
    m_busyButtons.append(check);
    row->addWidget(check, 0, Qt::AlignVCenter);
    return box;
}

QWidget* ProductsView::skillCard(QWidget* parent)
{
    auto* frame = card(QStringLiteral("skillCard"), parent);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(14, 12, 16, 12);
    row->setSpacing(12);
    // The same icon column as the product rows, so every title lines up.
    row->addWidget(symbolLabel(icons::Symbol::document, QStringLiteral("技能"), frame), 0, Qt::AlignTop);
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(headline(kSkillTitle, frame));
    text->addWidget(small(kSkillText, theme::secondaryText(), 0.92, frame));
    row->addLayout(text, 1);
    // This button is left out of m_busyButtons, so it stays enabled while the app is busy.
    auto* install = widgets::pageButton(kSkillButton, QStringLiteral("installSkill"), false, 30, frame);
    // Called directly, not through run(): the flow reports its own outcome.
    connect(install, &QPushButton::clicked, this, [this] { installSkill(); });
    row->addWidget(install, 0, Qt::AlignVCenter);
    return frame;
}

QWidget* ProductsView::productRow(int index, QWidget* parent)
{
    // index comes from rebuild()'s loop over items(), so it is always in range.
    const Product& product = m_products.items()[static_cast<std::size_t>(index)];
    const QString id = QString::fromStdString(product.Id);
    auto* frame = card(QStringLiteral("product-") + id, parent);
    frame->setStyleSheet(widgets::cardStyle(frame->objectName()));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(14, 12, 16, 12);
    row->setSpacing(12);

    // Only the kind "expert" gets the people icon; any other kind is shown as a document.
    const bool expert = product.Kind == "expert";
    auto* icon = symbolLabel(expert ? icons::Symbol::people : icons::Symbol::document,
        expert ? QStringLiteral("专家团") : QStringLiteral("技能"), frame);
    icon->setObjectName(expert ? QStringLiteral("peopleIcon") : QStringLiteral("documentIcon"));
    row->addWidget(icon, 0, Qt::AlignTop);

    // Whether the package is prepared picks the state text and the button label, and pageButton's
    // third flag is set only for unprepared products.
    const bool ready = m_products.prepared(product);
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    text->addWidget(headline(QString::fromStdString(product.Name), frame));
    auto* state = small(QStringLiteral("V") + QString::fromStdString(product.Version) + QStringLiteral(" · ")
            + (ready ? kPrepared : kUnprepared),
        theme::accent(), 0.92, frame);
    state->setObjectName(QStringLiteral("productState"));
    text->addWidget(state);
    text->addWidget(small(QString::fromStdString(product.Description), theme::secondaryText(), 0.92, frame));
    text->addWidget(small(QString::fromStdString(product.Status), theme::secondaryText(), 0.82, frame));
    row->addLayout(text, 1);

    auto* prepare = widgets::pageButton(ready ? kPrepareAgain : kPrepareUse, QStringLiteral("prepare-") + id, !ready, 30, frame);
    // Every row has this button: its name says which product it prepares.
    prepare->setAccessibleName(prepare->text() + QStringLiteral("：") + QString::fromStdString(product.Name));
    // The product is copied into the handler, so a click prepares the product shown even if the
    // list changes before the page is rebuilt.
    connect(prepare, &QPushButton::clicked, this, [this, product] { m_products.prepare(product); });
    m_busyButtons.append(prepare);
    row->addWidget(prepare, 0, Qt::AlignVCenter);
    return frame;
}

void ProductsView::installSkill()
{
    try {
        // Any exception from installation is caught and turned into the app's message instead of
        // escaping into Qt's event loop; on success the fixed ready text is shown.
        m_assistant.installCompatibility();
        m_products.app().setMessage(kSkillReady);
    } catch (...) {
        m_products.app().setMessage(errorText(std::current_exception()));
    }
}

void ProductsView::updateEnabled()
{
    // Every recorded button follows the app's single busy flag; the update and skill install
    // buttons are not recorded and are unaffected.
    for (QPushButton* b : m_busyButtons) {
        b->setEnabled(!m_products.app().busy());
    }
}

} // namespace corvantile
