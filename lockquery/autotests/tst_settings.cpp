#include "settings.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void readsIniValuesAsWritten_data();
    void readsIniValuesAsWritten();
    void usesTheFilePasswordOnlyWhenTheFileIsTheOwnersAlone_data();
    void usesTheFilePasswordOnlyWhenTheFileIsTheOwnersAlone();
    void looksThePasswordUpInOrder_data();
    void looksThePasswordUpInOrder();
    void readsTheOldestTransactionInterval_data();
    void readsTheOldestTransactionInterval();
    void readsAlertSectionsInFileOrder();

private:
    void writeIni(const QByteArray &text, QFile::Permissions permissions);
    QTemporaryDir m_home;
};

void TestSettings::initTestCase()
{
    // Before the first QSettings, which fixes the folder for the process.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path()));
    QVERIFY(Settings::filePath().startsWith(m_home.path()));
}

void TestSettings::init()
{
    for (const SettingInfo &info : Settings::describe())
        qunsetenv(info.variable);
    QFile::remove(Settings::filePath());
}

void TestSettings::cleanup()
{
    Settings::setPasswordStore({});
}

void TestSettings::writeIni(const QByteArray &text, QFile::Permissions permissions)
{
    QDir().mkpath(QFileInfo(Settings::filePath()).path());
    QFile file(Settings::filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    QVERIFY(file.setPermissions(permissions));
}

void TestSettings::readsIniValuesAsWritten_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");   // null: absent

    QTest::newRow("comma-in-password") << QByteArray("[login]\npassword=ab,cd\n") << "login/password" << "ab,cd";
    QTest::newRow("comma-and-spaces") << QByteArray("[login]\npassword = ab, cd ;x\n") << "login/password"
                                      << "ab, cd ;x";
    QTest::newRow("quoted") << QByteArray("[login]\npassword=\" a=b \"\n") << "login/password" << " a=b ";
    QTest::newRow("crlf-and-comments") << QByteArray("; note\r\n[timeouts]\r\n# x=1\r\nquery=0\r\n")
                                       << "timeouts/query" << "0";
    QTest::newRow("section-scoped") << QByteArray("[other]\npassword=x\n") << "login/password" << QString();
    QTest::newRow("section-with-a-pattern") << QByteArray("[alerts]\nsamples=2\n[ alerts erp-db* ]\nsamples=3\n")
                                            << "alerts erp-db*/samples" << "3";
}

void TestSettings::readsIniValuesAsWritten()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QHash<QString, QString> values = parseIni(ini);
    QCOMPARE(values.value(key), value);
    QCOMPARE(values.contains(key), !value.isNull());
}

void TestSettings::usesTheFilePasswordOnlyWhenTheFileIsTheOwnersAlone_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("othersFile");
    QTest::addColumn<bool>("used");

    QTest::newRow("0600") << 0600 << false << true;
    QTest::newRow("0400") << 0400 << false << true;
    QTest::newRow("0640") << 0640 << false << false;
    QTest::newRow("0644") << 0644 << false << false;
    QTest::newRow("0602") << 0602 << false << false;
    QTest::newRow("0600-of-another-user") << 0600 << true << false;
}

void TestSettings::usesTheFilePasswordOnlyWhenTheFileIsTheOwnersAlone()
{
    QFETCH(int, mode);
    QFETCH(bool, othersFile);
    QFETCH(bool, used);
    writeIni("[login]\nuser=dba\npassword=from,file\n", QFile::WriteOwner | QFile::ReadOwner);
    const QByteArray path = QFile::encodeName(Settings::filePath());
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    // Another user's file: only root can make one here, and root can still read it.
    if (othersFile && (::geteuid() != 0 || ::chown(path.constData(), 65534, 65534) != 0))
        QSKIP("giving the file to another user needs root");

    Settings s = Settings::load();
    QCOMPARE(s.user, QStringLiteral("dba"));   // only the password is withheld
    QCOMPARE(s.password == QStringLiteral("from,file"), used);
    QCOMPARE(s.passwordRefusal.isEmpty(), used);
    if (!used) {
        QVERIFY(s.passwordRefusal.contains(Settings::filePath()));
        QVERIFY(s.passwordRefusal.contains(QStringLiteral("chmod 600 ") + Settings::filePath()));
        QCOMPARE(s.passwordRefusal.contains(QStringLiteral("another user")), othersFile);
        QVERIFY(!s.passwordRefusal.contains(QStringLiteral("from,file")));
    }
    // The variable still works, whatever the file's mode.
    qputenv("MORVANE_PASSWORD", "from-env");
    s = Settings::load();
    QCOMPARE(s.password, QStringLiteral("from-env"));
    QVERIFY(s.passwordRefusal.isEmpty());
}

void TestSettings::looksThePasswordUpInOrder_data()
{
    QTest::addColumn<bool>("inEnvironment");
    QTest::addColumn<bool>("inKeyring");
    QTest::addColumn<bool>("inFile");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("source");

    const int env = int(PasswordSource::Environment), keyring = int(PasswordSource::Keyring),
              file = int(PasswordSource::IniFile), builtIn = int(PasswordSource::BuiltIn);
    QTest::newRow("all") << true << true << true << "env-pw" << env;
    QTest::newRow("keyring-over-file") << false << true << true << "keyring-pw:dba" << keyring;
    QTest::newRow("file") << false << false << true << "file-pw" << file;
    QTest::newRow("nothing-set") << false << false << false << Settings().password << builtIn;
}

void TestSettings::looksThePasswordUpInOrder()
{
    QFETCH(bool, inEnvironment);
    QFETCH(bool, inKeyring);
    QFETCH(bool, inFile);
    QFETCH(QString, password);
    QFETCH(int, source);

    writeIni(inFile ? "[login]\nuser=dba\npassword=file-pw\n" : "[login]\nuser=dba\n",
             QFile::WriteOwner | QFile::ReadOwner);
    if (inEnvironment)
        qputenv("MORVANE_PASSWORD", "env-pw");
    int lookups = 0;
    PasswordStore store;
    store.lookup = [&](const QString &user) -> std::optional<QString> {
        ++lookups;
        return inKeyring ? std::optional<QString>(QStringLiteral("keyring-pw:") + user) : std::nullopt;
    };
    Settings::setPasswordStore(store);

    const Settings s = Settings::load();
    QCOMPARE(s.password, password);
    QCOMPARE(int(s.passwordSource), source);
    // The keyring is not asked when the variable decides.
    QCOMPARE(lookups, inEnvironment ? 0 : 1);
}

void TestSettings::readsTheOldestTransactionInterval_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QByteArray>("variable"); // null: not set
    QTest::addColumn<int>("seconds");

    QTest::newRow("default") << QByteArray() << QByteArray() << 60;
    QTest::newRow("file") << QByteArray("[record]\noldest_transaction_seconds = 300\n") << QByteArray() << 300;
    QTest::newRow("off") << QByteArray("[record]\noldest_transaction_seconds=0\n") << QByteArray() << 0;
    QTest::newRow("variable-over-file") << QByteArray("[record]\noldest_transaction_seconds=300\n")
                                        << QByteArray("15") << 15;
    QTest::newRow("negative-ignored") << QByteArray("[record]\noldest_transaction_seconds=-5\n") << QByteArray() << 60;
    QTest::newRow("not-a-number-ignored") << QByteArray() << QByteArray("soon") << 60;
}

void TestSettings::readsTheOldestTransactionInterval()
{
    QFETCH(QByteArray, ini);
    QFETCH(QByteArray, variable);
    QFETCH(int, seconds);
    writeIni(ini, QFile::WriteOwner | QFile::ReadOwner);
    if (!variable.isNull())
        qputenv("MORVANE_RECORD_OLDEST_TRANSACTION_SECONDS", variable);
    QCOMPARE(Settings::load().recordOldestTransactionSeconds, seconds);
    const QVector<SettingInfo> infos = Settings::describe();
    QVERIFY(std::any_of(infos.begin(), infos.end(), [](const SettingInfo &i) {
        return QByteArray(i.iniKey) == "record/oldest_transaction_seconds"
               && QByteArray(i.variable) == "MORVANE_RECORD_OLDEST_TRANSACTION_SECONDS" && i.defaultValue == "60";
    }));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

void TestSettings::readsAlertSectionsInFileOrder()
{
    writeIni("[alerts]\nwait_seconds = 20\nquiet = Sun 01:00-05:00\n"
             "[alerts zz-db*]\nsamples = 5\nquiet = Sat 23:00-02:00\ncommand = /bin/false\n"
             "[record]\ninterval = 10\n"
             "[alerts 127.0.0.1:1533]\nwait_seconds = 45\nsummed_wait_seconds = 0\ncooldown_seconds = nonsense\n"
             "[alertsx]\nsamples = 9\n"
             "[alerts zz-db*]\ncooldown_seconds = 60\n",
             QFile::WriteOwner | QFile::ReadOwner);
    qputenv("MORVANE_ALERT_SAMPLES", "4");
    const Settings s = Settings::load();
    QCOMPARE(s.alertServers.size(), 2);
    const Settings::AlertServer &first = s.alertServers.at(0);
    const Settings::AlertServer &second = s.alertServers.at(1);
    // Each key left out (or not read) is the global one, the environment's included.
    QCOMPARE(first.pattern, QStringLiteral("zz-db*"));
    QCOMPARE(first.waitSeconds, 20.0);
    QCOMPARE(first.samples, 5);
    QCOMPARE(first.cooldownSeconds, 60);
    QCOMPARE(first.quiet, QStringLiteral("Sat 23:00-02:00"));
    QCOMPARE(s.alertCommand, QString());
    QCOMPARE(second.pattern, QStringLiteral("127.0.0.1:1533"));
    QCOMPARE(second.waitSeconds, 45.0);
    QCOMPARE(second.summedWaitSeconds, 0.0);
    QCOMPARE(second.samples, 4);
    QCOMPARE(second.cooldownSeconds, 300);
    QCOMPARE(second.quiet, QStringLiteral("Sun 01:00-05:00"));
    QCOMPARE(s.invalid, QStringList{QStringLiteral("[alerts 127.0.0.1:1533] cooldown_seconds = nonsense")});
    QCOMPARE(s.alertSamples, 4);
    QCOMPARE(s.alertSummedWaitSeconds, 300.0);
}
