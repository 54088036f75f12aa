#include "config/window/MainWindow.h"

#include "config/window/TagControls.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace pellora::config {

namespace {

const QString kAlwaysOnMain = QStringLiteral("AlwaysOn@Main");

// 8350 twips at 15 twips a pixel, less the frame and the button row.
constexpr int kPageWidth = 640;
constexpr int kPageHeight = 480;

}  // namespace

MainWindow::MainWindow(MainWindowOptions options, Prompter& prompter, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), prompter_(prompter), tabs_(new QTabWidget(this)) {
    setWindowTitle(QStringLiteral("Pellora Configuration"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    tabs_->setObjectName(QStringLiteral("tabMain"));
    SetTag(*tabs_, kAlwaysOnMain);
    mailPage_ = AddPage(QStringLiteral("frmMail"), QStringLiteral("Mail Servers"), QStringLiteral("Mail"),
                        QStringLiteral("Configure Mail Servers"));
    sqlPage_ = AddPage(QStringLiteral("frmSql"), QStringLiteral("Sql Servers"), QStringLiteral("Sql"),
                       QStringLiteral("Configure Sql Servers"));
    queuePage_ = AddPage(QStringLiteral("frmQueues"), QStringLiteral("Queues"), QStringLiteral("Queue"),
                         QStringLiteral("Configure Queues"));

    QPushButton* help = AddButton(QStringLiteral("btnHelp"), QStringLiteral("&Help"), kAlwaysOnMain);
    QPushButton* save = AddButton(QStringLiteral("btnSave"), QStringLiteral("&Save"), QStringLiteral("Control@Main"));
    QPushButton* exit = AddButton(QStringLiteral("btnExit"),
                                  options_.installMode ? QStringLiteral("Finish") : QStringLiteral("&Exit"),
                                  kAlwaysOnMain);
    save->setEnabled(false);
    connect(exit, &QPushButton::clicked, this, &QWidget::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(exit);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void MainWindow::MakeTabVisible(const QString& caption) {
    for (int index = 0; index < tabs_->count(); ++index) {
        if (tabs_->tabText(index) == caption) {
            tabs_->setCurrentIndex(index);
            return;
        }
    }
}

QWidget* MainWindow::AddPage(const QString& objectName, const QString& caption, const QString& key,
                             const QString& toolTip) {
    auto* page = new QWidget;
    page->setObjectName(objectName);
    page->setMinimumSize(kPageWidth, kPageHeight);
    SetTag(*page, kAlwaysOnMain);
    const int index = tabs_->addTab(page, caption);
    tabs_->setTabToolTip(index, toolTip);
    tabs_->tabBar()->setTabData(index, key);
    return page;
}

QPushButton* MainWindow::AddButton(const QString& objectName, const QString& caption, const QString& tag) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(objectName);
    SetTag(*button, tag);
    return button;
}

}  // namespace pellora::config
