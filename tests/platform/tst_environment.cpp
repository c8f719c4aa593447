/*
 * Checks ExpandEnvironmentStringsW against the process environment: which %NAME% parts are
 * replaced, how UTF-8 values are decoded, and what the size and buffer rules are. The variables
 * set by init() are the shared state that the expectations rest on. Table rows go through
 * Expand(), which makes a sizing call and then a filling call, while bufferContract() calls the
 * function directly with its own buffers.
 */
#include "platform/environment.h"

#include <cstdlib>

#include <QtTest>

namespace {

QString Expand(const QString &source)
{
    const std::u16string src = source.toStdU16String();
    const DWORD needed = ExpandEnvironmentStringsW(reinterpret_cast<LPCWSTR>(src.c_str()), nullptr, 0);
    // Filled with a non-zero unit, so a terminator that was never written shows up in the check
    // below. For "one" the size is 4, the terminator included.
    std::u16string out(needed, u'\xAAAA');
    const DWORD written
        = ExpandEnvironmentStringsW(reinterpret_cast<LPCWSTR>(src.c_str()), reinterpret_cast<LPWSTR>(&out[0]), needed);
    if (written != needed || out[needed - 1] != 0)
        return QStringLiteral("<contract broken>");
    out.resize(needed - 1);
    return QString::fromStdU16String(out);
}

} // namespace

class tst_Environment : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void expand_data();
    void expand();
    void programFilesUnsetIsOpt();
    void bufferContract();
};

void tst_Environment::init()
{
    // Qt Test runs init() before each test function and each data row, so a variable unset by one
    // test is back for the next.
    qputenv("HV_ONE", "one");
    qputenv("HV_PATH", "C:\\Program Files");
    qputenv("HV_WIDE", "安装 ü");
    // The literal is split because a hex escape would take the following b as another digit.
    qputenv("HV_BAD",
            QByteArray("a\xe5\xae"
                       "b\x80"));
    qputenv("ProgramFiles", "C:\\Program Files");
    qunsetenv("HV_UNSET");
}

void tst_Environment::expand_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "no names here"
                           << "no names here";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("one name") << "%HV_ONE%"
                              << "one";
    QTest::newRow("around") << "a%HV_ONE%b%HV_PATH%c"
                            << "aoneb"
                               "C:\\Program Filesc";
    QTest::newRow("Program Files") << "%ProgramFiles%\\Hollyvane"
                                   << "C:\\Program Files\\Hollyvane";
    QTest::newRow("names ignore case") << "%hv_one%"
                                       << "one";
    QTest::newRow("UTF-8 value") << "[%HV_WIDE%]"
                                 << "[安装 ü]";
    // One U+FFFD per maximal ill-formed part, as MultiByteToWideChar decodes.
    QTest::newRow("ill-formed UTF-8 value") << "%HV_BAD%" << QString("a") + QChar(0xFFFD) + "b" + QChar(0xFFFD);
    // An unpaired surrogate has no UTF-8 form, so no variable can match and the text stays as it
    // is.
    QTest::newRow("lone surrogate in a name")
        << QString("%HV_") + QChar(0xD800) + "%" << QString("%HV_") + QChar(0xD800) + "%";
    QTest::newRow("unknown kept whole") << "%HV_UNSET%%HV_ONE%"
                                        << "%HV_UNSET%one";
    // Were the second sign used again as an opening one, the result would be "%HV_UNSETone".
    QTest::newRow("unknown closing sign does not open a name") << "%HV_UNSET%HV_ONE%"
                                                               << "%HV_UNSET%HV_ONE%";
    QTest::newRow("double sign") << "100%%"
                                 << "100%%";
    QTest::newRow("lone sign") << "50% of %HV_ONE"
                               << "50% of %HV_ONE";
}

void tst_Environment::expand()
{
    QFETCH(QString, source);
    QFETCH(QString, expected);
    QCOMPARE(Expand(source), expected);
}

void tst_Environment::programFilesUnsetIsOpt()
{
    qunsetenv("ProgramFiles");
    QCOMPARE(Expand(QStringLiteral("%ProgramFiles%")), QStringLiteral("/opt"));
    QCOMPARE(Expand(QStringLiteral("%PROGRAMFILES%/x")), QStringLiteral("/opt/x"));
}

void tst_Environment::bufferContract()
{
    // The window's use: a zero-filled 260-unit buffer.
    WCHAR buffer[MAX_PATH] = {};
    QCOMPARE(ExpandEnvironmentStringsW(PTEXT("%HV_ONE%"), buffer, MAX_PATH), DWORD(4));
    QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer)), QStringLiteral("one"));

    // Too small: the size needed comes back and the buffer is not touched.
    WCHAR small[3] = {u'x', u'y', u'z'};
    // Three units would hold "one" but not its terminator, which is enough to refuse.
    QCOMPARE(ExpandEnvironmentStringsW(PTEXT("%HV_ONE%"), small, 3), DWORD(4));
    QCOMPARE(small[0], WCHAR(u'x'));
    QCOMPARE(small[2], WCHAR(u'z'));

    // The empty result still writes its terminator, over the "o" left by the first call.
    QCOMPARE(ExpandEnvironmentStringsW(PTEXT(""), buffer, MAX_PATH), DWORD(1));
    QCOMPARE(buffer[0], WCHAR(0));
    QCOMPARE(ExpandEnvironmentStringsW(nullptr, buffer, MAX_PATH), DWORD(0));
}

QTEST_APPLESS_MAIN(tst_Environment)
#include "tst_environment.moc"
