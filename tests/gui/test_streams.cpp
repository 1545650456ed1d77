// The window program started the way some launchers and scripts start it: with standard
// input and standard error closed.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

QString quoted(const QString& s) {
    QString out = s;
    return QStringLiteral("'") + out.replace(u'\'', QStringLiteral("'\\''")) + QStringLiteral("'");
}

}  // namespace

TEST(WindowStreams, ConvertsWithStandardStreamsClosed) {
    const char* cases[] = {"<&-", "2>&-", "<&- 2>&-"};
    for (const char* closing : cases) {
        SCOPED_TRACE(closing);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString source = dir.filePath(QStringLiteral("photo one.png"));
        ASSERT_EQ(QProcess::execute(QStringLiteral("convert-im6.q16"),
                                    {QStringLiteral("-size"), QStringLiteral("20x10"), QStringLiteral("gradient:"), source}),
                  0);
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        app.setProcessEnvironment(env);
        app.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec %1 %2 %3")
                                                                  .arg(quoted(QStringLiteral(PIXMUTER_APP)), quoted(source),
                                                                       QString::fromLatin1(closing))});
        ASSERT_TRUE(app.waitForStarted(10'000));
        // The default target is the first of the list, Jpg; a result is renamed into place
        // only when complete, so its name appearing means it is all there.
        const QString result = dir.filePath(QStringLiteral("photo one_Q.jpg"));
        QDeadlineTimer deadline(60'000);
        while (!QFile::exists(result) && !deadline.hasExpired() && app.state() == QProcess::Running) QTest::qWait(20);
        const bool written = QFile::exists(result);
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        ASSERT_TRUE(app.waitForFinished(30'000));
        ASSERT_TRUE(written) << "no result written";
        QProcess identify;
        identify.start(QStringLiteral("identify-im6.q16"), {QStringLiteral("-format"), QStringLiteral("%m %wx%h"), result});
        ASSERT_TRUE(identify.waitForFinished(30'000));
        EXPECT_EQ(identify.exitCode(), 0);
        EXPECT_EQ(identify.readAllStandardOutput().toStdString(), "JPEG 20x10");
    }
}
