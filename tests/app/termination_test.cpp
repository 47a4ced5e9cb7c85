// SIGTERM while a box is open: the box closes with Cancel, the code behind it
// runs on, and boxes asked after it are not shown.
#include "app/termination.h"
#include "app/ui_services.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

using kw::app::MsgAnswer;
using kw::app::MsgButtons;
using kw::app::MsgIcon;

class TerminationTest : public QObject {
    Q_OBJECT

private slots:
    void anOpenBoxAnswersCancelAndLaterBoxesAreNotShown() {
        kw::app::QtUiServices ui;
        kw::app::MainLoopStarted();
        QEventLoop mainLoop;
        MsgAnswer first = MsgAnswer::Yes;
        MsgAnswer second = MsgAnswer::Yes;
        bool secondShown = false;
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(200, [] { kw::app::RequestTermination(); });
            first =
                ui.Message("Write the repair?", "Question", MsgIcon::Question, MsgButtons::YesNo);
            QTimer::singleShot(0, [&] { secondShown = QApplication::activeModalWidget(); });
            second = ui.Message("Another?", "Question", MsgIcon::Question, MsgButtons::YesNo);
            mainLoop.quit();
        });
        QTimer::singleShot(20000, &mainLoop, &QEventLoop::quit); // a box that stays open fails
        mainLoop.exec();
        QCOMPARE(first, MsgAnswer::Cancel);
        QCOMPARE(second, MsgAnswer::Cancel);
        QVERIFY(!secondShown);
        QVERIFY(kw::app::TerminationRequested());
    }
};

QTEST_MAIN(TerminationTest)
#include "termination_test.moc"
